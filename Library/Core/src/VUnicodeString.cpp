/*
 * Implements a UTF-16 string whose text lives in a block that Core counts references on: copies
 * share the block and the destructor releases it. Code that writes through m_text first calls one
 * of Core's Prepare functions, which may replace the block, so pointers taken earlier must not be
 * used afterwards; SetLength follows when the length changes. Narrow text enters through
 * AppendAnsi, which converts it. A sensitivity state travels with the text and decides how results
 * and temporary buffers are treated.
 */
#include "Core/VUnicodeString.h"

#include "Core/Exceptions.h"
#include "Core/VFormatMessage.h"
#include "Core/VString.h"
#include "FormatText.h"
#include "StringCore.h"

#include "Win32/Message.h"
#include "Win32/Text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace
{
using Core = Str::StringCore<WCHAR>;

// Null counts as empty text, and the comparisons and searches below rely on that.
size_t TextLength(const WCHAR* text)
{
    return text == nullptr ? 0 : std::char_traits<WCHAR>::length(text);
}

// Compares code units by value, without locale or case rules. When one text begins the other, the
// shorter is less, so "ab" comes before "abc".
int Ordinal(std::u16string_view a, std::u16string_view b)
{
    const size_t shorter = std::min(a.size(), b.size());
    for (size_t i = 0; i < shorter; ++i)
    {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
}

VUnicodeString::VUnicodeString() : m_text(Core::EmptyText(Str::NotSensitive))
{
}

VUnicodeString::VUnicodeString(const VUnicodeString& other) : m_text(other.m_text)
{
    Core::AddRef(m_text);
}

VUnicodeString::VUnicodeString(const WCHAR* text, Str::SensitiveState sensitivity)
    : m_text(Core::Copy(text, TextLength(text), sensitivity))
{
}

VUnicodeString::VUnicodeString(const WCHAR* text, size_t count, Str::SensitiveState sensitivity)
    : m_text(Core::Copy(text, count, sensitivity))
{
}

// A negative count means zero-terminated text; otherwise count gives the number of bytes, and no
// terminator is needed.
VUnicodeString::VUnicodeString(const char* text, int count) : m_text(Core::EmptyText(Str::NotSensitive))
{
    if (text != nullptr)
        AppendAnsi(text, count < 0 ? std::strlen(text) : static_cast<size_t>(count));
}

VUnicodeString::VUnicodeString(const VString& text) : m_text(Core::EmptyText(text.IsSensitive() ? Str::Sensitive : Str::NotSensitive))
{
    AppendAnsi(text, text.GetLength());
}

// Length in an LSA_UNICODE_STRING is in bytes and the buffer need not be terminated, so 10 bytes
// become 5 characters. A null buffer gives empty text.
VUnicodeString::VUnicodeString(const LSA_UNICODE_STRING& text)
    : m_text(Core::Copy(text.Buffer, text.Buffer == nullptr ? 0 : text.Length / sizeof(WCHAR), Str::NotSensitive))
{
}

VUnicodeString::~VUnicodeString()
{
    Core::Release(m_text);
}

VUnicodeString& VUnicodeString::operator=(const VUnicodeString& other)
{
    Core::Share(m_text, other.m_text);
    return *this;
}

VUnicodeString& VUnicodeString::operator=(const WCHAR* text)
{
    Core::Assign(m_text, text, TextLength(text));
    return *this;
}

VUnicodeString& VUnicodeString::operator=(const char* text)
{
    Core::Truncate(m_text);
    if (text != nullptr)
        AppendAnsi(text, std::strlen(text));
    return *this;
}

VUnicodeString& VUnicodeString::operator+=(const VUnicodeString& other)
{
    // The state is raised before the text is added, so that secret text is not first copied into
    // an ordinary block.
    if (other.IsSensitive())
        Core::MakeSensitive(m_text);
    AppendWide(other.m_text, other.GetLength());
    return *this;
}

VUnicodeString& VUnicodeString::operator+=(WCHAR character)
{
    AppendWide(&character, 1);
    return *this;
}

VUnicodeString& VUnicodeString::operator+=(const char* text)
{
    if (text != nullptr)
        AppendAnsi(text, std::strlen(text));
    return *this;
}

size_t VUnicodeString::GetLength() const
{
    return Core::Length(m_text);
}

bool VUnicodeString::IsEmpty() const
{
    return GetLength() < 1;
}

bool VUnicodeString::IsSensitive() const
{
    return Core::Sensitivity(m_text) == Str::Sensitive;
}

WCHAR* VUnicodeString::GetBuffer(size_t characters)
{
    Core::PrepareForWrite(m_text, characters);
    return m_text;
}

// For writers that end their text with a zero in the buffer from GetBuffer. The capacity is in
// bytes and the scan stops one character early: 16 bytes hold 8 characters, of which at most 7
// become text, which leaves room for the terminator.
void VUnicodeString::ReleaseBuffer()
{
    const size_t room = Str::StringCore<WCHAR>::Block(m_text)->capacity / sizeof(WCHAR);
    size_t length = 0;
    while (length + 1 < room && m_text[length] != 0)
        ++length;
    if (room > 0)
        Core::SetLength(m_text, length);
}

void VUnicodeString::ReleaseBuffer(size_t characters)
{
    Core::SetLength(m_text, characters);
}

void VUnicodeString::Reserve(size_t characters)
{
    Core::Reserve(m_text, characters);
}

// The caller may write through the reference, so the block is prepared on every call. The index is
// not checked here.
WCHAR& VUnicodeString::At(size_t index)
{
    Core::PrepareForWrite(m_text, GetLength());
    return m_text[index];
}

VUnicodeString VUnicodeString::Left(size_t count) const
{
    return Mid(0, count);
}

// Asking for more than there is returns the whole string, which also keeps length - count from
// wrapping below zero. Right(2) of "abcdef" is Mid(4, 2).
VUnicodeString VUnicodeString::Right(size_t count) const
{
    const size_t length = GetLength();
    return count >= length ? *this : Mid(length - count, count);
}

VUnicodeString VUnicodeString::Mid(size_t start) const
{
    return Mid(start, start < GetLength() ? GetLength() - start : 0);
}

VUnicodeString VUnicodeString::Mid(size_t start, size_t count) const
{
    VUnicodeString result;
    // The empty block from the constructor is given back before its pointer is overwritten;
    // otherwise its reference would be lost.
    Core::Release(result.m_text);
    result.m_text = Core::Sub(m_text, start, count);
    return result;
}

int VUnicodeString::Find(WCHAR character, size_t start) const
{
    return Core::Find(m_text, character, start);
}

// Returns the position counted from the beginning of the string, or -1. A start equal to the
// length is still valid, only a greater one throws. Empty search text is found at start itself.
int VUnicodeString::Find(const WCHAR* text, size_t start) const
{
    if (start > GetLength())
        throw std::out_of_range("VString");
    const size_t at = Core::View(m_text).find(std::u16string_view(text, TextLength(text)), start);
    return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
}

int VUnicodeString::FindOneOf(const WCHAR* set) const
{
    const size_t at = Core::View(m_text).find_first_of(std::u16string_view(set, TextLength(set)));
    return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
}

void VUnicodeString::Insert(size_t position, const WCHAR* text, size_t count)
{
    Core::Insert(m_text, position, text, count);
}

void VUnicodeString::Delete(size_t index)
{
    Core::Delete(m_text, index, 1);
}

void VUnicodeString::MakeUpper()
{
    // CharUpperBuffW changes the characters in place, which must not reach other strings that
    // share the block.
    Core::PrepareForWrite(m_text, GetLength());
    CharUpperBuffW(m_text, static_cast<DWORD>(GetLength()));
}

void VUnicodeString::MakeLower()
{
    Core::PrepareForWrite(m_text, GetLength());
    CharLowerBuffW(m_text, static_cast<DWORD>(GetLength()));
}

void VUnicodeString::TrimRight()
{
    size_t length = GetLength();
    while (length > 0 && IsUtf16Space(m_text[length - 1]))
        --length;
    // With nothing to trim, the block is not prepared for a write that would not happen.
    if (length == GetLength())
        return;
    Core::PrepareForWrite(m_text, length);
    Core::SetLength(m_text, length);
}

VUnicodeString VUnicodeString::Trimmed() const
{
    size_t first = 0;
    size_t end = GetLength();
    while (first < end && IsUtf16Space(m_text[first]))
        ++first;
    while (end > first && IsUtf16Space(m_text[end - 1]))
        --end;
    return Mid(first, end - first);
}

void VUnicodeString::TrimRight(WCHAR character)
{
    size_t length = GetLength();
    while (length > 0 && m_text[length - 1] == character)
        --length;
    if (length == GetLength())
        return;
    if (length == 0)
    {
        Core::Empty(m_text);
        return;
    }
    Core::PrepareForWrite(m_text, length);
    Core::SetLength(m_text, length);
}

// Moves the kept characters down within the block and returns how many were dropped: "a-b-c"
// without '-' keeps 3 and returns 2. A string without the character is left alone.
int VUnicodeString::Remove(WCHAR character)
{
    if (Find(character) < 0)
        return 0;
    const size_t length = GetLength();
    Core::PrepareForWrite(m_text, length);
    size_t kept = 0;
    for (size_t i = 0; i < length; ++i)
    {
        if (m_text[i] != character)
            m_text[kept++] = m_text[i];
    }
    Core::SetLength(m_text, kept);
    return static_cast<int>(length - kept);
}

// Builds the result from left to right and does not search inserted text again: in "aaa",
// replacing "aa" by "a" matches once at 0, then copies the last "a", which gives "aa" and the
// count 1. Empty old text would match without advancing, so it returns 0 at once.
int VUnicodeString::Replace(const WCHAR* oldText, const WCHAR* newText)
{
    const size_t oldLength = TextLength(oldText);
    if (oldLength == 0)
        return 0;
    const size_t newLength = TextLength(newText);
    // The result takes the string's own flag from the start, so a secret never passes through an ordinary block.
    VUnicodeString result(nullptr, IsSensitive() ? Str::Sensitive : Str::NotSensitive);
    const std::u16string_view text = Core::View(m_text);
    const std::u16string_view old(oldText, oldLength);
    int count = 0;
    size_t position = 0;
    while (position < text.size())
    {
        const size_t match = text.find(old, position);
        if (match == std::u16string_view::npos)
            break;
        result.AppendWide(m_text + position, match - position);
        result.AppendWide(newText, newLength);
        ++count;
        position = match + oldLength;
    }
    // The view still points into the current block, so this string is assigned only after the tail
    // has been copied. Without a match it keeps its block.
    if (count > 0)
    {
        result.AppendWide(m_text + position, text.size() - position);
        *this = result;
    }
    return count;
}

void VUnicodeString::Empty()
{
    Core::Empty(m_text);
}

bool VUnicodeString::operator==(const VUnicodeString& other) const
{
    // Strings that share a block are equal without a look at the characters.
    return m_text == other.m_text || Core::View(m_text) == Core::View(other.m_text);
}

bool VUnicodeString::operator==(const WCHAR* text) const
{
    return Core::View(m_text) == std::u16string_view(text, TextLength(text));
}

bool VUnicodeString::operator>(const WCHAR* text) const
{
    return Ordinal(Core::View(m_text), std::u16string_view(text, TextLength(text))) > 0;
}

int VUnicodeString::CompareNoCase(const WCHAR* text) const
{
    return Utf16CompareNoCase(Core::View(m_text), std::u16string_view(text, TextLength(text)));
}

int VUnicodeString::CompareNoCase(const VUnicodeString& other) const
{
    return Utf16CompareNoCase(Core::View(m_text), Core::View(other.m_text));
}

void VUnicodeString::AppendWide(const WCHAR* text, size_t count)
{
    Core::Insert(m_text, GetLength(), text, count);
}

// Null text, no bytes, or more bytes than an int can count add nothing, because the conversion
// takes its length as an int.
void VUnicodeString::AppendAnsi(const char* text, size_t count)
{
    if (text == nullptr || count == 0 || count > INT_MAX)
        return;
    const size_t length = GetLength();
    // ASCII, the usual text, reads the same in every code page the system decodes: it is widened in one pass,
    // where the conversion would decode it twice (to count, then to write).
    if (std::all_of(text, text + count, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    {
        Core::PrepareForAppend(m_text, length + count);
        std::copy(text, text + count, m_text + length);
        Core::SetLength(m_text, length + count);
        return;
    }
    // The first call only counts. The byte count leaves out the terminator, so no zero ends up in
    // the text. The number of characters can be smaller than the number of bytes, as when two
    // bytes form one character.
    const int needed = MultiByteToWideChar(CP_THREAD_ACP, MB_PRECOMPOSED, text, static_cast<int>(count), nullptr, 0);
    if (needed <= 0)
        return;
    Core::PrepareForAppend(m_text, length + static_cast<size_t>(needed));
    const int written =
        MultiByteToWideChar(CP_THREAD_ACP, MB_PRECOMPOSED, text, static_cast<int>(count), m_text + length, needed);
    // A conversion that fails appends nothing.
    Core::SetLength(m_text, length + static_cast<size_t>(written > 0 ? written : 0));
}

// Drops the text before the state changes. The Set methods of VUnicodeStringI append their text
// afterwards, so it is stored under the new state.
void VUnicodeString::ResetFor(Str::SensitiveState sensitivity)
{
    Core::Truncate(m_text);
    Core::ResetEmpty(m_text, sensitivity);
}

VUnicodeString operator+(const VUnicodeString& left, const VUnicodeString& right)
{
    // The result starts as a shared copy of left, and += takes over the sensitivity of right, so
    // one sensitive part is enough to mark the sum.
    VUnicodeString result(left);
    result += right;
    return result;
}

void VUnicodeString::Format(const WCHAR* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    FormatV(format, arguments);
    va_end(arguments);
}

// Formats into a separate array before touching the string, so the arguments may point into its
// own text, and failed formatting leaves it unchanged.
void VUnicodeString::FormatV(const WCHAR* format, va_list arguments)
{
    WCHAR* text = nullptr;
    size_t length = 0;
    if (!Str::FormatText(format, arguments, text, length))
        return;
    Core::Truncate(m_text);
    AppendWide(text, length);
    // The array is one more copy of the secret. A plain memset just before the memory is freed
    // could be optimized away, explicit_bzero is not.
    if (IsSensitive())
        explicit_bzero(text, length * sizeof(WCHAR));
    delete[] text;
}
