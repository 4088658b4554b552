#pragma once
// The platform-neutral half of the server object: the settings record in force and its reload, the listen
// sockets (opened, reconciled after a reload, closed), the hand-over of accepted connections to the session
// manager, the deny-hosts list, the server-wide port-forward filters and the syslog destination.

#include "DenyHostsFilterList.h"

#include "Server/IDravik.h"

#include "Core/VCriticalSection.h"
#include "IO/ISocket.h"
#include "IO/VTimerQueue.h"
#include "IO/VW3CFileDestination.h"
#include "SSH2/WireCore.h"

#include <memory>
#include <vector>

class VListenSocket;
class VSyslogServerDestination;

class VServer : public IDravik, public IListenSocketSink, public ITimer, public ILogFileDestinationSink
{
public:
    VServer();
    ~VServer() override;

    // IDravik, the part that concerns the record, the listeners and the filters.
    CorvaneConfig* GetConfiguration() override;
    IHostnameResolver* GetHostnameResolver() override;
    void RecordFailedAuthentication(const char* clientAddress) override;
    bool CheckDenyHosts(IClientSession* session, IInternetAddress* clientAddress,
                        const IHostnameResolverSink::Result& host) override;
    ConnectionFilterList* GetPortForwardFilterList() override;
    SocketFactory GetSocketFactory() override;
    void SetLogFileDestination(VReportMessageDestination* destination) override;
    DWORD Start() override;
    void Stop() override;
    void OnStopped() override;
    void ReuseListenContext(DWORD socketContext, DWORD entryContext) override;
    void ReleaseListenContext(DWORD context) override;

    // The server-wide port-forward filters with a share of their life: a reload never frees a list in use.
    std::shared_ptr<ConnectionFilterList> HoldPortForwardFilterList();

    void SetHostnameResolver(IHostnameResolver* resolver);
    // Builds a new record from the configuration store and puts it in force (a record that fails to load leaves
    // the one in force), then applies host keys, syslog, log topics and port-forward filters.
    DWORD LoadConfiguration();
    DWORD StartListening();
    // After a reload: opens only the new addresses, closes the removed ones, keeps the rest and their clients.
    DWORD UpdateListenSockets();
    void CloseListenSockets();
    // Reads the deny-hosts file named by the record in force.
    bool LoadDenyHosts();
    // WireCore's messages come through it.
    SSH2::IGeneralSink* GetGeneralSink();
    DenyHostsFilterList& GetDenyHosts() { return m_denyHosts; }

    // IListenSocketSink: one accepted connection, on an I/O worker.
    void OnAccept(void* context, DWORD error, ISocket* accepted, IInternetAddress* local,
                  IInternetAddress* remote) override;
    // ILogFileDestinationSink: nothing to do in this server.
    void OnLogFileCreated() override;

protected:
    // The log-settings hook of the program, run after every configuration apply.
    virtual void ApplyLogTopics() = 0;

private:
    void ApplySyslog(CorvaneConfig* config);
    void ReconcileListenSockets(VArray<ListenAddressAndKey>& list);
    DWORD OpenListenSockets(CorvaneConfig* config, VArray<ListenAddressAndKey>& list);
    VListenSocket* CreateListenSocket(DWORD context, IInternetAddress* address, bool keepAlive,
                                      VReportMessageParams& error);

    CorvaneConfig* m_config;
    IHostnameResolver* m_resolver;
    VCriticalSection* m_lock;
    DenyHostsFilterList m_denyHosts;
    std::shared_ptr<ConnectionFilterList> m_portForwardFilters;
    std::vector<VListenSocket*> m_listenSockets;
    VSyslogServerDestination* m_syslog;
    VUnicodeString m_syslogServer;
    VReportMessageDestination* m_logFileDestination;
    SSH2::IGeneralSink* m_generalSink;
    // Failed accepts are logged once a minute at most.
    static constexpr ULONGLONG kAcceptFailureLogMilliseconds = 60000;
    // Failed accepts: when the last one was logged (0 for never) and how many have gone unlogged since.
    ULONGLONG m_acceptFailureLogged = 0;
    DWORD m_acceptFailuresUnlogged = 0;
};
