/*
 * Turns option and value pairs into a PanelCommandLine, leaving the defaults in place for options
 * not given. ParseCommandLine walks the pairs and hands a "-config" value to ParseConfigSpec,
 * which tells a plain name from a remote address.
 */
#include "PanelCommandLine.h"

#include "Win32/Text.h"

#include <string>

namespace
{
int DecimalValue(const std::u16string& text)
{
    // Leading blanks, a sign, then digits up to the first other character; 0 when there are none.
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    long long value = 0;
    // The bound ends the loop once the value leaves the int range, so a long run of digits cannot
    // overflow; the clamp below then turns "4294967296" into 2147483647.
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9' && value < 0x80000000LL; ++i)
        value = value * 10 + (text[i] - u'0');
    if (value > 0x7FFFFFFFLL)
        value = negative ? 0x80000000LL : 0x7FFFFFFFLL;
    return static_cast<int>(negative ? -value : value);
}

} // namespace

void ParseConfigSpec(const VUnicodeString& value, PanelCommandLine& options)
{
    const std::u16string text(static_cast<const WCHAR*>(value));
    const size_t scheme = text.find(u"://");
    if (scheme == std::u16string::npos || Utf16CompareNoCase(std::u16string_view(text).substr(0, scheme), u"SSH2") != 0)
    {
        options.configurationName = value;
        return;
    }
    const std::u16string rest = text.substr(scheme + 3);
    const size_t slash = rest.find(u'/');
    if (slash == std::u16string::npos)
    {
        options.remoteHost = VUnicodeString(rest.c_str());
        return;
    }
    options.remoteHost = VUnicodeString(rest.substr(0, slash).c_str());
    if (slash + 1 < rest.size())
        options.configurationName = VUnicodeString(rest.substr(slash + 1).c_str());
}

void ParseCommandLine(int argc, const WCHAR* const* argv, PanelCommandLine& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::u16string option(argv[i]);
        const WCHAR* value = argv[i + 1];
        if (option == u"-trace")
            options.traceLevel = DecimalValue(value);
        else if (option == u"-config")
            ParseConfigSpec(VUnicodeString(value), options);
        else if (option == u"--product")
        {
            // Both names take the value as it stands; no suffix is added for the service.
            options.productName = value;
            options.productServiceName = value;
        }
        else
            return;
    }
}
