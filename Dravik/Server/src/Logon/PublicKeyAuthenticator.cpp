// "publickey": an unsigned query is answered with PK_OK when the key may log the user on; a signed request is
// checked and the user logged on without a password. Keys come from the user's and the common key folders; an
// X.509 certificate is validated and mapped to its user by a certificate map on a worker thread first.

#include "Server/Logon/BuiltinAuthenticators.h"

#include "Server/Logon/CertificateMapFile.h"

#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/Loggable.h"
#include "Server/Logon/LsaAuthPackage.h"
#include "Server/Logon/PublicKeyFolders.h"

#include "LogonMessages.h"
#include "ServerLog.h"
#include "ServerMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VUnicodeStringI.h"
#include "Core/VUnknown.h"
#include "SSH2/ICertificate.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransport.h"
#include "SSH2/PublicKey.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/WireCore.h"

#include "Win32/Win32.h"

#include <memory>
#include <new>
#include <optional>
#include <string>

namespace
{
// Numbers from 60 up are shared by the SSH user authentication methods, so 60 means PK_OK only
// while "publickey" is the method in progress.
constexpr BYTE SSH_MSG_USERAUTH_PK_OK = 60;

// Authenticate parses the offered key and decides at once or, for a certificate, posts the check
// to a worker. Both ways meet in VerifySignature, which answers a query or checks the signature
// and logs the user on. The service gets one answer per request: failed, succeeded, or resumed
// after PK_OK. A method that has given the answer must return without giving another. The key and
// user stay in the object between requests.
class PublicKeyAuthenticator final : public VUnknown<IAuthenticator>, private Loggable
{
public:
    // The pump pointer counts as a reference of our own, released in the destructor. It may be
    // null, which Authenticate turns into a failure.
    explicit PublicKeyAuthenticator(IAuthenticationService* service)
        : m_service(service), m_pump(service->GetPacketPump())
    {
        m_service->AddRef();
    }

    void Authenticate(SSH2::SSHPacket* request, IUser* user) override;
    bool ProcessMessage(SSH2::SSHPacket*) override { return false; }
    bool IsReusable() override { return true; }
    // A posted certificate check is not called back. It runs to its end on the references it took,
    // so the authenticator outlives a cancel.
    void Cancel() override {}
    const char* GetMethodName() override { return "publickey"; }

private:
    // m_request is not released here because the pointer is borrowed; the one reference ever taken
    // on it belongs to a certificate check, which gives it back itself. m_key is already null when
    // ObtainLogonToken has passed the key on.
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
    // Returns false until the first Authenticate has set the user; AccountName then yields an
    // empty string.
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
    void PostCertificateCheck(bool isSigned);
    static void RunCertificateCheck(DWORD error, DWORD bytes, OVERLAPPED* overlapped);
    void CheckCertificate(bool isSigned);
    // Accepted: id 0. Refused without a word: the map has no file to fall back on (refused set). Otherwise the
    // reason the maps gave, after which the key folders decide.
    VReportMessageParams MapCertificateToUser(const SSH2::ICertificate& certificate, bool& refused);
    VReportMessageParams LookUpMapFile(const VUnicodeString& path);
    void VerifySignature(bool isSigned);
    bool CheckSignature(bool withLength);
    void ObtainLogonToken();

    IAuthenticationService* m_service;
    SSH2::IPacketPump* m_pump;
    // Borrowed from the service and replaced by the next Authenticate, so work that outlasts the
    // call needs its own reference.
    SSH2::SSHPacket* m_request = nullptr;
    IUser* m_user = nullptr;
    // Owned here until ObtainLogonToken gives it to the user object.
    SSH2::PublicKey* m_key = nullptr;
    // The signed request's signature (inside the request) and where the signed data ends.
    std::size_t m_signedEnd = 0;
    SSH2::ByteView m_signature;
};

// The work item of a certificate check; it holds a reference to the authenticator until the check is done.
struct CertificateCheckRequest
{
    // Must stay the first member: RunCertificateCheck casts the OVERLAPPED pointer it receives
    // straight back to this struct.
    OVERLAPPED overlapped;
    PublicKeyAuthenticator* authenticator;
    bool isSigned;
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
    // The new reference is taken before the old one is dropped. A signed request usually brings
    // the same user object as its query, and releasing first could destroy it.
    user->AddRef();
    if (m_user != nullptr)
        m_user->Release();
    m_user = user;

