#include "IO/VReportMessageParams.h"

#include "Core/Exceptions.h"
#include "Core/VFormatMessage.h"

#include "Win32/Message.h"
#include "Win32/Win32.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <typeinfo>
#include <vector>

namespace
{
constexpr int kNoTopic = -1;
// FormatMessage reads up to this many inserts.
constexpr size_t kMaxInserts = 99;

// The image this copy of the class is linked into, found once from an address inside it.
HMODULE OwnModule()
{
    static const HMODULE module = [] {
        HMODULE found = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&OwnModule), &found);
        return found;
    }();
    return module;
}

HMODULE ProgramModule()
{
    static const HMODULE module = GetModuleHandleW(nullptr);
    return module;
}

// Looked up, never loaded: the NTSTATUS texts are there only when the process has it.
HMODULE NtdllModule()
{
    static const HMODULE module = GetModuleHandleW(u"NTDLL.DLL");
    return module;
}

size_t FormatFallback(DWORD flags, WCHAR** out, ...)
{
    va_list arguments;
    va_start(arguments, out);
    try
    {
        const size_t length = VFormatMessage(
            flags, u"Could not retrieve the error text for error code 0x%1!08x!.\r\n", out, &arguments);
        va_end(arguments);
        return length;
    }
    catch (...)
    {
        va_end(arguments);
        throw;
    }
}
}

VReportMessageParams::VReportMessageParams() : VReportMessageParams(0, OwnModule())
{
}

VReportMessageParams::VReportMessageParams(DWORD messageId) : VReportMessageParams(messageId, OwnModule())
{
}

VReportMessageParams::VReportMessageParams(DWORD messageId, HMODULE module)
    : m_topic(kNoTopic), m_messageId(messageId), m_module(module), m_text(nullptr), m_textLength(0),
      m_sourceFile(nullptr), m_sourceLine(0), m_userValue(0)
{
}

VReportMessageParams::VReportMessageParams(const VReportMessageParams& other)
    : VUnknown<IReportMessageParams>(), m_topic(other.m_topic), m_strings(other.m_strings),
      m_messageId(other.m_messageId), m_module(other.m_module), m_text(nullptr), m_textLength(0),
      m_sourceFile(other.m_sourceFile), m_sourceLine(other.m_sourceLine), m_userValue(other.m_userValue)
{
}

VReportMessageParams& VReportMessageParams::operator=(const VReportMessageParams& other)
{
    if (this == &other)
        return *this;
    m_userValue = other.m_userValue;
    m_messageId = other.m_messageId;
    m_module = other.m_module;
    m_sourceFile = other.m_sourceFile;
    m_sourceLine = other.m_sourceLine;
    m_strings = other.m_strings;
    DropText();
    return *this;
}

VReportMessageParams::~VReportMessageParams()
{
    DropText();
}

void VReportMessageParams::DropText()
{
    delete[] m_text;
    m_text = nullptr;
    m_textLength = 0;
}

void VReportMessageParams::Reset(DWORD messageId)
{
    m_messageId = messageId;
    m_module = OwnModule();
    m_strings.RemoveAll();
    m_sourceFile = nullptr;
    m_sourceLine = 0;
    m_userValue = 0;
    DropText();
}

void VReportMessageParams::Assign(const IReportMessageParams* source)
{
    // Every deliverable has its own copy of this class with the same fields, so the class is recognised by its
    // name rather than by its type identity.
    if (source == nullptr || std::strcmp(typeid(*source).name(), typeid(VReportMessageParams).name()) != 0)
        return;
    *this = *static_cast<const VReportMessageParams*>(source);
}

DWORD VReportMessageParams::GetMessageId() const
{
    return m_messageId;
}

void VReportMessageParams::SetMessageId(DWORD messageId)
{
    m_messageId = messageId;
}

int VReportMessageParams::GetTopic() const
{
    return m_topic;
}

void VReportMessageParams::SetTopic(int topic)
{
    m_topic = topic;
}

DWORD VReportMessageParams::GetUserValue() const
{
    return m_userValue;
}

void VReportMessageParams::SetUserValue(DWORD value)
{
    m_userValue = value;
}

