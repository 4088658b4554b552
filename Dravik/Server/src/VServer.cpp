/*
 * Holds the settings record in force and what is built from it: listen sockets, syslog destination
 * and port-forward filters. Start makes missing host keys, then turns the record's listen
 * addresses into sockets, whose accepts arrive in OnAccept and become sessions through
 * AcceptConnection. On a reload, LoadConfiguration swaps the record and UpdateListenSockets fits
 * the open sockets to the new addresses. m_lock guards the swap and the socket list, while readers
 * hold a counted reference to the record and so can go on with an old one. Stop closes the
 * listeners first and the syslog destination last.
 */
#include "VServer.h"

#include "CommonClientSession.h"
#include "ServerGlobals.h"
#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/IClientSession.h"
#include "Server/ServiceFileSecurity.h"

#include "Config/CorvaneConfig.h"
#include "Core/VSynchLock.h"
#include "Core/VSettingText.h"
#include "IO/IInternetAddress.h"
#include "IO/ProcessHooks.h"
#include "IO/VListenSocket.h"
#include "IO/VLogEvent.h"
#include "IO/VSyslogServerDestination.h"

#include <utility>

namespace
{
// WireCore's own messages reach the process's router through it.
class GeneralSink final : public VUnknown<SSH2::IGeneralSink>
{
public:
    void Reserved1(DWORD, DWORD) override {}
    void Reserved2() override {}
    void ReportMessage(IReportMessageParams* message) override
    {
        // The routing call uses up one reference, so it gets one of its own and the caller's stays
        // intact.
        message->AddRef();
        RouteReportMessageAndRelease(message->GetTopic(), message);
    }
};

// Reads the address back from the socket, so the log shows what was bound and not what was
// configured. If it can't be read, both texts get a placeholder and the log line still has its two
// values.
void BoundAddressTexts(VListenSocket* socket, VUnicodeString& host, VUnicodeString& port)
{
    IInternetAddress* bound = nullptr;
    if (!socket->GetSockName(bound) || bound == nullptr)
    {
        host = VUnicodeString(u"<unknown>");
        port = VUnicodeString(u"<unknown>");
        return;
    }
    bound->GetText(&host, false);
    port.Format(u"%1!hu!", static_cast<DWORD>(bound->GetPort()));
    bound->Release();
}
}

VServer::VServer()
    : m_config(nullptr), m_resolver(nullptr), m_lock(new VCriticalSection()), m_syslog(nullptr),
      m_logFileDestination(nullptr), m_generalSink(new GeneralSink())
{
    // Set before the record is built, so code that looks the server up during that load finds it.
    // The destructor clears it only after the record has been released.
    SetDravik(this);
    m_config = new CorvaneConfig(false);
    m_config->FollowProgramFolder();
}

VServer::~VServer()
{
    if (m_syslog != nullptr)
        m_syslog->Release();
    m_portForwardFilters.reset();
    m_config->Release();
    if (m_resolver != nullptr)
        m_resolver->Release();
    SetDravik(nullptr);
    // After Stop this list is already empty; the loop matters for an object destroyed with
    // listeners still open.
    for (VListenSocket* socket : m_listenSockets)
    {
        socket->Close();
        socket->Release();
    }
    m_generalSink->Release();
    m_lock->Release();
}

SSH2::IGeneralSink* VServer::GetGeneralSink()
{
    return m_generalSink;
}

// The reference is added under the lock, so LoadConfiguration can't release the record between the
// read and the AddRef. The caller owns that reference and has to give it back; the callers here
// leave that to CorvaneConfigRef.
CorvaneConfig* VServer::GetConfiguration()
{
    VSynchLock guard(m_lock);
    m_config->AddRef();
    return m_config;
}

IHostnameResolver* VServer::GetHostnameResolver()
{
    return m_resolver;
}

void VServer::SetHostnameResolver(IHostnameResolver* resolver)
{
    VSynchLock guard(m_lock);
    // The new reference is taken before the old one is dropped, so setting the same resolver again
    // can't free it. Null is not accepted.
    resolver->AddRef();
    if (m_resolver != nullptr)
        m_resolver->Release();
    m_resolver = resolver;
}

ConnectionFilterList* VServer::GetPortForwardFilterList()
{
    return HoldPortForwardFilterList().get();
}

// The shared pointer is copied under the lock and is empty until LoadConfiguration has first run.
std::shared_ptr<ConnectionFilterList> VServer::HoldPortForwardFilterList()
{
    VSynchLock guard(m_lock);
    return m_portForwardFilters;
}

