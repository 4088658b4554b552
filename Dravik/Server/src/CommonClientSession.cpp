/*
 * Carries a client connection from admission through logon to timeout and closing, as the part
 * shared by concrete session types. ApplyConnectionFilter starts the admission, and
 * FilterConnection is then re-entered with lookup answers until the filters reach a verdict.
 * Setting the addresses may lay a location subconfiguration over the server's settings, and a user
 * subconfiguration may follow once the user has a token; loading either rebuilds the filter lists.
 * Members are reference counted and largely guarded by m_lock, which must be re-entrant because
 * locked methods call others that lock again. Failure counts are kept per client address and
 * outlive the session.
 */
#include "CommonClientSession.h"

#include "HostnameResult.h"
#include "ServerLog.h"
#include "ServerMessages.h"
#include "VServer.h"

#include "Server/IDravik.h"
#include "Server/Logon/AuthenticationTriggers.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/LsaAuthPackage.h"
#include "Server/Logon/PasswordChecks.h"
#include "Server/Logon/VUserWin32.h"
#include "Server/ServiceNames.h"

#include "Config/ConnectionFilterList.h"
#include "Config/CorvaneConfig.h"
#include "Core/VInterfacePtr.h"
#include "Core/VSynchLock.h"
#include "Core/VPath.h"
#include "Core/VXmlFileStore.h"
#include "IO/IInternetAddress.h"
#include "IO/ISocket.h"
#include "IO/VLogEvent.h"
#include "Win32/File.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace
{
// The constructor increments before it reads, so the first session of the process gets number 2.
std::atomic<DWORD> g_sessionCounter{1};

// Failed authentications per client address, for every session of the process.
class AuthenticationFailureTable
{
public:
    // Returns the count including this failure. operator[] creates a missing entry as 0, so the
    // first failure of an address returns 1.
    ULONG64 Add(const std::string& key)
    {
        std::lock_guard guard(m_lock);
        return ++m_counts[key];
    }
    // Tells whether a count existed, which lets ResetAuthenticationFailures stay silent for an
    // address without failures.
    bool Remove(const std::string& key)
    {
        std::lock_guard guard(m_lock);
        return m_counts.erase(key) != 0;
    }

private:
    std::mutex m_lock;
    std::unordered_map<std::string, ULONG64> m_counts;
};

// The local static is built on the first call, and C++ guarantees that this happens once even when
// several sessions arrive together.
AuthenticationFailureTable& FailureTable()
{
    static AuthenticationFailureTable table;
    return table;
}

// One look-up of the admission, answered into the session's filter check; it keeps the session alive meanwhile.
class ResolveHelper final : public VUnknown<IHostnameResolverSink>
{
public:
    explicit ResolveHelper(CommonClientSession* session) : m_session(session) { m_session->AddRef(); }

    // Goes to FilterConnection and not to the session's own OnHostname, which serves the callers
    // of ResolveRemoteHostName.
    void OnHostname(void*, IReportMessageParams* error, const Result& result) override
    {
        m_session->FilterConnection(error, result);
    }

private:
    // The destructor is private, so the object ends through its reference count; the session
    // reference taken in the constructor is given back here.
    ~ResolveHelper() override { m_session->Release(); }

    CommonClientSession* m_session;
};

// A null address gives an empty text, so log messages can be built before the addresses are set.
VUnicodeString AddressText(IInternetAddress* address, bool withPort)
{
    VUnicodeString text;
    if (address != nullptr)
        address->GetText(&text, withPort);
    return text;
}

// Splits a path into the folder and the file name without its last extension, as the profile store
// wants them. "conf\site.a.xml" gives "conf" and "site.a"; a bare "site.xml" gives an empty folder
// and "site".
void SplitPath(const VUnicodeString& path, VUnicodeString& folder, VUnicodeString& name)
{
    std::u16string text(path);
    const std::size_t slash = text.find_last_of(u"\\/");
    std::u16string file = slash == std::u16string::npos ? text : text.substr(slash + 1);
    std::u16string directory = slash == std::u16string::npos ? std::u16string() : text.substr(0, slash);
    // For "\site.xml" the part before the slash is empty; keeping the slash itself distinguishes
    // the root from a path that has no folder.
    if (directory.empty() && slash != std::u16string::npos)
        directory = text.substr(0, slash + 1);
    const std::size_t dot = file.find_last_of(u'.');
    if (dot != std::u16string::npos)
        file.erase(dot);
    folder = VUnicodeString(directory.c_str());
    name = VUnicodeString(file.c_str());
}
}

