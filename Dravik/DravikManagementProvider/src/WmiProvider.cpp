/*
 * Serves the WMI class Session by turning each class-level call into a control pipe request and
 * the binary reply into WMI objects. Enumeration collects session lists from the control pipes,
 * while a lookup or a disconnection first takes the service name and session number from the
 * object path and addresses one pipe. Both kinds of listing share one reply parser, which appends
 * to an array whose references the caller must release. Failures pass through a logging helper
 * that hands the result back, so the log call doubles as the return value.
 */
#include "WmiProvider.h"

#include "ControlPipeClient.h"
#include "ManagementProviderMessages.h"
#include "ProviderModule.h"

#include "IO/VReportMessageParams.h"

#include "Win32/Errors.h"
#include "Win32/Text.h"
#include "Win32/Time.h"

#include <cstdio>
#include <vector>

namespace
{
// WMI class names ignore case, so "session" is accepted as well as "Session". A null name is
// refused before lstrcmpiW sees it.
bool IsSessionClass(const WCHAR* className)
{
    return className != nullptr && lstrcmpiW(className, u"Session") == 0;
}

// Sets one property from text (VT_BSTR) or a 32-bit number (VT_I4).
HRESULT PutText(IWbemClassObject* object, const WCHAR* name, const std::u16string& text)
{
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    // The length is passed explicitly, so the text needs no terminator. The BSTR then belongs to
    // value, and the VariantClear below frees it whether or not Put succeeded.
    value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    const HRESULT result = object->Put(name, 0, &value, 0);
    VariantClear(&value);
    return result;
}

// A session number above 2147483647 arrives as a negative LONG with the same 32 bits: 4294967295
// is stored as -1, and ReadKeys casts it back. A VT_I4 owns no memory, so no VariantClear is
// needed.
HRESULT PutNumber(IWbemClassObject* object, const WCHAR* name, LONG number)
{
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = number;
    return object->Put(name, 0, &value, 0);
}

// WMI carries 64-bit integers as decimal strings, so the byte counters go through here to PutText:
// 5000000000, too large for VT_I4, becomes the text "5000000000".
std::u16string Decimal(unsigned long long value)
{
    return Utf8ToUtf16(std::to_string(value));
}

// Works from the end down to index first, removing each entry as it is released so that no
// dangling pointer stays in the array. With first = 0 the array ends up empty.
void ReleaseFrom(WbemInstanceArray& instances, size_t first)
{
    while (instances.GetCount() > first)
    {
        instances[instances.GetCount() - 1]->Release();
        instances.RemoveAt(instances.GetCount() - 1);
    }
}
}

// The topic numbers are the ones SetTopic uses later: 0 for failures, 2 for the creation message.
// The destination is registered before that message is reported, or this object's event log would
// miss it.
WmiProvider::WmiProvider() : m_eventLog(u"DravikSSH2")
{
    m_productName = u"Dravik";
    m_eventLog.AddTopic(0, u"err ");
    m_eventLog.AddTopic(1, u"warn");
    m_eventLog.AddTopic(2, u"info");
    m_eventLog.AddTopic(3, u"dbg ");
    ProviderRouter().AddDestination(&m_eventLog);
    LockModule();
    VReportMessageParams created(MSG_PROVIDER_CREATED, ProviderModule());
    created.SetTopic(2);
    ProviderRouter().ReportMessage(&created);
}

WmiProvider::~WmiProvider()
{
    // The router outlives this object: its destination must not.
    ProviderRouter().RemoveDestination(&m_eventLog);
    // Balances the LockModule call of the constructor.
    UnlockModule();
}

// The HRESULT serves as a message id of its own to obtain its text, which is then inserted as a
// string into the operation's message.
HRESULT WmiProvider::LogFailure(DWORD messageId, HRESULT result)
{
    VReportMessageParams code(static_cast<DWORD>(result), ProviderModule());
    VReportMessageParams message(messageId, ProviderModule());
    message.AddString(code.GetTextOneLine());
    message.SetTopic(0);
    ProviderRouter().ReportMessage(&message);
    return result;
}