void VReportMessageParams::AddString(const WCHAR* text)
{
    m_strings.Add(text != nullptr ? VUnicodeString(text) : VUnicodeString());
}

void VReportMessageParams::AddStringA(const char* text)
{
    m_strings.Add(text != nullptr ? VUnicodeString(text) : VUnicodeString());
}

void VReportMessageParams::AddClientText(std::u16string_view text, size_t most)
{
    m_strings.Add(ClientTextForLog(text, most));
}

void VReportMessageParams::AddClientText(std::string_view text, size_t most)
{
    m_strings.Add(ClientTextForLog(text, most));
}

VUnicodeString ClientTextForLog(std::u16string_view text, size_t most)
{
    // A name past its bound is no name, and its start tells it again; a command or path past its bound keeps as much
    // as it would hold whole, which is what an administrator reads of it.
    constexpr size_t kShortenedCharacters = 64;
    std::u16string_view kept = text;
    if (text.size() > most)
    {
        size_t keep = most > kClientTextCharacters ? most : std::min(most, kShortenedCharacters);
        // A surrogate pair is kept whole or not at all.
        if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF)
            --keep;
        kept = text.substr(0, keep);
    }
    VUnicodeString result;
    result.Reserve(kept.size() + 24);
    size_t start = 0;
    for (size_t at = kept.find(u'\0'); at != std::u16string_view::npos; at = kept.find(u'\0', start))
    {
        result += VUnicodeString(kept.data() + start, at - start);
        result += u"%00";
        start = at + 1;
    }
    result += VUnicodeString(kept.data() + start, kept.size() - start);
    if (kept.size() != text.size())
    {
        VUnicodeString marker;
        marker.Format(u"...(%1!I64u! characters)", static_cast<ULONG64>(text.size()));
        result += marker;
    }
    return result;
}

VUnicodeString ClientTextForLog(std::string_view text, size_t most)
{
    const VUnicodeString wide(text.data(), static_cast<int>(text.size()));
    return ClientTextForLog(std::u16string_view(static_cast<const WCHAR*>(wide), wide.GetLength()), most);
}

