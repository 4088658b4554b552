/*
 * Implements a string of bytes as a thin layer over Core, which manages the text that m_text
 * points to. Copies share one text by reference, so changes are prepared through Core before bytes
 * are written. UTF-16 input passes through AppendWide, which converts it to the thread's code
 * page. A sensitive mark travels with the text, spreads when strings are joined and decides
 * whether temporary buffers are wiped.
 */
#include "Core/VString.h"

#include "Core/Exceptions.h"
#include "Core/VFormatMessage.h"
#include "Core/VTextConversion.h"
#include "Core/VUnicodeString.h"
#include "FormatText.h"
#include "StringCore.h"

#include "Win32/Message.h"
#include "Win32/Text.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace
{
using Core = Str::StringCore<char>;

// Null counts as empty, which lets the constructors, assignments and comparisons accept it.
size_t TextLength(const char* text)
{
    return text == nullptr ? 0 : std::strlen(text);
}

size_t WideLength(const WCHAR* text)
{
    return text == nullptr ? 0 : std::char_traits<WCHAR>::length(text);
}
}

VString::VString() : m_text(Core::EmptyText(Str::NotSensitive))
{
}

// The new object takes a reference to the same text; its destructor gives that reference back.
VString::VString(const VString& other) : m_text(other.m_text)
{
    Core::AddRef(m_text);
}

VString::VString(const char* text, Str::SensitiveState sensitivity)
    : m_text(Core::Copy(text, TextLength(text), sensitivity))
{
}

VString::VString(const char* text, size_t count, Str::SensitiveState sensitivity)
    : m_text(Core::Copy(text, count, sensitivity))
{
}

// The mark is set on the empty text, so the converted characters go straight into a string that is
// already sensitive.
VString::VString(const VUnicodeString& text)
    : m_text(Core::EmptyText(text.IsSensitive() ? Str::Sensitive : Str::NotSensitive))
{
    AppendWide(text, text.GetLength());
}

VString::VString(const WCHAR* text) : m_text(Core::EmptyText(Str::NotSensitive))
{
    AppendWide(text, WideLength(text));
}

VString::VString(const WCHAR* text, size_t count) : m_text(Core::EmptyText(Str::NotSensitive))
{
    AppendWide(text, count);
}

VString::~VString()
{
    Core::Release(m_text);
}

VString& VString::operator=(const VString& other)
{
    Core::Share(m_text, other.m_text);
    return *this;
}

VString& VString::operator=(const char* text)
{
    Core::Assign(m_text, text, TextLength(text));
    return *this;
}

VString& VString::operator+=(const VString& other)
{
    // The mark goes on before the bytes arrive. Appending ordinary text never removes it.
    if (other.IsSensitive())
        Core::MakeSensitive(m_text);
    AppendBytes(other.m_text, other.GetLength());
    return *this;
}

VString& VString::operator+=(const WCHAR* text)
{
    AppendWide(text, WideLength(text));
    return *this;
}

size_t VString::GetLength() const
{
    return Core::Length(m_text);
}

bool VString::IsEmpty() const
{
    return GetLength() < 1;
}

bool VString::IsSensitive() const
{
    return Core::Sensitivity(m_text) == Str::Sensitive;
}

// The caller may write up to the given number of bytes and must then call ReleaseBuffer with the
// length really used.
char* VString::GetBuffer(size_t bytes)
{
    Core::PrepareForWrite(m_text, bytes);
    return m_text;
}

void VString::ReleaseBuffer(size_t bytes)
{
    Core::SetLength(m_text, bytes);
}

void VString::Reserve(size_t bytes)
{
    Core::Reserve(m_text, bytes);
}

// The text may be shared with copies, so it is prepared for writing before a reference is handed
// out. Use the reference before the string changes again.
char& VString::At(size_t index)
{
    Core::PrepareForWrite(m_text, GetLength());
    return m_text[index];
}

VString VString::Left(size_t count) const
{
    return Mid(0, count);
}

