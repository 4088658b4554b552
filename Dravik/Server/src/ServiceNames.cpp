#include "Server/ServiceNames.h"

namespace
{
VUnicodeString& ServiceName()
{
    static VUnicodeString name(u"DravikSSH2");
    return name;
}
VUnicodeString& DisplayName()
{
    static VUnicodeString name(u"Felmora Software Dravik SSH2/SFTP");
    return name;
}
VUnicodeString& EventSourceName()
{
    static VUnicodeString name(u"DravikSSH2");
    return name;
}
VUnicodeString& ProductName()
{
    static VUnicodeString name(u"Dravik");
    return name;
}
}

const WCHAR* GetServiceName()
{
    return ServiceName();
}

void SetServiceName(const WCHAR* name)
{
    ServiceName() = VUnicodeString(name);
}

const WCHAR* GetServiceDisplayName()
{
    return DisplayName();
}

void SetServiceDisplayName(const WCHAR* name)
{
    DisplayName() = VUnicodeString(name);
}

const WCHAR* GetEventSourceName()
{
    return EventSourceName();
}

void SetEventSourceName(const WCHAR* name)
{
    EventSourceName() = VUnicodeString(name);
}

const WCHAR* GetProductName()
{
    return ProductName();
}

void SetProductName(const WCHAR* name)
{
    ProductName() = VUnicodeString(name);
}
