#pragma once
// Throwaway Linux accounts and a private PAM service, for tests that log on for real. Both need root (useradd,
// reading /etc/shadow): a test for which TestAccount::Available() is false skips.

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Runs a shell command that changes the system's account files (useradd, usermod, gpasswd, chage, chpasswd) while
// no other test process does: the tools lose one another's changes when they run at once (a group membership one
// of them adds while another rewrites the group file is gone afterwards), and tests run in parallel. A refusal is
// tried again for a while. True when the command succeeded.
bool ChangeAccounts(const std::string& command);

// The folders on the way to these trees (paths joined by ':') that not every account may enter, from the root
// down: root's home folder, mode 0700, when the tree was cloned there.
std::vector<std::string> FoldersOnTheWayOthersCannotEnter(const std::string& trees);

// Lets the account through those folders (an ACL entry "u:<account>:x" on each, search only) until Close or the
// end of the object; the folders' ACLs are left as they were found. Every throwaway account is let through to the
// source and build trees this way, so that the programs the tests run as the account work wherever root cloned
// them. False, with the reason on the standard error, where the file system keeps no ACL.
class FolderPassage
{
public:
    FolderPassage(const std::string& account, const std::string& trees);
    ~FolderPassage() { Close(); }
    FolderPassage(const FolderPassage&) = delete;
    FolderPassage& operator=(const FolderPassage&) = delete;

    bool Opened() const { return m_opened; }
    void Close();

private:
    std::string m_account;
    std::vector<std::string> m_folders;
    bool m_opened = false;
};

class TestAccount
{
public:
    // Root, with the account tools at hand.
    static bool Available();

    // Makes an account named "dvt" and eight random hex digits, with a home folder, /bin/sh and the password.
    explicit TestAccount(std::string password = "Tangerine-Kiosk-47");
    // Deletes it with its home folder (userdel -r -f).
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    bool Made() const { return m_made; }
    const std::string& Name() const { return m_name; }
    const std::string& Password() const { return m_password; }
    uid_t Uid() const;
    gid_t Gid() const;
    std::string Home() const;

    bool SetPassword(const std::string& password);
    // chage -d 0: the password must be changed at the next logon.
    bool ForcePasswordChange();
    // usermod -L: "!" before the password hash.
    bool Lock();
    // usermod -p '!': no password at all, as useradd leaves a new account (it logs on by key only).
    bool RemovePassword();
    // chage -E: the account expired on that day (YYYY-MM-DD).
    bool ExpireOn(const std::string& day);

private:
    std::string m_name;
    std::string m_password;
    bool m_made = false;
    std::unique_ptr<FolderPassage> m_passage;
};

// PAM service "dravik" in the folder "pam.d" of the test's system root, with DRAVIK_PAM_CONFDIR pointing at it
// while the object lives: pam_unix in all four stacks (yescrypt for new passwords), pam_env setting
// DRAVIK_PAM_VARIABLE=from-pam and, when asked for, pam_exec recording each session open and close with its
// account. The recording forks inside the logon's process, which a sanitizer build of a busy server does not
// always survive (the child can wait for ever on an allocator lock another thread held), so only the tests that
// count sessions ask for it.
enum class SessionRecording
{
    Off,
    On
};

class TestPamService
{
public:
    explicit TestPamService(SessionRecording recording = SessionRecording::Off);
    ~TestPamService();
    TestPamService(const TestPamService&) = delete;
    TestPamService& operator=(const TestPamService&) = delete;

    const std::string& Folder() const { return m_folder; }
    // Sessions opened and closed for an account so far (with the recording on).
    int SessionOpens(const std::string& account) const;
    int SessionCloses(const std::string& account) const;
    // From now on each session open also reads the environment file at the path: a FIFO there holds the open (the
    // server's load of the account's environment) until the FIFO's last writer closes it, a regular file does not.
    void ReadSessionEnvironmentFrom(const std::string& path);
    // From now on a session open fails, once, when the file at the path exists: the failing open removes it.
    void FailSessionOpenOnceFor(const std::string& path);
    // From now on the account checks of that account wait while the file at the path exists; each one, on its
    // start, first writes the file's path with ".held" added.
    void HoldAccountChecksWhile(const std::string& account, const std::string& path);

private:
    int Count(const std::string& kind, const std::string& account) const;
    void WriteService() const;

    std::string m_folder;
    std::string m_log;
    std::string m_sessionLines;
    std::string m_accountLines;
};
