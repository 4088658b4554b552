#pragma once
// The router that GetReportMessageRouter answers in this test program; null unless a test installs one.

#include "IO/VReportMessageRouter.h"

extern VReportMessageRouter* g_testRouter;
