// "password": logs the user on with the password of the request, answers an expired password with a change
// request and counts password-only logons of users who must also use a key but have none yet.

#include "Server/Logon/BuiltinAuthenticators.h"

#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/LsaAuthPackage.h"
#include "Server/Logon/PasswordAttemptsFile.h"
#include "Server/Logon/PublicKeyFolders.h"

#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VUnknown.h"
#include "IO/VLogEvent.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"

#include "Win32/Errors.h"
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

    bool ChangePassword(SSH2::SSHPacket* request, IUser* user, VUnicodeString& newPassword);
    void SendChangeRequest(DWORD messageId);
    void Log(DWORD messageId, IUser* user, const WCHAR* insert = nullptr);

    IAuthenticationService* m_service;
    SSH2::IPacketPump* m_pump;
};

bool DisallowsBlankPasswords()
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    return config->m_disallowBlankPasswords.GetValue();
}

void PasswordAuthenticator::Log(DWORD messageId, IUser* user, const WCHAR* insert)
{
    VUnicodeString account;
    user->GetAccountName(account);
    const DWORD sessionId = m_service->GetClientSession()->GetSessionId();
    VReportMessageParams message(messageId);
    message.AddFormatted(u"%1!05d!", sessionId);
    message.AddString(account);
    if (insert != nullptr)
        message.AddString(insert);
    VLogEvent event;
    event.SetTopic(101);
    event.SetSessionId(sessionId);
    event.SetUserName(account);
    event.SetMessage(message);
    event.Log();
}

void PasswordAuthenticator::Authenticate(SSH2::SSHPacket* request, IUser* user)
{
    VUnicodeString password(u"", Str::Sensitive);
    bool change = false;
    {
        SSH2::PacketExceptionController controller(request);
        if (!request->Get_boolean(change))
        {
            m_service->AuthenticationFailed(true);
            return;
        }
        if (!change)
        {
            std::u16string text;
            if (request->Get_UTF8(text))
                password = VUnicodeString(text.c_str(), text.size(), Str::Sensitive);
            std::fill(text.begin(), text.end(), u'\0');
        }
    }
    if (change && !ChangePassword(request, user, password))
        return;

    if (password.IsEmpty() && DisallowsBlankPasswords())
    {
        m_service->AuthenticationFailed(true);
        return;
    }

    IClientSession* session = m_service->GetClientSession();
    VString address;
    session->GetRemoteAddressText(address);
    LsaMsPasswordPackage package("DravikS", session, user);
    if (package.IsValid() && package.LogonUserWithPassword(address, password))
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
                Log(MSG_LOGON_ATTEMPTS_INCREMENT_FAILED, user, VUnicodeString(error.GetTextOneLine()).Left(255));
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
        Log(MSG_LOGON_PASSWORD_CHANGE_SENT, user);
        SendChangeRequest(error);
        m_service->ResumeProcessing();
        return;
    }
    Log(MSG_LOGON_PASSWORD_FAILED, user, package.GetLastError().GetTextOneLine());
    m_service->AuthenticationFailed(true);
}

bool PasswordAuthenticator::ChangePassword(SSH2::SSHPacket* request, IUser* user, VUnicodeString& newPassword)
{
    Log(MSG_LOGON_PASSWORD_CHANGE_RECEIVED, user);
    std::u16string oldText;
    std::u16string newText;
    bool read;
    {
        SSH2::PacketExceptionController controller(request);
        read = request->Get_UTF8(oldText) && request->Get_UTF8(newText);
    }
    const VUnicodeString oldPassword(oldText.c_str(), oldText.size(), Str::Sensitive);
    newPassword = VUnicodeString(newText.c_str(), newText.size(), Str::Sensitive);
    std::fill(oldText.begin(), oldText.end(), u'\0');
    std::fill(newText.begin(), newText.end(), u'\0');
    if (!read)
    {
        m_service->AuthenticationFailed(true);
        return false;
    }
    if (DisallowsBlankPasswords())
    {
        if (oldPassword.IsEmpty())
        {
            m_service->AuthenticationFailed(true);
            return false;
        }
        if (newPassword.IsEmpty())
        {
            SendChangeRequest(ERROR_PASSWORD_RESTRICTION);
            m_service->ResumeProcessing();
            return false;
        }
    }
    VUnicodeString domain;
    VUnicodeString name;
    user->GetDomainName(domain);
    user->GetUserName(name);
    const DWORD result = NetUserChangePassword(domain, name, oldPassword, newPassword);
    if (result == ERROR_SUCCESS)
    {
        Log(MSG_LOGON_PASSWORD_CHANGED, user);
        return true;
    }
    if (result == NERR_PasswordTooShort)
    {
        SendChangeRequest(ERROR_PASSWORD_RESTRICTION);
        m_service->ResumeProcessing();
        return false;
    }
    m_service->AuthenticationFailed(true);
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
