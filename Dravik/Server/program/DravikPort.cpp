// Sets the port that the service listens on where its listen addresses name none: the "Port" value of the
// configuration. Used by the run command; the service picks the change up like any other configuration change.
//
//   DravikPort <port>

#include "Core/VProfileStore.h"
#include "IO/ProductInfo.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// The tool neither logs nor opens configuration stores.
VReportMessageRouter* GetReportMessageRouter()
{
    return nullptr;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return nullptr;
}

int main(int argc, char** argv)
{
    char* end = nullptr;
    const unsigned long port = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != 0 || port == 0 || port > 65535)
    {
        std::fprintf(stderr, "usage: %s <port 1-65535>\n", argv[0]);
        return 2;
    }
    const VUnicodeString path = GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\Server");
    HKEY key = nullptr;
    LSTATUS result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS)
    {
        const DWORD value = static_cast<DWORD>(port);
        result = RegSetValueExW(key, u"Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS)
    {
        std::fprintf(stderr, "%s: the port could not be stored (error %ld)\n", argv[0], static_cast<long>(result));
        return 1;
    }
    return 0;
}