    if (!ParseOfferedKey())
        return;
    // The signature is read here, where a request cut short ends the connection like any malformed message;
    // a certificate's check reads it later on a worker.
    if (isSigned)
    {
        // The position is taken before the signature is read, because reading moves it. What lies
        // before this point is what the client signed.
        m_signedEnd = m_request->GetReadPosition();
        m_request->Get_string(m_signature);
    }

    // A key that could be created and loaded may still carry an algorithm name that is not
    // accepted. An empty result list refuses it here, before folders or certificate maps are
    // looked at.
    VUnicodeStringI accepted;
    SSH2::ValidatePublicKeyAlgorithms(m_key->GetAlgorithmName().c_str(), &accepted);
    if (accepted.IsEmpty())
    {
        LogMessage(MSG_LOGON_KEY_TYPE_UNSUPPORTED, AccountName(), ClientTextForLog(m_key->GetAlgorithmName()));
        m_service->AuthenticationFailed(true);
        return;
    }
    const VUnicodeString fingerprint(m_key->GetFingerprint(SSH2::FingerprintMd5Text).c_str());
    LogMessage(isSigned ? MSG_LOGON_KEY_SIGNED : MSG_LOGON_KEY_QUERY, accepted, fingerprint);

    if (const auto* certificate = dynamic_cast<const SSH2::ICertificate*>(m_key))
    {
        LogMessage(MSG_LOGON_KEY_CERTIFICATE, ClientTextForLog(certificate->GetSubjectText()),
                   ClientTextForLog(certificate->GetIssuerText()),
                   ClientTextForLog(certificate->GetSerialNumberText()));
        // From here the worker may already be using the members, or may have answered the service,
        // so nothing more may be touched on this thread.
        PostCertificateCheck(isSigned);
        return;
    }

