/*
 * Turns scp text into values and checks it on the way, keeping no state between calls. The header
 * parser lets sscanf read the kind and mode, then walks the size and name itself, since these need
 * an overflow check and the name's own blanks kept. Both record parsers write their output
 * arguments only after the whole record has passed.
 */
#include "ScpRecords.h"

#include <cstdio>
#include <limits>

// Characters are copied in runs: start marks the first one not yet in word, and a quote or
// separator flushes the run before it. In a' b'c the three runs join into the single word "a bc".
std::vector<std::string> SplitScpCommandLine(std::string_view text)
{
    std::vector<std::string> words;
    if (text.empty())
        return words;
    std::string word;
    size_t start = 0;
    char closing = 0;
    for (size_t at = 0; at < text.size(); ++at)
    {
        const char c = text[at];
        if (closing != 0)
        {
            if (c == closing)
            {
                word.append(text.substr(start, at - start));
                start = at + 1;
                closing = 0;
            }
            continue;
        }
        if (c == '"' || c == '\'')
        {
            word.append(text.substr(start, at - start));
            start = at + 1;
            closing = c;
        }
        else if (c == ' ' || c == '\t')
        {
            word.append(text.substr(start, at - start));
            words.push_back(std::move(word));
            word.clear();
            start = at + 1;
        }
    }
    word.append(text.substr(start));
    words.push_back(std::move(word));
    return words;
}

bool ParseScpHeader(std::string_view line, ScpHeader& header)
{
    const std::string text(line);
    char kind = 0;
    unsigned int mode = 0;
    // sscanf does not count %n in its result, so a value still at -1 shows that the scan never got
    // that far.
    int after = -1;
    if (std::sscanf(text.c_str(), "%c%o %n", &kind, &mode, &after) != 2 || after < 0 || (kind != 'C' && kind != 'D'))
        return false;
    size_t at = static_cast<size_t>(after);
    ULONGLONG size = 0;
    constexpr ULONGLONG kMax = std::numeric_limits<ULONGLONG>::max();
    while (at < line.size() && line[at] >= '0' && line[at] <= '9')
    {
        const ULONGLONG digit = static_cast<ULONGLONG>(line[at] - '0');
        // Tested before multiplying, so nothing wraps: after 1844674407370955161 a last digit 5
        // just fits and a 6 is refused.
        if (size > (kMax - digit) / 10)
            return false;
        size = size * 10 + digit;
        ++at;
    }
    if (at >= line.size() || line[at] != ' ')
        return false;
    const std::string_view name = line.substr(at + 1);
    // The explicit length 3 keeps the NUL in the set.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos)
        return false;
    header.kind = kind;
    header.mode = mode;
    header.size = size;
    header.name.assign(name);
    return true;
}

bool ParseScpTimes(const std::string& line, DWORD& modifyTime, DWORD& accessTime)
{
    unsigned long modify = 0, modifyFraction = 0, access = 0, accessFraction = 0;
    // The fractions are read only so that they count towards the four.
    if (std::sscanf(line.c_str(), "T%lu %lu %lu %lu", &modify, &modifyFraction, &access, &accessFraction) != 4)
        return false;
    modifyTime = static_cast<DWORD>(modify);
    accessTime = static_cast<DWORD>(access);
    return true;
}

std::string ScpDirectoryPart(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ScpLastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
