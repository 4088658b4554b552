#pragma once
// Tokens: an account's uid, gid, groups and privileges with the SIDs the access check compares.

#include "Accounts.h"
#include "KernelObject.h"

#include <mutex>
#include <sys/types.h>
#include <vector>

namespace Platform
{
// Called first on every new thread of the layer: a thread starts as the process, never as whoever its creator
// was impersonating.
void DropInheritedThreadIdentity();

struct TokenGroup
{
    SidBytes sid;
    DWORD attributes;
};

class Token : public KernelObject
{
public:
    // The token of a Linux account; extraSids are added as enabled groups (logon SIDs and the like).
    // localSystem makes the user SID S-1-5-18 (the token of a root process).
    Token(uid_t uid, gid_t gid, std::vector<gid_t> groups, bool localSystem = false,
          const std::vector<SidBytes>& extraSids = {});
    Token(const Token& other);

    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }
    const std::vector<gid_t>& Groups() const { return m_groups; }
    const SidBytes& UserSid() const { return m_user; }
    const SidBytes& PrimaryGroupSid() const { return m_primaryGroup; }
    // Enabled groups and the user SID.
    bool HasSid(PSID sid) const;
    bool IsAdministrator() const { return m_admin; }
    bool PrivilegeEnabled(DWORD luid) const;

    std::vector<TokenGroup> GroupList() const;
    std::vector<LUID_AND_ATTRIBUTES> Privileges() const;
    // Applies one change; false when the token does not hold the privilege.
    bool AdjustPrivilege(DWORD luid, DWORD attributes, DWORD& previous);

private:
    uid_t m_uid;
    gid_t m_gid;
    std::vector<gid_t> m_groups;
    bool m_admin = false;
    SidBytes m_user;
    SidBytes m_primaryGroup;
    std::vector<TokenGroup> m_sids;
    mutable std::mutex m_lock;
    std::vector<LUID_AND_ATTRIBUTES> m_privileges;
};

// The token whose rights the layer checks: the thread's impersonation token, else the process token. The
// caller releases the reference.
Token* CallerToken();
Token* ProcessToken();
// A new token for a Linux account: its uid, primary gid and the groups the group database gives it (root's is
// LocalSystem's). The caller owns the one reference.
Token* AccountToken(uid_t uid, gid_t gid);

// Puts the process's own file-system identity on the calling thread for a scope (for files the layer opens
// on its own behalf while the thread impersonates).
class ProcessFileIdentity
{
public:
    ProcessFileIdentity();
    ~ProcessFileIdentity();
    ProcessFileIdentity(const ProcessFileIdentity&) = delete;
    ProcessFileIdentity& operator=(const ProcessFileIdentity&) = delete;

private:
    Token* m_token;
};

// The access check on a descriptor of either form; error is set when the check could not be made.
bool CheckAccess(PSECURITY_DESCRIPTOR descriptor, const Token& token, DWORD desired, const GENERIC_MAPPING& mapping,
                 DWORD& granted, DWORD& error);
}
