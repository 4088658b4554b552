#pragma once
// Splitting text into tokens at separator strings while respecting quote pairs, and joining tokens back with the
// elements that need it quoted. Each has a UTF-16 form and an 8-bit form.

#include "Core/VArray.h"
#include "Core/VString.h"
#include "Core/VStringArray.h"
#include "Core/VUnicodeString.h"

// Splits at any of the separators (which may be longer than one character). A quote pair's first character opens a
// span and its second closes it; separators inside a span belong to the token, and quote characters cannot be
// escaped. An empty token is kept unless skipEmpty is set, a quoted empty token always. The tokens carry the
// text's sensitivity. Returns false when a span is still open at the end of the text.
bool VTokenizeString(const VUnicodeString& text, VStringArray& tokens, const VStringArray& separators,
                     const VStringArray& quotePairs, bool skipEmpty, bool stripQuotes);
// The 8-bit form; quote characters are always removed.
bool VTokenizeAnsiString(const VString& text, VArray<VString>& tokens, const VArray<VString>& separators,
                         const VArray<VString>& quotePairs, bool skipEmpty);

// Splits at one separator character: no quotes, empty tokens kept.
bool VSplitString(const VUnicodeString& text, VStringArray& tokens, WCHAR separator);
bool VSplitAnsiString(const VString& text, VArray<VString>& tokens, char separator);

// Encloses the text in the quote pair when it holds one of the special characters (always, when there are none);
// an empty pair leaves every text as it is, and an empty text stays empty when special characters are given.
VUnicodeString VQuoteString(const VUnicodeString& text, const VUnicodeString& quotePair,
                            const VUnicodeString& specialCharacters);
VString VQuoteAnsiString(const VString& text, const VString& quotePair, const VString& specialCharacters);

// How VJoinStrings writes an empty element.
enum VJoinEmptyMode
{
    VJoinSkipEmpty = 0,   // left out entirely
    VJoinQuoteEmpty = 1,  // written as the two quote characters
    VJoinKeepEmpty = 2,   // an empty field between two separators
};

// Joins the elements with the separator, each quoted as VQuoteString does; a one-character quote pair closes with
// the same character. A separator is written only after something has been written.
VUnicodeString VJoinStrings(const VStringArray& elements, const VUnicodeString& separator,
                            const VUnicodeString& quotePair, const VUnicodeString& specialCharacters, int emptyMode);
// The 8-bit form; empty elements are always left out.
VString VJoinAnsiStrings(const VArray<VString>& elements, const VString& separator, const VString& quotePair,
                         const VString& specialCharacters);