VString VString::Mid(size_t start) const
{
    // A start past the end asks for 0 characters; the plain subtraction would wrap around to a
    // huge count.
    return Mid(start, start < GetLength() ? GetLength() - start : 0);
}

VString VString::Mid(size_t start, size_t count) const
{
    VString result;
    // The result already holds a reference to the empty text, which must be given back before the
    // pointer is overwritten.
    Core::Release(result.m_text);
    result.m_text = Core::Sub(m_text, start, count);
    return result;
}

int VString::Find(char character) const
{
    return Core::Find(m_text, character, 0);
}

// The position returned counts from the beginning of the string, not from start, and -1 means not
// found. A start equal to the length is allowed; a larger one throws.
int VString::Find(const char* text, size_t start) const
{
    if (start > GetLength())
        throw std::out_of_range("VString");
    const size_t at = Core::View(m_text).find(std::string_view(text, TextLength(text)), start);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void VString::Delete(size_t index)
{
    Core::Delete(m_text, index, 1);
}

void VString::Empty()
{
    Core::Empty(m_text);
}

int VString::CompareNoCase(const char* text) const
{
    const size_t length = GetLength();
    const size_t other = TextLength(text);
    // Only the common length is compared, and the shorter string then sorts first: "abc" against
    // "ABCD" compares 3 characters as equal and gives -1.
    const int result = strncasecmp(m_text, text == nullptr ? "" : text, std::min(length, other));
    if (result != 0)
        return result < 0 ? -1 : 1;
    return length == other ? 0 : (length < other ? -1 : 1);
}

bool VString::operator==(const VString& other) const
{
    // Strings that share one text are equal without comparing the bytes.
    return m_text == other.m_text || Core::View(m_text) == Core::View(other.m_text);
}

bool VString::operator==(const char* text) const
{
    return Core::View(m_text) == std::string_view(text == nullptr ? "" : text);
}

void VString::AppendBytes(const char* text, size_t count)
{
    Core::Insert(m_text, GetLength(), text, count);
}

void VString::AppendWide(const WCHAR* text, size_t count)
{
    // The conversion takes its lengths as int, so a larger count is refused and nothing is
    // appended.
    if (text == nullptr || count == 0 || count > INT_MAX)
        return;
    // The first call only measures. One UTF-16 unit may need several bytes, so the count cannot
    // serve as the size.
    const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, text, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return;
    const size_t length = GetLength();
    // Making room may move the text, so the write position is computed from m_text only
    // afterwards.
    Core::PrepareForAppend(m_text, length + static_cast<size_t>(needed));
    int written = 0;
    try
    {
        written = VConvertToLocale(m_text + length, needed, text, static_cast<int>(count));
    }
    catch (const std::overflow_error&)
    {
        written = 0;
    }
    // A conversion that fails appends nothing.
    Core::SetLength(m_text, length + static_cast<size_t>(written > 0 ? written : 0));
}

// Leaves an empty text with the given mark, whatever the old one was; the Set methods of VStringI
// start with this.
void VString::ResetFor(Str::SensitiveState sensitivity)
{
    Core::Truncate(m_text);
    Core::ResetEmpty(m_text, sensitivity);
}

VString operator+(const VString& left, const VString& right)
{
    VString result(left);
    result += right;
    return result;
}

void VString::Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    FormatV(format, arguments);
    va_end(arguments);
}

void VString::FormatV(const char* format, va_list arguments)
{
    char* text = nullptr;
    size_t length = 0;
    // The result is built in a buffer of its own before the old text is dropped, so an argument
    // may point into this very string. A failed format leaves the string as it was.
    if (!Str::FormatText(format, arguments, text, length))
        return;
    Core::Truncate(m_text);
    AppendBytes(text, length);
    // The temporary copy of sensitive text is wiped before it is freed. Unlike memset,
    // explicit_bzero is not optimised away.
    if (IsSensitive())
        explicit_bzero(text, length);
    delete[] text;
}