// The lock is created first because the user object is handed it. The filter list starts from the
// server's configuration and is replaced when a subconfiguration is loaded.
CommonClientSession::CommonClientSession()
    : m_lock(new VCriticalSection()), m_user(nullptr), m_sessionNumber(++g_sessionCounter),
      m_remoteAddress(nullptr), m_localAddress(nullptr), m_socket(nullptr), m_lookupError(nullptr),
      m_hostKnown(false), m_authenticationTimer(nullptr), m_idleTimer(nullptr), m_subconfiguration(nullptr),
      m_connectionFilters(nullptr), m_userSubconfigurationLoaded(false), m_lookupState(NoLookup),
      m_forwardChecked(false)
{
    // The user object lives as long as the session and shares its lock; each request names its user anew.
    m_user = new VUserWin32(m_sessionNumber, m_lock);
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    m_connectionFilters = config->m_connectionFilterTableV2.CreateFilterList(MSG_SERVER_BAD_CONNECTION_FILTER);
}

// Sinks still waiting for a host name are released without an answer. The lock goes last, after
// the user object that shares it.
CommonClientSession::~CommonClientSession()
{
    if (m_subconfiguration != nullptr)
        m_subconfiguration->Release();
    delete m_connectionFilters;
    m_portForwardFilters.reset();
    if (m_socket != nullptr)
        m_socket->Release();
    if (m_lookupError != nullptr)
        m_lookupError->Release();
    for (IHostnameResolverSink* sink : m_waitingNameSinks)
        sink->Release();
    for (IUnknown* object : m_attached)
        object->Release();
    if (m_user != nullptr)
        m_user->Release();
    if (m_remoteAddress != nullptr)
        m_remoteAddress->Release();
    if (m_localAddress != nullptr)
        m_localAddress->Release();
    m_lock->Release();
}

DWORD CommonClientSession::GetSessionId()
{
    return m_sessionNumber;
}

// Builds a new address object from the socket address, so the caller owns a copy independent of
// the session, unlike GetLocalAddress, which shares the session's object. On failure the output is
// null.
bool CommonClientSession::GetRemoteAddress(IInternetAddress** out)
{
    VSynchLock guard(m_lock);
    *out = nullptr;
    const sockaddr* address = nullptr;
    int length = 0;
    if (m_remoteAddress == nullptr || !m_remoteAddress->GetSockaddr(&address, &length))
        return false;
    *out = CreateInternetAddressFromSockaddr(address, length);
    return true;
}

// Gives the address without the port, or an empty text when none is set. The same text serves as
// the key of the failure table and as the value compared in the forward lookup.
void CommonClientSession::GetRemoteAddressText(VString& out)
{
    VSynchLock guard(m_lock);
    out = VString();
    if (m_remoteAddress != nullptr)
        m_remoteAddress->GetTextA(&out, false);
}

bool CommonClientSession::GetRemotePort(USHORT* out)
{
    VSynchLock guard(m_lock);
    *out = m_remoteAddress != nullptr ? m_remoteAddress->GetPort() : 0;
    return m_remoteAddress != nullptr;
}

// Hands out the session's own object with a reference that the caller must release.
bool CommonClientSession::GetLocalAddress(IInternetAddress** out)
{
    VSynchLock guard(m_lock);
    *out = m_localAddress;
    if (m_localAddress == nullptr)
        return false;
    m_localAddress->AddRef();
    return true;
}

bool CommonClientSession::GetUser(IUser** out)
{
    *out = m_user;
    if (m_user == nullptr)
        return false;
    m_user->AddRef();
    return true;
}

// Takes its own reference to the new user before dropping the old one. Naming the current user
// again changes nothing, and otherwise the argument must not be null.
void CommonClientSession::SetUser(IUser* user)
{
    if (user == m_user)
        return;
    user->AddRef();
    if (m_user != nullptr)
        m_user->Release();
    m_user = user;
}

// Keeps the object alive for as long as the session; the reference is given back in the
// destructor.
void CommonClientSession::AttachObject(IUnknown* object)
{
    object->AddRef();
    VSynchLock guard(m_lock);
    m_attached.push_back(object);
}

