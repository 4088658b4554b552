#include "Config/ServiceCommandLine.h"

ServiceCommandLine::ServiceCommandLine(const WCHAR* programName, const WCHAR* serviceName)
    : mode(ServiceMode::Service), startAtOnce(false), programName(programName != nullptr ? programName : u""),
      serviceName(serviceName != nullptr ? serviceName : u"")
{
}
