#include "KernelObject.h"
#include "Win32/Errors.h"
#include "Win32/EventLog.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <cstdio>
#include <mutex>
#include <syslog.h>

using namespace Platform;

namespace
{
class EventSource : public KernelObject
{
public:
    explicit EventSource(std::string ident) : m_ident(std::move(ident)) {}
    const std::string& Ident() const { return m_ident; }

private:
    const std::string m_ident;
};

std::mutex g_writerLock;
EventLogWriter g_writer;

int PriorityOf(WORD type)
{
    switch (type)
    {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    case EVENTLOG_SUCCESS:
    case EVENTLOG_AUDIT_SUCCESS:
        return LOG_NOTICE;
    default:
        return LOG_INFO;
    }
}

std::string EscapeControls(std::u16string_view text)
{
    std::u16string escaped;
    for (const char16_t c : text)
    {
        if (c < 0x20 || c == 0x7F)
        {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(c));
            escaped.append(hex, hex + 3);
        }
        else
            escaped.push_back(c);
    }
    return Utf16ToUtf8(escaped);
}

std::string EventText(DWORD eventId, WORD numStrings, LPCWSTR* strings)
{
    char id[32];
    std::snprintf(id, sizeof id, "Event 0x%08X", eventId);
    std::string text = id;
    for (WORD i = 0; i < numStrings; ++i)
    {
        text += i == 0 ? ": " : "; ";
        if (strings[i] != nullptr)
            text += EscapeControls(strings[i]);
    }
    return text;
}

void Write(const std::string& ident, int priority, const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_writerLock);
    if (g_writer)
    {
        g_writer(ident, priority, text);
        return;
    }
    // syslog(3) keeps one ident per process; each event sets its source's ident under the lock.
    openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(priority, "%s", text.c_str());
    closelog();
}
}

namespace Platform
{
void SetEventLogWriterForTesting(EventLogWriter writer)
{
    std::lock_guard<std::mutex> lock(g_writerLock);
    g_writer = std::move(writer);
}
}

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName)
{
    if ((serverName != nullptr && *serverName != 0) || sourceName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return KernelObject::MakeHandle(new EventSource(Utf16ToUtf8(sourceName)));
}

BOOL DeregisterEventSource(HANDLE eventLog)
{
    {
        ObjectRef<EventSource> source(KernelObject::FromHandleAs<EventSource>(eventLog));
        if (!source)
            return FALSE;
    }
    return CloseHandle(eventLog);
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD, DWORD eventId, PVOID, WORD numStrings, DWORD, LPCWSTR* strings,
                  LPVOID)
{
    ObjectRef<EventSource> source(KernelObject::FromHandleAs<EventSource>(eventLog));
    if (!source)
        return FALSE;
    if (numStrings > 0 && strings == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Write(source->Ident(), PriorityOf(type), EventText(eventId, numStrings, strings));
    return TRUE;
}
