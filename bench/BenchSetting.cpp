// Writes settings of the server's configuration for the benchmarks, as the administration tools would: each
// argument NAME=NUMBER becomes a DWORD value, NAME=TEXT a string value, NAME[]=TEXT,TEXT... a list of strings and
// NAME*=TEXT a secret, enciphered as the tools store it (the system root is DRAVIK_SYSTEM_ROOT's).
//
//   BenchSetting "Maximum Connections Per User=10" "Deny Hosts File=/tmp/x/denyhosts.txt"
//   BenchSetting "Authentications Allowed[]=password,keyboard-interactive" "Radius Shared Secret*=Bench-7"

#include "Core/VBlowfishString.h"
#include "Core/VProfileStore.h"
#include "IO/ProductInfo.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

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
        std::string nameText = argument.substr(0, equals);
        const std::string value = argument.substr(equals + 1);
        const auto takeMark = [&nameText](std::string_view mark) {
            if (!nameText.ends_with(mark))
                return false;
            nameText.resize(nameText.size() - mark.size());
            return true;
        };
        const bool list = takeMark("[]");
        const bool secret = !list && takeMark("*");
        const std::u16string name = Utf8ToUtf16(nameText);
        LSTATUS result;
        if (list)
        {
            // Each text ends with a null, and the list with one more.
            std::u16string texts;
            for (size_t start = 0; start <= value.size();)
            {
                const size_t comma = std::min(value.find(',', start), value.size());
                texts += Utf8ToUtf16(value.substr(start, comma - start));
                texts += u'\0';
                start = comma + 1;
            }
            texts += u'\0';
            result = RegSetValueExW(key, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(texts.c_str()),
                                    static_cast<DWORD>(texts.size() * sizeof(char16_t)));
        }
        else if (secret)
        {
            VBlowfishString enciphered;
            enciphered.Set(Utf8ToUtf16(value).c_str());
            const VUnicodeString stored = enciphered.Encrypt();
            result = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(
                                        static_cast<const WCHAR*>(stored)),
                                    static_cast<DWORD>((stored.GetLength() + 1) * sizeof(char16_t)));
        }
        else if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
        {
            const DWORD number = static_cast<DWORD>(std::stoul(value));
            result = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                    sizeof number);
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