// Sets the user name from the session's current user. A caller reporting on a different account
// must set the name again afterwards, as LogLogonFailure does.
void CommonClientSession::FillLogEvent(ILogEvent* event)
{
    event->SetSessionId(m_sessionNumber);
    event->SetClientAddress(m_remoteAddress);
    if (m_user != nullptr)
    {
        // The account with the domain it was looked up in: a name that only ends like an account's is not taken
        // for it.
        VUnicodeString name;
        m_user->GetAccountName(name);
        event->SetUserName(name);
    }
    event->SetServerAddress(m_localAddress);
}

// The pointer stays owned by the session. LoadSubconfiguration and ResetUserSubconfiguration
// delete the list and build another, so it must not be kept across them.
ConnectionFilterList* CommonClientSession::GetConnectionFilterList()
{
    return m_connectionFilters;
}

// Both arguments must be non-null. They are referenced before the old ones are released, so
// passing the current objects again does not destroy them.
void CommonClientSession::SetAddresses(IInternetAddress* remote, IInternetAddress* local)
{
    VSynchLock guard(m_lock);
    remote->AddRef();
    local->AddRef();
    if (m_remoteAddress != nullptr)
        m_remoteAddress->Release();
    if (m_localAddress != nullptr)
        m_localAddress->Release();
    m_remoteAddress = remote;
    m_localAddress = local;
    // The location is looked up by the remote address, so this has to follow the assignment above.
    LoadLocationSubconfiguration();
}

void CommonClientSession::SetSocket(ISocket* socket)
{
    socket->AddRef();
    if (m_socket != nullptr)
        m_socket->Release();
    m_socket = socket;
}

ISocket* CommonClientSession::GetSocket()
{
    return m_socket;
}

void CommonClientSession::ReleaseSocket()
{
    if (m_socket != nullptr)
        m_socket->Release();
    m_socket = nullptr;
}

// The pointer is detached under the lock and closed outside it, so Close does not run with this
// method's lock held. A second call finds null and does nothing.
void CommonClientSession::CloseSocket()
{
    ISocket* socket = nullptr;
    {
        VSynchLock guard(m_lock);
        socket = m_socket;
        m_socket = nullptr;
    }
    if (socket != nullptr)
    {
        socket->Close();
        socket->Release();
    }
}

// Answers at once when a result is stored, otherwise queues the sink for OnHostname. The sink may
// therefore be called before this method returns.
void CommonClientSession::ResolveRemoteHostName(IHostnameResolverSink* sink)
{
    m_lock->Lock();
    if (m_hostKnown)
    {
        IReportMessageParams* error = m_lookupError;
        m_lock->Unlock();
        VReportMessageParams none;
        // m_lookupError is null when the name was stored by FilterConnection and not by
        // OnHostname; an empty message then stands for no error.
        sink->OnHostname(nullptr, error != nullptr ? error : &none, m_host);
        return;
    }
    // The queue owns this reference until OnHostname has answered the sink or the destructor drops
    // it.
    sink->AddRef();
    m_waitingNameSinks.push_back(sink);
    // One look-up answers every caller that asks before it returns.
    const bool first = m_waitingNameSinks.size() == 1;
    IInternetAddress* remote = m_remoteAddress;
    // Once the lock is released SetAddresses may replace the member, so the local reference keeps
    // the address alive through the call.
    if (remote != nullptr)
        remote->AddRef();
    m_lock->Unlock();
    if (first && remote != nullptr)
        GetDravik()->GetHostnameResolver()->ReverseResolve(this, nullptr, remote, 0);
    if (remote != nullptr)
        remote->Release();
}

// Stores the result, failure included, and passes it to the waiting sinks. Because m_hostKnown is
// set on an error too, later callers get the stored error and no new lookup.
void CommonClientSession::OnHostname(void* context, IReportMessageParams* error, const Result& result)
{
    if (context != nullptr)
        return;
    std::vector<IHostnameResolverSink*> sinks;
    {
        VSynchLock guard(m_lock);
        error->AddRef();
        if (m_lookupError != nullptr)
            m_lookupError->Release();
        m_lookupError = error;
        CopyHostnameResult(result, m_host);
        m_hostKnown = true;
        // Emptying the queue under the lock means that each sink is answered once, and that the
        // calls below run without this lock. A sink that asks again from its callback gets the
        // stored answer.
        sinks.swap(m_waitingNameSinks);
    }
    for (IHostnameResolverSink* sink : sinks)
    {
        sink->OnHostname(nullptr, error, result);
        sink->Release();
    }
}

