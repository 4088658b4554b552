// "none": never succeeds, but logs which methods the client could use; its failures are not counted.

#include "Server/Logon/BuiltinAuthenticators.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "LogonMessages.h"

#include "Core/VUnknown.h"
#include "IO/VLogEvent.h"
#include "SSH2/SSHPacket.h"

#include <new>

namespace
{
class NoneAuthenticator final : public VUnknown<IAuthenticator>
{
public:
    explicit NoneAuthenticator(IAuthenticationService* service) : m_service(service)
    {
        m_service->AddRef();
    }

    void Authenticate(SSH2::SSHPacket* request, IUser* user) override
    {
        VUnicodeString account;
        user->GetAccountName(account);
        const DWORD sessionId = m_service->GetClientSession()->GetSessionId();
        VReportMessageParams message(MSG_LOGON_NONE_RECEIVED);
        message.AddFormatted(u"%1!05d!", sessionId);
        message.AddString(account);
        message.AddString(VUnicodeString(m_service->GetMethodsThatCanContinue()));
        VLogEvent event;
        event.SetTopic(101);
        event.SetSessionId(sessionId);
        event.SetUserName(account);
        event.SetMessage(message);
        event.Log();
        request->ConsumeAll();
        m_service->AuthenticationFailed(false);
    }

    bool ProcessMessage(SSH2::SSHPacket*) override { return false; }
    bool IsReusable() override { return true; }
    void Cancel() override {}
    const char* GetMethodName() override { return "none"; }

private:
    ~NoneAuthenticator() override { m_service->Release(); }

    IAuthenticationService* m_service;
};
}

IAuthenticator* CreateNoneAuthenticator(IAuthenticationService* service, const char*)
{
    return new (std::nothrow) NoneAuthenticator(service);
}
