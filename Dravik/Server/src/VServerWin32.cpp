/*
 * Runs the server as a Windows service: thread pools, timers, session manager, control pipes, and
 * the watching of settings and files. Start builds these in order and ends by starting the watcher
 * thread. That thread only waits, sets a flag for what changed and restarts a short timer; the
 * work is done in OnChangeTimer, so a burst of changes leads to one reload. New folder watches
 * pass to the watcher through the m_new handles and an event. StopService drains the sessions,
 * then Shutdown takes everything down with the watcher first and the pools near the end.
 */
#include "VServerWin32.h"

#include "ControlPipeServer.h"
#include "ServerGlobals.h"
#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/ServiceFileSecurity.h"
#include "Server/ServiceNames.h"
#include "Server/SessionManager.h"
#include "Server/Logon/VUserWin32.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VPath.h"
#include "IO/ProductInfo.h"
#include "IO/VHostnameResolver.h"
#include "IO/VServiceControlManager.h"
#include "Win32/File.h"
#include "Win32/Registry.h"
#include "Win32/Synch.h"
#include "Win32/SystemInfo.h"

#include <algorithm>

namespace
{
// Quiet time wanted after the last change. With changes at 0 and 1.5 seconds, the timer fires
// once, at about 3.5 seconds.
constexpr DWORD kChangeDelaySeconds = 2;

DWORD ProcessorCount()
{
    SYSTEM_INFO information {};
    GetSystemInfo(&information);
    return std::max<DWORD>(1, information.dwNumberOfProcessors);
}

void LogOperationFailed(int topic, const WCHAR* operation, DWORD error)
{
    LogServer(topic, MSG_SERVER_OPERATION_FAILED, operation, SystemErrorText(error));
}

VUnicodeString ControlPipeServersPath()
{
    return GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\ControlPipeServers");
}
}