// Begins the admission with what is known already. Without a host name the filters see the address
// alone, and a lookup follows only if they answer HostnameNeeded.
void CommonClientSession::ApplyConnectionFilter()
{
    VReportMessageParams none;
    m_lock->Lock();
    if (m_hostKnown)
    {
        m_lock->Unlock();
        FilterConnection(&none, m_host);
        return;
    }
    Result hosts;
    if (m_remoteAddress != nullptr)
    {
        m_remoteAddress->AddRef();
        hosts.addresses.AddTail(m_remoteAddress);
    }
    m_lock->Unlock();
    FilterConnection(&none, hosts);
}

// Starts one admission lookup: from address to name when reverse is true, otherwise from the name
// in forwardOf, which must then not be null. The answer returns to FilterConnection.
void CommonClientSession::StartLookup(bool reverse, const Result* forwardOf)
{
    IHostnameResolver* resolver = GetDravik()->GetHostnameResolver();
    auto* helper = new ResolveHelper(this);
    if (reverse)
        resolver->ReverseResolve(helper, nullptr, m_remoteAddress, 0x8000);
    else
        resolver->Resolve(helper, nullptr, forwardOf->name, 0, 0, 6);
    // Drops the creator's reference; from here the helper, and through it the session, lives on
    // the references that others hold.
    helper->Release();
}

// Runs the admission in up to three passes. The first checks the address; if the filters need a
// name, m_lookupState becomes ReversePending and a reverse lookup starts. Its answer is stored in
// m_host, the state becomes ForwardPending and the name is resolved back. The third pass compares
// those addresses with the client's and then checks the filters again with m_host.
void CommonClientSession::FilterConnection(IReportMessageParams* error, const Result& hosts)
{
    VString text;
    GetRemoteAddressText(text);
    // Message number 0 means no error. A failed lookup closes the connection, since the filters
    // asked for a name that could not be had.
    if (error != nullptr && error->GetMessageId() != 0)
    {
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_FILTER_ERROR, this);
        message.AddStringA(text);
        message.AddString(error->GetTextOneLine());
        LogServerMessage(TopicConnection, message, this);
        Close();
        return;
    }
    const Result* decided = &hosts;
    m_lock->Lock();
    if (m_lookupState == ReversePending)
    {
        m_lookupState = ForwardPending;
        // Stored before the forward lookup starts, because that answer may arrive on another
        // thread and the final check reads m_host.
        CopyHostnameResult(hosts, m_host);
        m_hostKnown = true;
        m_lock->Unlock();
        StartLookup(false, &hosts);
        return;
    }
    // The owner of an address chooses its reverse name, so the name counts only if it resolves
    // back to that address. If the name yields addresses B and C for a client at A, the connection
    // is logged and closed; if it yields A and B, it goes on.
    if (m_lookupState == ForwardPending && !m_forwardChecked)
    {
        bool found = false;
        ForEachAddress(hosts, [&](IInternetAddress* address) {
            VString candidate;
            address->GetTextA(&candidate, false);
            found = found || std::string(static_cast<const char*>(candidate)) == static_cast<const char*>(text);
        });
        if (!found)
        {
            m_lock->Unlock();
            VReportMessageParams message = MakeSessionMessage(MSG_SERVER_DNS_SPOOFING, this);
            message.AddStringA(text);
            message.AddStringA(hosts.name);
            LogServerMessage(TopicConnection, message, this);
            Close();
            return;
        }
        m_forwardChecked = true;
        // The filters judge the stored reverse result, not the forward answer, which served just
        // to confirm it.
        decided = &m_host;
    }
    else if (m_lookupState == ForwardPending)
        decided = &m_host;
    m_lock->Unlock();

    int index = -1;
    const int verdict = m_connectionFilters->Check(*decided, 0, &index);
    if (verdict == ConnectionFilterList::HostnameNeeded)
    {
        {
            VSynchLock guard(m_lock);
            // The state must be set before the lookup starts, or a quick answer would be taken for
            // a first pass.
            m_lookupState = ReversePending;
        }
        StartLookup(true, nullptr);
        return;
    }
    if (verdict == ConnectionFilterList::Denied)
    {
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_FILTER_REJECTED, this);
        message.AddStringA(text);
        // The index counts from 0 and the log from 1, so entry 0 is reported as 1.
        message.AddFormatted(u"%1!d!", static_cast<DWORD>(index + 1));
        LogServerMessage(TopicConnection, message, this);
        CheckLocationFilter();
        return;
    }
    // A true result lets the connection in; false ends it in the same way as a filter denial.
    if (GetDravik()->CheckDenyHosts(this, m_remoteAddress, *decided))
        OnUserAuthenticated();
    else
        CheckLocationFilter();
}

