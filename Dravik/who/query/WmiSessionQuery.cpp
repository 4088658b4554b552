/*
 * Reads the sessions that a WMI provider publishes and asks it to disconnect one. A program calls
 * InitializeSessionCom once, then ConnectToSessionNamespace, and hands the resulting services
 * pointer to a WmiSessionQuery or to DisconnectSession. Execute starts a pass and Next yields one
 * record per call until it returns false; LastFailure then separates the end from an error. Times
 * and byte counts arrive as text, which the parsers here turn into a UTC FILETIME and 64-bit
 * numbers, and FormatLocalTime makes times readable.
 */
#include "WmiSessionQuery.h"

#include "WmiSessionMessages.h"

#include "Win32/ComInit.h"
#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace
{
// Each program reads the time zone once and converts every time with that copy.
const TIME_ZONE_INFORMATION& TimeZone()
{
    // A function-local static is filled on first use, even with several threads. A change of the
    // time zone while the program runs is therefore not noticed.
    static const TIME_ZONE_INFORMATION zone = [] {
        TIME_ZONE_INFORMATION read {};
        GetTimeZoneInformation(&read);
        return read;
    }();
    return zone;
}

// Owns a BSTR for the length of a scope, as WMI calls take BSTRs rather than plain string
// pointers. Copying is barred because two owners would free the same string twice.
class Bstr
{
public:
    explicit Bstr(const WCHAR* text) : m_text(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_text; }

private:
    BSTR m_text;
};

// Reads one property; a value of another type leaves the field as it was.
HRESULT ReadText(IWbemClassObject* object, const WCHAR* name, VUnicodeString& field)
{
    VARIANT value;
    VariantInit(&value);
    const HRESULT result = object->Get(name, 0, &value, nullptr, nullptr);
    // A property without a value arrives as VT_NULL, not as an error, so the type is tested before
    // bstrVal is used.
    if (SUCCEEDED(result) && value.vt == VT_BSTR)
        field = value.bstrVal;
    // Frees the string inside the variant, so bstrVal must not be used after this.
    VariantClear(&value);
    return result;
}

// WMI hands 64-bit integers to its clients as decimal strings, so the count is read as text and
// parsed. Text that does not parse leaves the field alone but still returns the result of the
// property read.
HRESULT ReadCount(IWbemClassObject* object, const WCHAR* name, ULONG64& field)
{
    VUnicodeString text;
    const HRESULT result = ReadText(object, name, text);
    ULONG64 parsed = 0;
    if (SUCCEEDED(result) && ParseByteCount(text, parsed))
        field = parsed;
    return result;
}

// An unsigned decimal with at least one digit, nothing but white space after it; false when it overflows.
bool ParseUnsigned(std::u16string_view text, ULONG64 limit, ULONG64& value)
{
    size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t'))
        ++at;
    value = 0;
    const size_t first = at;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at)
    {
        const ULONG64 digit = static_cast<ULONG64>(text[at] - u'0');
        // Tests before multiplying, so value itself cannot overflow. With limit 255 and value 25,
        // digit 5 passes because (255 - 5) / 10 is 25, while digit 6 fails because (255 - 6) / 10
        // is 24.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // No digit was consumed, so empty or blank text is refused instead of being read as 0.
    if (at == first)
        return false;
    for (; at < text.size(); ++at)
        if (text[at] != u' ' && text[at] != u'\t' && text[at] != u'\r' && text[at] != u'\n')
            return false;
    return true;
}
}

VUnicodeString HresultText(HRESULT result)
{
    char text[32];
    // The cast prints the bit pattern of a negative result: E_ACCESSDENIED becomes
    // "HRESULT=0x80070005".
    snprintf(text, sizeof text, "HRESULT=0x%08x", static_cast<unsigned>(result));
    return VUnicodeString(Utf8ToUtf16(text).c_str());
}

