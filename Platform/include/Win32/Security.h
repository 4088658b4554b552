#pragma once
// Security identifiers, access lists and security descriptors in the Windows binary layouts, the access check,
// tokens and the account lookups of this machine.
//
// SIDs, ACLs and descriptors are our own codec of the Windows layouts (no OS call), so blobs stored in the
// registry or compared byte for byte mean the same everywhere.
//
// Accounts are the machine's Linux accounts (NSS passwd and group). The machine's account domain has the SID
// S-1-5-21-a-b-c, made once at random and kept in the registry, and is named after the host name in capitals.
// A user's SID is that domain plus RID 2 x uid + 1000 (root: 500), a group's the domain plus 2 x gid + 1001.
// Well-known SIDs keep their Windows values; Administrators (S-1-5-32-544) holds gid 0 and the members of the
// group named by the layer setting "Administrators Group" (default "sudo") under HKLM\SYSTEM\Dravik\Accounts.
// The machine is never joined to a domain: the domain queries answer as a workgroup machine does.
//
// A token is a uid, a gid, the supplementary groups and the privileges, with the SIDs derived from them. The
// token of a root process is LocalSystem (S-1-5-18); impersonation sets a thread token and changes the calling
// thread's file-system identity only.

#include "Win32/Synch.h"
#include "Win32/Types.h"

// --- SIDs -----------------------------------------------------------------------------------------------------

using PSID = void*;
using PUCHAR = UCHAR*;

struct SID_IDENTIFIER_AUTHORITY
{
    BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

struct SID
{
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE 68

#define SECURITY_NULL_SID_AUTHORITY {{0, 0, 0, 0, 0, 0}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_LOCAL_SID_AUTHORITY {{0, 0, 0, 0, 0, 2}}
#define SECURITY_CREATOR_SID_AUTHORITY {{0, 0, 0, 0, 0, 3}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}

#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_CREATOR_OWNER_RID 0x00000000u
#define SECURITY_NETWORK_RID 0x00000002u
#define SECURITY_INTERACTIVE_RID 0x00000004u
#define SECURITY_LOGON_IDS_RID 0x00000005u
#define SECURITY_SERVICE_RID 0x00000006u
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000Bu
#define SECURITY_REMOTE_LOGON_RID 0x0000000Eu
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u
#define SECURITY_NT_NON_UNIQUE 0x00000015u
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_USER_RID_ADMIN 0x000001F4u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define DOMAIN_ALIAS_RID_USERS 0x00000221u

enum SID_NAME_USE
{
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
};
using PSID_NAME_USE = SID_NAME_USE*;

BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID sid1, PSID sid2);
DWORD GetLengthSid(PSID sid);
DWORD GetSidLengthRequired(UCHAR subAuthorityCount);
BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount);
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid);
PUCHAR GetSidSubAuthorityCount(PSID sid);
PDWORD GetSidSubAuthority(PSID sid, DWORD index);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
// The SID is allocated by the layer and released with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
PVOID FreeSid(PSID sid);
// The standard "S-1-..." form; the string is released with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
// Reads the "S-1-..." form only (no SDDL aliases); the SID is released with LocalFree.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

// --- Access lists -----------------------------------------------------------------------------------------------