// Called from FilterConnection when both the filters and the deny-host check have let the
// connection in.
void CommonClientSession::OnUserAuthenticated()
{
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_CONNECTION_ACCEPTED, this);
    message.AddString(AddressText(m_remoteAddress, true));
    LogServerMessage(TopicConnection, message, this);
    ApplyTransportSettings();
}

// Ends the connection by way of OnClosed, without the DisconnectWithReason call that Close makes.
void CommonClientSession::CheckLocationFilter()
{
    OnClosed();
}

void CommonClientSession::Close()
{
    DisconnectWithReason(0, MakeSessionMessage(MSG_SERVER_CONNECTION_CLOSED, this));
}

void CommonClientSession::StopTimers()
{
    StopAuthenticationTimer();
    StopIdleTimer();
}

void CommonClientSession::LogServerAlgorithms(IUnknown*)
{
    LogServer(TopicError, MSG_SERVER_ALGORITHMS_NOT_AVAILABLE);
}

// NERR_BadUsername: the name names no account.
constexpr DWORD kBadUserName = 2202;

// Returns a user whose reference the caller must release, or null with the logged message in error
// if that is given. An unknown name fails before any logon is tried, and a null or empty password
// takes the logon without password.
IUser* CommonClientSession::LogonUser(const WCHAR* userName, const WCHAR* password, bool passSession,
                                      const char* purpose, VReportMessageParams* error,
                                      IReportMessageParams* resolveMessage)
{
    auto* user = new VUserWin32(m_sessionNumber, m_lock);
    user->ResolveUserName(userName, resolveMessage);
    VReportMessageParams inner;
    bool loggedOn = false;
    if (!user->HasTokenUserSid())
        inner.Reset(kBadUserName);
    else if (password == nullptr || password[0] == 0)
        loggedOn = user->LogonWithoutPassword(LogonOrigin(purpose), inner);
    else
        loggedOn = LogonWithPassword(user, password, passSession, purpose, inner);
    if (loggedOn)
        return user;
    const VReportMessageParams message = LogLogonFailure(user, inner);
    if (error != nullptr)
        *error = message;
    user->Release();
    return nullptr;
}

// Resolves the name at once and leaves the password check to RunPasswordCheck. On an unknown name
// done is called before this method returns.
void CommonClientSession::LogonUserInTurn(const WCHAR* userName, const WCHAR* password, bool passSession,
                                          const char* purpose, IReportMessageParams* resolveMessage,
                                          std::function<bool()> wanted,
                                          std::function<void(IUser* user, const VReportMessageParams& error)> done)
{
    const auto user = VInterfacePtr<VUserWin32>::Adopt(new VUserWin32(m_sessionNumber, m_lock));
    user->ResolveUserName(userName, resolveMessage);
    if (!user->HasTokenUserSid())
    {
        done(nullptr, LogLogonFailure(user, VReportMessageParams(kBadUserName)));
        return;
    }
    const VInterfacePtr<CommonClientSession> self(this);
    // The password and purpose are copied because the caller's pointers may be gone when the check
    // runs; self and user keep both objects alive until then.
    RunPasswordCheck(this, [self, user, password = VUnicodeString(password), passSession, purpose = std::string(purpose),
                            wanted = std::move(wanted), done = std::move(done)](Platform::LogonFailureDelay& delay) {
        // Asked just before the logon, so a request given up while waiting costs no logon attempt.
        // In that case done is not called.
        if (!wanted())
            return;
        VReportMessageParams inner;
        if (self->LogonWithPassword(user, password, passSession, purpose.c_str(), inner))
        {
            // This reference belongs to the receiver of done; the captured pointer gives up its
            // own when the lambda is destroyed.
            user->AddRef();
            done(user, VReportMessageParams());
            return;
        }
        const VReportMessageParams error = self->LogLogonFailure(user, inner);
        // A failure is answered through the delay, while a success above is answered directly.
        AnswerAfterFailureDelay(delay, [done, error] { done(nullptr, error); });
    });
}