bool ParseByteCount(const WCHAR* text, ULONG64& value)
{
    // The limit is the largest 64-bit value, so 18446744073709551615 is accepted and
    // 18446744073709551616 is not. After a false return value may hold the digits read so far and
    // must not be used.
    return text != nullptr && ParseUnsigned(text, ~0ULL, value);
}

bool ParseCimDateTime(const WCHAR* text, FILETIME& time)
{
    if (text == nullptr)
        return false;
    const std::u16string_view all(text);
    // The fixed length comes first because the positions below, all[21] among them, rely on it.
    if (all.size() != 25)
        return false;
    auto field = [&](size_t from, size_t count, ULONG64& value) {
        return ParseUnsigned(all.substr(from, count), 0xFFFFFFFFull, value);
    };
    ULONG64 year, month, day, hour, minute, second, fraction, offset;
    const WCHAR sign = all[21];
    // Date and time fill the first 14 characters, the microseconds start at 15, the sign is at 21
    // and the offset in minutes at 22. Fields filled with asterisks, which CIM uses for
    // unspecified parts, fail here as they hold no digits.
    if (!field(0, 4, year) || !field(4, 2, month) || !field(6, 2, day) || !field(8, 2, hour) || !field(10, 2, minute) ||
        !field(12, 2, second) || !field(15, 6, fraction) || (sign != u'+' && sign != u'-') || !field(22, 3, offset))
        return false;
    SYSTEMTIME calendar {};
    calendar.wYear = static_cast<WORD>(year);
    calendar.wMonth = static_cast<WORD>(month);
    calendar.wDay = static_cast<WORD>(day);
    calendar.wHour = static_cast<WORD>(hour);
    calendar.wMinute = static_cast<WORD>(minute);
    calendar.wSecond = static_cast<WORD>(second);
    // SystemTimeToFileTime refuses what the simple ranges let through, such as month 0, 30
    // February or a year before 1601.
    if (year > 0xFFFF || month > 12 || day > 31 || hour > 23 || minute > 59 || second > 59 ||
        !SystemTimeToFileTime(&calendar, &time))
        return false;
    ULARGE_INTEGER value;
    value.u.LowPart = time.dwLowDateTime;
    value.u.HighPart = time.dwHighDateTime;
    const LONG64 minutes = sign == u'-' ? -static_cast<LONG64>(offset) : static_cast<LONG64>(offset);
    // A FILETIME counts steps of 100 nanoseconds, ten to each microsecond.
    value.QuadPart += fraction * 10;
    // The offset is local time minus UTC, so it is subtracted, at 600000000 steps a minute: 10:30
    // with +060 gives 09:30 UTC, and 12:00 with -300 gives 17:00. For a negative offset the
    // unsigned subtraction wraps around and so adds.
    value.QuadPart -= static_cast<ULONG64>(minutes * 600000000LL);
    time.dwLowDateTime = value.u.LowPart;
    time.dwHighDateTime = value.u.HighPart;
    return true;
}

VUnicodeString FormatLocalTime(const FILETIME& time, const char* format)
{
    SYSTEMTIME utc {};
    SYSTEMTIME local {};
    // The zone's daylight-saving rules are applied to the date being converted, not to today's. A
    // time that cannot be converted is shown as 1 January 1900, 00:00:00, instead of being
    // reported as an error.
    if (!FileTimeToSystemTime(&time, &utc) || !SystemTimeToTzSpecificLocalTime(&TimeZone(), &utc, &local))
    {
        local = SYSTEMTIME {};
        local.wYear = 1900;
        local.wMonth = 1;
        local.wDay = 1;
    }
    tm calendar {};
    // The tm structure counts years from 1900 and months from 0, so March 2024 is stored as 124
    // and 2.
    calendar.tm_year = local.wYear - 1900;
    calendar.tm_mon = local.wMonth - 1;
    calendar.tm_mday = local.wDay;
    calendar.tm_hour = local.wHour;
    calendar.tm_min = local.wMinute;
    calendar.tm_sec = local.wSecond;
    calendar.tm_wday = local.wDayOfWeek;
    calendar.tm_isdst = -1;
    char text[256];
    const size_t length = strftime(text, sizeof text, format, &calendar);
    // strftime returns 0 when the result does not fit, and building the string from that length
    // gives empty text instead of an undefined buffer.
    return VUnicodeString(Utf8ToUtf16(std::string(text, length)).c_str());
}

