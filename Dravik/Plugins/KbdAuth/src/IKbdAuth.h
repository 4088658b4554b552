#pragma once
// The dialogue between the keyboard-interactive authenticator (the sink: it talks to the client and the system's
// logon) and the dialogue that decides what to ask and what the answers mean.

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <vector>

struct IInternetAddress;
struct IKbdAuthSink;

struct IKbdAuth : IUnknown
{
    struct Prompt
    {
        VUnicodeString text;
        bool echo = false;
    };

    // One SSH_MSG_USERAUTH_INFO_REQUEST.
    struct Request
    {
        VUnicodeString name;
        VUnicodeString instruction;
        std::vector<Prompt> prompts;
    };

    // Keeps the sink (with a reference) and the user name as the client sent it.
    virtual void Start(IKbdAuthSink* sink, const VUnicodeString& userName) = 0;
    // Sends the first prompt.
    virtual void Begin() = 0;
    // The answers of one SSH_MSG_USERAUTH_INFO_RESPONSE; never empty.
    virtual void OnResponse(const std::vector<VUnicodeString>& answers) = 0;
    // The outcome of the sink's LogonWithPassword.
    virtual void OnPasswordLogon(bool loggedOn) = 0;

protected:
    virtual ~IKbdAuth() = default;
};

struct IKbdAuthSink : IUnknown
{
    // Logs the user on with the system password in its source's turn, as "password" does (see
    // Server/Logon/PasswordChecks.h), and hands the outcome to the dialogue's OnPasswordLogon, a failure (logged)
    // once PAM's pause after it has passed; nothing when the dialogue has ended meanwhile.
    virtual void LogonWithPassword(const VUnicodeString& password) = 0;
    // Gives the user a logon token without a password; false (logged) when none could be made.
    virtual bool LogonWithoutPassword() = 0;
    virtual void Succeeded() = 0;
    virtual void Failed() = 0;
    virtual DWORD GetSessionNumber() = 0;
    // The client's address (the caller's reference); false when it is not known.
    virtual bool GetRemoteAddress(IInternetAddress** address) = 0;
    virtual void SendInfoRequest(const IKbdAuth::Request& request) = 0;

protected:
    virtual ~IKbdAuthSink() = default;
};