// Joins the product name, the purpose, " user for " and the client address without port into the
// origin text given to the logon.
VString CommonClientSession::LogonOrigin(const char* purpose)
{
    VString address;
    GetRemoteAddressText(address);
    VString origin("Dravik ");
    origin += VString(purpose);
    origin += VString(" user for ");
    origin += address;
    return origin;
}

// Writes error on failure only, including when the package could not be set up, so the caller's
// message stays untouched after a success.
bool CommonClientSession::LogonWithPassword(VUserWin32* user, const WCHAR* password, bool passSession,
                                            const char* purpose, VReportMessageParams& error)
{
    LsaMsPasswordPackage package(VString(VUnicodeString(GetLogonSourceName())), passSession ? this : nullptr, user);
    if (package.IsValid() && package.LogonUserWithPassword(LogonOrigin(purpose), VUnicodeString(password)))
        return true;
    error = package.GetLastError();
    return false;
}

// Logs the failure and returns the message for the caller to pass on. The session number is padded
// to five digits, so session 42 appears as 00042.
VReportMessageParams CommonClientSession::LogLogonFailure(VUserWin32* user, VReportMessageParams error)
{
    VUnicodeString account;
    user->GetAccountName(account);
    VReportMessageParams message(MSG_SERVER_LOGON_USER_FAILED);
    message.AddFormatted(u"%1!05d!", m_sessionNumber);
    message.AddString(account);
    message.AddString(error.GetTextOneLine());
    VLogEvent event;
    event.SetTopic(101);
    event.SetSessionId(m_sessionNumber);
    FillLogEvent(&event);
    // Must follow FillLogEvent, which enters the session's current user; the failure concerns the
    // account that was tried.
    event.SetUserName(account);
    event.SetMessage(message);
    event.Log();
    return message;
}

// Gives the session's own settings if a subconfiguration is loaded, otherwise the server's. The
// subconfiguration gets an extra reference, which the caller must release.
CorvaneConfig* CommonClientSession::GetConfiguration()
{
    VSynchLock guard(m_lock);
    if (m_subconfiguration == nullptr)
        return GetDravik()->GetConfiguration();
    m_subconfiguration->AddRef();
    return m_subconfiguration;
}

// Shared ownership lets a caller go on using its list after a subconfiguration has replaced the
// session's.
std::shared_ptr<ConnectionFilterList> CommonClientSession::GetPortForwardFilters()
{
    VSynchLock guard(m_lock);
    if (m_subconfiguration != nullptr)
        return m_portForwardFilters;
    return static_cast<VServer*>(GetDravik())->HoldPortForwardFilterList();
}

bool CommonClientSession::IsUserSubconfigurationLoaded()
{
    return m_userSubconfigurationLoaded;
}

// True also means that no subconfiguration is mapped to this address. LoadSubconfiguration by
// itself returns false for an empty path.
bool CommonClientSession::LoadLocationSubconfiguration()
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    const VUnicodeString path = config->m_subconfigurationNetworkMap.FindSubconfiguration(m_remoteAddress);
    if (path.IsEmpty())
        return true;
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_LOADING_LOCATION_SUBCONFIG, this);
    message.AddString(path);
    LogServerMessage(TopicAuthentication, message, this);
    return LoadSubconfiguration(path);
}

// User settings are loaded into the same object as the location's and cannot be taken out singly.
// So the whole subconfiguration is dropped, the filters are rebuilt from the server's settings and
// the location is applied anew.
bool CommonClientSession::ResetUserSubconfiguration()
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    VSynchLock guard(m_lock);
    if (!m_userSubconfigurationLoaded)
        return true;
    m_userSubconfigurationLoaded = false;
    if (m_subconfiguration != nullptr)
        m_subconfiguration->Release();
    m_subconfiguration = nullptr;
    m_portForwardFilters.reset();
    delete m_connectionFilters;
    m_connectionFilters = config->m_connectionFilterTableV2.CreateFilterList(MSG_SERVER_BAD_CONNECTION_FILTER);
    return LoadLocationSubconfiguration();
}