namespace
{
// Fills the message with the name of the call and its code, and returns the code unchanged so that
// callers can return it directly.
HRESULT ComFailure(VReportMessageParams& error, const WCHAR* call, HRESULT result)
{
    error.Reset(MSG_COM_FAILURE);
    error.AddString(call);
    error.AddString(HresultText(result));
    return result;
}
}

HRESULT InitializeSessionCom(VReportMessageParams& error)
{
    // S_FALSE, for a thread on which COM is already initialized, passes as success. A thread
    // already in a single-threaded apartment fails with RPC_E_CHANGED_MODE.
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(result))
        return ComFailure(error, u"CoInitializeEx", result);
    // COM accepts this once per process and only before it has set security by itself, which is
    // why it comes ahead of the first connection.
    result = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                  nullptr, EOAC_NONE, nullptr);
    if (FAILED(result))
        return ComFailure(error, u"CoInitializeSecurity", result);
    return S_OK;
}

HRESULT ConnectToSessionNamespace(IWbemServices** services, VReportMessageParams& error)
{
    *services = nullptr;
    IWbemLocator* locator = nullptr;
    HRESULT result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(&locator));
    if (FAILED(result))
        return ComFailure(error, u"CoCreateInstance(CLSID_WbemLocator)", result);
    Bstr resource(kSessionNamespace);
    // With no user or password given, the connection is made as the current account.
    result = locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services);
    // The locator is not needed after this call, and releasing it before the result is examined
    // covers all the exits below.
    locator->Release();
    // A missing namespace gets its own message, that the provider is not installed, instead of a
    // general connection failure.
    if (result == WBEM_E_INVALID_NAMESPACE)
    {
        error.Reset(MSG_PROVIDER_NOT_INSTALLED);
        return result;
    }
    if (FAILED(result))
    {
        error.Reset(MSG_NAMESPACE_CONNECT_FAILED);
        error.AddString(kSessionNamespace);
        error.AddString(HresultText(result));
        return result;
    }
    // Calls through this proxy let the server side impersonate the caller. If the blanket cannot
    // be set, the proxy is released and the caller gets a null pointer.
    result = CoSetProxyBlanket(*services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(result))
    {
        (*services)->Release();
        *services = nullptr;
        return ComFailure(error, u"CoSetProxyBlanket", result);
    }
    return S_OK;
}

WmiSessionQuery::WmiSessionQuery(IWbemServices* services) : m_services(services)
{
    // Takes a reference of its own, so the caller may release its pointer while the query still
    // exists.
    m_services->AddRef();
}

WmiSessionQuery::~WmiSessionQuery()
{
    if (m_enumerator != nullptr)
        m_enumerator->Release();
    m_services->Release();
}

void WmiSessionQuery::Keep(HRESULT result, DWORD messageId, const VUnicodeString& insert)
{
    m_result = result;
    m_error.Reset(messageId);
    if (!insert.IsEmpty())
        m_error.AddString(insert);
}

bool WmiSessionQuery::Execute()
{
    // The enumerator is forward-only and cannot be rewound, so each new pass drops the old one and
    // asks again.
    if (m_enumerator != nullptr)
    {
        m_enumerator->Release();
        m_enumerator = nullptr;
    }
    Bstr language(u"WQL");
    Bstr query(u"SELECT * FROM Session");
    // The call returns without waiting for the provider, so a provider that cannot be loaded or
    // refuses access may show up only in Next.
    const HRESULT result = m_services->ExecQuery(language, query, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                                 nullptr, &m_enumerator);
    if (FAILED(result))
    {
        Keep(result, MSG_SESSION_QUERY_FAILED, HresultText(result));
        return false;
    }
    return true;
}

