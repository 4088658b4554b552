#pragma once
// The server's main interface, as the service program and every plug-in see it. Plug-ins depend on the order of
// its operations, so new ones go at the end. The one object behind it is reached through GetDravik by code that is
// not handed it.

#include "Core/VArray.h"
#include "Core/VUnicodeString.h"
#include "IO/IHostnameResolver.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <string>

class CorvaneConfig;
class ConnectionFilterList;
class VReportMessageDestination;
struct IClientSession;
struct IInternetAddress;
struct ISocket;
struct ITimerQueue;

// Told after every configuration reload; a sink that needs the new settings takes the record in force itself.
struct IConfigChange : IUnknown
{
    virtual void OnConfigurationChanged() = 0;

protected:
    ~IConfigChange() = default;
};

// One listen address as the server is asked to open it: numeric host text with an optional port, and the
// context handed back by the listen socket with every accept.
struct ListenAddressAndKey
{
    std::string address;
    DWORD context = 0;
};

using SocketFactory = ISocket* (*)();

struct IDravik : IUnknown
{
    virtual DWORD Init(int argc, WCHAR** argv) = 0;
    // The settings record in force, with one reference for the caller (hold it in a CorvaneConfigRef).
    virtual CorvaneConfig* GetConfiguration() = 0;
    virtual IHostnameResolver* GetHostnameResolver() = 0;
    virtual void RecordFailedAuthentication(const char* clientAddress) = 0;
    // False when the client is denied.
    virtual bool CheckDenyHosts(IClientSession* session, IInternetAddress* clientAddress,
                                const IHostnameResolverSink::Result& host) = 0;
    // Without a reference: valid until the next reload puts another in place (see HoldPortForwardFilterList).
    virtual ConnectionFilterList* GetPortForwardFilterList() = 0;
    virtual ITimerQueue* GetTimerQueue() = 0;
    virtual SocketFactory GetSocketFactory() = 0;
    virtual void SetLogFileDestination(VReportMessageDestination* destination) = 0;
    virtual HANDLE GetIoCompletionPort() = 0;
    virtual HANDLE GetWorkerCompletionPort() = 0;
    // There is no SSPI on this platform: both answer null.
    virtual HMODULE GetSecurityDll() = 0;
    virtual void* GetSecurityInterface() = 0;
    virtual void AddConfigChangeSink(IConfigChange* sink) = 0;
    virtual void RemoveConfigChangeSink(IConfigChange* sink) = 0;
    virtual const WCHAR* GetServiceName() = 0;
    virtual VUnicodeString GetSessionCountsText() = 0;
    virtual ~IDravik() = default;
    virtual VUnicodeString GetProgramFolder() = 0;
    // A new session for the accepted connection (the session manager's), or null.
    virtual IClientSession* AcceptConnection(DWORD context, ISocket* socket, IInternetAddress* local,
                                             IInternetAddress* remote) = 0;
    virtual DWORD Start() = 0;
    virtual void Stop() = 0;
    virtual void LoadHostKeys() = 0;
    virtual DWORD GenerateMissingHostKeys() = 0;
    virtual void OnStopped() = 0;
    virtual VUnicodeString GetCryptoCopyright() = 0;
    virtual void GetListenAddresses(CorvaneConfig* config, VArray<ListenAddressAndKey>& list) = 0;
    virtual void ReuseListenContext(DWORD socketContext, DWORD entryContext) = 0;
    virtual void ReleaseListenContext(DWORD context) = 0;
};

// The process's one server, without a reference; null before it is built and after it is gone.
IDravik* GetDravik();
