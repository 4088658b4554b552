#pragma once
// The machine's accounts as Windows sees them: the account domain, the SID scheme and the well-known SIDs.

#include "Win32/AccountLookup.h"
#include "Win32/Security.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform
{
using SidBytes = std::vector<BYTE>;

SidBytes MakeSid(BYTE authority, std::initializer_list<DWORD> subAuthorities);
inline PSID SidPtr(const SidBytes& sid)
{
    return const_cast<BYTE*>(sid.data());
}

namespace Accounts
{
// An account of the machine's passwd database (getpwuid_r, getpwnam_r); the shell is /bin/sh when none is set.
struct PasswdEntry
{
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string gecos;
    std::string home;
    std::string shell;
};
bool FindPasswd(uid_t uid, PasswdEntry& entry);
bool FindPasswd(const std::string& name, PasswdEntry& entry);

// The shadow entry's view of an account, where it can be read (root only; found stays false otherwise).
// disabled is an explicit lock: a hash behind "!" (usermod -L), or an account expiry day of 0 or 1; "!" or "*"
// alone is an account without a password (keys only), not a disabled one. changeForced: an administrator wiped
// the last password change to force a new one. expireDay: the account's expiry in days since 1970, -1 for none.
struct ShadowState
{
    bool found = false;
    bool disabled = false;
    // The entry holds a hash a password is verified against (not empty, not "*" or "!..."): only then does pam_unix
    // compute a hash of the password it is given.
    bool hashed = false;
    bool changeForced = false;
    long expireDay = -1;
};
ShadowState ReadShadow(const std::string& name);
// The setting (method, parameters and salt) of a stored hash of the method most accounts' hashes use, read once;
// empty when no account has a hash.
const std::string& CommonHashSetting();

// The groups of an account (getgrouplist): its primary group and every group the group database makes it a member
// of.
std::vector<gid_t> GroupList(const std::string& name, gid_t primary);

// S-1-5-21-a-b-c, made at random on first use and kept under HKLM\SYSTEM\Dravik\Accounts.
const SidBytes& DomainSid();
// The host name up to its first dot, in capitals (at most 15 characters).
const std::u16string& DomainName();

SidBytes UserSid(uid_t uid);   // domain + 2 x uid + 1000; root: domain + 500
SidBytes GroupSid(gid_t gid);  // domain + 2 x gid + 1001
SidBytes LocalSystemSid();     // S-1-5-18
SidBytes EveryoneSid();        // S-1-1-0
SidBytes AuthenticatedUsersSid(); // S-1-5-11
SidBytes AdministratorsSid();  // S-1-5-32-544
SidBytes UsersSid();           // S-1-5-32-545

// gid 0, or membership of the group named by the "Administrators Group" setting ("sudo" by default).
bool IsAdministrator(gid_t primary, const std::vector<gid_t>& groups);

struct Account
{
    SidBytes sid;
    std::u16string name;
    std::u16string domain;
    SID_NAME_USE use = SidTypeUnknown;
};
// Name to account: "DOMAIN\name", "name@domain" or a bare name; false when nothing maps.
bool FindByName(std::u16string_view name, Account& account);
bool FindBySid(PSID sid, Account& account);

// The uid a SID stands for: an account of the domain by its RID; root for RID 500, LocalSystem and
// Administrators. The gid of a group SID; gid 0 for Administrators and LocalSystem. False for any other SID.
bool UidOfSid(PSID sid, uid_t& uid);
bool GidOfSid(PSID sid, gid_t& gid);
}
}
