/*
 * Holds the package's log router, reads the settings from the registry and runs the thread that
 * reapplies them when they change. A PackageMessage collects its inserts and, on Log, becomes an
 * event for the router, which passes it to the destinations ApplyLocked has set up. ApplyLocked
 * and RemoveLocked share the router and the two destination objects and must run with
 * g_destinationsLock held. Watch calls them as a pair, because ApplyLocked does nothing while the
 * router still has a destination. The starter opens the watched key and hands it to the thread,
 * which closes it.
 */
#include "PackageLog.h"

#include "DomainControllerUser.h"

#include "zelpka10Messages.h"

#include "IO/ProductInfo.h"
#include "IO/VEventLogDestination.h"
#include "IO/VLogEvent.h"
#include "IO/VW3CFileDestination.h"

#include "Win32/Win32.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace
{
constexpr WCHAR kTopicName[] = u"lsa ";
constexpr DWORD kMaxFolderLength = 259;

struct Settings
{
    bool w3c = true;
    bool logFile = false;
    bool logDebug = false;
    bool eventLog = false;
    bool eventLogDebug = false;
    DWORD debugLevel = 1;
    VUnicodeString folder;
};

VReportMessageSimpleRouter g_router;
// Destinations change under this lock (the watcher applies, detach removes) while logons route concurrently
// through the router, whose own lock keeps the list consistent for them.
std::mutex g_destinationsLock;
// The router is given only raw pointers to these two objects, so a destination has to leave the
// router before its object is deleted.
std::unique_ptr<VW3CFileDestination> g_file;
std::unique_ptr<VEventLogDestination> g_eventLog;
// Atomic because logons read it without the lock while the watcher may be storing a new level.
std::atomic<DWORD> g_debugLevel {1};

HANDLE g_stopEvent = nullptr;
HANDLE g_watcher = nullptr;
std::once_flag g_watcherOnce;

VUnicodeString SettingsPath()
{
    return GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\Server");
}

// A null key gives the fallback, so callers need not test for a failed open. The type test is
// needed besides the result: a REG_SZ "1" takes 4 bytes with its terminator, just fits the DWORD
// and is read successfully, yet must not count as a number.
DWORD ReadDword(HKEY key, const WCHAR* name, DWORD fallback)
{
    DWORD value = 0, type = 0, size = sizeof value;
    if (key == nullptr || RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
                              ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return value;
}

VUnicodeString ReadString(HKEY key, const WCHAR* name)
{
    DWORD type = 0, size = 0;
    if (key == nullptr || RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return VUnicodeString();
    // One character more than the value needs, all zero, because a registry string may be stored
    // without its terminator. A value of 10 bytes gets 6 characters, of which the last stays zero
    // and ends the text.
    std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
    // If the value has grown since its size was asked for, this call fails and the result is the
    // empty string.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return VUnicodeString();
    return VUnicodeString(text.c_str());
}

// A key that cannot be opened is no error: it stays null, each read returns its fallback, and the
// result is W3C format with both destinations off and debug level 1.
Settings ReadSettings()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SettingsPath(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        key = nullptr;
    Settings settings;
    settings.w3c = ReadDword(key, u"Use W3C Logging", 1) != 0;
    settings.logFile = ReadDword(key, u"Log Topic LSA", 0) != 0;
    settings.logDebug = ReadDword(key, u"Log Topic Debug", 0) != 0;
    settings.eventLog = ReadDword(key, u"Event Log Topic LSA", 0) != 0;
    settings.eventLogDebug = ReadDword(key, u"Event Log Topic Debug", 0) != 0;
    settings.debugLevel = ReadDword(key, u"Log Topic Debug Level", 1);
    settings.folder = ReadString(key, u"Log Folder");
    if (key != nullptr)
        RegCloseKey(key);
    return settings;
}

// Errors, warnings and information are registered in every case, debug messages only on request.
// The flag is per destination, so the file can take debug messages while the system log does not.
void RegisterTopics(VReportMessageDestination& destination, bool debug)
{
    std::vector<std::pair<int, const WCHAR*>> topics;
    for (int topic : {kTopicErr, kTopicWarn, kTopicInfo})
        topics.emplace_back(topic, kTopicName);
    if (debug)
        topics.emplace_back(kTopicDbg, kTopicName);
    destination.SetTopics(topics);
}

// A folder (the log's own, for its writer alone) and the folders above it; true when it exists at the end.
bool CreateFolder(const VUnicodeString& folder, DWORD& error)
{
    // For "C:\Logs\lsa" the loop tries "C:" and then "C:\Logs", ignoring failures since these
    // mostly exist already. Only the full path, created last, gets the owner-only descriptor and
    // decides the result.
    std::u16string path(static_cast<const WCHAR*>(folder));
    for (size_t at = path.find_first_of(u"\\/", 1); at != std::u16string::npos; at = path.find_first_of(u"\\/", at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    VSecurityDescriptor security;
    BuildOwnerOnlyFileSecurity(security);
    SECURITY_ATTRIBUTES attributes {sizeof attributes, security.GetDescriptor(), FALSE};
    if (CreateDirectoryW(path.c_str(), &attributes) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    error = GetLastError();
    return false;
}

// Needs g_destinationsLock held. With a destination already in the router nothing is read, not
// even the debug level, so a reload has to call RemoveLocked first.
void ApplyLocked()
{
    if (g_router.GetDestinationCount() > 0)
        return;
    const Settings settings = ReadSettings();
    g_debugLevel = settings.debugLevel;
    if (settings.logFile)
    {
        DWORD error = ERROR_SUCCESS;
        if (settings.folder.IsEmpty() || !CreateFolder(settings.folder, error))
        {
            PackageMessage(MSG_LSA_LOG_FOLDER_FAILED)
                .Text(SystemText(settings.folder.IsEmpty() ? ERROR_PATH_NOT_FOUND : error))
                .Log(kTopicErr);
            return;
        }
        if (settings.w3c)
            g_file = std::make_unique<VW3CFileDestination>(nullptr, u"zelpka10", nullptr);
        else
            g_file = std::make_unique<VFileDestination>(nullptr, nullptr);
        RegisterTopics(*g_file, settings.logDebug);
        // The order counts: the folder must be set before the file is opened, and only a
        // destination whose file is open reaches the router. In the other case the object is
        // deleted at once, never having been routed to.
        if (settings.folder.GetLength() <= kMaxFolderLength && g_file->SetLogFolder(settings.folder) &&
            g_file->OpenCurrentFile())
            g_router.AddDestination(g_file.get());
        else
        {
            g_file.reset();
            PackageMessage(MSG_LSA_LOG_FILE_FAILED).Text(settings.folder).Log(kTopicErr);
        }
    }
    if (settings.eventLog)
    {
        // Kept across reloads: RemoveLocked takes it out of the router but does not delete it, so
        // a later call finds it here and only renews its topics.
        if (!g_eventLog)
            g_eventLog = std::make_unique<VEventLogDestination>(u"zelpka10");
        RegisterTopics(*g_eventLog, settings.eventLogDebug);
        g_router.AddDestination(g_eventLog.get());
    }
}

void RemoveLocked()
{
    // Must come before the reset, or a logon routing a message at that moment could reach a
    // deleted file destination.
    g_router.RemoveAllDestinations();
    g_file.reset();
}

// The watch as its starter made it: the key open and the first notification requested before the package's
// initialization returns, so that no change made after it is missed.
struct WatchStart
{
    HANDLE stop = nullptr;
    VUnicodeString path;
    HKEY key = nullptr;
    LSTATUS opened = ERROR_SUCCESS;
    HANDLE changed = nullptr;
    LSTATUS request = ERROR_SUCCESS;
};

// Subkeys added or removed and values written. The requests also cover the whole subtree, so a
// change in a subkey of the settings key triggers a reload too.
constexpr DWORD kWatchFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

// The layer's thread starts as the process, whatever the thread that starts it impersonates.
DWORD Watch(LPVOID parameter)
{
    // The thread owns the block from here on and frees it on every return.
    const std::unique_ptr<WatchStart> start(static_cast<WatchStart*>(parameter));
    HANDLE stop = start->stop;
    const VUnicodeString& path = start->path;
    // Without an open key there is neither a key nor a change event to close, so the thread
    // reports the failure and ends.
    if (start->opened != ERROR_SUCCESS)
    {
        PackageMessage(MSG_LSA_WATCH_OPEN_FAILED).Text(path).Text(SystemText(static_cast<DWORD>(start->opened))).Log(kTopicErr);
        return 0;
    }
    HKEY key = start->key;
    HANDLE changed = start->changed;
    LSTATUS request = start->request;
    DWORD wait = INFINITE;
    for (;;)
    {
        if (request != ERROR_SUCCESS)
        {
            PackageMessage(MSG_LSA_WATCH_REQUEST_FAILED).Text(path).Text(SystemText(static_cast<DWORD>(request))).Log(kTopicErr);
            break;
        }
        // The stop event comes first because the wait reports the lowest signalled index: when
        // both are set, stopping wins over another reload.
        HANDLE events[] = {stop, changed};
        const DWORD result = WaitForMultipleObjects(2, events, FALSE, wait);
        if (result == WAIT_OBJECT_0)
            break;
        // Each change starts the second anew. With changes at 0 and 0.6 seconds the reload comes
        // at about 1.6 seconds, once, with both changes in it.
        if (result == WAIT_OBJECT_0 + 1)
            // A burst of changes is taken as one: the reload waits for a second without further change.
            wait = 1000;
        else if (result == WAIT_TIMEOUT)
        {
            // Logged before the swap, so it goes to the destinations of the old settings; the new
            // ones may have none.
            PackageMessage(MSG_LSA_SETTINGS_CHANGED).Log(kTopicInfo);
            {
                std::lock_guard<std::mutex> hold(g_destinationsLock);
                RemoveLocked();
                ApplyLocked();
            }
            // The next logon that needs the domain-controller user reads its settings afresh.
            DomainControllerTokenCache::CloseTokens();
            // Back to waiting without limit, otherwise the settings would be reloaded every
            // second.
            wait = INFINITE;
        }
        else
        {
            PackageMessage(MSG_LSA_WATCH_WAIT_FAILED).Text(SystemText(GetLastError())).Log(kTopicErr);
            break;
        }
        // A request reports a single change, so it is renewed before the next wait. Its failure is
        // handled at the top of the loop, like that of the starter's first request.
        request = RegNotifyChangeKeyValue(key, TRUE, kWatchFilter, changed, TRUE);
    }
    // Every way out of the loop ends here. The stop event is left open, as StopSettingsWatcher
    // closes it after this thread has ended.
    CloseHandle(changed);
    RegCloseKey(key);
    return 0;
}
}

HMODULE PackageModule()
{
    static const HMODULE module = [] {
        HMODULE own = nullptr;
        // The address of any object in this image identifies the module, whatever the library file
        // is called. The reference count stays unchanged, so there is nothing to release.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&g_router), &own);
        return own;
    }();
    return module;
}

VReportMessageRouter& PackageRouter()
{
    return g_router;
}

VUnicodeString PackageVersion()
{
    VUnicodeString version;
    FormatProductVersion(version);
    return version;
}

VUnicodeString SystemText(DWORD code)
{
    VReportMessageParams message(code);
    return VUnicodeString(message.GetTextOneLine());
}

PackageMessage::PackageMessage(DWORD id) : m_message(id, PackageModule())
{
}

// Inserts are numbered in the order of the calls, so this one comes before Text and Number.
// Session 42 is inserted as "00042".
PackageMessage& PackageMessage::Session(DWORD session)
{
    m_session = session;
    m_message.AddFormatted(u"%1!05d!", session);
    return *this;
}

// Sets the event's account name only and adds no insert: in Session, User, Text the text is still
// insert 2.
PackageMessage& PackageMessage::User(const WCHAR* name)
{
    m_user = VUnicodeString(name);
    return *this;
}

PackageMessage& PackageMessage::Text(const WCHAR* text)
{
    m_message.AddString(text);
    return *this;
}

PackageMessage& PackageMessage::Number(const WCHAR* format, DWORD value)
{
    m_message.AddFormatted(format, value);
    return *this;
}

void PackageMessage::Log(int topic)
{
    // Without destinations the message is dropped before an event is built, which keeps calls
    // cheap when logging is off.
    if (g_router.GetDestinationCount() == 0)
        return;
    VLogEvent event;
    event.SetTopic(topic);
    event.SetSessionId(m_session);
    if (!m_user.IsEmpty())
        event.SetUserName(m_user);
    m_message.SetTopic(topic);
    event.SetMessage(m_message);
    g_router.LogEvent(&event);
}

DWORD PackageDebugLevel()
{
    return g_debugLevel;
}

DWORD ReadPackageDword(const WCHAR* name, DWORD fallback)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SettingsPath(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return fallback;
    const DWORD value = ReadDword(key, name, fallback);
    RegCloseKey(key);
    return value;
}

// An absent value, one of another type and an empty one all give the empty string, so a caller
// cannot tell them apart.
VUnicodeString ReadPackageString(const WCHAR* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SettingsPath(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return VUnicodeString();
    VUnicodeString value = ReadString(key, name);
    RegCloseKey(key);
    return value;
}

void ApplyPackageSettings()
{
    std::lock_guard<std::mutex> hold(g_destinationsLock);
    ApplyLocked();
}

void RemoveLogDestinations()
{
    std::lock_guard<std::mutex> hold(g_destinationsLock);
    RemoveLocked();
}

void StartSettingsWatcher()
{
    std::call_once(g_watcherOnce, [] {
        g_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        auto start = std::make_unique<WatchStart>();
        start->stop = g_stopEvent;
        start->path = SettingsPath();
        // A failed open or request is not reported here but carried in the block; the thread is
        // started all the same and logs it.
        start->opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, start->path, 0, KEY_NOTIFY, &start->key);
        if (start->opened == ERROR_SUCCESS)
        {
            start->changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            start->request = RegNotifyChangeKeyValue(start->key, TRUE, kWatchFilter, start->changed, TRUE);
        }
        g_watcher = CreateThread(nullptr, 0, Watch, start.get(), 0, nullptr);
        // Only a running thread takes over the block. It may have freed it already by now, which
        // does no harm, since release gives up the pointer without touching the block.
        if (g_watcher != nullptr)
            start.release();
        else if (start->opened == ERROR_SUCCESS)
        {
            CloseHandle(start->changed);
            RegCloseKey(start->key);
        }
    });
}

void StopSettingsWatcher()
{
    // Null when the watcher was never started or has been stopped, so a second call does nothing.
    // After a stop the once flag also keeps StartSettingsWatcher from starting another.
    if (g_watcher == nullptr)
        return;
    SetEvent(g_stopEvent);
    WaitForSingleObject(g_watcher, INFINITE);
    CloseHandle(g_watcher);
    CloseHandle(g_stopEvent);
    g_watcher = g_stopEvent = nullptr;
}
