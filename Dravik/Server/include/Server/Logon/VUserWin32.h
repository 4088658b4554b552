#pragma once
// The session's user object: the account the client named, resolved to a system account or an internal database
// user, with the strongest logon token it was given, per-thread impersonation, access checks, the authenticated
// public key and, once loaded, the profile and environment. The final Release ends what the logon left behind.

#include "Server/Logon/IUser.h"

#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"
#include "IO/VThreadPool.h"

#include "Win32/Win32.h"

#include <vector>

class UserDatabaseUser;
class VWin32ProfileInfo;

namespace Interface
{
class VUserWin32 : public IUserEnvironment, public IUser
{
};
}

class VUserWin32 : public VUnknown<Interface::VUserWin32>
{
public:
    // The session's number and lock (one reference is taken).
    VUserWin32(DWORD sessionId, ISynchObject* lock);

    // IUser.
    bool ResolveUserName(const WCHAR* name, IReportMessageParams* successMessage) override;
    bool LookupNameFromSid(PSID sid) override;
    void GetUserName(VUnicodeString& out) override;
    void GetAccountName(VUnicodeString& out) override;
    void GetClientUserName(VUnicodeString& out) override;
    void GetUserPrincipalName(VUnicodeString& out, bool fallBack) override;
    PSID GetTokenUserSid() override;
    PSID GetSid() override;
    DWORD GetSessionId() override;
    DWORD GetUserDatabaseGroupCount() override;
    void GetUserDatabaseGroupSid(VSid& out, DWORD index) override;
    void GetDomainName(VUnicodeString& out) override;
    void GetRoamingProfilePath(VUnicodeString& out) override;
    bool HasToken() override;
    HANDLE GetToken() override;
    SSH2::PublicKey* GetPublicKey() override;
    void GetLogonUserName(VUnicodeString& out) override;
    void GetLogonDomainName(VUnicodeString& out) override;
    BOOL SetToken(HANDLE token, int strength) override;
    void SetLogonProfile(const MSV1_0_INTERACTIVE_PROFILE* profile) override;
    void SetPublicKey(SSH2::PublicKey* key) override;
    void CloseToken() override;
    bool LogonWithoutPassword(const VString& origin, VReportMessageParams& error) override;
    void SetConnectionCounted() override;
    bool IsConnectionCounted() override;
    bool Impersonate() override;
    bool RevertToSelf() override;
    bool IsAccessAllowed(VSecurityDescriptor& descriptor, DWORD access) override;
    bool AccessCheck(VSecurityDescriptor& descriptor, DWORD access, DWORD& granted) override;
    bool ShouldLoadUserEnvironment(CorvaneConfig* config) override;
    void LoadUserEnvironment(IUserEnvironmentSink* sink, DWORD value) override;
    IUserEnvironment* GetUserEnvironment() override;
    bool HasTokenUserSid() override;
    bool IsUserDatabaseUser() override;
    void SetEndProcessesAtLogoff(bool end) override;

    // IUserEnvironment.
    HANDLE GetProfileHandle() override;
    const WCHAR* GetEnvironmentBlock() override;
    void GetHomeDirectory(VUnicodeString& out) override;
    const WCHAR* FindEnvironmentVariable(const WCHAR* name) override;
    bool GetEnvironmentVariable(const WCHAR* name, VUnicodeString& out) override;
    void CompleteLoad(DWORD messageId, DWORD error, IUserEnvironmentSink* sink, DWORD value) override;
    // The final Release: the logon session's clean-up, then deletion.
    void DeleteThis() override;

    // "user@domain" when the domain has a '.', "domain\user" otherwise, the user alone without a domain.
    static VUnicodeString JoinAccountName(const VUnicodeString& domain, const VUnicodeString& user);
    // Waits until every user of the process has been cleaned up (its logon's processes ended) and deleted; false when
    // some are still left after the time given.
    static bool WaitUntilNoneLeft(DWORD milliseconds);

protected:
    ~VUserWin32() override;

private:
    // Forgets every member of the identity, so nothing of a previous name survives a new one.
    void ResetIdentity();
    bool ResolveDatabaseUserName(const WCHAR* name, const VUnicodeString& localUserName);
    bool LookupAccount(VUnicodeString& domain, const VUnicodeString& user, VSid& sid);
    // The name in the wanted form; a name with neither '@' nor '\' is kept. Empty, with error, on failure.
    VUnicodeString TranslateNameFormat(const VUnicodeString& name, EXTENDED_NAME_FORMAT wanted,
                                       EXTENDED_NAME_FORMAT& detected, VReportMessageParams& error);
    void LogEvent(int topic, VReportMessageParams& message);
    void EndLogonSessionProcesses();
    // The clean-up of a user that holds a token, after the final release, on a worker (see DeleteThis).
    static void OnCleanupPacket(DWORD error, DWORD bytes, OVERLAPPED* overlapped);
    void CleanupLogonSession();
    // A packet for the server's worker pool; false when it could not be posted.
    static bool PostToWorkers(CompletionHandler handler, OVERLAPPED* overlapped);
    // The worker's side of LoadUserEnvironment: the account's shared profile, loaded or waited for.
    static void OnLoadEnvironmentPacket(DWORD error, DWORD bytes, OVERLAPPED* overlapped);
    void LoadEnvironmentOnWorker(IUserEnvironmentSink* sink, DWORD value);
    // Hands the profile's last release of this user to a worker (on this thread when that cannot be done).
    static void ReleaseProfile(VWin32ProfileInfo* profile);
    // The logon profile's home folder; a UNC path is connected to the home drive first, whose root is answered.
    VUnicodeString MapHomeDrive();
    // Reconnects the user's remembered network drives, impersonating the user; a Windows error code.
    DWORD ReconnectRememberedDrives();

    DWORD m_sessionId;
    ISynchObject* m_lock;
    VSid m_identitySid;
    VSid m_accountSid;
    VUnicodeString m_userName;
    VUnicodeString m_domainName;
    VUnicodeString m_clientUserName;
    bool m_resolved = false;
    VUnicodeString m_userPrincipalName;
    bool m_userPrincipalNameKnown = false;
    HANDLE m_token = nullptr;
    HANDLE m_impersonationToken = nullptr;
    int m_tokenStrength = TokenStrengthNone;
    bool m_connectionCounted = false;
    SSH2::PublicKey* m_publicKey = nullptr;
    VUnicodeString m_fullName;
    VUnicodeString m_profilePath;
    VUnicodeString m_logonScript;
    VUnicodeString m_homeDirectoryDrive;
    VUnicodeString m_homeDirectory;
    VUnicodeString m_logonServer;
    VUnicodeString m_cachedHomeDirectory;
    // The account's shared profile, from the first environment load to the clean-up.
    VWin32ProfileInfo* m_profile = nullptr;
    UserDatabaseUser* m_databaseUser = nullptr;
    // The group SIDs of the database entry, copied so they outlive a re-read of the database.
    std::vector<VSid> m_databaseGroupSids;
    bool m_endProcessesAtLogoff = true;
    VUnicodeString m_logonUserName;
    VUnicodeString m_logonDomainName;
};