// Accepts the two keys in either order and ignores case in their names. The outputs count only on
// success, since serviceName may already be set when the ID turns out to be missing. Failures are
// logged here under logId, so callers return the result without logging it again.
HRESULT WmiProvider::ReadKeys(IWbemPath* path, DWORD logId, VUnicodeString& serviceName, ULONG& id)
{
    IWbemPathKeyList* keys = nullptr;
    HRESULT result = path->GetKeyList(&keys);
    if (FAILED(result))
        return LogFailure(logId, result);
    ULONG count = 0;
    bool haveName = false;
    bool haveId = false;
    // A key count other than 2 skips the loop, leaves both flags false and ends as an invalid
    // path. Two keys of the same name end there too, because the other flag stays false.
    result = keys->GetCount(&count);
    for (ULONG i = 0; SUCCEEDED(result) && count == 2 && i < count; ++i)
    {
        WCHAR name[64];
        // GetKey2 takes the buffer size in and gives the used length out, so it is set afresh for
        // each key.
        ULONG nameLength = 64;
        VARIANT value;
        VariantInit(&value);
        if (FAILED(keys->GetKey2(i, 0, &nameLength, name, &value, nullptr)))
            break;
        if (lstrcmpiW(name, u"ServiceName") == 0 && value.vt == VT_BSTR)
        {
            serviceName = value.bstrVal;
            haveName = true;
        }
        else if (lstrcmpiW(name, u"ID") == 0 && (value.vt == VT_I4 || value.vt == VT_UI4))
        {
            // The number travels as 32 bits either way; one too large for them names no session.
            id = value.vt == VT_I4 ? static_cast<ULONG>(value.lVal) : value.ulVal;
            haveId = true;
        }
        VariantClear(&value);
    }
    // The break above lands here too, so the list is released once before either check below can
    // return.
    keys->Release();
    if (FAILED(result))
        return LogFailure(logId, result);
    // The name names a pipe: nothing but a service name may reach it.
    if (!haveName || !haveId || !IsValidServiceName(serviceName))
        return LogFailure(logId, WBEM_E_INVALID_OBJECT_PATH);
    return WBEM_S_NO_ERROR;
}

