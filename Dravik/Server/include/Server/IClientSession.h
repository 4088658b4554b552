#pragma once
// One connection as channels, plug-ins, the session manager and the control pipe see it. Plug-ins depend on the
// order of its operations.

#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "IO/IHostnameResolver.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <functional>

class CorvaneConfig;
class ConnectionFilterList;
class ILogEvent;
class VReportMessageParams;
struct IInternetAddress;
struct IReportMessageParams;
struct ISocket;
struct IUser;

struct IClientSession : IUnknown
{
    virtual DWORD GetSessionId() = 0;
    // A new copy of the client's address; false when there is none.
    virtual bool GetRemoteAddress(IInternetAddress** out) = 0;
    // The client's address without the port; empty when there is none.
    virtual void GetRemoteAddressText(VString& out) = 0;
    virtual bool GetRemotePort(USHORT* out) = 0;
    // The server's end, with a reference.
    virtual bool GetLocalAddress(IInternetAddress** out) = 0;
    // The session's user object (logged on or not), with a reference.
    virtual bool GetUser(IUser** out) = 0;
    // Answers at once when the client's name is known, else after a reverse look-up.
    virtual void ResolveRemoteHostName(IHostnameResolverSink* sink) = 0;
    // Keeps the object alive as long as the session.
    virtual void AttachObject(IUnknown* object) = 0;
    // Session number, client and server address and user name.
    virtual void FillLogEvent(ILogEvent* event) = 0;
    // The session's settings: its subconfiguration when one applies, else the server's; one reference.
    virtual CorvaneConfig* GetConfiguration() = 0;
    virtual void LoadUserSubconfiguration() = 0;
    // A new user object for a run-as command or a trigger action, logged on; null with error filled.
    virtual IUser* LogonUser(const WCHAR* userName, const WCHAR* password, bool passSession, const char* purpose,
                             VReportMessageParams* error, IReportMessageParams* resolveMessage) = 0;
    // The same logon with a password the client gave (su in a channel): the name is resolved at once, the password
    // checked in the turn of the client's source, and PAM's pause after a wrong one holds no thread (see
    // RunPasswordCheck). `done` runs once, on whatever thread answers, with the new user logged on (its reference
    // passes to `done`) or null and the error; neither it nor the check runs when `wanted` says no as the check's
    // turn comes.
    virtual void LogonUserInTurn(const WCHAR* userName, const WCHAR* password, bool passSession, const char* purpose,
                                 IReportMessageParams* resolveMessage, std::function<bool()> wanted,
                                 std::function<void(IUser* user, const VReportMessageParams& error)> done) = 0;
    // The display names of the open channels' protocols, comma separated.
    virtual VUnicodeString& GetProtocols(VUnicodeString& out) = 0;
    virtual ConnectionFilterList* GetConnectionFilterList() = 0;
    // Counts a failed authentication against the client's address; true when this failure reached "Deny Host
    // After Failure Count" and the address went into the deny-hosts list (the client may not go on).
    virtual bool RecordAuthenticationFailure() = 0;
    virtual void ResetAuthenticationFailures(IUser* user) = 0;
    virtual void Start(DWORD unused, ISocket* socket, IInternetAddress* local, IInternetAddress* remote) = 0;
    virtual void OnClosed() = 0;
    virtual void ApplyTransportSettings() = 0;
    virtual void DisconnectOnAuthenticationTimeout(DWORD unused, const VReportMessageParams& message) = 0;
    virtual void DisconnectOnIdleTimeout(DWORD unused, const VReportMessageParams& message) = 0;
    virtual DWORD GetIdleSeconds() = 0;
    virtual FILETIME* GetConnectTime(FILETIME* out) = 0;
    virtual void DisconnectWithReason(DWORD reason, const VReportMessageParams& message) = 0;
    // The administrator's disconnect.
    virtual void Kill() = 0;
    virtual ULONGLONG GetBytesSent() = 0;
    virtual ULONGLONG GetBytesReceived() = 0;
    virtual void SetTransportDebugLevel(DWORD level) = 0;
    // The logon source given to logons of this session's users.
    virtual const WCHAR* GetLogonSourceName() = 0;
    virtual void LogServerAlgorithms(IUnknown* context) = 0;
    virtual ~IClientSession() = default;
    virtual void OnUserAuthenticated() = 0;
    virtual void CheckLocationFilter() = 0;
    virtual void Close() = 0;
    virtual void StopTimers() = 0;
    virtual void DeleteThis() = 0;
};

// A session that hears of the messages its "ssh-userauth" service receives, as the choice of a connection to end
// when too many are logging on weighs how far it has come and how long it has been silent.
struct IAuthenticationRequestSink
{
    // Before the message is worked on: request true for a request, false for another message (an answer to a
    // prompt).
    virtual void OnAuthenticationMessage(bool request) = 0;

protected:
    ~IAuthenticationRequestSink() = default;
};

// A session that layers a user subconfiguration over its settings, as the "ssh-userauth" service reaches it when
// the client names another user: what the previous user's subconfiguration brought must go. False when the
// settings of the server and the location cannot be put back; the session must then end.
struct IUserSubconfigurationReset
{
    virtual bool ResetUserSubconfiguration() = 0;

protected:
    virtual ~IUserSubconfigurationReset() = default;
};
