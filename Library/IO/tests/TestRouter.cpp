/*
 * Hands callers whatever the global pointer holds at that moment, adding no reference.
 */
#include "TestRouter.h"

VReportMessageRouter* g_testRouter = nullptr;

VReportMessageRouter* GetReportMessageRouter()
{
    return g_testRouter;
}
