#pragma once
// The one server object of the service process: the service half and the SSH half joined, the hooks through
// which the service starts, reloads and stops the SSH server, the interfaces handed to plug-ins, and one
// reference count for all its faces.

#include "DravikServer.h"
#include "VServerWin32.h"

#include "IO/VThreadPool.h"

class DravikServerWin32 final : public VServerWin32, public DravikServer, public IThreadPoolErrorSink
{
public:
    DravikServerWin32(const WCHAR* serviceName, const WCHAR* displayName);

    // Every face: no further interface is answered.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDravik, the parts the service half answers.
    ITimerQueue* GetTimerQueue() override;
    HANDLE GetIoCompletionPort() override;
    HANDLE GetWorkerCompletionPort() override;
    HMODULE GetSecurityDll() override;
    void* GetSecurityInterface() override;
    void AddConfigChangeSink(IConfigChange* sink) override;
    void RemoveConfigChangeSink(IConfigChange* sink) override;
    const WCHAR* GetServiceName() override;
    VUnicodeString GetSessionCountsText() override;
    VUnicodeString GetProgramFolder() override;
    IClientSession* AcceptConnection(DWORD context, ISocket* socket, IInternetAddress* local,
                                     IInternetAddress* remote) override;

    const VUnicodeString& GetDisplayName() const { return m_displayName; }

    // ITimer: the change timer, the only timer this object sets.
    void OnTimer(IUnknown* entry, void* context) override;
    // IThreadPoolErrorSink: logs and ends the worker.
    bool OnError(DWORD error) override;

protected:
    DWORD OnStart(IHostnameResolver* resolver, DWORD* limitReason, DWORD* unusedReason) override;
    DWORD StartServer() override;
    void StopServer() override;
    void OnStarted(bool* keepRunning) override;
    void OnServiceStopped() override;
    void OnPrimesFileChanged() override;
    void OnConfigurationChanged() override;
    void CloseListeners(DWORD seconds) override;
    ITimer* GetServerReference() override;
    bool LoadDenyHostsList() override;
    IDravik* GetServer() override;
    IAuxControlServer* CreateAuxControlServer() override;
    DravikServerWin32* GetControlPipeOwner() override;
    void ApplyLogTopics() override;

private:
    ~DravikServerWin32() override;

    VUnicodeString m_serviceName;
    VUnicodeString m_displayName;
    LONG volatile m_references;
};
