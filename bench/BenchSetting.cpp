// Writes settings of the server's configuration for the benchmarks, as the administration tools would: each
// argument NAME=NUMBER becomes a DWORD value, NAME=[TEXT,TEXT...] a list of strings, NAME=TEXT a string value (the
// system root is DRAVIK_SYSTEM_ROOT's).
//
//   BenchSetting "Maximum Connections Per User=10" "Deny Hosts File=/tmp/x/denyhosts.txt" \
//                "Authentications Allowed=[password,publickey]"

#include "Core/VProfileStore.h"
#include "IO/ProductInfo.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <algorithm>
#include <cstdio>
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
    const VUnicodeString path = GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\Server");
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
    {
        std::fprintf(stderr, "%s: the configuration key cannot be opened\n", argv[0]);
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0)
        {
            std::fprintf(stderr, "%s: '%s' is not NAME=VALUE\n", argv[0], argv[i]);
            status = 2;
            continue;
        }
        const std::u16string name = Utf8ToUtf16(argument.substr(0, equals));
        const std::string value = argument.substr(equals + 1);
        LSTATUS result;
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
        {
            const DWORD number = static_cast<DWORD>(std::stoul(value));
            result = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                    sizeof number);
        }
        else if (value.size() >= 2 && value.front() == '[' && value.back() == ']')
        {
            // Each item ends with a NUL, and the list with one more.
            std::u16string items = Utf8ToUtf16(value.substr(1, value.size() - 2));
            std::replace(items.begin(), items.end(), u',', u'\0');
            items += std::u16string(2, u'\0');
            result = RegSetValueExW(key, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(items.c_str()),
                                    static_cast<DWORD>(items.size() * sizeof(char16_t)));
        }
        else
        {
            const std::u16string text = Utf8ToUtf16(value);
            result = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                    static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
        }
        if (result != ERROR_SUCCESS)
        {
            std::fprintf(stderr, "%s: '%s' could not be stored (error %ld)\n", argv[0], argv[i],
                         static_cast<long>(result));
            status = 1;
        }
    }
    RegCloseKey(key);
    return status;
}