SocketFactory VServer::GetSocketFactory()
{
    return &CreateCompletionPortSocket;
}

void VServer::SetLogFileDestination(VReportMessageDestination* destination)
{
    m_logFileDestination = destination;
}

void VServer::OnLogFileCreated()
{
}

// Does nothing by default. Stop calls it after the listeners are closed but before the syslog
// destination is, so what an override logs can still go there.
void VServer::OnStopped()
{
}

void VServer::ReuseListenContext(DWORD, DWORD)
{
}

void VServer::ReleaseListenContext(DWORD)
{
}

DWORD VServer::Start()
{
    // Host keys come before the sockets, so no client can connect while they are missing. A
    // nonzero result ends the start with no socket opened.
    const DWORD generated = GenerateMissingHostKeys();
    if (generated != 0)
        return generated;
    return StartListening();
}

void VServer::Stop()
{
    CloseListenSockets();
    OnStopped();
    // The reference taken under the lock keeps the destination alive if a reload drops it
    // meanwhile, and lets Close run without holding the lock.
    VSyslogServerDestination* syslog = nullptr;
    {
        VSynchLock guard(m_lock);
        syslog = m_syslog;
        if (syslog != nullptr)
            syslog->AddRef();
    }
    if (syslog != nullptr)
    {
        syslog->Close();
        syslog->Release();
    }
}

// Returns the message id of a failed load, or 0. A failure doesn't end the method: host keys,
// syslog, topics and filters are applied again from the record that stayed in force.
DWORD VServer::LoadConfiguration()
{
    VSynchLock guard(m_lock);
    DWORD result = 0;
    // Built beside the current record, which is replaced only once the new one has loaded without
    // an error.
    auto* fresh = new CorvaneConfig(false);
    fresh->FollowProgramFolder();
    const VReportMessageParams& error = fresh->GetInitError();
    if (error.GetMessageId() != 0)
    {
        VReportMessageParams message(error);
        result = message.GetMessageId();
        LogServerMessage(TopicConnection, message);
        fresh->Release();
    }
    else
    {
        // Drops only the server's own reference; whoever got the old record from GetConfiguration
        // can finish with it.
        m_config->Release();
        m_config = fresh;
    }
    CorvaneConfig::ApplyPublicKeyAlgorithms();
    LoadHostKeys();
    ApplySyslog(m_config);
    ApplyLogTopics();
    m_portForwardFilters.reset(m_config->m_portForwardFilterTableV2.CreateFilterList(MSG_SERVER_BAD_PORT_FORWARD_FILTER));
    return result;
}

// Runs under m_lock, held by LoadConfiguration. A setting of 2 means TCP, 1 means without TCP, and
// another value or an empty server turns syslog off. Going from 1 to 2 with the same server makes
// IsTcp() differ from tcp, so the old destination is dropped and a new one built.
void VServer::ApplySyslog(CorvaneConfig* config)
{
    const VUnicodeString& server = config->m_syslogServer.GetValue();
    const DWORD setting = static_cast<DWORD>(config->m_syslogSetting.GetValue());
    const bool wanted = !server.IsEmpty() && (setting == 1 || setting == 2);
    const bool tcp = setting == 2;
    VUnicodeString host;
    std::uint16_t port = 514;
    VParseSyslogServerAddress(server, host, port);
    VReportMessageRouter* router = GetReportMessageRouter();
    // A change of host, protocol or port takes a new destination: the old one keeps sending where it began.
    if (m_syslog != nullptr &&
        (!wanted || m_syslog->IsTcp() != tcp || m_syslog->GetPort() != port || m_syslogServer != server))
    {
        // Taken off the router before it is closed, so the router has no closed destination to
        // send to.
        if (router != nullptr)
            router->RemoveDestination(m_syslog);
        m_syslog->Close();
        m_syslog->Release();
        m_syslog = nullptr;
    }
    if (wanted && m_syslog == nullptr)
    {
        m_syslog = new VSyslogServerDestination(m_resolver, server, static_cast<int>(config->m_syslogFacility.GetValue()),
                                                tcp, m_logFileDestination);
        m_syslogServer = server;
        if (router != nullptr)
            router->AddDestination(m_syslog);
    }
}

DWORD VServer::StartListening()
{
    CorvaneConfigRef config(GetConfiguration());
    VSynchLock guard(m_lock);
    VArray<ListenAddressAndKey> list;
    GetListenAddresses(config.Get(), list);
    return OpenListenSockets(config.Get(), list);
}

