/*
 * Turns who's arguments into a WhoOptions and one of three outcomes. ParseWhoCommandLine reads
 * from left to right and stops at "-help" or at the first argument it can't take, leaving in
 * options what it had set by then. The argument after "--kill" goes to ParseKillTarget, and a
 * refusal there becomes BadTarget with the text kept for the message.
 */
#include "WhoCommandLine.h"

#include "Win32/Text.h"

#include <string>
#include <vector>

bool ParseKillTarget(const WCHAR* argument, KillTarget& target)
{
    const std::u16string text(argument);
    std::vector<std::u16string> parts;
    for (size_t at = 0;;)
    {
        const size_t colon = text.find(u':', at);
        parts.push_back(text.substr(at, colon == std::u16string::npos ? std::u16string::npos : colon - at));
        if (colon == std::u16string::npos)
            break;
        at = colon + 1;
    }
    // Without exactly one colon the whole text is scanned as the number, so "ssh2:7:1" fails at
    // its first letter and "7:1:2" at its first colon.
    std::u16string number = text;
    target.type = VUnicodeString();
    if (parts.size() == 2)
    {
        if (!parts[0].empty() && lstrcmpiW(parts[0].c_str(), u"SSH2") != 0 && lstrcmpiW(parts[0].c_str(), u"FTPS") != 0)
            return false;
        target.type = VUnicodeString(parts[0].c_str());
        number = parts[1];
    }
    // An unsigned decimal that fits 32 bits, with nothing but white space after it.
    size_t at = 0;
    unsigned long long value = 0;
    for (; at < number.size() && number[at] >= u'0' && number[at] <= u'9'; ++at)
    {
        value = value * 10 + static_cast<unsigned>(number[at] - u'0');
        // Tested after each digit, so value is below 2^32 before it is multiplied and can't
        // overflow its 64 bits.
        if (value > 0xFFFFFFFFull)
            return false;
    }
    if (at == 0)
        return false;
    for (; at < number.size(); ++at)
        if (number[at] != u' ' && number[at] != u'\t')
            return false;
    target.id = static_cast<ULONG>(value);
    return true;
}

WhoParse ParseWhoCommandLine(int argc, WCHAR** argv, WhoOptions& options)
{
    for (int i = 1; i < argc; ++i)
    {
        if (lstrcmpiW(argv[i], u"-help") == 0)
        {
            options.help = true;
            return WhoParse::Usage;
        }
        if (lstrcmpiW(argv[i], u"-h") == 0)
            options.hostNames = true;
        else if (lstrcmpiW(argv[i], u"--kill") == 0)
        {
            if (i + 1 >= argc)
                return WhoParse::Usage;
            options.kill = true;
            ++i;
            if (!ParseKillTarget(argv[i], options.target))
            {
                options.badTarget = VUnicodeString(argv[i]);
                return WhoParse::BadTarget;
            }
        }
        else
            return WhoParse::Usage;
    }
    return WhoParse::Run;
}
