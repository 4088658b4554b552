// The process-wide services of the small administration tools: they log through no router of the program and
// open no configuration store (their threads, sockets, resolver and timer queue: ToolProcessServices.cpp).
#include "Core/VProfileStore.h"
#include "IO/VReportMessageRouter.h"

VReportMessageRouter* GetReportMessageRouter()
{
    return nullptr;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return nullptr;
}
