#include "IO/WildcardMatch.h"

#include <string_view>

namespace
{
// Whether the set that opens at pattern[open] ("[") holds c; end receives the position after its "]". False with
// end at npos for a set that is never closed.
bool InSet(std::u16string_view pattern, size_t open, char16_t c, size_t& end)
{
    size_t i = open + 1;
    const bool negated = i < pattern.size() && (pattern[i] == u'^' || pattern[i] == u'!');
    if (negated)
        ++i;
    bool found = false;
    for (; i < pattern.size() && pattern[i] != u']'; ++i)
    {
        if (i + 2 < pattern.size() && pattern[i + 1] == u'-' && pattern[i + 2] != u']')
        {
            found = found || (pattern[i] <= c && c <= pattern[i + 2]);
            i += 2;
        }
        else
            found = found || pattern[i] == c;
    }
    if (i >= pattern.size())
    {
        end = std::u16string_view::npos;
        return false;
    }
    end = i + 1;
    return found != negated;
}

bool Match(std::u16string_view pattern, std::u16string_view name)
{
    size_t p = 0;
    size_t n = 0;
    while (p < pattern.size())
    {
        const char16_t c = pattern[p];
        if (c == u'*')
        {
            while (p < pattern.size() && pattern[p] == u'*')
                ++p;
            if (p == pattern.size())
                return true;
            for (size_t from = n; from <= name.size(); ++from)
                if (Match(pattern.substr(p), name.substr(from)))
                    return true;
            return false;
        }
        if (n == name.size())
            return false;
        if (c == u'?')
            ++p;
        else if (c == u'[')
        {
            size_t end;
            if (!InSet(pattern, p, name[n], end))
                return false;
            p = end;
        }
        else
        {
            // A "\" at the very end stands for itself.
            const char16_t literal = c == u'\\' && p + 1 < pattern.size() ? pattern[++p] : c;
            if (literal != name[n])
                return false;
            ++p;
        }
        ++n;
    }
    return n == name.size();
}
}

bool WildcardMatch(const VUnicodeString& pattern, const VUnicodeString& name)
{
    VUnicodeString upperPattern(pattern);
    VUnicodeString upperName(name);
    upperPattern.MakeUpper();
    upperName.MakeUpper();
    const std::u16string_view p(static_cast<const WCHAR*>(upperPattern), upperPattern.GetLength());
    const std::u16string_view n(static_cast<const WCHAR*>(upperName), upperName.GetLength());
    if (!n.empty() && n[0] == u'.' && (p.empty() || p[0] != u'.'))
        return false;
    return Match(p, n);
}
