// "password": logs the user on with the password of the request, answers an expired password with a change
// request and counts password-only logons of users who must also use a key but have none yet. The checks and
// changes run in their source's turn and answer a failure after PAM's pause without a thread (see PasswordChecks.h).

#include "Server/Logon/BuiltinAuthenticators.h"

#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/LsaAuthPackage.h"
#include "Server/Logon/PasswordChecks.h"
#include "Server/Logon/PasswordAttemptsFile.h"
#include "Server/Logon/PublicKeyFolders.h"

#include "LogonLog.h"
#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VInterfacePtr.h"
#include "Core/VUnknown.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"

#include "Win32/Errors.h"
#include "Win32/Logon.h"
#include "Win32/Win32.h"

#include <new>
#include <string>

namespace
{
constexpr BYTE SSH_MSG_USERAUTH_PASSWD_CHANGEREQ = 60;

class PasswordAuthenticator final : public VUnknown<IAuthenticator>
{
public:
    explicit PasswordAuthenticator(IAuthenticationService* service)
        : m_service(service), m_pump(service->GetPacketPump())
    {
        m_service->AddRef();
    }

    void Authenticate(SSH2::SSHPacket* request, IUser* user) override;
    bool ProcessMessage(SSH2::SSHPacket*) override { return false; }
    bool IsReusable() override { return false; }
    void Cancel() override {}
    const char* GetMethodName() override { return "password"; }

private:
    ~PasswordAuthenticator() override
    {
        if (m_pump != nullptr)
            m_pump->Release();
        m_service->Release();
    }

    // The request read: the password, and for a change the old one (read into password first) and the new one.
    struct Attempt
    {
        bool change = false;
        VUnicodeString password {u"", Str::Sensitive};
        VUnicodeString oldPassword {u"", Str::Sensitive};
    };
    // The check of the attempt, in its source's turn; answers the request.
    void Check(const Attempt& attempt, IUser* user, Platform::LogonFailureDelay& delay);
    // False when the change was answered (refused or asked again).
    bool ChangePassword(IUser* user, const VUnicodeString& oldPassword, const VUnicodeString& newPassword,
                        Platform::LogonFailureDelay& delay);
    // The failure answered once PAM's delay after the check has passed.
    void FailAfter(Platform::LogonFailureDelay& delay);
    void SendChangeRequest(DWORD messageId);

    IAuthenticationService* m_service;
    SSH2::IPacketPump* m_pump;
};

bool DisallowsBlankPasswords()
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    return config->m_disallowBlankPasswords.GetValue();
}

void PasswordAuthenticator::Authenticate(SSH2::SSHPacket* request, IUser* user)
{
    Attempt attempt;
    {
        SSH2::PacketExceptionController controller(request);
        if (!request->Get_boolean(attempt.change))
        {
            m_service->AuthenticationFailed(true);
            return;
        }
        std::u16string text;
        std::u16string newText;
        const bool read = request->Get_UTF8(text) && (!attempt.change || request->Get_UTF8(newText));
        if (attempt.change)
        {
            attempt.oldPassword = VUnicodeString(text.c_str(), text.size(), Str::Sensitive);
            attempt.password = VUnicodeString(newText.c_str(), newText.size(), Str::Sensitive);
        }
        else if (read)
            attempt.password = VUnicodeString(text.c_str(), text.size(), Str::Sensitive);
        std::fill(text.begin(), text.end(), u'\0');
        std::fill(newText.begin(), newText.end(), u'\0');
        if (attempt.change)
        {
            LogUserMessage(user, 101, MSG_LOGON_PASSWORD_CHANGE_RECEIVED);
            if (!read)
            {
                m_service->AuthenticationFailed(true);
                return;
            }
        }
    }
    if (DisallowsBlankPasswords())
    {
        if (attempt.change && attempt.oldPassword.IsEmpty())
        {
            m_service->AuthenticationFailed(true);
            return;
        }
        if (attempt.change && attempt.password.IsEmpty())
        {
            SendChangeRequest(ERROR_PASSWORD_RESTRICTION);
            m_service->ResumeProcessing();
            return;
        }
        if (attempt.password.IsEmpty())
        {
            m_service->AuthenticationFailed(true);
            return;
        }
    }

    const VInterfacePtr<PasswordAuthenticator> self(this);
    const VInterfacePtr<IUser> held(user);
    RunPasswordCheck(m_service, [self, held, attempt](Platform::LogonFailureDelay& delay) {
        self->Check(attempt, held, delay);
    });
}

