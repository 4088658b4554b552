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

// Whether the one-character element at pattern[p] ("?", a set or a literal) takes c; next receives the position
// after it.
bool MatchOne(std::u16string_view pattern, size_t p, char16_t c, size_t& next)
{
    const char16_t element = pattern[p];
    if (element == u'?')
    {
        next = p + 1;
        return true;
    }
    if (element == u'[')
        return InSet(pattern, p, c, next);
    // A "\" at the very end stands for itself.
    if (element == u'\\' && p + 1 < pattern.size())
        ++p;
    next = p + 1;
    return pattern[p] == c;
}

// Every element but "*" takes exactly one character, so the greedy walk only ever needs to go back to the last
// "*" and let it take one character more: no element is tried twice for one start of that star's match, which
// keeps a pattern of many stars from costing more than the product of the two lengths.
bool Match(std::u16string_view pattern, std::u16string_view name)
{
    constexpr size_t kNoStar = std::u16string_view::npos;
    size_t p = 0;
    size_t n = 0;
    size_t afterStar = kNoStar;
    size_t starTakenUpTo = 0;
    while (n < name.size())
    {
        if (p < pattern.size() && pattern[p] == u'*')
        {
            afterStar = ++p;
            starTakenUpTo = n;
            continue;
        }
        size_t next = 0;
        if (p < pattern.size() && MatchOne(pattern, p, name[n], next))
        {
            p = next;
            ++n;
            continue;
        }
        if (afterStar == kNoStar)
            return false;
        p = afterStar;
        n = ++starTakenUpTo;
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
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
