#pragma once
// Logons of the machine's accounts: the password logon, the Local Security Authority's logon-process interface
// with its two packages, password changes and account-name translation. Every logon is a PAM logon of service
// "dravik" (configuration in $DRAVIK_PAM_CONFDIR when set, else /etc/pam.d): the token it yields carries a new
// logon id, the caller's token source and the PAM logon, whose credentials last until the logon's last token is
// closed. The account must exist and not be disabled; see each call for what it asks of PAM.
//
// Codes every logon path gives: ERROR_LOGON_FAILURE (unknown account, wrong password), ERROR_ACCOUNT_DISABLED
// (a locked password, "!" before its hash, or an account expiry day of 0 or 1), ERROR_PASSWORD_MUST_CHANGE (an
// administrator asked for a new password: last change day 0), ERROR_PASSWORD_EXPIRED (the password grew too
// old), ERROR_ACCOUNT_EXPIRED, ERROR_ACCOUNT_RESTRICTION (PAM refused the account for another reason).
// There is no domain: names are this machine's accounts, and a domain other than this machine's fails.

#include "Win32/Security.h"
#include "Win32/Types.h"

#define LOGON32_LOGON_INTERACTIVE 2
#define LOGON32_LOGON_NETWORK 3
#define LOGON32_LOGON_BATCH 4
#define LOGON32_LOGON_SERVICE 5
#define LOGON32_LOGON_NETWORK_CLEARTEXT 8
#define LOGON32_PROVIDER_DEFAULT 0

// pam_authenticate with the password, pam_acct_mgmt, pam_setcred. The domain is null, empty, "." or this
// machine's name; a user name "name@domain" names this machine's account too. Every logon type gives the same
// primary token. The token source is "User32".
BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                PHANDLE token);

// --- The logon-process interface ---------------------------------------------------------------------------------

struct LSA_STRING
{
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PLSA_STRING = LSA_STRING*;
using LSA_OPERATIONAL_MODE = ULONG;
using PLSA_OPERATIONAL_MODE = ULONG*;
using PNTSTATUS = NTSTATUS*;

enum SECURITY_LOGON_TYPE
{
    UndefinedLogonType = 0,
    Interactive = 2,
    Network,
    Batch,
    Service,
    Proxy,
    Unlock,
    NetworkCleartext,
    NewCredentials,
    RemoteInteractive,
};

struct QUOTA_LIMITS
{
    SIZE_T PagedPoolLimit;
    SIZE_T NonPagedPoolLimit;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    SIZE_T PagefileLimit;
    LARGE_INTEGER TimeLimit;
};
using PQUOTA_LIMITS = QUOTA_LIMITS*;

#define MSV1_0_PACKAGE_NAME "MICROSOFT_AUTHENTICATION_PACKAGE_V1_0"

enum MSV1_0_LOGON_SUBMIT_TYPE
{
    MsV1_0InteractiveLogon = 2,
};

enum MSV1_0_PROFILE_BUFFER_TYPE
{
    MsV1_0InteractiveProfile = 2,
};

// The strings' buffers must lie inside the submitted block.
struct MSV1_0_INTERACTIVE_LOGON
{
    MSV1_0_LOGON_SUBMIT_TYPE MessageType;
    UNICODE_STRING LogonDomainName;
    UNICODE_STRING UserName;
    UNICODE_STRING Password;
};

struct MSV1_0_INTERACTIVE_PROFILE
{
    MSV1_0_PROFILE_BUFFER_TYPE MessageType;
    USHORT LogonCount;
    USHORT BadPasswordCount;
    LARGE_INTEGER LogonTime;
    LARGE_INTEGER LogoffTime;
    LARGE_INTEGER KickOffTime;
    LARGE_INTEGER PasswordLastSet;
    LARGE_INTEGER PasswordCanChange;
    LARGE_INTEGER PasswordMustChange;
    UNICODE_STRING LogonScript;
    UNICODE_STRING HomeDirectory;
    UNICODE_STRING FullName;
    UNICODE_STRING ProfilePath;
    UNICODE_STRING HomeDirectoryDrive;
    UNICODE_STRING LogonServer;
    ULONG UserFlags;
};

// Only root may act as a logon process (STATUS_PRIVILEGE_NOT_HELD otherwise). Each call gives a new handle,
// closed by LsaDeregisterLogonProcess.
NTSTATUS LsaRegisterLogonProcess(PLSA_STRING logonProcessName, PHANDLE lsaHandle, PLSA_OPERATIONAL_MODE securityMode);
NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle);
// Two packages: MSV1_0 (the password logon) and "zelpka10" (the logon of an account the caller has
// authenticated itself, without its password), installed when its library "zelpka10.so" lies beside the program
// (Win32/LsaPackage.h). Any other name, or "zelpka10" not installed, gives STATUS_NO_SUCH_PACKAGE.
NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName, PULONG authenticationPackage);
// "zelpka10" answers as the package does (its presence request: one byte, 1); MSV1_0 supports no request (the
// protocol status is STATUS_NOT_SUPPORTED).
NTSTATUS LsaCallAuthenticationPackage(HANDLE lsaHandle, ULONG authenticationPackage, PVOID submitBuffer,
                                      ULONG submitBufferLength, PVOID* returnBuffer, PULONG returnBufferLength,
                                      PNTSTATUS protocolStatus);