// Needs a user with a token. Once a user subconfiguration has been handled, further calls return
// early until ResetUserSubconfiguration clears the flag; with no path mapped the flag stays clear
// and the next call looks again.
void CommonClientSession::LoadUserSubconfiguration()
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    VSynchLock guard(m_lock);
    if (m_userSubconfigurationLoaded || m_user == nullptr || !m_user->HasToken())
        return;
    const VUnicodeString path = config->m_subconfigurationUserMap.GetValue().FindSubconfiguration(m_user);
    if (!path.IsEmpty())
    {
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_LOADING_USER_SUBCONFIG, this);
        message.AddString(path);
        LogServerMessage(TopicAuthentication, message, this);
        LoadSubconfiguration(path);
        m_userSubconfigurationLoaded = true;
    }
    if (m_subconfiguration != nullptr)
        SetTransportDebugLevel(static_cast<DWORD>(m_subconfiguration->m_logTopicDebugLevel.GetValue()));
}

// Loads the named profile over the session's settings. A missing file or an unreadable key is
// logged and returns false, leaving the current settings and filter lists as they were.
bool CommonClientSession::LoadSubconfiguration(const VUnicodeString& path)
{
    if (path.IsEmpty())
        return false;
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    VSynchLock guard(m_lock);
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
    {
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_SUBCONFIG_MISSING, this);
        message.AddString(path);
        LogServerMessage(TopicError, message, this);
        return false;
    }
    VUnicodeString folder;
    VUnicodeString name;
    SplitPath(path, folder, name);
    VXmlFileStoreFactoryObsolete factory(folder, GetProductName(), u"4.1");
    VProfileStore store(true, &factory);
    VProfileKey key(store.GetRootKey(), name);
    if (IReportMessageParams* error = key.GetError(); error != nullptr && error->GetMessageId() != 0)
    {
        VReportMessageParams message;
        message.Assign(error);
        LogServerMessage(TopicAuthentication, message, this);
        return false;
    }
    // The first load starts from a copy of the server's settings, which keeps the shared object
    // unchanged. A later load goes on top of the earlier one, so user settings are layered over
    // location settings.
    if (m_subconfiguration == nullptr)
        m_subconfiguration = new CorvaneConfig(*config.Get());
    m_subconfiguration->Load(&key, false);
    // The filter lists are built from the configuration tables and do not follow them, so both are
    // created again after the load.
    delete m_connectionFilters;
    m_connectionFilters = m_subconfiguration->m_connectionFilterTableV2.CreateFilterList(MSG_SERVER_BAD_CONNECTION_FILTER);
    m_portForwardFilters.reset(
        m_subconfiguration->m_portForwardFilterTableV2.CreateFilterList(MSG_SERVER_BAD_PORT_FORWARD_FILTER));
    return true;
}

// Does nothing if the timeout is disabled or a timer is already running. The stored pointer is
// what OnTimer compares with its entry to tell the two timers apart.
void CommonClientSession::StartAuthenticationTimer()
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    VSynchLock guard(m_lock);
    if (config->m_useAuthenticationTimeout.GetValue() && m_authenticationTimer == nullptr)
        m_authenticationTimer = GetDravik()->GetTimerQueue()->AddTimerSeconds(
            static_cast<DWORD>(config->m_authenticationTimeout.GetValue()), this, nullptr);
}

void CommonClientSession::StopAuthenticationTimer()
{
    VSynchLock guard(m_lock);
    if (m_authenticationTimer != nullptr)
        GetDravik()->GetTimerQueue()->CancelTimer(&m_authenticationTimer);
    m_authenticationTimer = nullptr;
}

// The timer is not restarted on activity; OnTimer compares the idle time when it fires and extends
// the timer if needed.
void CommonClientSession::StartIdleTimer()
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    VSynchLock guard(m_lock);
    if (config->m_enableIdleTimeout.GetValue() && m_idleTimer == nullptr)
        m_idleTimer = GetDravik()->GetTimerQueue()->AddTimerSeconds(
            static_cast<DWORD>(config->m_idleTimeout.GetValue()), this, nullptr);
}

void CommonClientSession::StopIdleTimer()
{
    VSynchLock guard(m_lock);
    if (m_idleTimer != nullptr)
        GetDravik()->GetTimerQueue()->CancelTimer(&m_idleTimer);
    m_idleTimer = nullptr;
}

