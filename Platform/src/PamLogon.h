#pragma once
// Logons of the machine's accounts through PAM: service "dravik", with its configuration from the folder named by
// $DRAVIK_PAM_CONFDIR when set, else the system's (/etc/pam.d).

#include "Accounts.h"
#include "Win32/Types.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

struct pam_handle;

namespace Platform
{
// A password held only as long as needed: the text is wiped when it goes.
class WipedText
{
public:
    WipedText() = default;
    explicit WipedText(std::u16string_view text);
    ~WipedText();
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    const char* c_str() const { return m_text.c_str(); }
    bool empty() const { return m_text.empty(); }

private:
    std::string m_text;
};

// One logon of an account, shared by the tokens made from it and by the profile that opens its session. The PAM
// handle lives as long as the logon: its credentials are deleted and the handle ended with the last reference.
// Every call runs with the process's own file-system identity, whatever the calling thread impersonates.
class PamLogon
{
public:
    // Logs an account on: the account must exist and not be disabled (a locked password, "!" before the hash, or
    // an account expiry day of 0 or 1: ERROR_ACCOUNT_DISABLED). With a password, pam_authenticate checks it
    // (ERROR_LOGON_FAILURE); without one the caller vouches for the account. Then pam_acct_mgmt: a password that
    // must be changed before use gives ERROR_PASSWORD_MUST_CHANGE when an administrator asked for it (last change
    // day 0), ERROR_PASSWORD_EXPIRED when it grew too old; an expired account ERROR_ACCOUNT_EXPIRED; an account
    // PAM refuses otherwise (hours, origins) ERROR_ACCOUNT_RESTRICTION. Then pam_setcred establishes the
    // credentials. Answers a Windows error code.
    static DWORD Start(const std::string& account, const WipedText* password, std::shared_ptr<PamLogon>& logon);
    // The password logon of a name that is no account: PAM hears the same conversation as for an account and fails
    // it with the delay its modules ask for (see LogonFailureDelay, as for every failure), and the password costs
    // the hash an account's would, so that the time of the answer does not tell which names are accounts. Always
    // ERROR_LOGON_FAILURE.
    static DWORD Refuse(const std::string& name, const WipedText& password);

    // Changes an account's password: the old one is checked with pam_authenticate, then pam_chauthtok sets the
    // new one. A new password PAM refuses (too short, too simple) gives NERR_PasswordTooShort; a wrong old one
    // ERROR_INVALID_PASSWORD; an unknown account NERR_UserNotFound.
    static DWORD ChangePassword(const std::string& account, const WipedText& oldPassword,
                                const WipedText& newPassword);

    ~PamLogon();
    PamLogon(const PamLogon&) = delete;
    PamLogon& operator=(const PamLogon&) = delete;

    const std::string& Account() const { return m_entry.name; }
    uid_t Uid() const { return m_entry.uid; }
    gid_t Gid() const { return m_entry.gid; }
    // The account's entry as the logon found it; it stands for the account (its home, shell and name) for as long
    // as the logon lasts, as a change to the account takes effect at its next logon.
    const Accounts::PasswdEntry& Entry() const { return m_entry; }

    // The PAM session of the logon (pam_open_session / pam_close_session).
    DWORD OpenSession();
    void CloseSession();
    // The variables PAM's modules set for the logon ("NAME=value").
    std::vector<std::string> Environment();
    // Called once when the logon ends (its last reference goes), after PAM has let go of it.
    void SetEndHandler(std::function<void()> handler) { m_ended = std::move(handler); }

private:
    PamLogon(Accounts::PasswdEntry entry, pam_handle* pam);

    const Accounts::PasswdEntry m_entry;
    std::mutex m_lock;
    pam_handle* m_pam;
    bool m_sessionOpen = false;
    std::function<void()> m_ended;
};
}