// MSV1_0 takes an MSV1_0_INTERACTIVE_LOGON: pam_authenticate, pam_acct_mgmt, pam_setcred. A refused logon
// answers STATUS_LOGON_FAILURE, or STATUS_ACCOUNT_RESTRICTION with the reason as sub-status
// (STATUS_ACCOUNT_DISABLED, STATUS_ACCOUNT_EXPIRED, STATUS_PASSWORD_MUST_CHANGE, STATUS_PASSWORD_EXPIRED). Its
// profile is an MSV1_0_INTERACTIVE_PROFILE: FullName the account's GECOS name, HomeDirectory its home folder (a
// Linux path), LogonServer this machine's host name, the rest empty.
// "zelpka10" takes what its package takes (the logon record or the account's UTF-16 name) and answers with the
// package's status, sub-status and profile; the token is the account's (its groups from the group database),
// with the groups the package kept, the local groups and the package's logon id. Then PAM runs as for a key
// logon: pam_acct_mgmt and pam_setcred without pam_authenticate (a password PAM wants changed does not stop it),
// pam_open_session at the first profile load. PAM's refusal answers STATUS_LOGON_FAILURE with the sub-status
// STATUS_ACCOUNT_EXPIRED for an expired account, else STATUS_ACCOUNT_RESTRICTION.
// Either profile is freed with LsaFreeReturnBuffer.
NTSTATUS LsaLogonUser(HANDLE lsaHandle, PLSA_STRING originName, SECURITY_LOGON_TYPE logonType,
                      ULONG authenticationPackage, PVOID authenticationInformation,
                      ULONG authenticationInformationLength, PTOKEN_GROUPS localGroups, PTOKEN_SOURCE sourceContext,
                      PVOID* profileBuffer, PULONG profileBufferLength, PLUID logonId, PHANDLE token,
                      PQUOTA_LIMITS quotas, PNTSTATUS subStatus);
NTSTATUS LsaFreeReturnBuffer(PVOID buffer);

// --- Passwords and names ------------------------------------------------------------------------------------------

using NET_API_STATUS = DWORD;

// The old password is checked with pam_authenticate, then pam_chauthtok sets the new one (an account whose
// password must change may change it). A new password PAM refuses gives NERR_PasswordTooShort, a wrong old one
// ERROR_INVALID_PASSWORD, an unknown account NERR_UserNotFound. The domain is null or this machine's.
NET_API_STATUS NetUserChangePassword(LPCWSTR domainName, LPCWSTR userName, LPCWSTR oldPassword,
                                     LPCWSTR newPassword);

enum EXTENDED_NAME_FORMAT
{
    NameUnknown = 0,
    NameFullyQualifiedDN = 1,
    NameSamCompatible = 2,
    NameDisplay = 3,
    NameUniqueId = 6,
    NameCanonical = 7,
    NameUserPrincipal = 8,
    NameCanonicalEx = 9,
    NameServicePrincipal = 10,
    NameDnsDomain = 12,
};

// Between "DOMAIN\account" (NameSamCompatible) and "account@host" (NameUserPrincipal, the host's fully
// qualified name in lower case) for this machine's accounts. Another domain, and every other format, fail with
// ERROR_NO_SUCH_DOMAIN (there is no directory); an unknown account with ERROR_NONE_MAPPED. A short buffer fails
// with ERROR_INSUFFICIENT_BUFFER and the size needed, terminator included.
BOOL TranslateNameW(LPCWSTR accountName, EXTENDED_NAME_FORMAT accountNameFormat,
                    EXTENDED_NAME_FORMAT desiredNameFormat, LPWSTR translatedName, PULONG size);

namespace Platform
{
// Windows answers a wrong password after a pause of its own; PAM's modules ask for one (pam_unix: some 2 seconds),
// which PAM sleeps in the calling thread. While one of these lives on a thread, a logon, password change or refusal
// that fails there does not sleep: the delay PAM asked for is noted here, and the caller answers the failure when
// it has passed, holding no thread meanwhile. Elsewhere the calls sleep it as before.
class LogonFailureDelay
{
public:
    LogonFailureDelay();
    ~LogonFailureDelay();
    LogonFailureDelay(const LogonFailureDelay&) = delete;
    LogonFailureDelay& operator=(const LogonFailureDelay&) = delete;

    // The longest delay PAM asked for since this was made or last taken, in milliseconds (0 for none).
    DWORD Take();
    // From PAM's delay function.
    void Note(unsigned microseconds);

private:
    LogonFailureDelay* m_outer;
    unsigned m_microseconds = 0;
};
}
