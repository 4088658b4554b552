// Sets the port that the service listens on: the "Port" value of the configuration, which listen addresses without
// a port take, and the listen addresses that name the port it held before (a save of the settings writes each
// address with the port it took). Used by the run command; the service picks the change up like any other
// configuration change. A listen address that names yet another port was chosen by hand: nothing is written, and
// the tool ends naming it.
//
//   DravikPort <port>

#include "Core/VProfileStore.h"
#include "Core/VRegistryKey.h"
#include "IO/IInternetAddress.h"
#include "IO/ProductInfo.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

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

namespace
{
// The port a listen address names: 0 when it names none or is no numeric address. With a new port, an address that
// names one moves to the new port.
USHORT NamedPort(VUnicodeString& address, USHORT newPort = 0)
{
    IInternetAddress* parsed = CreateInternetAddressFromText(static_cast<const WCHAR*>(address));
    if (parsed == nullptr)
        return 0;
    const USHORT port = parsed->IsValid() ? parsed->GetPort() : 0;
    if (port != 0 && newPort != 0)
    {
        parsed->SetPort(newPort);
        parsed->GetText(&address, true);
    }
    parsed->Release();
    return port;
}
}

int main(int argc, char** argv)
{
    char* end = nullptr;
    const unsigned long wanted = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != 0 || wanted == 0 || wanted > 65535)
    {
        std::fprintf(stderr, "usage: %s <port 1-65535>\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<USHORT>(wanted);
    const VUnicodeString path = GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\Server");
    VRegistryKey key(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE | KEY_SET_VALUE, 0, nullptr, true);
    if (key.GetHandle() == nullptr)
    {
        std::fprintf(stderr, "%s: the configuration could not be opened (error %ld)\n", argv[0],
                     static_cast<long>(key.GetError()->GetMessageId()));
        return 1;
    }
    // The port the addresses took so far, as the service's load reckons it.
    DWORD stored = 22;
    if (!key.GetDword(u"Port", stored) || stored > 65535)
        stored = 22;
    VStringArray addresses;
    const bool listed = key.GetMultiString(u"Listen Addresses", addresses);
    std::string others;
    for (size_t i = 0; i < addresses.GetCount(); ++i)
    {
        const USHORT held = NamedPort(addresses[i]);
        if (held == stored)
            NamedPort(addresses[i], port);
        else if (held != 0 && held != port)
            others += (others.empty() ? "" : ", ") + Utf16ToUtf8(static_cast<const WCHAR*>(addresses[i]));
    }
    if (!others.empty())
    {
        std::fprintf(stderr,
                     "%s: nothing was changed: \"Listen Addresses\" names another port in %s, where the server would "
                     "listen as well as on %u; change or remove those addresses first\n",
                     argv[0], others.c_str(), static_cast<unsigned>(port));
        return 1;
    }
    if ((listed && !key.SetMultiString(u"Listen Addresses", addresses)) || !key.SetDword(u"Port", port))
    {
        std::fprintf(stderr, "%s: the port could not be stored (error %ld)\n", argv[0],
                     static_cast<long>(key.GetError()->GetMessageId()));
        return 1;
    }
    return 0;
}
