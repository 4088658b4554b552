/*
 * Replaces the first occurrence of a string at or after a given place and returns the place just
 * behind the replacement, or -1 with the text unchanged if nothing was replaced.
 */
#include "Triggers/VReplaceFirst.h"

#include <string>

int VReplaceFirst(VUnicodeString& text, const WCHAR* sought, const WCHAR* replacement, bool caseSensitive, int start)
{
    if (start < 0 || static_cast<size_t>(start) > text.GetLength())
        return -1;
    const size_t soughtLength = std::char_traits<WCHAR>::length(sought);
    if (soughtLength == 0)
        return -1;
    int at;
    if (caseSensitive)
        at = text.Find(sought, static_cast<size_t>(start));
    else
    {
        VUnicodeString upperText(text);
        upperText.MakeUpper();
        VUnicodeString upperSought(sought);
        upperSought.MakeUpper();
        at = upperText.Find(upperSought, static_cast<size_t>(start));
    }
    if (at < 0)
        return -1;
    VUnicodeString result = text.Left(static_cast<size_t>(at));
    result += VUnicodeString(replacement);
    result += text.Mid(static_cast<size_t>(at) + soughtLength);
    text = result;
    // Replacing %U in "a%Ub" by "xyz" gives "axyzb" and returns 1 + 3 = 4, the place of the b.
    return at + static_cast<int>(std::char_traits<WCHAR>::length(replacement));
}
