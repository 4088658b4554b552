#include "IO/ServiceAccount.h"

#include "IO/VServiceHandle.h"

#include "Core/VLsaLookup.h"

#include "Win32/Service.h"

#include <string>
#include <vector>

VUnicodeString VGetServiceAccount(const WCHAR* serviceName, bool& known)
{
    known = false;
    VServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (manager.Get() == nullptr)
        return VUnicodeString();
    VServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_QUERY_CONFIG));
    if (service.Get() == nullptr)
        return VUnicodeString();
    DWORD needed = 0;
    QueryServiceConfigW(service.Get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
    if (needed == 0 || !QueryServiceConfigW(service.Get(), config, needed, &needed))
        return VUnicodeString();
    known = true;
    const VUnicodeString name(config->lpServiceStartName != nullptr ? config->lpServiceStartName : u"");
    if (name == VUnicodeString(u"LocalSystem"))
        return VUnicodeString();
    // ".\name" is an account of this machine.
    const std::u16string text(static_cast<const WCHAR*>(name));
    return text.rfind(u".\\", 0) == 0
               ? VGetAccountDomainName() + VUnicodeString(u"\\") + VUnicodeString(text.substr(2).c_str())
               : name;
}

VSid VGetServiceAccountSid(const WCHAR* serviceName)
{
    VSid found;
    bool known = false;
    const VUnicodeString account = VGetServiceAccount(serviceName, known);
    if (account.IsEmpty())
        return found;
    VLsaNameLookup lookup;
    PSID sid = nullptr;
    SID_NAME_USE use {};
    if (lookup.LookupName(account, sid, use) && sid != nullptr)
        found.Set(sid);
    return found;
}
