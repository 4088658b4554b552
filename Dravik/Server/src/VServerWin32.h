#pragma once
// The service half of the server object: what the service manager (or its console emulator) drives. It owns the
// two worker pools, the process's timer queue, the session manager, the control pipe and its registration, and
// the watches that turn configuration changes into one reload two seconds after the last change, taken under the
// configuration write lock that the administration tools hold while they save.

#include "Server/IDravik.h"
#include "Server/IServerWin32.h"

#include "Core/VCriticalSection.h"
#include "IO/VService.h"
#include "IO/VThreadPool.h"
#include "IO/VTimerQueue.h"

#include <atomic>

class ControlPipeServer;
class DravikServerWin32;
struct IAuxControlServer;
#include <mutex>
#include <thread>
#include <vector>


class VServerWin32 : public VService, public IServerWin32
{
public:
    explicit VServerWin32(const WCHAR* serviceName);
    ~VServerWin32() override;

    // IServerWin32.
    VThreadPool* GetIoThreadPool() override;
    HANDLE GetIoCompletionPort() override;
    VThreadPool* GetWorkerThreadPool() override;
    SessionManager* GetSessionManager() override;
    HANDLE GetWorkerCompletionPort();
    ITimerQueue* GetTimerQueueObject();

    void AddConfigChangeSink(IConfigChange* sink);
    void RemoveConfigChangeSink(IConfigChange* sink);
    VUnicodeString GetSessionCountsText();

    // A new waiting instance of the control pipe (each instance asks for the next when a client connects).
    void StartControlPipeInstance(bool notFirst);
    void RemoveControlPipeInstance(ControlPipeServer* instance);

    // The change timer's firing; false when the entry is not the change timer's.
    bool OnChangeTimer(IUnknown* entry);

protected:
    bool Start() override;
    bool HandleControl(DWORD control) override;

    // The concrete server's hooks, in the order a service's life calls them.
    virtual DWORD OnStart(IHostnameResolver* resolver, DWORD* limitReason, DWORD* unusedReason) = 0;
    virtual DWORD StartServer() = 0;
    virtual void StopServer() = 0;
    virtual void OnStarted(bool* keepRunning) = 0;
    virtual void OnServiceStopped() = 0;
    virtual void OnPrimesFileChanged() = 0;
    virtual void OnConfigurationChanged() = 0;
    virtual void CloseListeners(DWORD seconds) = 0;
    // The timer sink of the change timer, with a reference.
    virtual ITimer* GetServerReference() = 0;
    virtual bool LoadDenyHostsList() = 0;
    virtual IDravik* GetServer() = 0;
    virtual IAuxControlServer* CreateAuxControlServer() = 0;
    // The object the control-pipe instances hold the server by.
    virtual DravikServerWin32* GetControlPipeOwner() = 0;

private:
    void StopService(DWORD seconds);
    void Shutdown();
    void RegisterControlPipe();
    void UnregisterControlPipe();
    void ArmRegistryNotification();
    void WatchChanges();
    void RestartChangeTimer();
    void WatchDenyHostsFolder();
    void WatchUserDatabaseFolder();
    // A watch of the folder that holds the file, handed to the change wait in place of the one in next.
    void WatchFolderOf(const WCHAR* file, HANDLE& next);
    // The change wait takes up a watch handed over to it.
    void AdoptWatch(HANDLE& current, HANDLE& next);
    void CheckUserDatabase();

    VThreadPool* m_ioPool;
    VThreadPool* m_workerPool;
    ITimerQueue* m_timerQueue;
    IHostnameResolver* m_resolver;
    HANDLE m_registryChanged;
    HANDLE m_stopWatching;
    // Set when a folder watch was replaced: the change wait picks the new one up.
    HANDLE m_watchesChanged;
    HANDLE m_programFolderWatch;
    HANDLE m_denyHostsWatch;
    HANDLE m_newDenyHostsWatch;
    HANDLE m_userDatabaseWatch;
    HANDLE m_newUserDatabaseWatch;
    HKEY m_watchedKey;
    std::thread m_watcher;
    IUnknown* m_changeTimer;
    std::atomic<bool> m_programFolderChanged;
    std::atomic<bool> m_configurationChanged;
    std::atomic<bool> m_denyHostsChanged;
    std::atomic<bool> m_userDatabaseChanged;
    std::mutex m_sinksLock;
    std::vector<IConfigChange*> m_sinks;
    VCriticalSection* m_lock;
    HANDLE m_configurationLock;
    SessionManager* m_sessionManager;
    std::vector<ControlPipeServer*> m_controlPipes;
    VUnicodeString m_controlPipeName;
};
