#include "KernelObject.h"
#include "Win32/Errors.h"
#include "Win32/EventLog.h"
#include "Win32/Message.h"
#include "Win32/Registry.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <syslog.h>
#include <vector>

using namespace Platform;

namespace
{
class EventSource : public KernelObject
{
public:
    explicit EventSource(std::u16string name) : m_name(std::move(name)), m_ident(Utf16ToUtf8(m_name)) {}
    const std::u16string& Name() const { return m_name; }
    const std::string& Ident() const { return m_ident; }

private:
    const std::u16string m_name;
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

std::u16string EscapeControls(std::u16string_view text)
{
    std::u16string escaped;
    for (const char16_t c : text)
    {
        if (c < 0x20 || c == 0x7F)
        {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(c));
            escaped.append(hex, hex + 3);
        }
        else
            escaped.push_back(c);
    }
    return escaped;
}

// The images of this process that the source's registration names for its texts: the "EventMessageFile" value of
// its key under the event log's Application key, paths separated by ";" (a library that logs under a program's
// source registers itself there).
std::vector<HMODULE> RegisteredMessageImages(const std::u16string& sourceName)
{
    std::vector<HMODULE> images;
    const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + sourceName;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return images;
    DWORD type = 0;
    DWORD size = 0;
    std::u16string files;
    if (RegQueryValueExW(key, u"EventMessageFile", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR))
    {
        files.resize(size / sizeof(WCHAR));
        if (RegQueryValueExW(key, u"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(files.data()),
                             &size) != ERROR_SUCCESS)
            files.clear();
        files.resize(std::char_traits<char16_t>::length(files.c_str()));
    }
    RegCloseKey(key);
    for (size_t start = 0; start < files.size();)
    {
        size_t end = files.find(u';', start);
        if (end == std::u16string::npos)
            end = files.size();
        const std::u16string file = files.substr(start, end - start);
        if (!file.empty())
            if (const HMODULE image = GetModuleHandleW(file.c_str()))
                images.push_back(image);
        start = end + 1;
    }
    return images;
}

// The record's text as a viewer would show it, on one line: the id's text from the table of the image loaded
// under the source's name (a library that logs as itself), else from the images the source's registration names,
// else from the program's table or the system's, or the id and the strings when no table holds it.
std::string EventText(const std::u16string& sourceName, DWORD eventId, WORD numStrings, LPCWSTR* strings)
{
    std::vector<std::u16string> escaped;
    std::vector<DWORD_PTR> arguments;
    escaped.reserve(numStrings);
    for (WORD i = 0; i < numStrings; ++i)
        escaped.push_back(EscapeControls(strings[i] != nullptr ? strings[i] : u""));
    for (const auto& text : escaped)
        arguments.push_back(reinterpret_cast<DWORD_PTR>(text.c_str()));
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                        FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    std::vector<HMODULE> images;
    if (const HMODULE own = GetModuleHandleW(sourceName.c_str()); own != nullptr && own != GetModuleHandleW(nullptr))
        images.push_back(own);
    for (const HMODULE registered : RegisteredMessageImages(sourceName))
        if (registered != GetModuleHandleW(nullptr))
            images.push_back(registered);
    images.push_back(nullptr);
    for (const HMODULE image : images)
        for (const DWORD extra : {0u, static_cast<DWORD>(FORMAT_MESSAGE_IGNORE_INSERTS)})
        {
            LPWSTR buffer = nullptr;
            const DWORD length = FormatMessageW(flags | extra, image, eventId, 0, reinterpret_cast<LPWSTR>(&buffer),
                                                0, reinterpret_cast<va_list*>(arguments.data()));
            if (length != 0)
            {
                std::u16string text(buffer, length);
                LocalFree(buffer);
                while (!text.empty() && text.back() == u' ')
                    text.pop_back();
                return Utf16ToUtf8(text);
            }
            if (GetLastError() != ERROR_INVALID_PARAMETER)
                break;
        }
    char id[32];
    std::snprintf(id, sizeof id, "Event 0x%08X", eventId);
    std::string text = id;
    for (size_t i = 0; i < escaped.size(); ++i)
        text += (i == 0 ? ": " : "; ") + Utf16ToUtf8(escaped[i]);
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
    // syslog(3) keeps one ident per process, by pointer, and one connection to the system log: each event sets its
    // source's ident under the lock, which connects only when not yet connected. The idents are kept for the
    // life of the process, since other code in the process may log under the last one set.
    static std::set<std::string> idents;
    openlog(idents.insert(ident).first->c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(priority, "%s", text.c_str());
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
    return KernelObject::MakeHandle(new EventSource(sourceName));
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
    Write(source->Ident(), PriorityOf(type), EventText(source->Name(), eventId, numStrings, strings));
    return TRUE;
}