    // Not read afterwards, since FindAuthorizedKey logs its own lines with the session and
    // account.
    VReportMessageParams reason;
    if (!FindAuthorizedKey(m_service->GetClientSession(), *m_key, reason))
    {
        // A refusal of a well-formed key passes isSigned on, so a query that finds no key is
        // reported as false and a signed attempt as true. Malformed or unsupported keys report
        // true in both cases.
        m_service->AuthenticationFailed(isSigned);
        return;
    }
    VerifySignature(isSigned);
}

// Returns false only after it has given the service its failure, so the caller just returns. On
// success m_key is set, and the read position stands just after the key blob, where a signed
// request has its signature.
bool PublicKeyAuthenticator::ParseOfferedKey()
{
    std::string algorithm;
    m_request->Get_string(algorithm);
    std::unique_ptr<SSH2::PublicKey> key(SSH2::PublicKey::Create(algorithm));
    if (key == nullptr)
    {
        LogMessage(MSG_LOGON_KEY_TYPE_UNSUPPORTED, AccountName(), ClientTextForLog(algorithm));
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
    // Whether exponent 3 is refused depends on the configuration. The test needs the loaded blob,
    // so it cannot come before LoadBlob.
    if (rejectExponent3 && key->RsaPublicExponentIs3())
    {
        LogMessage(MSG_LOGON_KEY_EXPONENT_3, AccountName());
        m_service->AuthenticationFailed(true);
        return false;
    }
    // The held key keeps what the query attached to it (the autosave mark).
    if (m_key != nullptr && m_key->Equals(*key))
        return true;
    // A client may offer several keys in turn. A different key replaces the held one together with
    // its attributes, so a mark set for one key does not pass to the next.
    delete m_key;
    m_key = key.release();
    return true;
}

// Revocation lists and map files are slow to read: the check runs on the worker pool while the service holds the
// request.
void PublicKeyAuthenticator::PostCertificateCheck(bool isSigned)
{
    // Both references are taken before posting, as the worker may finish before the post call
    // returns. The packet must live on because m_signature points into it and CheckSignature reads
    // the payload again.
    AddRef();
    m_request->AddRef();
    auto* request = new CertificateCheckRequest{{}, this, isSigned};
    // The completion key carries the function to run, and the OVERLAPPED pointer carries its data.
    // Once the post succeeds, RunCertificateCheck owns the work item and both references.
    if (PostQueuedCompletionStatus(GetDravik()->GetWorkerCompletionPort(), 0,
                                   reinterpret_cast<ULONG_PTR>(&PublicKeyAuthenticator::RunCertificateCheck),
                                   &request->overlapped))
        return;
    // The error is read first, since the clean-up calls could overwrite it. No worker will run
    // this item, so both references are taken back here.
    const DWORD error = GetLastError();
    delete request;
    m_request->Release();
    Release();
    VReportMessageParams message;
    FormatAndLog(message, MSG_SERVER_OPERATION_FAILED, false,
                 {u"PublicKeyAuthenticator::Authenticate[PostQueuedCompletionStatus]", SystemErrorText(error)});
    m_service->AuthenticationFailed(true);
}

void PublicKeyAuthenticator::RunCertificateCheck(DWORD, DWORD, OVERLAPPED* overlapped)
{
    auto* request = reinterpret_cast<CertificateCheckRequest*>(overlapped);
    PublicKeyAuthenticator* authenticator = request->authenticator;
    // The packet is remembered before the check. When CheckCertificate returns, the service has
    // its answer and may have begun another request, which overwrites m_request. The authenticator
    // is released last because that may destroy it.
    SSH2::SSHPacket* packet = authenticator->m_request;
    authenticator->CheckCertificate(request->isSigned);
    packet->Release();
    delete request;
    authenticator->Release();
}

// Runs on a worker thread. The order matters: the certificate must be valid before its names and
// serial number are used to choose a user.
void PublicKeyAuthenticator::CheckCertificate(bool isSigned)
{
    auto* certificate = dynamic_cast<SSH2::ICertificate*>(m_key);
    bool crlChecking;
    DWORD chainOptions;
    bool cacheOnly;
    {
        // The settings are copied out and the configuration reference ends with this block, so it
        // is not held while revocation data is fetched.
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        crlChecking = config->m_crlCheckingEnabled.GetValue();
        chainOptions = static_cast<DWORD>(config->m_crlChainOptions.GetValue());
        cacheOnly = config->m_crlUseCacheOnly.GetValue();
    }
    if (!certificate->Validate(crlChecking, chainOptions, cacheOnly))
    {
        VReportMessageParams error(m_key->GetLastError());
        LogMessage(MSG_LOGON_KEY_INVALID, AccountName(), error.GetTextOneLine());
        m_service->AuthenticationFailed(isSigned);
        return;
    }
    bool refused = false;
    VReportMessageParams reason = MapCertificateToUser(*certificate, refused);
    if (refused)
    {
        m_service->AuthenticationFailed(isSigned);
        return;
    }
    // Id 0 means a map has accepted the user, and the key folders are not searched. With another
    // id the reason is logged and the certificate must be found in the folders like a plain key.
    if (reason.GetMessageId() != 0)
    {
        LogReport(reason);
        VReportMessageParams folders;
        if (!FindAuthorizedKey(m_service->GetClientSession(), *m_key, folders))
        {
            m_service->AuthenticationFailed(isSigned);
            return;
        }
    }
    VerifySignature(isSigned);
}

VReportMessageParams PublicKeyAuthenticator::MapCertificateToUser(const SSH2::ICertificate& certificate, bool& refused)
{
    const DWORD sessionId = m_service->GetClientSession()->GetSessionId();
    const VUnicodeString account = AccountName();
    CertificateMap map;
    bool found = false;
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        const CertificateMapArray& maps = config->m_certificateMapListV2.GetValue();
        // Chain order goes before map order. If chain member 0 matches maps[3] and member 1
        // matches maps[0], maps[3] is used, because the search stops at the first hit. A null
        // member marks the end of the chain.
        for (std::size_t index = 0; !found; ++index)
        {
            std::unique_ptr<SSH2::ICertificate> member(certificate.GetChainCertificate(index));
            if (member == nullptr)
                break;
            for (std::size_t i = 0; i < maps.GetCount() && !found; ++i)
            {
                const CertificateMap& candidate = maps[i];
                found = member->MatchesIssuerAndSerial(
                    reinterpret_cast<const BYTE*>(static_cast<const char*>(candidate.m_serialNumber)),
                    candidate.m_serialNumber.GetLength(),
                    reinterpret_cast<const BYTE*>(static_cast<const char*>(candidate.m_issuerBlob)),
                    candidate.m_issuerBlob.GetLength());
                // Copied, because the configuration reference ends with the enclosing block while
                // the map is needed below.
                if (found)
                    map = candidate;
            }
        }
    }
    VReportMessageParams reason;
    if (!found)
    {
        reason.Reset(MSG_LOGON_CERTMAP_NO_MAP);
        reason.AddFormatted(u"%1!05d!", sessionId);
        reason.AddString(account);
        return reason;
    }
    // A principal name in the certificate that equals the user's, ignoring case, accepts at once
    // by returning an empty reason. A missing or different name is logged and leaves the decision
    // to the map file, if the map names one.
    if (map.m_usernameFromCertificate)
    {
        const std::optional<std::string> upn = certificate.GetSubjectAltNameUpn();
        if (!upn)
            LogMessage(MSG_LOGON_CERT_NO_UPN, account);
        else
        {
            const VUnicodeString certificateUpn(upn->c_str());
            VUnicodeString userUpn;
            m_user->GetUserPrincipalName(userUpn, true);
            if (certificateUpn.GetLength() == userUpn.GetLength() && certificateUpn.CompareNoCase(userUpn) == 0)
                return reason;
            LogMessage(MSG_LOGON_CERT_UPN_MISMATCH, certificateUpn, account, userUpn);
        }
    }
    if (map.m_mapFile.IsEmpty())
    {
        refused = true;
        return reason;
    }
    LogMessage(MSG_LOGON_CERTMAP_LOOKING, map.m_mapFile);
    return LookUpMapFile(map.m_mapFile);
}

VReportMessageParams PublicKeyAuthenticator::LookUpMapFile(const VUnicodeString& path)
{
    const DWORD sessionId = m_service->GetClientSession()->GetSessionId();
    const VUnicodeString account = AccountName();
    CertificateMapFile file;
    // Whoever can change the map decides who logs on as whom.
    if (!IsKeyPathSecure(path, nullptr))
    {
        // The file is left unloaded, so its entry count stays 0 and the function returns the "no
        // entry" reason below. The key folders then decide.
        VReportMessageParams insecure(MSG_LOGON_KEY_PATH_INSECURE);
        insecure.AddString(path);
        LogMessage(MSG_LOGON_CERTMAP_LOAD_ERROR, path, insecure.GetTextOneLine());
    }
    else
        file.Load(path);
    // Load errors are logged but do not end the lookup: entries that did load are still searched.
    for (std::size_t i = 0; i < file.GetErrorCount(); ++i)
    {
        VReportMessageParams error(file.GetError(i));
        LogMessage(MSG_LOGON_CERTMAP_LOAD_ERROR, path, VUnicodeString(error.GetTextOneLine()).Left(255));
    }
    VReportMessageParams reason;
    if (file.GetEntryCount() == 0)
    {
        reason.Reset(MSG_LOGON_CERTMAP_NO_ENTRY);
        reason.AddFormatted(u"%1!05d!", sessionId);
        reason.AddString(path);
        reason.AddString(account);
        return reason;
    }
    VUnicodeString name;
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    // The name compared with the map is either the short user name or the full account name, so
    // the entries in the file have to be written in the form this setting selects.
    if (config->m_useShortUsernameForCertificateMap.GetValue())
        m_user->GetUserName(name);
    else
        name = account;
    // The outcome is read from the last error: id 0 accepts the user, and another id becomes the
    // caller's reason to try the key folders.
    file.FindUser(*m_key, sessionId, name);
    return file.GetLastError();
}

// Feeds the key the session identifier and then the request up to its signature. The identifier
// ties the signature to this connection, so one made for another session does not verify.
// BeginVerify starts afresh, which lets the method be called twice for one request.
bool PublicKeyAuthenticator::CheckSignature(bool withLength)
{
    const SSH2::SSHBuffer& sessionId = m_pump->GetSessionIdentifier();
    m_key->BeginVerify();
    if (withLength)
        m_key->Update(static_cast<std::uint32_t>(sessionId.GetDataLength()));
    m_key->UpdateBytes(sessionId.GetDataPointer(), sessionId.GetDataLength());
    // m_signedEnd counts from the start of the buffer, not of the payload. With a payload start of
    // 5 and a signature field at 305, 300 bytes are covered.
    m_key->UpdateBytes(m_request->GetPayloadPointer(), m_signedEnd - m_request->GetStart());
    return m_key->VerifySignature(m_signature);
}

// Reached once the key is accepted for the user. An unsigned query ends with PK_OK and proves
// nothing about the client; just the signed branch leads to a logon.
void PublicKeyAuthenticator::VerifySignature(bool isSigned)
{
    if (!isSigned)
    {
        // Matters most for a certificate accepted by a map, which does not pass through the folder
        // search and its own test for an unresolved account.
        if (!m_user->HasTokenUserSid())
        {
            LogMessage(MSG_LOGON_KEY_USER_UNRESOLVED, AccountName());
            m_service->AuthenticationFailed(false);
            return;
        }
        auto* packet = new SSH2::SSHPacket(0x2000, false);
        packet->Put_packet_type(SSH_MSG_USERAUTH_PK_OK);
        // The algorithm name and key blob are sent back so that the client can tell which of its
        // keys was accepted.
        packet->Put_string(m_key->GetAlgorithmName());
        packet->Put_packet(m_key->GetBlob());
        m_pump->SendPacket(packet);
        // A query is neither success nor failure, so the service is told to go on reading; the
        // signed request arrives as a new Authenticate call.
        m_service->ResumeProcessing();
        return;
    }

    // The form with the length is tried first. Only the "signature invalid" error earns a second
    // try; after another error the result stands and that error is logged.
    bool verified = CheckSignature(true);
    // Some clients sign the session identifier without its length.
    if (!verified && m_key->GetLastError().GetMessageId() == SSH2::PublicKey::kSignatureInvalidId)
        verified = CheckSignature(false);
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
    // The user object takes over the key, with the attributes the folder search put on it.
    // Clearing m_key keeps the destructor from deleting it, so signature checks must be finished
    // by now.
    m_user->SetPublicKey(m_key);
    m_key = nullptr;

    VReportMessageParams error;
    bool loggedOn;
    // Users of the server's own database log on through the authentication package with an empty
    // password argument, the others through their user object. Both ways leave the reason for a
    // failure in error.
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
    // Gives null when memory runs out instead of throwing, so the caller has to test the result.
    return new (std::nothrow) PublicKeyAuthenticator(service);
}
