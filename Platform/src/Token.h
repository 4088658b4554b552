#pragma once
// Tokens: an account's uid, gid, groups and privileges with the SIDs the access check compares.

#include "Accounts.h"
#include "KernelObject.h"

#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace Platform
{
class PamLogon;
namespace Directory
{
struct Credential;
}

// A new locally unique id (AllocateLocallyUniqueId).
LUID NewLocallyUniqueId();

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

    // The logon the token belongs to: its id, the source that asked for it and, for a logon through PAM, the
    // PAM logon, which lasts as long as a token of it does. A new token belongs to SYSTEM_LUID.
    void SetLogon(LUID logonId, const TOKEN_SOURCE& source, std::shared_ptr<PamLogon> logon);
    LUID LogonId() const { return m_logonId; }
    LUID TokenId() const { return m_tokenId; }
    const TOKEN_SOURCE& Source() const { return m_source; }
    const std::shared_ptr<PamLogon>& Logon() const { return m_logon; }
    // The directory credential of a domain logon (null for others): a thread impersonating the token reads the
    // domain's directory with it.
    void SetDirectoryCredential(std::shared_ptr<const Directory::Credential> credential)
    {
        m_directoryCredential = std::move(credential);
    }
    const std::shared_ptr<const Directory::Credential>& DirectoryCredential() const { return m_directoryCredential; }
    TOKEN_TYPE Type() const { return m_type; }
    SECURITY_IMPERSONATION_LEVEL Level() const { return m_level; }
    void SetType(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level);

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
    LUID m_tokenId;
    LUID m_logonId = SYSTEM_LUID;
    TOKEN_SOURCE m_source {};
    std::shared_ptr<PamLogon> m_logon;
    std::shared_ptr<const Directory::Credential> m_directoryCredential;
    TOKEN_TYPE m_type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL m_level = SecurityAnonymous;
};

// The token whose rights the layer checks: the thread's impersonation token, else the process token. The
// caller releases the reference.
Token* CallerToken();
Token* ProcessToken();
// A new token for a Linux account: its uid, primary gid and the groups the group database gives it (root's is
// LocalSystem's), with extraSids as further enabled groups. The caller owns the one reference.
Token* AccountToken(uid_t uid, gid_t gid, const std::vector<SidBytes>& extraSids = {});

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

// Sets the process's umask for a scope (while the layer makes files of its own that need a narrower one). The
// mask that GetProcessCreationMask reports is read outside such scopes only.
class TemporaryCreationMask
{
public:
    explicit TemporaryCreationMask(mode_t mask);
    ~TemporaryCreationMask();
    TemporaryCreationMask(const TemporaryCreationMask&) = delete;
    TemporaryCreationMask& operator=(const TemporaryCreationMask&) = delete;

private:
    mode_t m_previous;
};

// The token of another process of the machine (OpenProcessToken), or null with the last error set.
Token* OtherProcessToken(pid_t pid);
// Remembers the logon a process was started for, so that it and its descendants report that logon id.
void RecordProcessLogon(pid_t pid, LUID logonId);
// Drops the record of a child that has been reaped: its id may be a new process's next.
void ForgetProcessLogon(pid_t pid);

// The access check on a descriptor of either form; error is set when the check could not be made.
bool CheckAccess(PSECURITY_DESCRIPTOR descriptor, const Token& token, DWORD desired, const GENERIC_MAPPING& mapping,
                 DWORD& granted, DWORD& error);
}
