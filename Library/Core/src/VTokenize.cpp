#include "Core/VTokenize.h"

#include <string>
#include <string_view>

namespace
{
template <class S, class C>
S EmptyLike(const S& text)
{
    return S(static_cast<const C*>(nullptr), text.IsSensitive() ? Str::Sensitive : Str::NotSensitive);
}

// Appends text[from, to) to the token, carrying the text's sensitivity along.
template <class S, class C>
void AppendRange(S& token, const S& text, size_t from, size_t to)
{
    if (to > from)
        token += S(static_cast<const C*>(text) + from, to - from,
                   text.IsSensitive() ? Str::Sensitive : Str::NotSensitive);
}

template <class C, class S, class A>
bool Tokenize(const S& text, A& tokens, const A& separators, const A& quotePairs, bool skipEmpty, bool stripQuotes)
{
    tokens.RemoveAll();
    const size_t length = text.GetLength();
    if (length == 0)
        return true;
    const C* characters = text;
    const S* openPair = nullptr;
    size_t start = 0;
    S token = EmptyLike<S, C>(text);
    bool keep = !skipEmpty;
    size_t i = 0;
    while (i < length)
    {
        if (openPair == nullptr)
        {
            bool opened = false;
            for (size_t p = 0; p < quotePairs.GetCount(); ++p)
            {
                if (characters[i] == quotePairs[p][0])
                {
                    keep = true;
                    openPair = &quotePairs[p];
                    if (stripQuotes)
                    {
                        AppendRange<S, C>(token, text, start, i);
                        start = i + 1;
                    }
                    opened = true;
                    break;
                }
            }
            if (opened)
            {
                ++i;
                continue;
            }
            bool separated = false;
            for (size_t s = 0; s < separators.GetCount(); ++s)
            {
                const S& separator = separators[s];
                const size_t separatorLength = separator.GetLength();
                // An empty separator would never move the scan forward.
                if (separatorLength == 0 || separatorLength > length - i)
                    continue;
                if (std::char_traits<C>::compare(characters + i, static_cast<const C*>(separator), separatorLength) != 0)
                    continue;
                AppendRange<S, C>(token, text, start, i);
                if (keep || !token.IsEmpty())
                    tokens.Add(token);
                token.Empty();
                i += separatorLength;
                start = i;
                keep = !skipEmpty;
                separated = true;
                break;
            }
            if (!separated)
                ++i;
        }
        else
        {
            if (characters[i] == (*openPair)[1])
            {
                openPair = nullptr;
                if (stripQuotes)
                {
                    AppendRange<S, C>(token, text, start, i);
                    start = i + 1;
                }
            }
            ++i;
        }
    }
    AppendRange<S, C>(token, text, start, length);
    if (keep || !token.IsEmpty())
        tokens.Add(token);
    return openPair == nullptr;
}

template <class C, class S>
S Quote(const S& text, const S& quotePair, const S& specialCharacters)
{
    if (quotePair.IsEmpty())
        return text;
    if (!specialCharacters.IsEmpty())
    {
        if (text.IsEmpty())
            return text;
        const std::basic_string_view<C> view(text, text.GetLength());
        const std::basic_string_view<C> specials(specialCharacters, specialCharacters.GetLength());
        if (view.find_first_of(specials) == std::basic_string_view<C>::npos)
            return text;
    }
    S quoted(static_cast<const C*>(quotePair), 1);
    quoted += text;
    if (quotePair.GetLength() >= 2)
        quoted += S(static_cast<const C*>(quotePair) + 1, 1);
    return quoted;
}

template <class C, class S, class A>
S Join(const A& elements, const S& separator, const S& quotePair, const S& specialCharacters, int emptyMode)
{
    S result;
    if (elements.GetCount() == 0)
        return result;
    S pair(quotePair);
    if (pair.GetLength() == 1)
        pair += S(quotePair);
    size_t room = 1;
    for (size_t i = 0; i < elements.GetCount(); ++i)
        room += elements[i].GetLength() + separator.GetLength();
    result.Reserve(room);
    for (size_t i = 0; i < elements.GetCount(); ++i)
    {
        const S& element = elements[i];
        if (!element.IsEmpty())
        {
            if (!result.IsEmpty())
                result += separator;
            result += Quote<C>(element, pair, specialCharacters);
        }
        else if (emptyMode == VJoinQuoteEmpty)
        {
            if (!result.IsEmpty())
                result += separator;
            result += Quote<C>(element, pair, S());
        }
        else if (emptyMode == VJoinKeepEmpty)
        {
            if (!result.IsEmpty())
                result += separator;
        }
    }
    return result;
}
}

bool VTokenizeString(const VUnicodeString& text, VStringArray& tokens, const VStringArray& separators,
                     const VStringArray& quotePairs, bool skipEmpty, bool stripQuotes)
{
    return Tokenize<WCHAR>(text, tokens, separators, quotePairs, skipEmpty, stripQuotes);
}

bool VTokenizeAnsiString(const VString& text, VArray<VString>& tokens, const VArray<VString>& separators,
                         const VArray<VString>& quotePairs, bool skipEmpty)
{
    return Tokenize<char>(text, tokens, separators, quotePairs, skipEmpty, true);
}

bool VSplitString(const VUnicodeString& text, VStringArray& tokens, WCHAR separator)
{
    VStringArray separators(1);
    separators.Add(VUnicodeString(&separator, 1));
    const VStringArray none(0);
    return VTokenizeString(text, tokens, separators, none, false, true);
}

bool VSplitAnsiString(const VString& text, VArray<VString>& tokens, char separator)
{
    VArray<VString> separators(1);
    separators.Add(VString(&separator, 1));
    const VArray<VString> none(0);
    return VTokenizeAnsiString(text, tokens, separators, none, false);
}

VUnicodeString VQuoteString(const VUnicodeString& text, const VUnicodeString& quotePair,
                            const VUnicodeString& specialCharacters)
{
    return Quote<WCHAR>(text, quotePair, specialCharacters);
}

VString VQuoteAnsiString(const VString& text, const VString& quotePair, const VString& specialCharacters)
{
    return Quote<char>(text, quotePair, specialCharacters);
}

VUnicodeString VJoinStrings(const VStringArray& elements, const VUnicodeString& separator,
                            const VUnicodeString& quotePair, const VUnicodeString& specialCharacters, int emptyMode)
{
    return Join<WCHAR>(elements, separator, quotePair, specialCharacters, emptyMode);
}

VString VJoinAnsiStrings(const VArray<VString>& elements, const VString& separator, const VString& quotePair,
                         const VString& specialCharacters)
{
    return Join<char>(elements, separator, quotePair, specialCharacters, VJoinSkipEmpty);
}