struct ACL
{
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER
{
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
using PACE_HEADER = ACE_HEADER*;

struct ACCESS_ALLOWED_ACE
{
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
using PACCESS_ALLOWED_ACE = ACCESS_ALLOWED_ACE*;

struct ACCESS_DENIED_ACE
{
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
using PACCESS_DENIED_ACE = ACCESS_DENIED_ACE*;

#define ACL_REVISION 2
#define ACL_REVISION_DS 4
#define MAXDWORD 0xFFFFFFFFu

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2

#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define NO_PROPAGATE_INHERIT_ACE 0x4
#define INHERIT_ONLY_ACE 0x8
#define INHERITED_ACE 0x10
#define VALID_INHERIT_FLAGS 0x1F

enum ACL_INFORMATION_CLASS
{
    AclRevisionInformation = 1,
    AclSizeInformation,
};

struct ACL_REVISION_INFORMATION
{
    DWORD AclRevision;
};

struct ACL_SIZE_INFORMATION
{
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL IsValidAcl(PACL acl);
// startIndex MAXDWORD appends; the entries in aceList are copied whole (length bytes).
BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, LPVOID aceList, DWORD length);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
BOOL DeleteAce(PACL acl, DWORD index);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS informationClass);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);

// --- Access masks -----------------------------------------------------------------------------------------------

#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFu
#define ACCESS_SYSTEM_SECURITY 0x01000000u
#define MAXIMUM_ALLOWED 0x02000000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

struct GENERIC_MAPPING
{
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
};
using PGENERIC_MAPPING = GENERIC_MAPPING*;

void MapGenericMask(PDWORD accessMask, PGENERIC_MAPPING mapping);

// --- Security descriptors ---------------------------------------------------------------------------------------

using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSECURITY_DESCRIPTOR_CONTROL = WORD*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = DWORD;
using PSECURITY_INFORMATION = DWORD*;

// The absolute form: the four parts are pointers.
struct SECURITY_DESCRIPTOR
{
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};

// The self-relative form: the four parts are offsets from the start (0 = absent).
struct SECURITY_DESCRIPTOR_RELATIVE
{
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_SELF_RELATIVE 0x8000

#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
// Checks a self-relative descriptor of the given length: every offset and part lies inside it.
BOOLEAN RtlValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG length,
                                           SECURITY_INFORMATION requiredInformation);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision);
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, LPBOOL defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted);
BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* sacl, LPBOOL defaulted);
// The setters work on absolute descriptors only (ERROR_INVALID_SECURITY_DESCR for a self-relative one).
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL defaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted);
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL sacl, BOOL defaulted);
// Self-relative output lays out the SACL, the DACL, the owner and the group in that order after the header.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, LPDWORD relativeLength);
BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute, LPDWORD absoluteLength,
                    PACL dacl, LPDWORD daclLength, PACL sacl, LPDWORD saclLength, PSID owner, LPDWORD ownerLength,
                    PSID primaryGroup, LPDWORD primaryGroupLength);

// --- Tokens and privileges --------------------------------------------------------------------------------------

