#include "Core/VSettingText.h"

#include "Core/VStringToNumber.h"
#include "Core/VTokenize.h"

void VParseSyslogServerAddress(const WCHAR* text, VUnicodeString& host, std::uint16_t& port)
{
    host.Empty();
    port = 514;
    VStringArray parts;
    VSplitString(VUnicodeString(text != nullptr ? text : u""), parts, u':');
    if (parts.GetCount() == 0)
        return;
    host = parts[0];
    if (parts.GetCount() < 2)
        return;
    std::uint16_t number = 0;
    size_t used = 0;
    // Text after the number is ignored.
    if (VStringToNumber(parts[1], number, used))
        port = number;
}