DWORD VServer::UpdateListenSockets()
{
    CorvaneConfigRef config(GetConfiguration());
    VSynchLock guard(m_lock);
    VArray<ListenAddressAndKey> list;
    GetListenAddresses(config.Get(), list);
    // Reconciling comes first because it removes from the list what is already open. With A and B
    // open and B and C wanted, A is closed, B stays with its clients, and only C is left to open.
    ReconcileListenSockets(list);
    return OpenListenSockets(config.Get(), list);
}

void VServer::CloseListenSockets()
{
    VSynchLock guard(m_lock);
    // An empty list matches nothing, so every socket is closed, including one whose address can't
    // be read.
    VArray<ListenAddressAndKey> none;
    ReconcileListenSockets(none);
}

// The caller holds m_lock. On return the list has lost each entry that an open socket already
// serves, so it must not be used afterwards as the full set of addresses.
void VServer::ReconcileListenSockets(VArray<ListenAddressAndKey>& list)
{
    for (std::size_t i = 0; i < m_listenSockets.size();)
    {
        VListenSocket* socket = m_listenSockets[i];
        IInternetAddress* bound = nullptr;
        if (!socket->GetSockName(bound) || bound == nullptr)
        {
            // Without its address the socket can't be compared. It is kept while the list still
            // has entries, and falls through to be closed once the list is empty.
            if (list.GetCount() != 0)
            {
                ++i;
                continue;
            }
        }
        bool matched = false;
        for (std::size_t j = 0; bound != nullptr && j < list.GetCount(); ++j)
        {
            IInternetAddress* wanted = CreateInternetAddressFromText(list.GetAt(j).address.c_str());
            const bool equal = wanted != nullptr && wanted->GetFamily() == bound->GetFamily() && wanted->Equals(bound);
            if (wanted != nullptr)
                wanted->Release();
            if (equal)
            {
                // The open socket goes on serving this address, so the entry needs no socket and
                // its context is given back. Removing the entry also keeps a second socket from
                // matching it.
                ReuseListenContext(0, list.GetAt(j).context);
                ReleaseListenContext(list.GetAt(j).context);
                list.RemoveAt(j);
                matched = true;
                break;
            }
        }
        if (bound != nullptr)
            bound->Release();
        if (matched)
        {
            ++i;
            continue;
        }
        ReleaseListenContext(0);
        socket->Close();
        socket->Release();
        // The index stays as it is, because the erase moves the next socket into this slot.
        m_listenSockets.erase(m_listenSockets.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// The caller holds m_lock. An address that can't be parsed or opened is logged and skipped, so it
// doesn't keep the others from opening.
DWORD VServer::OpenListenSockets(CorvaneConfig* config, VArray<ListenAddressAndKey>& list)
{
    for (std::size_t i = 0; i < list.GetCount(); ++i)
    {
        const ListenAddressAndKey& entry = list.GetAt(i);
        IInternetAddress* address = CreateInternetAddressFromText(entry.address.c_str());
        if (address == nullptr || !address->IsValid())
        {
            if (address != nullptr)
                address->Release();
            LogServer(TopicError, MSG_SERVER_BAD_LISTEN_ADDRESS, entry.address.c_str());
            continue;
        }
        VReportMessageParams error;
        VListenSocket* socket = CreateListenSocket(entry.context, address, config->m_keepAlive.GetValue(), error);
        if (socket == nullptr)
        {
            ReleaseListenContext(entry.context);
            VLogEvent event;
            event.SetTopic(TopicError);
            event.SetServerAddress(address);
            event.SetMessage(error);
            event.Log();
            address->Release();
            continue;
        }
        m_listenSockets.push_back(socket);
        VUnicodeString host;
        VUnicodeString port;
        BoundAddressTexts(socket, host, port);
        LogServer(TopicInfo, MSG_SERVER_LISTENING, host, port, GetServiceName());
        address->Release();
    }
    // Sockets kept from before count too: a reload that opens nothing new still returns 0 while
    // one old listener remains.
    if (m_listenSockets.empty())
    {
        LogServer(TopicError, MSG_SERVER_NO_LISTENER, GetServiceName());
        return MSG_SERVER_NO_LISTENER;
    }
    return 0;
}

// Returns a listening socket whose reference passes to the caller, or null with the reason in
// error.
VListenSocket* VServer::CreateListenSocket(DWORD context, IInternetAddress* address, bool keepAlive,
                                           VReportMessageParams& error)
{
    error.Reset(0);
    auto* socket = new VListenSocket(this, address);
    // The number travels as a pointer value, not as an address; OnAccept casts it back to a DWORD.
    socket->SetContext(reinterpret_cast<void*>(static_cast<std::uintptr_t>(context)));
    if (!socket->Listen(true))
    {
        // Read at once, since a later call could overwrite the thread's last error.
        const DWORD code = GetLastError();
        VUnicodeString host;
        address->GetText(&host, false);
        error.Reset(MSG_SERVER_LISTEN_FAILED);
        error.AddString(FormatHostAndPort(host, address->GetPort()));
        error.AddString(SocketErrorText(code));
        socket->Release();
        return nullptr;
    }
    // An inherited handle in a child process could keep the port in use after the listener has
    // closed.
    socket->DisableInheritance();
    socket->SetKeepAlive(keepAlive);
    return socket;
}

void VServer::OnAccept(void* context, DWORD error, ISocket* accepted, IInternetAddress* local,
                       IInternetAddress* remote)
{
    // Pending accepts end with these codes when their socket is closed or the client goes away
    // early, so they aren't logged as failures.
    if (error == ERROR_OPERATION_ABORTED || error == ERROR_NETNAME_DELETED)
        return;
    if (error != 0)
    {
        // Every outstanding accept fails again after each back-off: one line a minute tells of them all, with the
        // count of the failures it did not log.
        DWORD unlogged = 0;
        {
            VSynchLock guard(m_lock);
            const ULONGLONG now = GetTickCount64();
            // After a failure logged at tick 100000, those up to tick 159999 are only counted. If
            // there were 12, the next one is logged together with that 12, and the swap sets the
            // count back to 0.
            if (m_acceptFailureLogged != 0 && now - m_acceptFailureLogged < kAcceptFailureLogMilliseconds)
            {
                ++m_acceptFailuresUnlogged;
                return;
            }
            m_acceptFailureLogged = now;
            std::swap(unlogged, m_acceptFailuresUnlogged);
        }
        VReportMessageParams message(unlogged == 0 ? MSG_SERVER_ACCEPT_FAILED : MSG_SERVER_ACCEPT_FAILED_AGAIN);
        message.AddString(SocketErrorText(error));
        if (unlogged != 0)
            message.AddFormatted(u"%1!u!", unlogged);
        VLogEvent event;
        event.SetTopic(TopicConnection);
        event.SetClientAddress(remote);
        event.SetServerAddress(local);
        event.SetMessage(message);
        event.Log();
        return;
    }
    {
        VSynchLock guard(m_lock);
        // An accept can complete after CloseListenSockets has emptied the list; it must not start
        // a session in a server that is stopping.
        if (m_listenSockets.empty())
        {
            accepted->Close();
            return;
        }
    }
    IClientSession* session = AcceptConnection(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(context)),
                                               accepted, local, remote);
    if (session == nullptr)
    {
        accepted->Close();
        return;
    }
    if (auto* common = dynamic_cast<CommonClientSession*>(session))
        common->ApplyConnectionFilter();
}

void VServer::RecordFailedAuthentication(const char* clientAddress)
{
    CorvaneConfigRef config(GetConfiguration());
    m_denyHosts.AddHost(clientAddress, config->m_denyHostsFile.GetValue(),
                        config->m_denyHostAfterFailureCount.GetValue());
}

bool VServer::CheckDenyHosts(IClientSession* session, IInternetAddress* clientAddress,
                             const IHostnameResolverSink::Result& host)
{
    if (m_denyHosts.IsAllowed(host))
        return true;
    // The record is needed only for the log line of a refusal, so an allowed client costs no
    // lookup of it.
    CorvaneConfigRef config(GetConfiguration());
    VReportMessageParams message = MakeSessionMessage(MSG_DENY_HOSTS_REJECTED, session);
    VUnicodeString text;
    clientAddress->GetText(&text, false);
    message.AddString(text);
    message.AddString(config->m_denyHostsFile.GetValue());
    LogServerMessage(TopicDebug, message, session);
    return false;
}

// Returns true only when the feature is on and the file was passed to Load. Turned off, the list
// is loaded from null. An existing file that fails the check leaves the list in memory as it was,
// while a missing file skips the check and still goes to Load.
bool VServer::LoadDenyHosts()
{
    CorvaneConfigRef config(GetConfiguration());
    if (!config->m_denyHostAfterFailure.GetValue())
    {
        m_denyHosts.Load(nullptr);
        return false;
    }
    const VUnicodeString& path = config->m_denyHostsFile.GetValue();
    if (!path.IsEmpty() && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES && !IsServiceFileSecure(path))
    {
        LogServer(TopicError, MSG_DENY_HOSTS_INSECURE, path);
        return false;
    }
    m_denyHosts.Load(path);
    return true;
}