struct LUID
{
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES
{
    LUID Luid;
    DWORD Attributes;
};

struct SID_AND_ATTRIBUTES
{
    PSID Sid;
    DWORD Attributes;
};

struct TOKEN_USER
{
    SID_AND_ATTRIBUTES User;
};

struct TOKEN_GROUPS
{
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};
using PTOKEN_GROUPS = TOKEN_GROUPS*;

struct TOKEN_PRIVILEGES
{
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

struct TOKEN_PRIMARY_GROUP
{
    PSID PrimaryGroup;
};

struct TOKEN_OWNER
{
    PSID Owner;
};

struct PRIVILEGE_SET
{
    DWORD PrivilegeCount;
    DWORD Control;
    LUID_AND_ATTRIBUTES Privilege[1];
};
using PPRIVILEGE_SET = PRIVILEGE_SET*;

enum TOKEN_INFORMATION_CLASS
{
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
    TokenPrimaryGroup,
    TokenDefaultDacl,
    TokenSource,
    TokenType,
    TokenImpersonationLevel,
    TokenStatistics,
    TokenRestrictedSids,
    TokenSessionId,
    TokenGroupsAndPrivileges,
    TokenElevationType = 18,
    TokenLinkedToken,
    TokenElevation,
};

enum TOKEN_TYPE
{
    TokenPrimary = 1,
    TokenImpersonation,
};

enum SECURITY_IMPERSONATION_LEVEL
{
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation,
};

#define TOKEN_SOURCE_LENGTH 8

struct TOKEN_SOURCE
{
    CHAR SourceName[TOKEN_SOURCE_LENGTH];
    LUID SourceIdentifier;
};
using PTOKEN_SOURCE = TOKEN_SOURCE*;

struct TOKEN_STATISTICS
{
    LUID TokenId;
    LUID AuthenticationId;
    LARGE_INTEGER ExpirationTime;
    TOKEN_TYPE TokenType;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    DWORD DynamicCharged;
    DWORD DynamicAvailable;
    DWORD GroupCount;
    DWORD PrivilegeCount;
    LUID ModifiedId;
};

// The token's groups (the user is not among them; no token of this layer is restricted) and privileges.
struct TOKEN_GROUPS_AND_PRIVILEGES
{
    DWORD SidCount;
    DWORD SidLength;
    SID_AND_ATTRIBUTES* Sids;
    DWORD RestrictedSidCount;
    DWORD RestrictedSidLength;
    SID_AND_ATTRIBUTES* RestrictedSids;
    DWORD PrivilegeCount;
    DWORD PrivilegeLength;
    LUID_AND_ATTRIBUTES* Privileges;
    LUID AuthenticationId;
};
using PTOKEN_GROUPS_AND_PRIVILEGES = TOKEN_GROUPS_AND_PRIVILEGES*;

// The logon of the service itself (a root process) and of every process that no logon of this layer started.
#define SYSTEM_LUID {0x3e7, 0x0}

#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ALL_ACCESS 0x000F01FFu

#define SE_GROUP_MANDATORY 0x00000001u
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002u
#define SE_GROUP_ENABLED 0x00000004u
#define SE_GROUP_OWNER 0x00000008u
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010u
#define SE_GROUP_LOGON_ID 0xC0000000u

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u
#define SE_PRIVILEGE_USED_FOR_ACCESS 0x80000000u

#define SE_TCB_NAME u"SeTcbPrivilege"
#define SE_SECURITY_NAME u"SeSecurityPrivilege"
#define SE_TAKE_OWNERSHIP_NAME u"SeTakeOwnershipPrivilege"
#define SE_BACKUP_NAME u"SeBackupPrivilege"
#define SE_RESTORE_NAME u"SeRestorePrivilege"
#define SE_SHUTDOWN_NAME u"SeShutdownPrivilege"
#define SE_DEBUG_NAME u"SeDebugPrivilege"
#define SE_CHANGE_NOTIFY_NAME u"SeChangeNotifyPrivilege"
#define SE_IMPERSONATE_NAME u"SeImpersonatePrivilege"
#define SE_ASSIGNPRIMARYTOKEN_NAME u"SeAssignPrimaryTokenPrivilege"
#define SE_INCREASE_QUOTA_NAME u"SeIncreaseQuotaPrivilege"

// Logon ids and token ids come from one counter of the process, starting above the well-known ids.
BOOL AllocateLocallyUniqueId(PLUID luid);

// The process token: LocalSystem for root, else the account of the real uid with its groups. Another process's
// token is read from /proc: its uid, gid and groups. Either has the logon id of the logon the process was started
// for (CreateProcessAsUserW) or that its nearest such ancestor was started for, with that logon's SID
// (S-1-5-5-<high>-<low>, SE_GROUP_LOGON_ID) among its groups; else SYSTEM_LUID and no logon SID. The starter
// records the logon under the system root's "logons" folder, so the started process finds it too.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// ERROR_NO_TOKEN when the thread is not impersonating.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);
// TokenUser, TokenGroups, TokenPrivileges, TokenOwner, TokenPrimaryGroup, TokenSource, TokenType,
// TokenImpersonationLevel, TokenStatistics and TokenGroupsAndPrivileges. There is no elevation on this platform: TokenElevationType,
// TokenLinkedToken and TokenElevation fail with ERROR_INVALID_PARAMETER, as on a system without it.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length,
                         PDWORD returnLength);
// A duplicate is a token of its own (privileges switched on it stay its own) of the same account and logon: its
// logon id, source and PAM logon are shared, so the logon lasts until its last token is closed.
BOOL DuplicateToken(HANDLE existingToken, SECURITY_IMPERSONATION_LEVEL level, PHANDLE newToken);
BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken);
// Privileges are switched in the token's record; the layer's own checks read them (the service runs as root,
// so no Linux capability changes with them). A privilege the token does not hold gives ERROR_NOT_ALL_ASSIGNED.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength);
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
BOOL LookupPrivilegeNameW(LPCWSTR systemName, PLUID luid, LPWSTR name, LPDWORD nameLength);
// The privilege's description in this layer's own words (languageId is set to 0x0409, the only language).
BOOL LookupPrivilegeDisplayNameW(LPCWSTR systemName, LPCWSTR name, LPWSTR displayName, LPDWORD displayNameLength,
                                 LPDWORD languageId);