bool WmiSessionQuery::Next(WmiSessionInfo& session)
{
    if (m_enumerator == nullptr)
        return false;
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    HRESULT result = m_enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
    if (FAILED(result))
    {
        VUnicodeString insert = HresultText(result);
        // For denied access the insert is the message text of ERROR_ACCESS_DENIED in place of the
        // raw code.
        if (result == WBEM_E_ACCESS_DENIED)
            insert = VReportMessageParams(ERROR_ACCESS_DENIED).GetTextOneLine();
        Keep(result, result == WBEM_E_PROVIDER_LOAD_FAILURE ? MSG_PROVIDER_NOT_REGISTERED : MSG_SESSION_QUERY_FAILED,
             insert);
        return false;
    }
    // The end of the sessions is a success code with no object, so nothing is kept and LastFailure
    // does not report it as an error.
    if (returned == 0)
        return false;
    // Starts from an empty record, so a property that cannot be read shows its default and not the
    // value of the previous session.
    session = WmiSessionInfo {};
    VARIANT id;
    VariantInit(&id);
    if (SUCCEEDED(object->Get(u"ID", 0, &id, nullptr, nullptr)) && id.vt == VT_I4)
        session.ID = id.lVal;
    VariantClear(&id);
    ReadText(object, u"ServiceName", session.ServiceName);
    ReadText(object, u"ServiceDisplayName", session.ServiceDisplayName);
    ReadText(object, u"Username", session.UserName);
    ReadText(object, u"RemoteAddress", session.RemoteAddress);
    ReadText(object, u"ConnectTime", session.ConnectTime);
    ReadCount(object, u"BytesSent", session.BytesSent);
    ReadCount(object, u"BytesReceived", session.BytesReceived);
    result = ReadText(object, u"Protocol", session.Protocol);
    // Released before the result is tested, so that neither exit leaves the object held.
    object->Release();
    if (FAILED(result))
    {
        Keep(result, MSG_SESSION_PROPERTY_FAILED, HresultText(result));
        return false;
    }
    return true;
}

HRESULT WmiSessionQuery::LastFailure(VReportMessageParams& report) const
{
    report = m_error;
    return m_result;
}

HRESULT DisconnectSession(IWbemServices* services, LONG id, const VUnicodeString& serviceName,
                          VReportMessageParams& error)
{
    // Builds the object path from both keys. Session 7 of a service named a"b gives
    // Session.ID=7,ServiceName="a\"b".
    std::u16string path = u"Session.ID=" + Utf8ToUtf16(std::to_string(id)) + u",ServiceName=\"";
    // Quotes and backslashes of the name are escaped: the name stays one key value.
    for (const WCHAR* c = serviceName; c != nullptr && *c != 0; ++c)
    {
        if (*c == u'"' || *c == u'\\')
            path.push_back(u'\\');
        path.push_back(*c);
    }
    path += u"\"";
    Bstr objectPath(path.c_str());
    Bstr method(u"Disconnect");
    IWbemClassObject* outParams = nullptr;
    const HRESULT result = services->ExecMethod(objectPath, method, 0, nullptr, nullptr, &outParams, nullptr);
    if (SUCCEEDED(result))
    {
        if (outParams != nullptr)
        {
            VARIANT value;
            VariantInit(&value);
            outParams->Get(u"ReturnValue", 0, &value, nullptr, nullptr);
            VariantClear(&value);
            outParams->Release();
        }
        return S_OK;
    }
    // Denied access and a session that no longer exists have messages of their own. In the other
    // cases the message carries no code, so the returned result is what tells them apart.
    if (result == WBEM_E_ACCESS_DENIED)
        error.Reset(MSG_PERMISSION_DENIED);
    else if (result == WBEM_E_NOT_FOUND)
    {
        error.Reset(MSG_NO_SUCH_SESSION);
        error.AddString(Utf8ToUtf16(std::to_string(id)).c_str());
    }
    else
        error.Reset(MSG_KILL_FAILED);
    return result;
}
