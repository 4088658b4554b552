#pragma once
// A log event: a report message with the facts of one connection or operation attached (time, session,
// addresses, user, request, status, bytes moved). Built on the stack, published with Log, never kept.

#include "IO/IInternetAddress.h"
#include "IO/IReportMessageParams.h"
#include "IO/VReportMessageParams.h"

#include "Core/IString.h"
#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

class VReportMessageDestination;

// The id of the placeholder message that marks an event without a message.
constexpr DWORD kLogEventNoMessageId = 0x61040052;

class ILogEvent
{
public:
    virtual ~ILogEvent() = default;
    virtual void GetTime(FILETIME* time) = 0;
    virtual DWORD GetSessionId() = 0;
    virtual int GetTopic() = 0;
    // A reference for the caller; null when none.
    virtual IInternetAddress* GetClientAddress() = 0;
    virtual IInternetAddress* GetServerAddress() = 0;
    virtual void GetUserName(IString* out) = 0;
    virtual void GetMethod(IString* out) = 0;
    virtual void GetUriStem(IString* out) = 0;
    virtual int GetStatus() = 0;
    virtual ULONG64 GetBytesReceived() = 0;
    virtual ULONG64 GetBytesSent() = 0;
    // The message with a reference for the caller; null while the event has none.
    virtual IReportMessageParams* GetMessage() = 0;
    virtual void SetTime(const FILETIME* time) = 0;
    virtual void SetSessionId(DWORD sessionId) = 0;
    virtual void SetTopic(int topic) = 0;
    virtual void SetClientAddress(IInternetAddress* address) = 0;
    virtual void SetServerAddress(IInternetAddress* address) = 0;
    virtual void SetUserName(const WCHAR* name) = 0;
    virtual void SetMethod(const WCHAR* method) = 0;
    virtual void SetUriStem(const WCHAR* uriStem) = 0;
    virtual void SetStatus(int status) = 0;
    virtual void SetBytesReceived(ULONG64 bytes) = 0;
    virtual void SetBytesSent(ULONG64 bytes) = 0;
    // Copies a VReportMessageParams of any deliverable; the event's topic is not taken from it.
    virtual void SetMessage(IReportMessageParams* message) = 0;
};

class VLogEvent : public ILogEvent
{
public:
    // Now, no session, topic -1, no addresses, empty texts, no message.
    VLogEvent();
    VLogEvent(const VLogEvent&) = delete;
    VLogEvent& operator=(const VLogEvent&) = delete;
    ~VLogEvent() override;

    void GetTime(FILETIME* time) override;
    DWORD GetSessionId() override;
    int GetTopic() override;
    IInternetAddress* GetClientAddress() override;
    IInternetAddress* GetServerAddress() override;
    void GetUserName(IString* out) override;
    void GetMethod(IString* out) override;
    void GetUriStem(IString* out) override;
    int GetStatus() override;
    ULONG64 GetBytesReceived() override;
    ULONG64 GetBytesSent() override;
    IReportMessageParams* GetMessage() override;
    void SetTime(const FILETIME* time) override;
    void SetSessionId(DWORD sessionId) override;
    void SetTopic(int topic) override;
    void SetClientAddress(IInternetAddress* address) override;
    void SetServerAddress(IInternetAddress* address) override;
    void SetUserName(const WCHAR* name) override;
    void SetMethod(const WCHAR* method) override;
    void SetUriStem(const WCHAR* uriStem) override;
    void SetStatus(int status) override;
    void SetBytesReceived(ULONG64 bytes) override;
    void SetBytesSent(ULONG64 bytes) override;
    void SetMessage(IReportMessageParams* message) override;
    void SetMessage(const VReportMessageParams& message);

    // Publishes the event through the process's router; without one it is dropped.
    void Log();

private:
    FILETIME m_time;
    DWORD m_sessionId = 0;
    int m_topic = -1;
    IInternetAddress* m_clientAddress = nullptr;
    IInternetAddress* m_serverAddress = nullptr;
    VUnicodeString m_userName;
    VUnicodeString m_method;
    VUnicodeString m_uriStem;
    int m_status = 0;
    ULONG64 m_bytesReceived = 0;
    ULONG64 m_bytesSent = 0;
    VReportMessageParams m_message;
};

// Hands a report message to a destination that writes events: an event of now with the message's topic and
// the session number read back from a "%1!05d!: " prefix of the message's one-line text.
void ReportMessageAsEvent(VReportMessageDestination* destination, IReportMessageParams* message);
// The other way round, for a destination that writes messages: the event's message under the event's topic.
void ReportEventAsMessage(VReportMessageDestination* destination, ILogEvent* event);
