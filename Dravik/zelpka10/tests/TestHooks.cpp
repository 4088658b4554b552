// The program hook of the package's test program: a process router without destinations (the package logs
// through its own).

#include "IO/VReportMessageRouter.h"

VReportMessageRouter* GetReportMessageRouter()
{
    static VReportMessageSimpleRouter router;
    return &router;
}