namespace
{
// The decimal inserts that most messages carry ("%1!d!", "%1!u!", "%1!05d!", "%1!I64u!" and the like), written here
// as the formatter would write them: a busy server adds a few to each line it logs. False for any other form, a
// negative "d" among them, which the formatter writes.
bool FormatDecimalInsert(const WCHAR* format, ULONG64 value, bool value64, VUnicodeString& text)
{
    if (format[0] != u'%' || format[1] != u'1' || format[2] != u'!')
        return false;
    const WCHAR* at = format + 3;
    const bool zeros = *at == u'0';
    if (zeros)
        ++at;
    size_t width = 0;
    for (; *at >= u'0' && *at <= u'9'; ++at)
    {
        width = width * 10 + static_cast<size_t>(*at - u'0');
        if (width > 32)
            return false;
    }
    if (value64)
    {
        if (at[0] != u'I' || at[1] != u'6' || at[2] != u'4' || at[3] != u'u')
            return false;
        at += 4;
    }
    else if (*at == u'd')
    {
        if (static_cast<int>(static_cast<DWORD>(value)) < 0)
            return false;
        ++at;
    }
    else if (*at == u'u')
        ++at;
    else
        return false;
    if (at[0] != u'!' || at[1] != 0)
        return false;
    WCHAR digits[56];
    size_t start = std::size(digits);
    do
    {
        digits[--start] = static_cast<WCHAR>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (std::size(digits) - start < width)
        digits[--start] = zeros ? u'0' : u' ';
    text = VUnicodeString(digits + start, std::size(digits) - start);
    return true;
}
}

void VReportMessageParams::AddFormatted(const WCHAR* format, DWORD value)
{
    VUnicodeString text;
    if (!FormatDecimalInsert(format, value, false, text))
        text.Format(format, value);
    m_strings.Add(text);
}

void VReportMessageParams::AddFormatted64(const WCHAR* format, ULONG64 value)
{
    VUnicodeString text;
    if (!FormatDecimalInsert(format, value, true, text))
        text.Format(format, value);
    m_strings.Add(text);
}

void VReportMessageParams::SetSourceLocation(const char* file, int line)
{
    m_sourceFile = file;
    m_sourceLine = line;
}

HMODULE VReportMessageParams::GetModule() const
{
    return m_module;
}

const WCHAR* VReportMessageParams::GetText()
{
    return FormatText(0);
}

const WCHAR* VReportMessageParams::GetTextOneLine()
{
    FormatText(FORMAT_MESSAGE_MAX_WIDTH_MASK);
    // The text's line breaks became blanks: those at its end are no part of the line.
    while (m_textLength > 0 && m_text[m_textLength - 1] == u' ')
        m_text[--m_textLength] = 0;
    return m_text;
}

size_t VReportMessageParams::GetTextLength() const
{
    return m_textLength;
}

const VStringArray& VReportMessageParams::GetStrings() const
{
    return m_strings;
}

const WCHAR* VReportMessageParams::FormatText(DWORD flags)
{
    if (m_text != nullptr)
        return m_text;
    try
    {
        if ((m_messageId & MESSAGE_CUSTOMER_BIT) == 0)
        {
            if (FormatFromModule(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr))
                return m_text;
            if (NtdllModule() != nullptr && FormatFromModule(flags, NtdllModule()))
                return m_text;
        }
        if (FormatFromModule(flags, m_module) || FormatFromModule(flags, ProgramModule()))
            return m_text;
    }
    catch (const std::exception&)
    {
    }
    try
    {
        m_textLength = FormatFallback(flags, &m_text, static_cast<unsigned int>(m_messageId));
    }
    catch (const std::exception&)
    {
        // Only a formatter out of memory gets here; the message still answers with a text.
        m_text = new WCHAR[1]{};
        m_textLength = 0;
    }
    return m_text;
}

bool VReportMessageParams::FormatFromModule(DWORD flags, HMODULE module)
{
    // Null entries beyond the strings make an insert without a string an invalid parameter instead of a read
    // past the array. The usual few strings need no array of the heap's.
    DWORD_PTR fixed[kMaxInserts] = {};
    std::vector<DWORD_PTR> grown;
    DWORD_PTR* arguments = fixed;
    if (m_strings.GetCount() > kMaxInserts)
    {
        grown.assign(m_strings.GetCount(), 0);
        arguments = grown.data();
    }
    for (size_t i = 0; i < m_strings.GetCount(); ++i)
        arguments[i] = reinterpret_cast<DWORD_PTR>(static_cast<const WCHAR*>(m_strings.GetAt(i)));
    try
    {
        WCHAR* text = nullptr;
        const size_t length = VFormatMessageId(flags | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, m_messageId, &text,
                                               reinterpret_cast<va_list*>(arguments));
        delete[] m_text;
        m_text = text;
        m_textLength = length;
        return true;
    }
    catch (const InvalidParameter&)
    {
        if (flags & FORMAT_MESSAGE_IGNORE_INSERTS)
            throw;
        return FormatFromModule(flags | FORMAT_MESSAGE_IGNORE_INSERTS, module);
    }
    catch (const MessageNotFound&)
    {
        return false;
    }
}

const WCHAR* VReportMessageParams::GetTextWithLocation(DWORD wrapperMessageId)
{
    if (m_sourceFile == nullptr)
        return GetText();
    VReportMessageParams located(wrapperMessageId, OwnModule());
    located.AddString(GetText());
    located.AddStringA(m_sourceFile);
    located.AddFormatted(u"%1!d!", static_cast<DWORD>(m_sourceLine));
    m_locationText = located.FormatText(0);
    return m_locationText;
}

IReportMessageParams* CreateReportMessageParams(DWORD messageId, HMODULE module)
{
    return new (std::nothrow) VReportMessageParams(messageId, module);
}

IReportMessageParams* CloneReportMessageParams(const IReportMessageParams* source)
{
    IReportMessageParams* clone = CreateReportMessageParams(source->GetMessageId(), source->GetModule());
    if (clone != nullptr)
        clone->Assign(source);
    return clone;
}