void PasswordAuthenticator::Check(const Attempt& attempt, IUser* user, Platform::LogonFailureDelay& delay)
{
    if (attempt.change && !ChangePassword(user, attempt.oldPassword, attempt.password, delay))
        return;

    IClientSession* session = m_service->GetClientSession();
    VString address;
    session->GetRemoteAddressText(address);
    LsaMsPasswordPackage package("DravikS", session, user);
    if (package.IsValid() && package.LogonUserWithPassword(address, attempt.password))
    {
        bool publicKeyRequired;
        VUnicodeString folderTemplate;
        {
            CorvaneConfigRef config(GetDravik()->GetConfiguration());
            publicKeyRequired = config->IsPublicKeyRequired();
            folderTemplate = config->m_publicKeyFolder.GetValue();
        }
        if (publicKeyRequired && m_service->IsPasswordOnlyAllowed())
        {
            PasswordAttemptsFile attempts(ExpandPublicKeyFolder(folderTemplate, user), session->GetSessionId(), user);
            if (!attempts.Increment())
            {
                VReportMessageParams error(GetLastError());
                LogUserMessage(user, 101, MSG_LOGON_ATTEMPTS_INCREMENT_FAILED, {VUnicodeString(error.GetTextOneLine()).Left(255)});
                m_service->AuthenticationFailed(true);
                return;
            }
        }
        m_service->AuthenticationSucceeded(0);
        return;
    }

    const DWORD error = package.GetLastError().GetMessageId();
    if (error == ERROR_PASSWORD_EXPIRED || error == ERROR_PASSWORD_MUST_CHANGE)
    {
        LogUserMessage(user, 101, MSG_LOGON_PASSWORD_CHANGE_SENT);
        SendChangeRequest(error);
        m_service->ResumeProcessing();
        return;
    }
    LogUserMessage(user, 101, MSG_LOGON_PASSWORD_FAILED, {package.GetLastError().GetTextOneLine()});
    FailAfter(delay);
}

void PasswordAuthenticator::FailAfter(Platform::LogonFailureDelay& delay)
{
    const VInterfacePtr<IAuthenticationService> service(m_service);
    AnswerAfterFailureDelay(delay, [service] { service->AuthenticationFailed(true); });
}

bool PasswordAuthenticator::ChangePassword(IUser* user, const VUnicodeString& oldPassword,
                                           const VUnicodeString& newPassword, Platform::LogonFailureDelay& delay)
{
    VUnicodeString domain;
    VUnicodeString name;
    user->GetDomainName(domain);
    user->GetUserName(name);
    const DWORD result = NetUserChangePassword(domain, name, oldPassword, newPassword);
    if (result == ERROR_SUCCESS)
    {
        LogUserMessage(user, 101, MSG_LOGON_PASSWORD_CHANGED);
        return true;
    }
    if (result == NERR_PasswordTooShort)
    {
        SendChangeRequest(ERROR_PASSWORD_RESTRICTION);
        m_service->ResumeProcessing();
        return false;
    }
    FailAfter(delay);
    return false;
}

void PasswordAuthenticator::SendChangeRequest(DWORD messageId)
{
    if (m_pump == nullptr)
        return;
    VReportMessageParams message(messageId);
    const VUnicodeString prompt(message.GetTextOneLine());
    auto* packet = new SSH2::SSHPacket(128 + 2 * prompt.GetLength(), false);
    packet->Put_packet_type(SSH_MSG_USERAUTH_PASSWD_CHANGEREQ);
    packet->Put_UTF8(std::u16string_view(prompt, prompt.GetLength()));
    packet->Put_string("en");
    m_pump->SendPacket(packet);
}
}

IAuthenticator* CreatePasswordAuthenticator(IAuthenticationService* service, const char*)
{
    return new (std::nothrow) PasswordAuthenticator(service);
}