// Makes the token the calling thread's impersonation token: the thread's file-system uid, gid and groups
// become the token's (setfsuid, setfsgid and the per-thread setgroups system call). RevertToSelf restores the
// process identity on the thread.
BOOL ImpersonateLoggedOnUser(HANDLE token);
// thread must be null or GetCurrentThread(); a null token reverts.
BOOL SetThreadToken(PHANDLE thread, HANDLE token);
BOOL RevertToSelf();

// Evaluates the descriptor's DACL for the token, entries in order: a null DACL grants everything, an empty one
// nothing; the owner implicitly holds READ_CONTROL and WRITE_DAC. The descriptor needs an owner and a group
// (ERROR_INVALID_SECURITY_DESCR). Generic bits left after the mapping give ERROR_GENERIC_NOT_MAPPED.
BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE clientToken, DWORD desiredAccess,
                 PGENERIC_MAPPING mapping, PPRIVILEGE_SET privilegeSet, LPDWORD privilegeSetLength,
                 LPDWORD grantedAccess, LPBOOL accessStatus);

// --- Accounts ---------------------------------------------------------------------------------------------------

// systemName must be null (this machine); names are "DOMAIN\user", "user@domain" or a bare name.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidLength,
                        LPWSTR referencedDomainName, LPDWORD domainLength, PSID_NAME_USE use);
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameLength, LPWSTR referencedDomainName,
                       LPDWORD domainLength, PSID_NAME_USE use);

// --- File security -----------------------------------------------------------------------------------------------

#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u
#define FILE_ALL_ACCESS 0x001F01FFu

// The descriptor of a file or folder, self-relative: owner and group are the SIDs of its uid and gid, the DACL
// grants the owner, the group and Everyone what the owner, group and other permission bits allow (read, write
// with DELETE, execute), the owner's entry with READ_CONTROL and WRITE_DAC as well. A POSIX access ACL adds an
// entry for each named user and group, in that order after the owner's, with what its permissions allow under
// the ACL's mask; the owning group's entry is limited by the mask too.
BOOL GetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      LPDWORD needed);

#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000u
#define PROTECTED_SACL_SECURITY_INFORMATION 0x40000000u
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000u
#define UNPROTECTED_SACL_SECURITY_INFORMATION 0x10000000u

enum SE_OBJECT_TYPE
{
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT,
    SE_SERVICE,
    SE_PRINTER,
    SE_REGISTRY_KEY,
    SE_LMSHARE,
    SE_KERNEL_OBJECT,
};

// Files and folders only (other objects: ERROR_NOT_SUPPORTED), owner, group and DACL (a SACL:
// ERROR_NOT_SUPPORTED); returns the error code. Symbolic links are not followed. The DACL becomes the permission
// bits and replaces any POSIX ACL; folders inherit nothing on Linux, so the protection flags change nothing. An
// owner of SYSTEM, Administrators or the administrator's account is root. Without a new owner, the one ordinary
// account the DACL grants something becomes the owner, or root when it grants only SYSTEM and Administrators, so
// that a file protected for the service's account and the administrators is that account's or root's, mode 0600.
// Rights: the owner's bits from the entries for the owner (and SYSTEM and Administrators when the owner is root),
// the group's bits from those for the file's group, every class's from Everyone, Authenticated Users and Users;
// denied rights are taken away. Entries for SYSTEM and Administrators otherwise need no bits (root passes any);
// an entry that grants another account or group cannot be kept in the bits and fails with ERROR_NOT_SUPPORTED.
DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID owner, PSID group, PACL dacl, PACL sacl);

