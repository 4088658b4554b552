#pragma once
// The person behind one connection as the session, the authenticators, the channels and the plug-ins see it: the
// account the client named (a system account or an internal database user), its logon token, impersonation and
// access checks, the public key it authenticated with, and its profile, home folder and environment. The order of
// the operations is part of the plug-in interface.

#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "IO/IReportMessageParams.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Types.h"
#include "Win32/Unknown.h"

namespace SSH2
{
class PublicKey;
}
class CorvaneConfig;
struct IUserEnvironment;
struct IUserEnvironmentSink;
struct MSV1_0_INTERACTIVE_PROFILE;

// Token strengths: a user keeps only the strongest token it was given; of two equal ones, the first.
enum : int
{
    TokenStrengthNone = 0,
    TokenStrengthPackage = 5,
    TokenStrengthKerberos = 7,
    TokenStrengthMsv1_0 = 10,
    TokenStrengthNetworkCleartext = 20,
};

// The access rights of "Access Control" that the logon asks for.
enum : DWORD
{
    AccessRightLogon = 0x1,
};

struct IUser : IUnknown
{
    // Resolves the name anew unless it equals the one held: true when it differed (also when it did not resolve;
    // that shows as HasTokenUserSid false). The message, when given, replaces the resolved-name log line.
    virtual bool ResolveUserName(const WCHAR* name, IReportMessageParams* successMessage) = 0;
    virtual bool LookupNameFromSid(PSID sid) = 0;
    virtual void GetUserName(VUnicodeString& out) = 0;
    // "user@domain" when the domain has a '.', "domain\user" otherwise, the user alone without a domain.
    virtual void GetAccountName(VUnicodeString& out) = 0;
    virtual void GetClientUserName(VUnicodeString& out) = 0;
    virtual void GetUserPrincipalName(VUnicodeString& out, bool fallBack) = 0;
    virtual PSID GetTokenUserSid() = 0;
    // The local account's SID for a database user, else the identity SID.
    virtual PSID GetSid() = 0;
    virtual DWORD GetSessionId() = 0;
    virtual DWORD GetUserDatabaseGroupCount() = 0;
    virtual void GetUserDatabaseGroupSid(VSid& out, DWORD index) = 0;
    virtual void GetDomainName(VUnicodeString& out) = 0;
    virtual void GetRoamingProfilePath(VUnicodeString& out) = 0;
    virtual bool HasToken() = 0;
    // The primary token; the user keeps it.
    virtual HANDLE GetToken() = 0;
    // The user keeps the key.
    virtual SSH2::PublicKey* GetPublicKey() = 0;
    virtual void GetLogonUserName(VUnicodeString& out) = 0;
    virtual void GetLogonDomainName(VUnicodeString& out) = 0;
    // Takes the token: kept when stronger than the one held, closed otherwise.
    virtual BOOL SetToken(HANDLE token, int strength) = 0;
    virtual void SetLogonProfile(const MSV1_0_INTERACTIVE_PROFILE* profile) = 0;
    // Takes the key, deleting the one held.
    virtual void SetPublicKey(SSH2::PublicKey* key) = 0;
    virtual void CloseToken() = 0;
    virtual bool LogonWithoutPassword(const VString& origin, VReportMessageParams& error) = 0;
    virtual void SetConnectionCounted() = 0;
    virtual bool IsConnectionCounted() = 0;
    // Nests per thread; each successful Impersonate is matched by one RevertToSelf on the same thread.
    virtual bool Impersonate() = 0;
    virtual bool RevertToSelf() = 0;
    virtual bool IsAccessAllowed(VSecurityDescriptor& descriptor, DWORD access) = 0;
    virtual bool AccessCheck(VSecurityDescriptor& descriptor, DWORD access, DWORD& granted) = 0;
    virtual bool ShouldLoadUserEnvironment(CorvaneConfig* config) = 0;
    // The sink is told once the environment is ready (or failed), with the caller's value.
    virtual void LoadUserEnvironment(IUserEnvironmentSink* sink, DWORD value) = 0;
    // With a reference once the environment is loaded, else null.
    virtual IUserEnvironment* GetUserEnvironment() = 0;
    virtual bool HasTokenUserSid() = 0;
    virtual bool IsUserDatabaseUser() = 0;
    virtual void SetEndProcessesAtLogoff(bool end) = 0;

protected:
    virtual ~IUser() = default;
};

struct IUserEnvironment : IUnknown
{
    virtual HANDLE GetProfileHandle() = 0;
    // A block of "NAME=value" strings, each ended by a null, the block by a further null.
    virtual const WCHAR* GetEnvironmentBlock() = 0;
    virtual void GetHomeDirectory(VUnicodeString& out) = 0;
    // The value inside the block, or null.
    virtual const WCHAR* FindEnvironmentVariable(const WCHAR* name) = 0;
    virtual bool GetEnvironmentVariable(const WCHAR* name, VUnicodeString& out) = 0;
    // The end of a profile load: tells the sink. A failure's message id comes with the Windows error (or message id)
    // of its reason.
    virtual void CompleteLoad(DWORD messageId, DWORD error, IUserEnvironmentSink* sink, DWORD value) = 0;
    virtual ~IUserEnvironment() = default;
    virtual void DeleteThis() = 0;
};

struct IUserEnvironmentSink : IUnknown
{
    // The result's id is 0 on success; the environment is null on failure.
    virtual void OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD value) = 0;
    virtual ~IUserEnvironmentSink() = default;
    virtual void DeleteThis() = 0;
};
