#pragma once
// The "keyboard-interactive" method (RFC 4256): one instance runs one dialogue with the client. It sends the
// prompts the dialogue asks for, hands the answers back to it, performs the system logons it asks for and reports
// the outcome to the authentication service.

#include "IKbdAuth.h"

#include "Server/Logon/IAuthenticator.h"
#include "Server/Logon/Loggable.h"

#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"

#include "Win32/Logon.h"

namespace Interface
{
struct KbdAuthAuthenticator : IKbdAuthSink, IAuthenticator, Loggable
{
};
}

class KbdAuthAuthenticator final : public VUnknown<Interface::KbdAuthAuthenticator>
{
public:
    explicit KbdAuthAuthenticator(IAuthenticationService* service);

    void Authenticate(SSH2::SSHPacket* request, IUser* user) override;
    bool ProcessMessage(SSH2::SSHPacket* message) override;
    bool IsReusable() override { return false; }
    void Cancel() override;
    const char* GetMethodName() override { return "keyboard-interactive"; }

    void LogonWithPassword(const VUnicodeString& password) override;
    bool LogonWithoutPassword() override;
    void Succeeded() override;
    void Failed() override;
    DWORD GetSessionNumber() override;
    void SendInfoRequest(const IKbdAuth::Request& request) override;

    bool GetSessionId(DWORD& sessionId) override;
    bool GetRemoteAddress(IInternetAddress** address) override;
    bool GetUserName(VUnicodeString& name) override;
    int GetTopic() override;

private:
    ~KbdAuthAuthenticator() override;

    // The session number and the account name first, then the detail when there is one.
    void Log(DWORD messageId, const WCHAR* detail = nullptr);
    // The check of LogonWithPassword, in its source's turn.
    void CheckPassword(const VUnicodeString& password, Platform::LogonFailureDelay& delay);
    // Hands the outcome of the check to the dialogue, if it still runs.
    void PasswordLogonEnded(bool loggedOn);
    // Takes the running dialogue out (the caller's reference); null when none runs.
    IKbdAuth* TakeDialogue();
    bool IsRunning();

    IAuthenticationService* m_service;
    SSH2::IPacketPump* m_pump;
    IUser* m_user = nullptr;
    VCriticalSection m_lock;
    IKbdAuth* m_dialogue = nullptr;
};

IAuthenticator* CreateKbdAuthAuthenticator(IAuthenticationService* service, const char* methodName);
