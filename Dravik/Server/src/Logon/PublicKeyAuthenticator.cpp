// "publickey": an unsigned query is answered with PK_OK when the key may log the user on; a signed request is
// checked and the user logged on without a password. Keys come from the user's and the common key folders.

#include "Server/Logon/BuiltinAuthenticators.h"

#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/Loggable.h"
#include "Server/Logon/LsaAuthPackage.h"
#include "Server/Logon/PublicKeyFolders.h"

#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VUnicodeStringI.h"
#include "Core/VUnknown.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransport.h"
#include "SSH2/PublicKey.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/WireCore.h"

#include <memory>
#include <new>
#include <string>

namespace
{
constexpr BYTE SSH_MSG_USERAUTH_PK_OK = 60;

class PublicKeyAuthenticator final : public VUnknown<IAuthenticator>, private Loggable
{
public:
    explicit PublicKeyAuthenticator(IAuthenticationService* service)
        : m_service(service), m_pump(service->GetPacketPump())
    {
        m_service->AddRef();
    }

    void Authenticate(SSH2::SSHPacket* request, IUser* user) override;
    bool ProcessMessage(SSH2::SSHPacket*) override { return false; }
    bool IsReusable() override { return true; }
    void Cancel() override {}
    const char* GetMethodName() override { return "publickey"; }

private:
    ~PublicKeyAuthenticator() override
    {
        if (m_user != nullptr)
            m_user->Release();
        if (m_pump != nullptr)
            m_pump->Release();
        m_service->Release();
        delete m_key;
    }

    // Loggable.
    bool GetSessionId(DWORD& sessionId) override
    {
        sessionId = m_service->GetClientSession()->GetSessionId();
        return true;
    }
    bool GetRemoteAddress(IInternetAddress** address) override
    {
        return m_service->GetClientSession()->GetRemoteAddress(address);
    }
    bool GetUserName(VUnicodeString& name) override
    {
        if (m_user == nullptr)
            return false;
        m_user->GetAccountName(name);
        return true;
    }
    int GetTopic() override { return 101; }

    VUnicodeString AccountName()
    {
        VUnicodeString name;
        GetUserName(name);
        return name;
    }

    bool ParseOfferedKey();
    void VerifySignature(bool isSigned);
    bool CheckSignature(bool withLength, std::size_t signedEnd, SSH2::ByteView signature);
    void ObtainLogonToken();

    IAuthenticationService* m_service;
    SSH2::IPacketPump* m_pump;
    SSH2::SSHPacket* m_request = nullptr;
    IUser* m_user = nullptr;
    SSH2::PublicKey* m_key = nullptr;
};

void PublicKeyAuthenticator::Authenticate(SSH2::SSHPacket* request, IUser* user)
{
    if (m_pump == nullptr)
    {
        m_service->AuthenticationFailed(true);
        return;
    }
    bool isSigned = false;
    request->Get_boolean(isSigned);
    m_request = request;
    user->AddRef();
    if (m_user != nullptr)
        m_user->Release();
    m_user = user;

    if (!ParseOfferedKey())
        return;

    VUnicodeStringI accepted;
    SSH2::ValidatePublicKeyAlgorithms(m_key->GetAlgorithmName().c_str(), &accepted);
    if (accepted.IsEmpty())
    {
        LogMessage(MSG_LOGON_KEY_TYPE_UNSUPPORTED, AccountName(), VUnicodeString(m_key->GetAlgorithmName().c_str()));
        m_service->AuthenticationFailed(true);
        return;
    }
    const VUnicodeString fingerprint(m_key->GetFingerprint(SSH2::FingerprintMd5Text).c_str());
    LogMessage(isSigned ? MSG_LOGON_KEY_SIGNED : MSG_LOGON_KEY_QUERY, accepted, fingerprint);

    VReportMessageParams reason;
    if (!FindAuthorizedKey(m_service->GetClientSession(), *m_key, reason))
    {
        m_service->AuthenticationFailed(isSigned);
        return;
    }
    VerifySignature(isSigned);
}

bool PublicKeyAuthenticator::ParseOfferedKey()
{
    std::string algorithm;
    m_request->Get_string(algorithm);
    std::unique_ptr<SSH2::PublicKey> key(SSH2::PublicKey::Create(algorithm));
    if (key == nullptr)
    {
        LogMessage(MSG_LOGON_KEY_TYPE_UNSUPPORTED, AccountName(), VUnicodeString(algorithm.c_str()));
        m_service->AuthenticationFailed(true);
        return false;
    }
    if (auto* capabilities = dynamic_cast<SSH2::IRemoteCapabilities*>(m_pump))
        key->SetCapabilities(capabilities->GetFlags());
    SSH2::ByteView blob;
    m_request->Get_string(blob);
    if (!key->LoadBlob(blob))
    {
        VReportMessageParams error(key->GetLastError());
        LogMessage(MSG_LOGON_KEY_INVALID, AccountName(), error.GetTextOneLine());
        m_service->AuthenticationFailed(true);
        return false;
    }
    bool rejectExponent3;
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        rejectExponent3 = config->m_rejectRsaPublicKeysWithExponent3.GetValue();
    }
    if (rejectExponent3 && key->RsaPublicExponentIs3())
    {
        LogMessage(MSG_LOGON_KEY_EXPONENT_3, AccountName());
        m_service->AuthenticationFailed(true);
        return false;
    }
    // The held key keeps what the query attached to it (the autosave mark).
    if (m_key != nullptr && m_key->Equals(*key))
        return true;
    delete m_key;
    m_key = key.release();
    return true;
}