// An entry that matches neither stored timer, such as one stopped just before it fired, is
// ignored.
void CommonClientSession::OnTimer(IUnknown* entry, void*)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    // Disconnecting may drop the last outside reference, and the lock is still needed after that.
    AddRef();
    m_lock->Lock();
    if (entry != nullptr && entry == m_authenticationTimer)
    {
        StopAuthenticationTimer();
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_AUTHENTICATION_TIMEOUT, this);
        DisconnectOnAuthenticationTimeout(0, message);
        LogServerMessage(TopicConnection, message, this);
    }
    else if (entry != nullptr && entry == m_idleTimer)
    {
        const LONG limit = config->m_idleTimeout.GetValue();
        const LONG idle = static_cast<LONG>(GetIdleSeconds());
        // With a limit of 600 seconds and 450 idle, the timer is set again for the remaining 150;
        // at 600 or more the session is disconnected.
        if (limit <= idle)
        {
            VReportMessageParams message = MakeSessionMessage(MSG_SERVER_IDLE_TIMEOUT, this);
            DisconnectOnIdleTimeout(0, message);
            LogServerMessage(TopicConnection, message, this);
            StopIdleTimer();
        }
        else
            GetDravik()->GetTimerQueue()->ResetTimerSeconds(m_idleTimer, static_cast<DWORD>(limit - idle));
    }
    // Unlock comes before Release, because Release may destroy the session and with it the
    // reference to the lock.
    m_lock->Unlock();
    Release();
}

// Runs the configured triggers for the event with the session's user, and does nothing when
// CreateTriggers returns false.
void CommonClientSession::FireTriggers(const WCHAR* event)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    VArray<Trigger*> triggers;
    if (!config->CreateTriggers(event, triggers))
        return;
    IUser* user = nullptr;
    GetUser(&user);
    FireAuthenticationTriggers(triggers, config.Get(), this, user);
    if (user != nullptr)
        user->Release();
}

void CommonClientSession::FireLoginTriggers()
{
    FireTriggers(u"Login");
}

void CommonClientSession::FireLogoutTriggers()
{
    FireTriggers(u"Logout");
}

// Counts a failure against the client address and returns true when this one reaches the limit.
// With a limit of 3, the first two return false and the third records the host with the server.
bool CommonClientSession::RecordAuthenticationFailure()
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    if (!config->m_denyHostAfterFailure.GetValue())
        return false;
    VSynchLock guard(m_lock);
    Result hosts;
    if (m_remoteAddress != nullptr)
    {
        m_remoteAddress->AddRef();
        hosts.addresses.AddTail(m_remoteAddress);
    }
    // Addresses that the filters explicitly allow are not counted, so they cannot reach the limit.
    if (m_connectionFilters->IsExplicitlyAllowed(hosts, 0))
        return false;
    VString key;
    GetRemoteAddressText(key);
    // The key has no port, so parallel and successive connections from one address add to the same
    // count.
    const ULONG64 count = FailureTable().Add(static_cast<const char*>(key));
    VUnicodeString account;
    if (m_user != nullptr)
        m_user->GetAccountName(account);
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_FAILURE_COUNT_UPDATED, this);
    message.AddString(account);
    message.AddStringA(key);
    message.AddFormatted64(u"%1!I64u!", count);
    LogServerMessage(TopicAuthentication, message, this);
    if (count < config->m_denyHostAfterFailureCount.GetValue())
        return false;
    GetDravik()->RecordFailedAuthentication(key);
    // The count is dropped once the host is recorded, so a later failure starts again at 1.
    FailureTable().Remove(static_cast<const char*>(key));
    return true;
}

// Clears the count of the client address. The reset is logged only if there was one, with an empty
// account name when user is null.
void CommonClientSession::ResetAuthenticationFailures(IUser* user)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    if (!config->m_denyHostAfterFailure.GetValue())
        return;
    VSynchLock guard(m_lock);
    VString key;
    GetRemoteAddressText(key);
    if (!FailureTable().Remove(static_cast<const char*>(key)))
        return;
    VUnicodeString account;
    if (user != nullptr)
        user->GetAccountName(account);
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_FAILURE_COUNT_RESET, this);
    message.AddString(account);
    message.AddStringA(key);
    LogServerMessage(TopicAuthentication, message, this);
}