// A failure partway through leaves the instances added so far in the array with their references,
// so the caller has to deal with them even when this fails.
HRESULT WmiProvider::ReadSessionList(ReplyReader& reply, IWbemClassObject* classObject, WbemInstanceArray& instances)
{
    std::string serviceName;
    std::string displayName;
    unsigned long count = 0;
    if (!reply.Bytes(serviceName) || !reply.Bytes(displayName) || !reply.UInt32(count))
        return LogFailure(MSG_PROVIDER_PARSE_FAILED, WBEM_E_FAILED);
    const std::u16string service = Utf8ToUtf16(serviceName);
    const std::u16string display = Utf8ToUtf16(displayName);
    for (unsigned long i = 0; i < count; ++i)
    {
        // Each record is a byte string with a reader of its own. Bytes left over after the
        // protocol are therefore ignored and cannot shift the start of the next record.
        std::string recordBytes;
        std::string user;
        std::string address;
        std::string protocol;
        unsigned long id = 0;
        unsigned long long connectTime = 0;
        unsigned long long sent = 0;
        unsigned long long received = 0;
        if (!reply.Bytes(recordBytes))
            return LogFailure(MSG_PROVIDER_PARSE_FAILED, WBEM_E_FAILED);
        ReplyReader record(recordBytes);
        if (!record.UInt32(id) || !record.Bytes(user) || !record.Bytes(address) || !record.UInt64(connectTime) ||
            !record.UInt64(sent) || !record.UInt64(received) || !record.Bytes(protocol))
            return LogFailure(MSG_PROVIDER_PARSE_FAILED, WBEM_E_FAILED);
        FILETIME fileTime {static_cast<DWORD>(connectTime), static_cast<DWORD>(connectTime >> 32)};
        SYSTEMTIME utc {};
        if (!FileTimeToSystemTime(&fileTime, &utc))
        {
            // The event log gets the Win32 reason, while the caller gets the general
            // WBEM_E_FAILED.
            LogFailure(MSG_PROVIDER_PARSE_FAILED, HRESULT_FROM_WIN32(GetLastError()));
            return WBEM_E_FAILED;
        }
        char text[64];
        // The CIM datetime form, with microseconds and a UTC offset of zero: 5 March 2024,
        // 14:07:09.250 becomes "20240305140709.250000+000".
        snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%06d+000", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                 utc.wMinute, utc.wSecond, utc.wMilliseconds * 1000);
        IWbemClassObject* instance = nullptr;
        HRESULT result = classObject->SpawnInstance(0, &instance);
        if (FAILED(result))
            return LogFailure(MSG_PROVIDER_PARSE_FAILED, result);
        // Widened unchanged: the address is narrow text on the pipe.
        std::u16string wideAddress;
        // Without the unsigned cast a signed char would be sign-extended: byte 0xE9 has to become
        // 0x00E9, not 0xFFE9.
        for (char c : address)
            wideAddress.push_back(static_cast<unsigned char>(c));
        // The chain stops at the first property that cannot be set, and result then holds that
        // failure for the check below.
        if (SUCCEEDED(result = PutNumber(instance, u"ID", static_cast<LONG>(id))) &&
            SUCCEEDED(result = PutText(instance, u"ServiceName", service)) &&
            SUCCEEDED(result = PutText(instance, u"ServiceDisplayName", display)) &&
            SUCCEEDED(result = PutText(instance, u"UserName", Utf8ToUtf16(user))) &&
            SUCCEEDED(result = PutText(instance, u"RemoteAddress", wideAddress)) &&
            SUCCEEDED(result = PutText(instance, u"ConnectTime", Utf8ToUtf16(text))) &&
            SUCCEEDED(result = PutText(instance, u"BytesSent", Decimal(sent))) &&
            SUCCEEDED(result = PutText(instance, u"BytesReceived", Decimal(received))))
            result = PutText(instance, u"Protocol", Utf8ToUtf16(protocol));
        if (FAILED(result))
        {
            instance->Release();
            return LogFailure(MSG_PROVIDER_PARSE_FAILED, result);
        }
        // The reference obtained from SpawnInstance passes to the array here, so it is not
        // released in this method on success.
        instances.Add(instance);
    }
    return WBEM_S_NO_ERROR;
}

// One bad reply does not end the enumeration: the remaining servers are still read, and the first
// failure is returned at the end. The array may therefore hold instances even when the result is a
// failure.
HRESULT WmiProvider::EnumerateInstances(const WCHAR* className, IWbemClassObject* classObject,
                                        WbemInstanceArray& instances)
{
    if (!IsSessionClass(className))
        return LogFailure(MSG_PROVIDER_ENUMERATE_FAILED, WBEM_E_NOT_FOUND);
    std::vector<std::string> replies;
    if (!QueryControlPipes(ControlPipeRequest(kListSessions), replies))
        return LogFailure(MSG_PROVIDER_ENUMERATE_FAILED, WBEM_E_NOT_FOUND);
    HRESULT first = WBEM_S_NO_ERROR;
    for (const std::string& body : replies)
    {
        ReplyReader reply(body);
        unsigned char type = 0;
        // A server without its session manager answers with a status: it has no sessions to add.
        if (!reply.Byte(type) || type != kSessionListReply)
            continue;
        const HRESULT result = ReadSessionList(reply, classObject, instances);
        if (FAILED(result) && SUCCEEDED(first))
            first = result;
    }
    return first;
}

