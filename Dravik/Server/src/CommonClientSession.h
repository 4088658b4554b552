#pragma once
// The platform-independent half of one client connection: its number, addresses and user, the settings it runs
// under (with location and user subconfigurations), the admission by connection filters, host-name look-ups and
// the deny-hosts list, its authentication and idle time-outs, its login and logout events and the counting of
// failed authentications per client address.

#include "Server/IClientSession.h"

#include "Core/VCriticalSection.h"
#include "IO/IHostnameResolver.h"
#include "IO/VReportMessageParams.h"
#include "IO/VTimerQueue.h"

#include <memory>
#include <vector>

class ConnectionFilterList;
class VUserWin32;

class CommonClientSession : public IClientSession,
                            public ITimer,
                            public IHostnameResolverSink,
                            public IUserSubconfigurationReset
{
public:
    CommonClientSession();
    ~CommonClientSession() override;

    // One reference count and one interface answer for every face, supplied by the transport's layer.
    HRESULT QueryInterface(REFIID iid, void** object) override = 0;
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;

    // IClientSession, the part answered here.
    DWORD GetSessionId() override;
    bool GetRemoteAddress(IInternetAddress** out) override;
    void GetRemoteAddressText(VString& out) override;
    bool GetRemotePort(USHORT* out) override;
    bool GetLocalAddress(IInternetAddress** out) override;
    bool GetUser(IUser** out) override;
    void ResolveRemoteHostName(IHostnameResolverSink* sink) override;
    void AttachObject(IUnknown* object) override;
    void FillLogEvent(ILogEvent* event) override;
    CorvaneConfig* GetConfiguration() override;
    void LoadUserSubconfiguration() override;
    IUser* LogonUser(const WCHAR* userName, const WCHAR* password, bool passSession, const char* purpose,
                     VReportMessageParams* error, IReportMessageParams* resolveMessage) override;
    void LogonUserInTurn(const WCHAR* userName, const WCHAR* password, bool passSession, const char* purpose,
                         IReportMessageParams* resolveMessage, std::function<bool()> wanted,
                         std::function<void(IUser* user, const VReportMessageParams& error)> done) override;
    ConnectionFilterList* GetConnectionFilterList() override;
    bool RecordAuthenticationFailure() override;
    void ResetAuthenticationFailures(IUser* user) override;
    void LogServerAlgorithms(IUnknown* context) override;
    void OnUserAuthenticated() override;
    void CheckLocationFilter() override;
    void Close() override;
    void StopTimers() override;

    // The admission of a new connection, and again after logon under a user subconfiguration's filters.
    void ApplyConnectionFilter();
    void FilterConnection(IReportMessageParams* error, const IHostnameResolverSink::Result& hosts);
    // The session's own reverse look-up (context 0).
    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override;
    // The authentication and idle timers.
    void OnTimer(IUnknown* entry, void* context) override;

    // The port-forward filters in force for the session, with a share of their life.
    std::shared_ptr<ConnectionFilterList> GetPortForwardFilters();
    bool IsUserSubconfigurationLoaded();
    // The record and the filters are those of the server and the location again; false when the location's map
    // names a file that cannot be loaded.
    bool ResetUserSubconfiguration() override;
    ISynchObject* GetLock() { return m_lock; }

protected:
    void SetUser(IUser* user);
    void SetAddresses(IInternetAddress* remote, IInternetAddress* local);
    void SetSocket(ISocket* socket);
    ISocket* GetSocket();
    void ReleaseSocket();
    void CloseSocket();
    void StartAuthenticationTimer();
    void StopAuthenticationTimer();
    void StartIdleTimer();
    void StopIdleTimer();
    void FireLoginTriggers();
    void FireLogoutTriggers();

    VCriticalSection* m_lock;

private:
    // The two halves of a logon of another user: the check of its password, then for a failure the event logged and
    // the error it returns.
    bool LogonWithPassword(VUserWin32* user, const WCHAR* password, bool passSession, const char* purpose,
                           VReportMessageParams& error);
    VReportMessageParams LogLogonFailure(VUserWin32* user, VReportMessageParams error);
    VString LogonOrigin(const char* purpose);
    // False when the location's map names a file that did not load.
    bool LoadLocationSubconfiguration();
    // True when the file was loaded over the session's record.
    bool LoadSubconfiguration(const VUnicodeString& path);
    void StartLookup(bool reverse, const Result* forwardOf);
    void FireTriggers(const WCHAR* event);

    enum LookupState
    {
        NoLookup = 0,
        ReversePending = 1,
        ForwardPending = 2,
    };

    IUser* m_user;
    DWORD m_sessionNumber;
    IInternetAddress* m_remoteAddress;
    IInternetAddress* m_localAddress;
    ISocket* m_socket;
    std::vector<IHostnameResolverSink*> m_waitingNameSinks;
    Result m_host;
    IReportMessageParams* m_lookupError;
    bool m_hostKnown;
    std::vector<IUnknown*> m_attached;
    IUnknown* m_authenticationTimer;
    IUnknown* m_idleTimer;
    CorvaneConfig* m_subconfiguration;
    ConnectionFilterList* m_connectionFilters;
    std::shared_ptr<ConnectionFilterList> m_portForwardFilters;
    bool m_userSubconfigurationLoaded;
    LookupState m_lookupState;
    // The forward look-up has confirmed the reverse name; later checks reuse it.
    bool m_forwardChecked;
};
