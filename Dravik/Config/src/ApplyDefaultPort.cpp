#include "Config/ApplyDefaultPort.h"

#include "IO/IInternetAddress.h"

bool ApplyDefaultPort(VUnicodeString& address, USHORT port)
{
    IInternetAddress* parsed = CreateInternetAddressFromText(static_cast<const WCHAR*>(address));
    if (parsed == nullptr)
        return false;
    bool changed = false;
    if (parsed->IsValid() && parsed->GetPort() == 0)
    {
        parsed->SetPort(port);
        VUnicodeString text;
        parsed->GetText(&text, true);
        address = text;
        changed = true;
    }
    parsed->Release();
    return changed;
}

void ApplyDefaultPortToList(VStringArray& addresses, USHORT port)
{
    for (size_t i = 0; i < addresses.GetCount(); ++i)
        ApplyDefaultPort(addresses[i], port);
}