// The reply has the same form as a full list, so ReadSessionList parses it as well. A parse
// failure is logged twice, once there and once here under this operation's message.
HRESULT WmiProvider::GetInstance(const WCHAR* className, IWbemPath* path, IWbemClassObject* classObject,
                                 IWbemObjectSink* sink)
{
    if (!IsSessionClass(className))
        return LogFailure(MSG_PROVIDER_GET_OBJECT_FAILED, WBEM_E_NOT_FOUND);
    VUnicodeString serviceName;
    ULONG id = 0;
    if (const HRESULT result = ReadKeys(path, MSG_PROVIDER_GET_SESSION_FAILED, serviceName, id); FAILED(result))
        return result;
    std::string body;
    if (!SendControlPipeRequest(serviceName, ControlPipeRequest(kGetSession, id), body))
        return LogFailure(MSG_PROVIDER_GET_SESSION_FAILED, WBEM_E_NOT_FOUND);
    ReplyReader reply(body);
    unsigned char type = 0;
    // Only one server was asked, so a reply of another type means failure here, whereas
    // EnumerateInstances passes over it.
    if (!reply.Byte(type) || type != kSessionListReply)
        return LogFailure(MSG_PROVIDER_GET_SESSION_FAILED, WBEM_E_NOT_FOUND);
    WbemInstanceArray instances(3);
    HRESULT result = ReadSessionList(reply, classObject, instances);
    if (FAILED(result))
    {
        ReleaseFrom(instances, 0);
        return LogFailure(MSG_PROVIDER_GET_SESSION_FAILED, result);
    }
    if (instances.GetCount() == 0)
        return LogFailure(MSG_PROVIDER_GET_SESSION_FAILED, WBEM_E_NOT_FOUND);
    // Indicate takes a plain array of interface pointers. These are copies without references of
    // their own, so the instances must stay in the array until the call has returned.
    std::vector<IWbemClassObject*> delivered;
    for (size_t i = 0; i < instances.GetCount(); ++i)
        delivered.push_back(instances[i]);
    result = sink->Indicate(static_cast<LONG>(delivered.size()), delivered.data());
    if (FAILED(result))
        LogFailure(MSG_PROVIDER_GET_SESSION_FAILED, result);
    // Reached after a failed Indicate as well, so the references are dropped on both outcomes.
    ReleaseFrom(instances, 0);
    return result;
}

// The input parameters are not used, as the object path alone names the session. The path is
// checked before the method name, so a bad path is reported first even when the method is unknown
// too.
HRESULT WmiProvider::ExecuteMethod(const WCHAR* className, const WCHAR* methodName, IWbemPath* path,
                                   IWbemClassObject*, IWbemClassObject* outParams, IWbemObjectSink* sink)
{
    if (!IsSessionClass(className))
        return LogFailure(MSG_PROVIDER_EXEC_METHOD_FAILED, WBEM_E_NOT_FOUND);
    VUnicodeString serviceName;
    ULONG id = 0;
    if (const HRESULT result = ReadKeys(path, MSG_PROVIDER_KEYLIST_FAILED, serviceName, id); FAILED(result))
        return result;
    if (methodName == nullptr || lstrcmpW(methodName, u"Disconnect") != 0)
        return LogFailure(MSG_PROVIDER_EXEC_METHOD_FAILED, WBEM_E_INVALID_METHOD);
    auto report = [&](HRESULT result) {
        sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
        return LogFailure(MSG_PROVIDER_EXEC_METHOD_FAILED, result);
    };
    std::string body;
    if (!SendControlPipeRequest(serviceName, ControlPipeRequest(kDisconnectSession, id), body))
        return report(WBEM_E_NOT_FOUND);
    ReplyReader reply(body);
    unsigned char type = 0;
    unsigned long status = 0;
    std::string text;
    if (!reply.Byte(type) || type != kStatusReply || !reply.UInt32(status) || !reply.Bytes(text))
        return report(WBEM_E_FAILED);
    // Status 2 is the one value turned into a WMI error. Other numbers go back to the caller as
    // ReturnValue, so a status of 5 still gives a successful call with ReturnValue 5.
    if (status == 2)
        return report(WBEM_E_ACCESS_DENIED);
    // Without an output definition the status has nowhere to go: the call itself still succeeded.
    if (outParams == nullptr)
    {
        sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
        return WBEM_S_NO_ERROR;
    }
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = static_cast<LONG>(status);
    if (const HRESULT put = outParams->Put(u"ReturnValue", 0, &value, 0); FAILED(put))
        return report(put);
    const HRESULT result = sink->Indicate(1, &outParams);
    sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
    return result;
}
