#include "DravikServerWin32.h"

#include "ControlPipeServer.h"
#include "LogTopics.h"
#include "PluginLoader.h"
#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/IClientSession.h"
#include "Server/Logon/AuthenticationService.h"
#include "Server/SessionManager.h"

#include "Core/VPath.h"
#include "IO/ProductInfo.h"
#include "SSH2/ITransport.h"
#include "SSH2/Service.h"
#include "SSH2/WireCore.h"
#include "Win32/Interlocked.h"

DravikServerWin32::DravikServerWin32(const WCHAR* serviceName, const WCHAR* displayName)
    : VServerWin32(serviceName), m_serviceName(serviceName), m_displayName(displayName), m_references(1)
{
}

DravikServerWin32::~DravikServerWin32() = default;

HRESULT DravikServerWin32::QueryInterface(REFIID, void** object)
{
    if (object != nullptr)
        *object = nullptr;
    return E_NOINTERFACE;
}

ULONG DravikServerWin32::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_references));
}

ULONG DravikServerWin32::Release()
{
    const LONG references = InterlockedDecrement(&m_references);
    if (references == 0)
        delete this;
    return static_cast<ULONG>(references);
}

ITimerQueue* DravikServerWin32::GetTimerQueue()
{
    return GetTimerQueueObject();
}

HANDLE DravikServerWin32::GetIoCompletionPort()
{
    return VServerWin32::GetIoCompletionPort();
}

HANDLE DravikServerWin32::GetWorkerCompletionPort()
{
    return VServerWin32::GetWorkerCompletionPort();
}

// There is no SSPI on this platform.
HMODULE DravikServerWin32::GetSecurityDll()
{
    return nullptr;
}

void* DravikServerWin32::GetSecurityInterface()
{
    return nullptr;
}

void DravikServerWin32::AddConfigChangeSink(IConfigChange* sink)
{
    VServerWin32::AddConfigChangeSink(sink);
}

void DravikServerWin32::RemoveConfigChangeSink(IConfigChange* sink)
{
    VServerWin32::RemoveConfigChangeSink(sink);
}

const WCHAR* DravikServerWin32::GetServiceName()
{
    return m_serviceName;
}

VUnicodeString DravikServerWin32::GetSessionCountsText()
{
    return VServerWin32::GetSessionCountsText();
}

VUnicodeString DravikServerWin32::GetProgramFolder()
{
    return VGetModuleDirectory();
}

IClientSession* DravikServerWin32::AcceptConnection(DWORD context, ISocket* socket, IInternetAddress* local,
                                                    IInternetAddress* remote)
{
    SessionManager* manager = GetSessionManager();
    return manager != nullptr ? manager->AddSession(context, socket, local, remote) : nullptr;
}

void DravikServerWin32::OnTimer(IUnknown* entry, void*)
{
    OnChangeTimer(entry);
}

bool DravikServerWin32::OnError(DWORD error)
{
    LogServer(TopicError, MSG_SERVER_COMPLETION_FAILED, SystemErrorText(error));
    return false;
}

DWORD DravikServerWin32::OnStart(IHostnameResolver* resolver, DWORD* limitReason, DWORD* unusedReason)
{
    GetWorkerThreadPool()->SetErrorSink(this);
    GetIoThreadPool()->SetErrorSink(this);
    SSH2::SetThreadPools(GetIoThreadPool(), GetWorkerThreadPool());
    SSH2::Service::RegisterFactory("ssh-userauth", &CreateAuthenticationService);
    SetHostnameResolver(resolver);
    const DWORD status = Init(0, nullptr);
    LoadPlugins(PluginMode::Service);
    // An SSH_DISCONNECT_TOO_MANY_CONNECTIONS for users over their connection limit.
    *limitReason = 12;
    *unusedReason = 11;
    return status;
}

DWORD DravikServerWin32::StartServer()
{
    return DravikServer::Start();
}

void DravikServerWin32::StopServer()
{
    UnloadPlugins();
    DravikServer::Stop();
}

void DravikServerWin32::OnStarted(bool* keepRunning)
{
    VUnicodeString version;
    FormatProductVersion(version);
    LogServer(TopicInfo, MSG_SERVER_STARTED, GetServiceName(), version, SSH2::GetVersion());
    *keepRunning = true;
}

void DravikServerWin32::OnServiceStopped()
{
    LogServer(TopicInfo, MSG_SERVER_STOPPED, GetServiceName());
}

void DravikServerWin32::OnPrimesFileChanged()
{
    LoadPrimes(false);
}

void DravikServerWin32::OnConfigurationChanged()
{
    LogServer(TopicInfo, MSG_SERVER_CONFIGURATION_CHANGED, GetServiceName());
    LoadConfiguration();
    UpdateListenSockets();
}

void DravikServerWin32::CloseListeners(DWORD)
{
    CloseListenSockets();
}

ITimer* DravikServerWin32::GetServerReference()
{
    AddRef();
    return this;
}

bool DravikServerWin32::LoadDenyHostsList()
{
    return LoadDenyHosts();
}

IDravik* DravikServerWin32::GetServer()
{
    return this;
}

void DravikServerWin32::ApplyLogTopics()
{
    ApplyServerLogTopics();
}

IAuxControlServer* DravikServerWin32::CreateAuxControlServer()
{
    return new AuxControlServer(this);
}

DravikServerWin32* DravikServerWin32::GetControlPipeOwner()
{
    return this;
}