// Each pool size grows with the processors but has a floor. Two processors give 4 and 8, raised to
// 8 and 16; eight give 16 and 32. The registry and watch events reset themselves, so one wake of
// the watcher uses up one signal.
VServerWin32::VServerWin32(const WCHAR* serviceName)
    : VService(serviceName), m_ioPool(new VThreadPool(std::max(2 * ProcessorCount(), 8u))),
      m_workerPool(new VThreadPool(std::max(4 * ProcessorCount(), 16u))), m_timerQueue(nullptr),
      m_resolver(nullptr), m_registryChanged(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_stopWatching(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_watchesChanged(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_programFolderWatch(FindFirstChangeNotificationW(VGetModuleDirectory(), FALSE,
                                                        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE)),
      m_denyHostsWatch(INVALID_HANDLE_VALUE), m_newDenyHostsWatch(INVALID_HANDLE_VALUE),
      m_userDatabaseWatch(INVALID_HANDLE_VALUE), m_newUserDatabaseWatch(INVALID_HANDLE_VALUE), m_watchedKey(nullptr),
      m_changeTimer(nullptr),
      m_programFolderChanged(false), m_configurationChanged(false), m_denyHostsChanged(false),
      m_userDatabaseChanged(false), m_lock(new VCriticalSection()), m_configurationLock(CreateConfigWriteMutex()),
      m_sessionManager(nullptr)
{
    SetServerWin32(this);
}

VServerWin32::~VServerWin32()
{
    SetServerWin32(nullptr);
    for (IConfigChange* sink : m_sinks)
        sink->Release();
    if (m_watchedKey != nullptr)
        RegCloseKey(m_watchedKey);
    if (m_configurationLock != nullptr)
        CloseHandle(m_configurationLock);
    CloseHandle(m_registryChanged);
    CloseHandle(m_stopWatching);
    CloseHandle(m_watchesChanged);
    // The program folder's watch may hold either failure value, since it is stored unchecked; both
    // are skipped here.
    for (HANDLE watch :
         {m_programFolderWatch, m_denyHostsWatch, m_newDenyHostsWatch, m_userDatabaseWatch, m_newUserDatabaseWatch})
        if (watch != INVALID_HANDLE_VALUE && watch != nullptr)
            FindCloseChangeNotification(watch);
    if (m_sessionManager != nullptr)
        m_sessionManager->Release();
    if (m_resolver != nullptr)
        m_resolver->Release();
    m_lock->Release();
    m_ioPool->Release();
    m_workerPool->Release();
}

VThreadPool* VServerWin32::GetIoThreadPool()
{
    return m_ioPool;
}

HANDLE VServerWin32::GetIoCompletionPort()
{
    return m_ioPool->GetCompletionPort();
}

VThreadPool* VServerWin32::GetWorkerThreadPool()
{
    return m_workerPool;
}

HANDLE VServerWin32::GetWorkerCompletionPort()
{
    return m_workerPool->GetCompletionPort();
}

// Null until Start has run, and replaced by a restart. No reference is added, so the caller must
// not release it.
SessionManager* VServerWin32::GetSessionManager()
{
    return m_sessionManager;
}

// Null before Start and again after Shutdown, so callers have to test it.
ITimerQueue* VServerWin32::GetTimerQueueObject()
{
    return m_timerQueue;
}

void VServerWin32::AddConfigChangeSink(IConfigChange* sink)
{
    // The list owns this reference; it is given back on removal or in the destructor.
    sink->AddRef();
    std::lock_guard guard(m_sinksLock);
    m_sinks.push_back(sink);
}

// An unknown sink is ignored. The last entry takes the place of the removed one, so the order of
// the sinks isn't kept.
void VServerWin32::RemoveConfigChangeSink(IConfigChange* sink)
{
    std::lock_guard guard(m_sinksLock);
    auto found = std::find(m_sinks.begin(), m_sinks.end(), sink);
    if (found == m_sinks.end())
        return;
    (*found)->Release();
    *found = m_sinks.back();
    m_sinks.pop_back();
}

VUnicodeString VServerWin32::GetSessionCountsText()
{
    VUnicodeString text;
    const DWORD total = m_sessionManager != nullptr ? m_sessionManager->GetTotalCount() : 0;
    const DWORD authenticated = m_sessionManager != nullptr ? m_sessionManager->GetAuthenticatedCount() : 0;
    text.Format(u"Total %1!d!, Authenticated %2!d!", total, authenticated);
    return text;
}

bool VServerWin32::Start()
{
    m_timerQueue = new VTimerQueueWin32();
    if (!m_ioPool->Start() || !m_workerPool->Start())
    {
        LogOperationFailed(TopicError, u"ThreadPool::Create()", GetLastError());
        return false;
    }
    // A restart replaces what the previous run made; that run has ended and its pools have stopped.
    if (m_resolver != nullptr)
        m_resolver->Release();
    m_resolver = new VThreadedHostnameResolver(m_workerPool);
    DWORD limitReason = 0;
    DWORD unusedReason = 0;
    // Called before the session manager is made, because it supplies the two reasons the manager
    // is built with.
    const DWORD status = OnStart(m_resolver, &limitReason, &unusedReason);
    if (m_sessionManager != nullptr)
        m_sessionManager->Release();
    m_sessionManager = new SessionManager(limitReason, unusedReason);
    if (status != 0)
        return false;
    // The watcher doesn't run yet. The new watches wait in their m_new slots with the event set,
    // and it adopts them on its first pass.
    WatchDenyHostsFolder();
    WatchUserDatabaseFolder();
    CheckUserDatabase();
    m_controlPipeName = VUnicodeString(u"Felmora\\") + VUnicodeString(GetServiceName());
    StartControlPipeInstance(false);
    RegisterControlPipe();
    ArmRegistryNotification();

    const DWORD started = StartServer();
    if (started != 0)
    {
        // Shutdown also works at this point: the watcher hasn't been started, so there is nothing
        // to join.
        Shutdown();
        return false;
    }
    GetManager()->SetControlsAccepted(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    bool keepRunning = false;
    OnStarted(&keepRunning);
    // Started last, so the pools, the timer queue and the first watches exist before a change can
    // be noticed.
    m_watcher = std::thread([this] { WatchChanges(); });
    return true;
}

void VServerWin32::StartControlPipeInstance(bool notFirst)
{
    IAuxControlServer* aux = CreateAuxControlServer();
    auto* instance = new ControlPipeServer(m_ioPool->GetCompletionPort(), GetControlPipeOwner(), aux);
    m_lock->Lock();
    // Listed before Create, so Shutdown and RemoveControlPipeInstance can find it. If Create
    // fails, that is logged and the instance stays listed; the service runs on without it.
    m_controlPipes.push_back(instance);
    m_lock->Unlock();
    if (!instance->Create(m_controlPipeName, !notFirst))
        LogServer(TopicWarning, MSG_SERVER_CONTROL_PIPE_FAILED, m_controlPipeName, SystemErrorText(GetLastError()));
}

// Whoever takes an instance off the list releases it. If Shutdown has already popped it, nothing
// is found here and it isn't released twice. The release itself runs outside the lock.
void VServerWin32::RemoveControlPipeInstance(ControlPipeServer* instance)
{
    m_lock->Lock();
    auto found = std::find(m_controlPipes.begin(), m_controlPipes.end(), instance);
    const bool known = found != m_controlPipes.end();
    if (known)
        m_controlPipes.erase(found);
    m_lock->Unlock();
    if (known)
        instance->Release();
}

// Stores the process id under the service's name. The key is volatile, so Windows doesn't keep it
// over a restart of the machine. Failure is only a warning, and the start goes on.
void VServerWin32::RegisterControlPipe()
{
    HKEY key = nullptr;
    const DWORD processId = GetCurrentProcessId();
    LSTATUS result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ControlPipeServersPath(), 0, nullptr, REG_OPTION_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS)
    {
        result = RegSetValueExW(key, GetServiceName(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&processId),
                                sizeof processId);
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS)
        LogOperationFailed(TopicWarning, u"Register Control Pipe Server", static_cast<DWORD>(result));
}

void VServerWin32::UnregisterControlPipe()
{
    HKEY key = nullptr;
    LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ControlPipeServersPath(), 0, KEY_SET_VALUE, &key);
    if (result == ERROR_SUCCESS)
    {
        result = RegDeleteValueW(key, GetServiceName());
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS)
        LogOperationFailed(TopicWarning, u"Unregister Control Pipe Server", static_cast<DWORD>(result));
}

void VServerWin32::ArmRegistryNotification()
{
    LSTATUS result = ERROR_SUCCESS;
    // The key stays open between runs and is closed in the destructor, so a restart opens no
    // second handle.
    if (m_watchedKey == nullptr)
        result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, GetProductRegistryPath(GetProductName()), 0, KEY_NOTIFY,
                               &m_watchedKey);
    if (result == ERROR_SUCCESS)
        result = RegNotifyChangeKeyValue(m_watchedKey, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                         m_registryChanged, TRUE);
    if (result != ERROR_SUCCESS)
        LogOperationFailed(TopicWarning, u"Setup Registry Change Notification", static_cast<DWORD>(result));
}

// The service's change wait: a thread of its own beside the thread that carries out the service's controls.
void VServerWin32::WatchChanges()
{
    for (;;)
    {
        // Rebuilt on each pass, since the watches can change between waits. The stop event comes
        // first because the wait reports the lowest signalled index, so a stop wins over changes
        // signalled at the same time.
        std::vector<HANDLE> handles = {m_stopWatching, m_registryChanged, m_watchesChanged};
        const bool programWatched = m_programFolderWatch != INVALID_HANDLE_VALUE && m_programFolderWatch != nullptr;
        if (programWatched)
            handles.push_back(m_programFolderWatch);
        // These two handles are replaced only on this thread, so the local copies stay valid
        // through the wait and the tests after it.
        const HANDLE denyHosts = m_denyHostsWatch;
        if (denyHosts != INVALID_HANDLE_VALUE)
            handles.push_back(denyHosts);
        const HANDLE userDatabase = m_userDatabaseWatch;
        if (userDatabase != INVALID_HANDLE_VALUE)
            handles.push_back(userDatabase);
        const DWORD signalled =
            WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
        // A failed wait returns a value above the handle range and ends the thread, just as the
        // stop event does.
        if (signalled >= WAIT_OBJECT_0 + handles.size() || signalled == WAIT_OBJECT_0)
            return;
        const HANDLE which = handles[signalled - WAIT_OBJECT_0];
        if (which == m_registryChanged)
        {
            // A registry notification fires once per call. It is armed again before the flag is
            // set, so a change made during the later reload signals anew.
            const LSTATUS result = RegNotifyChangeKeyValue(
                m_watchedKey, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, m_registryChanged, TRUE);
            if (result != ERROR_SUCCESS)
                LogServer(TopicError, MSG_SERVER_RESET_REGISTRY_NOTIFICATION,
                          SystemErrorText(static_cast<DWORD>(result)));
            m_configurationChanged = true;
        }
        else if (which == m_watchesChanged)
        {
            // No wait is in progress here, so the old handles can be closed. The continue skips
            // the timer: only the set of handles changed, not a watched file.
            m_lock->Lock();
            AdoptWatch(m_denyHostsWatch, m_newDenyHostsWatch);
            AdoptWatch(m_userDatabaseWatch, m_newUserDatabaseWatch);
            m_lock->Unlock();
            continue;
        }
        else if (which == m_programFolderWatch)
        {
            if (!FindNextChangeNotification(m_programFolderWatch))
                LogServer(TopicError, MSG_SERVER_RESET_DIRECTORY_NOTIFICATION, SystemErrorText(GetLastError()));
            m_programFolderChanged = true;
        }
        else if (which == userDatabase)
        {
            if (!FindNextChangeNotification(userDatabase))
                LogServer(TopicError, MSG_SERVER_RESET_DIRECTORY_NOTIFICATION, SystemErrorText(GetLastError()));
            m_userDatabaseChanged = true;
        }
        else
        {
            if (!FindNextChangeNotification(denyHosts))
                LogServer(TopicError, MSG_SERVER_RESET_DENY_HOSTS_NOTIFICATION, SystemErrorText(GetLastError()));
            m_denyHostsChanged = true;
        }
        RestartChangeTimer();
    }
}

// Puts off the reload by replacing a pending timer with a new one. Without a timer queue it does
// nothing.
void VServerWin32::RestartChangeTimer()
{
    m_lock->Lock();
    if (m_timerQueue != nullptr)
    {
        if (m_changeTimer != nullptr)
            m_timerQueue->CancelTimer(&m_changeTimer);
        // This comes with a reference of its own, which is given back once the timer has been
        // added.
        ITimer* sink = GetServerReference();
        m_changeTimer = m_timerQueue->AddTimerSeconds(kChangeDelaySeconds, sink, nullptr);
        sink->Release();
    }
    m_lock->Unlock();
}

// Returns false for a timer that isn't the current one, including one RestartChangeTimer has since
// replaced. The null test keeps a null entry from matching when no timer is set.
bool VServerWin32::OnChangeTimer(IUnknown* entry)
{
    m_lock->Lock();
    if (entry == nullptr || entry != m_changeTimer)
    {
        m_lock->Unlock();
        return false;
    }
    m_timerQueue->CancelTimer(&m_changeTimer);
    m_lock->Unlock();

    // Reading and clearing the flag in one step keeps a change that arrives during the work for
    // the next timer.
    if (m_programFolderChanged.exchange(false))
        OnPrimesFileChanged();
    if (m_configurationChanged)
    {
        // While another holder has the mutex, the settings may be half written. The flag stays set
        // and the timer tries again in two seconds, while the deny-hosts and user database flags
        // below are still handled now.
        if (m_configurationLock != nullptr && WaitForSingleObject(m_configurationLock, 0) == WAIT_TIMEOUT)
            RestartChangeTimer();
        else
        {
            // Cleared before the reload, so a change made while it runs sets the flag again and
            // isn't lost.
            m_configurationChanged = false;
            OnConfigurationChanged();
            // The new record may name other files, so the watches are made again from its paths.
            WatchDenyHostsFolder();
            WatchUserDatabaseFolder();
            CheckUserDatabase();
            std::vector<IConfigChange*> sinks;
            {
                // The sinks are called from a copy, outside the lock, so one may add or remove
                // sinks during its call. The extra references keep each alive until its turn is
                // over.
                std::lock_guard guard(m_sinksLock);
                sinks = m_sinks;
                for (IConfigChange* sink : sinks)
                    sink->AddRef();
            }
            for (IConfigChange* sink : sinks)
            {
                sink->OnConfigurationChanged();
                sink->Release();
            }
            // A Windows mutex belongs to the thread that took it, so it has to be released on this
            // same thread.
            if (m_configurationLock != nullptr)
                ReleaseMutex(m_configurationLock);
        }
    }
    if (m_denyHostsChanged.exchange(false))
        LoadDenyHostsList();
    if (m_userDatabaseChanged.exchange(false))
        CheckUserDatabase();
    return true;
}

// Loads the list first and sets up a watch only if that returned true; otherwise an existing watch
// is left as it was.
void VServerWin32::WatchDenyHostsFolder()
{
    if (!LoadDenyHostsList())
        return;
    VUnicodeString file;
    {
        CorvaneConfigRef config(GetServer()->GetConfiguration());
        file = config->m_denyHostsFile.GetValue();
    }
    WatchFolderOf(file, m_newDenyHostsWatch);
}

// An edit of the database file (a user added by hand, the file replaced or removed) is checked and read like a
// change of the settings.
void VServerWin32::WatchUserDatabaseFolder()
{
    VUnicodeString file;
    {
        CorvaneConfigRef config(GetServer()->GetConfiguration());
        if (!config->m_enableUserDatabase.GetValue())
            return;
        file = config->m_userDatabaseFile.GetValue();
    }
    WatchFolderOf(file, m_newUserDatabaseWatch);
}

// Windows watches folders, not single files, so a change to a neighbouring file signals too.
// Without an existing folder no watch is made and the current one stays.
void VServerWin32::WatchFolderOf(const WCHAR* file, HANDLE& next)
{
    const VUnicodeString folder = VGetParentPath(file);
    if (folder.IsEmpty() || GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES)
        return;
    HANDLE watch =
        FindFirstChangeNotificationW(folder, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (watch == INVALID_HANDLE_VALUE)
        return;
    m_lock->Lock();
    // A watch still in this slot was never adopted, so no thread waits on it and it can be closed
    // here.
    if (next != INVALID_HANDLE_VALUE)
        FindCloseChangeNotification(next);
    next = watch;
    m_lock->Unlock();
    SetEvent(m_watchesChanged);
}

// Runs on the watcher thread with m_lock held. An empty slot changes nothing, so one event can
// serve both watches.
void VServerWin32::AdoptWatch(HANDLE& current, HANDLE& next)
{
    if (next == INVALID_HANDLE_VALUE)
        return;
    if (current != INVALID_HANDLE_VALUE)
        FindCloseChangeNotification(current);
    current = next;
    next = INVALID_HANDLE_VALUE;
}

void VServerWin32::CheckUserDatabase()
{
    CorvaneConfigRef config(GetServer()->GetConfiguration());
    // The pointer comes without a reference, so config has to stay in scope for as long as it is
    // used.
    IUserDatabase* database = config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    if (database == nullptr)
        return;
    if (!config->m_enableUserDatabase.GetValue())
    {
        database->SetEnabled(false);
        return;
    }
    database->SetEnabled(true);
    // Only a database kept in a file can be checked for changes and for who may write it; other
    // kinds are simply reloaded.
    if (dynamic_cast<UserDatabaseFile*>(database) == nullptr)
    {
        database->Reload();
        return;
    }
    // Asked before the checks, and the answer is used after them.
    const bool changed = database->HasFileChanged();
    const VUnicodeString path = database->GetFilename();
    // Users of a database anyone else may change must not log on.
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
    {
        LogServer(TopicError, MSG_SERVER_USER_DATABASE_MISSING, path);
        database->SetEnabled(false);
    }
    else if (!IsServiceFileSecure(path))
    {
        LogServer(TopicError, MSG_SERVER_USER_DATABASE_INSECURE, path);
        database->SetEnabled(false);
    }
    if (changed)
        database->Reload();
}

// Returns true only for the two controls that end the service. A machine shutdown gets 1 second
// where a plain stop gets 10, since Windows allows services little time then.
bool VServerWin32::HandleControl(DWORD control)
{
    switch (control)
    {
    case SERVICE_CONTROL_STOP:
        StopService(10);
        return true;
    case SERVICE_CONTROL_SHUTDOWN:
        StopService(1);
        return true;
    case SERVICE_CONTROL_PAUSE:
        GetManager()->SetState(SERVICE_PAUSED);
        return false;
    case SERVICE_CONTROL_CONTINUE:
        GetManager()->SetState(SERVICE_RUNNING);
        return false;
    default:
        return false;
    }
}

void VServerWin32::StopService(DWORD seconds)
{
    GetManager()->SetHint(seconds * 1000);
    GetManager()->SetState(SERVICE_STOP_PENDING);
    // Listeners close before the sessions are disconnected, so no new client joins while the
    // server waits for the last ones to leave.
    CloseListeners(seconds);
    if (m_sessionManager != nullptr)
    {
        m_sessionManager->DisconnectAll();
        m_sessionManager->WaitUntilEmpty(seconds);
    }
    // A session's entry goes with its connection; its logon ends only when its channels have let it go, once the
    // pools have served the completions of their closed pipes. The pools stop after that, else a logon's processes
    // that left their session's program would outlive the server.
    VUserWin32::WaitUntilNoneLeft(seconds * 1000);
    GetManager()->SetHint(500);
    Shutdown();
}

// The order matters. The watcher is joined first, so it can't set a new change timer after the one
// below is cancelled. It must not run on the watcher thread, which would then wait for itself.
void VServerWin32::Shutdown()
{
    SetEvent(m_stopWatching);
    if (m_watcher.joinable())
        m_watcher.join();
    m_lock->Lock();
    if (m_changeTimer != nullptr)
        m_timerQueue->CancelTimer(&m_changeTimer);
    m_lock->Unlock();
    if (m_sessionManager != nullptr)
        m_sessionManager->StopTimers();
    m_timerQueue->Stop();
    StopServer();
    UnregisterControlPipe();
    for (;;)
    {
        // Each instance is popped under the lock but shut down outside it, so
        // RemoveControlPipeInstance can take the lock meanwhile and finds nothing left to release.
        m_lock->Lock();
        if (m_controlPipes.empty())
        {
            m_lock->Unlock();
            break;
        }
        ControlPipeServer* instance = m_controlPipes.back();
        m_controlPipes.pop_back();
        m_lock->Unlock();
        instance->Shutdown();
        instance->Release();
    }
    // The pipe instances were built on this pool's completion port, so the pool stops only after
    // they are gone.
    m_ioPool->Stop(true);
    m_workerPool->Stop(true);
    m_timerQueue->Release();
    // Set to null so GetTimerQueueObject and RestartChangeTimer see that there is no queue; Start
    // makes a new one.
    m_timerQueue = nullptr;
    OnServiceStopped();
}