// --- Local Security Authority: policy queries and name translation -----------------------------------------------

struct LSA_OBJECT_ATTRIBUTES
{
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;

using LSA_HANDLE = PVOID;
using PLSA_HANDLE = LSA_HANDLE*;

#define POLICY_VIEW_LOCAL_INFORMATION 0x00000001u
#define POLICY_LOOKUP_NAMES 0x00000800u

enum POLICY_INFORMATION_CLASS
{
    PolicyPrimaryDomainInformation = 3,
    PolicyAccountDomainInformation = 5,
    PolicyDnsDomainInformation = 12,
};

struct POLICY_ACCOUNT_DOMAIN_INFO
{
    LSA_UNICODE_STRING DomainName;
    PSID DomainSid;
};

struct POLICY_PRIMARY_DOMAIN_INFO
{
    LSA_UNICODE_STRING Name;
    PSID Sid;
};

struct POLICY_DNS_DOMAIN_INFO
{
    LSA_UNICODE_STRING Name;
    LSA_UNICODE_STRING DnsDomainName;
    LSA_UNICODE_STRING DnsForestName;
    GUID DomainGuid;
    PSID Sid;
};

struct LSA_TRUST_INFORMATION
{
    LSA_UNICODE_STRING Name;
    PSID Sid;
};

struct LSA_REFERENCED_DOMAIN_LIST
{
    ULONG Entries;
    LSA_TRUST_INFORMATION* Domains;
};
using PLSA_REFERENCED_DOMAIN_LIST = LSA_REFERENCED_DOMAIN_LIST*;

struct LSA_TRANSLATED_NAME
{
    SID_NAME_USE Use;
    LSA_UNICODE_STRING Name;
    LONG DomainIndex;
};
using PLSA_TRANSLATED_NAME = LSA_TRANSLATED_NAME*;

struct LSA_TRANSLATED_SID2
{
    SID_NAME_USE Use;
    PSID Sid;
    LONG DomainIndex;
    ULONG Flags;
};
using PLSA_TRANSLATED_SID2 = LSA_TRANSLATED_SID2*;

#define STATUS_SOME_NOT_MAPPED static_cast<NTSTATUS>(0x00000107)
#define STATUS_INVALID_HANDLE static_cast<NTSTATUS>(0xC0000008)
#define STATUS_NONE_MAPPED static_cast<NTSTATUS>(0xC0000073)
#define STATUS_INVALID_SID static_cast<NTSTATUS>(0xC0000078)
#define STATUS_NO_SUCH_DOMAIN static_cast<NTSTATUS>(0xC00000DF)
#define STATUS_INSUFFICIENT_RESOURCES static_cast<NTSTATUS>(0xC000009A)
#define STATUS_NOT_SUPPORTED static_cast<NTSTATUS>(0xC00000BB)

// systemName must be null or empty (this machine): another machine gives STATUS_NOT_SUPPORTED.
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES attributes, ACCESS_MASK access,
                       PLSA_HANDLE policy);
NTSTATUS LsaClose(LSA_HANDLE handle);
NTSTATUS LsaFreeMemory(PVOID buffer);
// The account domain is this machine's; the DNS domain answer is a workgroup's: its name, no SID. The primary
// domain is the joined directory domain (Directory.h): its flat name and SID, or without one the workgroup's name
// "WORKGROUP" and a null SID.
NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policy, POLICY_INFORMATION_CLASS informationClass, PVOID* buffer);
NTSTATUS LsaLookupSids(LSA_HANDLE policy, ULONG count, PSID* sids, PLSA_REFERENCED_DOMAIN_LIST* domains,
                       PLSA_TRANSLATED_NAME* names);
NTSTATUS LsaLookupNames2(LSA_HANDLE policy, ULONG flags, ULONG count, PLSA_UNICODE_STRING names,
                         PLSA_REFERENCED_DOMAIN_LIST* domains, PLSA_TRANSLATED_SID2* sids);
ULONG LsaNtStatusToWinError(NTSTATUS status);
