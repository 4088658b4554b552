#include "DenyHostsFilterList.h"

#include "HostnameResult.h"
#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/ServiceFileSecurity.h"

#include "Core/VFileInfo.h"
#include "Core/VTime.h"
#include "IO/IInternetAddress.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <string>

namespace
{
// The file's last-write time at the file system's full resolution; 0 when it cannot be read. Whole seconds would
// take an edit made within the second of the last load (or of the server's own append) for no change at all.
LONGLONG LastWriteTime(const WCHAR* path)
{
    VFileInfo info(path);
    if (!info.Exists())
        return 0;
    const FILETIME time = info.GetInformation().ftLastWriteTime;
    return (static_cast<LONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool ReadWhole(HANDLE file, std::string& text)
{
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        text.append(buffer, read);
    return true;
}

bool WriteAll(HANDLE file, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        DWORD written = 0;
        if (!WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}

DenyHostsFilterList::DenyHostsFilterList() : m_loadedTime(0)
{
}

DenyHostsFilterList::~DenyHostsFilterList()
{
    ClearLocked();
}

void DenyHostsFilterList::ClearLocked()
{
    for (IInternetAddress* address : m_addresses)
        address->Release();
    m_addresses.clear();
}

void DenyHostsFilterList::Clear()
{
    std::lock_guard guard(m_lock);
    ClearLocked();
}

bool DenyHostsFilterList::ParseLine(const char* line, IInternetAddress** address)
{
    *address = nullptr;
    std::string text(line);
    text.erase(std::min(text.find('#'), text.size()));
    std::size_t first = 0;
    while (first < text.size() && IsBlank(text[first]))
        ++first;
    std::size_t last = text.size();
    while (last > first && IsBlank(text[last - 1]))
        --last;
    if (first == last)
        return true;
    IInternetAddress* parsed = CreateInternetAddressFromHost(text.substr(first, last - first).c_str(), 0);
    if (parsed == nullptr)
        return false;
    if (!parsed->IsValid())
    {
        parsed->Release();
        return false;
    }
    *address = parsed;
    return true;
}

void DenyHostsFilterList::Load(const WCHAR* path)
{
    if (path == nullptr || path[0] == 0)
    {
        {
            std::lock_guard guard(m_lock);
            ClearLocked();
            m_loadedTime = 0;
            m_loadedPath = VUnicodeString();
        }
        LogServer(TopicDebug, MSG_DENY_HOSTS_NOT_ENABLED);
        return;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        LogServer(TopicWarning, MSG_DENY_HOSTS_NOT_READABLE, path);
        return;
    }
    const LONGLONG written = LastWriteTime(path);
    {
        std::lock_guard guard(m_lock);
        if (written == m_loadedTime && m_loadedPath == VUnicodeString(path))
        {
            CloseHandle(file);
            return;
        }
    }
    std::string text;
    ReadWhole(file, text);
    CloseHandle(file);

    std::vector<IInternetAddress*> addresses;
    int number = 0;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        IInternetAddress* address = nullptr;
        if (!ParseLine(line.c_str(), &address))
        {
            VReportMessageParams message(MSG_DENY_HOSTS_LINE_INVALID);
            message.AddFormatted(u"%1!d!", static_cast<DWORD>(number));
            LogServerMessage(TopicWarning, message);
        }
        else if (address != nullptr)
            addresses.push_back(address);
    }
    {
        std::lock_guard guard(m_lock);
        ClearLocked();
        m_addresses = std::move(addresses);
        m_loadedPath = VUnicodeString(path);
        m_loadedTime = written;
    }
    LogServer(TopicDebug, MSG_DENY_HOSTS_LOADED, path);
}

void DenyHostsFilterList::AddHost(const char* address, const WCHAR* path, DWORD count)
{
    if (IInternetAddress* denied = CreateInternetAddressFromHost(address, 0))
    {
        std::lock_guard guard(m_lock);
        m_addresses.push_back(denied);
    }
    const bool created = GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES;
    if (created)
        LogServer(TopicInfo, MSG_DENY_HOSTS_CREATING, path);
    HANDLE file = CreateFileW(path, GENERIC_READ | FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        LogServer(TopicInfo, MSG_DENY_HOSTS_NOT_WRITABLE, path, u"Deny Hosts");
        return;
    }
    // A new file is for the service's accounts alone: it decides who may connect.
    if (created)
        SetServiceFileSecurity(path);
    std::string line;
    LARGE_INTEGER size {};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0)
    {
        LARGE_INTEGER last {};
        last.QuadPart = size.QuadPart - 1;
        char c = 0;
        DWORD read = 0;
        if (SetFilePointerEx(file, last, nullptr, FILE_BEGIN) && ReadFile(file, &c, 1, &read, nullptr) &&
            read == 1 && c != '\n')
            line = "\r\n";
    }
    VReportMessageParams entry(MSG_DENY_HOSTS_ENTRY);
    entry.AddStringA(address);
    entry.AddFormatted(u"%1!u!", count);
    entry.AddString(VTime().Format(u"%m-%d-%Y/%H:%M:%S"));
    line += ToUtf8(entry.GetText());
    const bool written = WriteAll(file, line);
    CloseHandle(file);
    if (!written)
    {
        LogServer(TopicInfo, MSG_DENY_HOSTS_NOT_WRITABLE, path, u"Deny Hosts");
        return;
    }
    std::lock_guard guard(m_lock);
    m_loadedTime = LastWriteTime(m_loadedPath);
}

bool DenyHostsFilterList::Contains(IInternetAddress* address)
{
    std::lock_guard guard(m_lock);
    for (IInternetAddress* denied : m_addresses)
        if (denied->GetFamily() == address->GetFamily() && denied->Equals(address))
            return true;
    return false;
}

bool DenyHostsFilterList::IsAllowed(const IHostnameResolverSink::Result& host)
{
    bool allowed = true;
    ForEachAddress(host, [&](IInternetAddress* address) { allowed = allowed && !Contains(address); });
    return allowed;
}
