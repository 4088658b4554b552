#pragma once
// Account records and domain controllers. There is no domain: every account is one of this machine's, read from
// the passwd and shadow databases, and every question about a domain controller answers ERROR_NO_SUCH_DOMAIN.

#include "Win32/Types.h"

using NET_API_STATUS = DWORD;

#define UF_SCRIPT 0x0001
#define UF_ACCOUNTDISABLE 0x0002
#define UF_LOCKOUT 0x0010
#define UF_NORMAL_ACCOUNT 0x0200
#define TIMEQ_FOREVER 0xFFFFFFFFu
#define UNITS_PER_WEEK 168
#define USER_PRIV_USER 1
#define USER_PRIV_ADMIN 2

struct USER_INFO_1
{
    LPWSTR usri1_name;
    LPWSTR usri1_password;
    DWORD usri1_password_age;
    DWORD usri1_priv;
    LPWSTR usri1_home_dir;
    LPWSTR usri1_comment;
    DWORD usri1_flags;
    LPWSTR usri1_script_path;
};
using PUSER_INFO_1 = USER_INFO_1*;

struct USER_INFO_3
{
    LPWSTR usri3_name;
    LPWSTR usri3_password;
    DWORD usri3_password_age;
    DWORD usri3_priv;
    LPWSTR usri3_home_dir;
    LPWSTR usri3_comment;
    DWORD usri3_flags;
    LPWSTR usri3_script_path;
    DWORD usri3_auth_flags;
    LPWSTR usri3_full_name;
    LPWSTR usri3_usr_comment;
    LPWSTR usri3_parms;
    LPWSTR usri3_workstations;
    DWORD usri3_last_logon;
    DWORD usri3_last_logoff;
    DWORD usri3_acct_expires;
    DWORD usri3_max_storage;
    DWORD usri3_units_per_week;
    LPBYTE usri3_logon_hours;
    DWORD usri3_bad_pw_count;
    DWORD usri3_num_logons;
    LPWSTR usri3_logon_server;
    DWORD usri3_country_code;
    DWORD usri3_code_page;
    DWORD usri3_user_id;
    DWORD usri3_primary_group_id;
    LPWSTR usri3_profile;
    LPWSTR usri3_home_dir_drive;
    DWORD usri3_password_expired;
};
using PUSER_INFO_3 = USER_INFO_3*;

// Levels 1 and 3 (others: ERROR_INVALID_LEVEL); serverName null, empty or this machine (another:
// ERROR_NO_SUCH_DOMAIN); the user name bare, without domain (unknown: NERR_UserNotFound). The record, in one
// block freed with NetApiBufferFree: name, full name (the GECOS field up to its first comma), home folder
// (pw_dir), user id (the RID of the account's SID), primary group id (the RID of its primary group's SID), flags
// UF_SCRIPT | UF_NORMAL_ACCOUNT with UF_ACCOUNTDISABLE for an explicit lock (a hash behind "!", an expiry day of
// 0 or 1; "!" or "*" alone is an account without a password, not a disabled one), the account expiry (the shadow
// expiry day at 00:00 UTC in seconds since 1970, else TIMEQ_FOREVER), all 168 logon hours allowed (hours and
// origins are PAM's to refuse), no workstation list, no lockout, counts 0; every other text empty, never null.
// Level 1 is the same record's name, privilege, home folder and flags, its other texts empty. The shadow database
// is read as the process, whatever the thread impersonates.
NET_API_STATUS NetUserGetInfo(LPCWSTR serverName, LPCWSTR userName, DWORD level, LPBYTE* buffer);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

struct USER_INFO_0
{
    LPWSTR usri0_name;
};
struct LOCALGROUP_INFO_0
{
    LPWSTR lgrpi0_name;
};
#define MAX_PREFERRED_LENGTH 0xFFFFFFFFu
#define FILTER_NORMAL_ACCOUNT 0x0002u

// Level 0 of this machine (serverName as for NetUserGetInfo): the names of every account of the passwd database,
// or of every group of the group database, in database order, all in one block freed with NetApiBufferFree,
// whatever the preferred length; filter and resume handle are not used (the handle is set to 0).
NET_API_STATUS NetUserEnum(LPCWSTR serverName, DWORD level, DWORD filter, LPBYTE* buffer, DWORD preferredMaximum,
                           DWORD* entriesRead, DWORD* totalEntries, DWORD* resumeHandle);
NET_API_STATUS NetLocalGroupEnum(LPCWSTR serverName, DWORD level, LPBYTE* buffer, DWORD preferredMaximum,
                                 DWORD* entriesRead, DWORD* totalEntries, DWORD_PTR* resumeHandle);

struct NET_DISPLAY_USER
{
    LPWSTR usri1_name;
    LPWSTR usri1_comment;
    DWORD usri1_flags;
    LPWSTR usri1_full_name;
    DWORD usri1_user_id;
    DWORD usri1_next_index;
};
struct NET_DISPLAY_GROUP
{
    LPWSTR grpi3_name;
    LPWSTR grpi3_comment;
    DWORD grpi3_group_id;
    DWORD grpi3_attributes;
    DWORD grpi3_next_index;
};

// The accounts of the joined domain (Directory.h) on one of its controllers (serverName with or without its
// leading backslashes), read over LDAPS as the caller (the credential of the thread's impersonation token; without
// one the read is anonymous, which a domain refuses with ERROR_ACCESS_DENIED): level 1 its users (not computers),
// level 3 its groups (others: ERROR_INVALID_LEVEL), each with the RID of its SID in the domain (accounts whose SID
// is not the domain's, such as the built-in groups, are left out), sorted by name without regard to case. Every
// entry from index on comes in one block freed with NetApiBufferFree, whatever the entries requested and preferred
// length; usri1_flags is the account's userAccountControl, grpi3_attributes 0, the comments the descriptions and
// the full name the display name. Errors as NetUserGetInfo's on a controller; this machine (serverName null or
// empty) answers ERROR_NOT_SUPPORTED.
NET_API_STATUS NetQueryDisplayInformation(LPCWSTR serverName, DWORD level, DWORD index, DWORD entriesRequested,
                                          DWORD preferredMaximumLength, LPDWORD returnedEntryCount,
                                          PVOID* sortedBuffer);

// No domain has a controller: ERROR_NO_SUCH_DOMAIN, the buffer null.
NET_API_STATUS NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer);

#define DS_FORCE_REDISCOVERY 0x00000001
#define DS_IS_FLAT_NAME 0x00010000
#define DS_IS_DNS_NAME 0x00020000

struct DOMAIN_CONTROLLER_INFOW
{
    LPWSTR DomainControllerName;
    LPWSTR DomainControllerAddress;
    ULONG DomainControllerAddressType;
    GUID DomainGuid;
    LPWSTR DomainName;
    LPWSTR DnsForestName;
    ULONG Flags;
    LPWSTR DcSiteName;
    LPWSTR ClientSiteName;
};
using PDOMAIN_CONTROLLER_INFOW = DOMAIN_CONTROLLER_INFOW*;

// ERROR_NO_SUCH_DOMAIN, the answer null.
DWORD DsGetDcNameW(LPCWSTR computerName, LPCWSTR domainName, GUID* domainGuid, LPCWSTR siteName, ULONG flags,
                   PDOMAIN_CONTROLLER_INFOW* info);
