#pragma once
// The logon clients: each obtains a logon token for one user through the Local Security Authority and hands it
// to the user object. LsaMsPasswordPackage logs a user on with a password (internal database users as the
// configured local account, with their database SIDs added); the "zelpka10" packages and Kerberos log on a user
// whom the server has already authenticated.

#include "IO/VReportMessageParams.h"

#include "Core/VSid.h"
#include "Core/VString.h"
#include "Core/VUnicodeString.h"

#include "Win32/Security.h"
#include "Win32/Types.h"

#include <vector>

class VTime;
struct IClientSession;
struct IUser;

class LsaAuthPackage
{
public:
    // The logon process name doubles as the token source name.
    LsaAuthPackage(const char* logonProcessName, IClientSession* session, IUser* user);
    virtual ~LsaAuthPackage();
    LsaAuthPackage(const LsaAuthPackage&) = delete;
    LsaAuthPackage& operator=(const LsaAuthPackage&) = delete;

    // "zelpka10", "Kerberos" or "MICROSOFT_AUTHENTICATION_PACKAGE_V1_0"; null for any other name.
    static LsaAuthPackage* Create(const char* packageName, const char* logonProcessName, IUser* user);

    bool IsValid() const { return m_lastError.GetMessageId() == 0; }
    VReportMessageParams& GetLastError() { return m_lastError; }
    // Logs the user on; false with the reason in the last error.
    virtual bool LogonUser(const char* origin);

protected:
    virtual bool BuildLogonInfo(void** buffer, ULONG* length) = 0;
    virtual void FreeLogonInfo(void* buffer, ULONG length);
    virtual void OnProfileBuffer(void* profile, ULONG length);
    virtual int GetTokenStrength() = 0;
    virtual void PrepareToken(HANDLE& token);
    virtual ULONG GetPackageId() = 0;
    virtual ULONG GetLogonType() { return 2; }
    virtual ULONG GetExtraGroupCount() { return 0; }
    virtual void GetExtraGroup(SID_AND_ATTRIBUTES* group, ULONG index);
    virtual bool AllowsNetworkFallback() { return false; }
    virtual void SetUserToken(HANDLE token, int strength);

    HANDLE RegisterLogonProcess();
    NTSTATUS LookupPackage(const char* name, ULONG* id);
    void RecordStatus(DWORD messageId, const char* packageName, NTSTATUS status);
    void LogTiming(const VTime& start);
    void LogNetworkFallback();

    IClientSession* m_session;
    IUser* m_user;
    VReportMessageParams m_lastError;
    VString m_logonProcessName;
    HANDLE m_lsa = nullptr;
};

class LsaMsPasswordPackage : public LsaAuthPackage
{
public:
    LsaMsPasswordPackage(const char* logonProcessName, IClientSession* session, IUser* user);
    ~LsaMsPasswordPackage() override;

    // checkDatabasePassword: an internal database user's password is verified against the database first.
    bool LogonWithPassword(const char* origin, const VUnicodeString& password, bool checkDatabasePassword);
    bool LogonUserWithPassword(const char* origin, const VUnicodeString& password);

protected:
    bool BuildLogonInfo(void** buffer, ULONG* length) override;
    void FreeLogonInfo(void* buffer, ULONG length) override;
    int GetTokenStrength() override;
    ULONG GetPackageId() override;
    ULONG GetExtraGroupCount() override;
    void GetExtraGroup(SID_AND_ATTRIBUTES* group, ULONG index) override;

private:
    void LookupMsvPackage();

    VUnicodeString m_password;
    std::vector<VSid> m_extraGroups;
    bool m_extraGroupsBuilt = false;
};