bool PublicKeyAuthenticator::CheckSignature(bool withLength, std::size_t signedEnd, SSH2::ByteView signature)
{
    const SSH2::SSHBuffer& sessionId = m_pump->GetSessionIdentifier();
    m_key->BeginVerify();
    if (withLength)
        m_key->Update(static_cast<std::uint32_t>(sessionId.GetDataLength()));
    m_key->UpdateBytes(sessionId.GetDataPointer(), sessionId.GetDataLength());
    m_key->UpdateBytes(m_request->GetPayloadPointer(), signedEnd - m_request->GetStart());
    return m_key->VerifySignature(signature);
}

void PublicKeyAuthenticator::VerifySignature(bool isSigned)
{
    if (!isSigned)
    {
        if (!m_user->HasTokenUserSid())
        {
            LogMessage(MSG_LOGON_KEY_USER_UNRESOLVED, AccountName());
            m_service->AuthenticationFailed(false);
            return;
        }
        auto* packet = new SSH2::SSHPacket(0x2000, false);
        packet->Put_packet_type(SSH_MSG_USERAUTH_PK_OK);
        packet->Put_string(m_key->GetAlgorithmName());
        packet->Put_packet(m_key->GetBlob());
        m_pump->SendPacket(packet);
        m_service->ResumeProcessing();
        return;
    }

    const std::size_t signedEnd = m_request->GetReadPosition();
    SSH2::ByteView signature;
    m_request->Get_string(signature);
    bool verified = CheckSignature(true, signedEnd, signature);
    // Some clients sign the session identifier without its length.
    if (!verified && m_key->GetLastError().GetMessageId() == SSH2::PublicKey::kSignatureInvalidId)
        verified = CheckSignature(false, signedEnd, signature);
    if (!verified)
    {
        VReportMessageParams error(m_key->GetLastError());
        LogMessage(MSG_LOGON_KEY_SIGNATURE_ERROR, error.GetTextOneLine());
        m_service->AuthenticationFailed(true);
        return;
    }
    if (!m_user->HasTokenUserSid())
    {
        LogMessage(MSG_LOGON_KEY_USER_UNRESOLVED, AccountName());
        m_service->AuthenticationFailed(true);
        return;
    }
    ObtainLogonToken();
    m_service->AuthenticationSucceeded(0);
}

void PublicKeyAuthenticator::ObtainLogonToken()
{
    IClientSession* session = m_service->GetClientSession();
    VString address;
    session->GetRemoteAddressText(address);
    m_user->SetPublicKey(m_key);
    m_key = nullptr;

    VReportMessageParams error;
    bool loggedOn;
    if (m_user->IsUserDatabaseUser())
    {
        LsaMsPasswordPackage package("DravikS", session, m_user);
        loggedOn = package.IsValid() && package.LogonWithPassword(address, VUnicodeString(), false);
        if (!loggedOn)
            error = package.GetLastError();
    }
    else
        loggedOn = m_user->LogonWithoutPassword(address, error);
    if (!loggedOn)
    {
        const VUnicodeString text = VUnicodeString(error.GetTextOneLine()).Left(255);
        LogMessage(MSG_LOGON_KEY_NO_TOKEN, AccountName(), text);
    }
}
}

IAuthenticator* CreatePublicKeyAuthenticator(IAuthenticationService* service, const char*)
{
    return new (std::nothrow) PublicKeyAuthenticator(service);
}
