#include "AuthenticationServiceWin32.h"

#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/IServerWin32.h"
#include "Server/Logon/AuthenticationService.h"
#include "Server/Logon/AuthenticationTriggers.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/PasswordAttemptsFile.h"
#include "Server/Logon/PublicKeyFolders.h"
#include "Server/Logon/UserImpersonation.h"

#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Config/TriggerInfo.h"
#include "Core/VFile.h"
#include "Core/VPath.h"
#include "Core/VRegistryStore.h"
#include "Core/VProfileStore.h"
#include "IO/IInternetAddress.h"
#include "IO/VLogEvent.h"
#include "SSH2/ConnectionService.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransport.h"
#include "SSH2/ITransportSink.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PublicKey.h"
#include "SSH2/WireCore.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Message.h"
#include "Win32/Registry.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace
{
constexpr BYTE SSH_MSG_USERAUTH_REQUEST = 50;
constexpr BYTE SSH_MSG_USERAUTH_FAILURE = 51;
constexpr BYTE SSH_MSG_USERAUTH_SUCCESS = 52;
constexpr BYTE SSH_MSG_USERAUTH_BANNER = 53;
constexpr DWORD SSH_DISCONNECT_PROTOCOL_ERROR = 2;
constexpr DWORD SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE = 14;
constexpr DWORD kMalformedPacketId = 0xE1100037;
constexpr size_t kBannerLimit = 2048;
constexpr char kAutosaveAttribute[] = "x-zel-autosave-key";

const char* ServerOnlyPacketName(BYTE type)
{
    switch (type)
    {
    case SSH_MSG_USERAUTH_FAILURE:
        return "SSH_MSG_USERAUTH_FAILURE";
    case SSH_MSG_USERAUTH_SUCCESS:
        return "SSH_MSG_USERAUTH_SUCCESS";
    default:
        return "SSH_MSG_USERAUTH_BANNER";
    }
}

int FindName(const VArray<VString>& list, const char* name)
{
    for (size_t i = 0; i < list.GetCount(); ++i)
    {
        if (list[i] == name)
            return static_cast<int>(i);
    }
    return -1;
}

VUnicodeString AccountNameOf(IUser* user)
{
    VUnicodeString name;
    if (user != nullptr)
        user->GetAccountName(name);
    return name;
}

// A Windows error as log text: formatted, at most 255 characters.
VUnicodeString ErrorText(DWORD error)
{
    VReportMessageParams message(error);
    VUnicodeString text(message.GetTextOneLine());
    return text.Left(255);
}
}

SSH2::Service* CreateAuthenticationService(SSH2::IPacketPump* pump)
{
    return new (std::nothrow) AuthenticationServiceWin32(pump);
}

AuthenticationService::AuthenticationService(SSH2::IPacketPump* pump)
    : m_pump(pump), m_session(nullptr), m_lock(new VCriticalSection())
{
    m_pump->AddRef();
    m_session = dynamic_cast<IClientSession*>(m_pump->GetTransportSink());
    if (m_session != nullptr)
        m_session->AddRef();
    m_queue.Initialize(m_lock);
}

AuthenticationService::~AuthenticationService()
{
    ReleasePendingPacket();
    while (SSH2::SSHPacket* packet = m_queue.GetNext())
        packet->Release();
    if (m_authenticator != nullptr)
        m_authenticator->Release();
    if (m_pump != nullptr)
        m_pump->Release();
    if (m_session != nullptr)
        m_session->Release();
    m_lock->Release();
}

HRESULT AuthenticationService::QueryInterface(REFIID iid, void** object)
{
    return SSH2::Service::QueryInterface(iid, object);
}

ULONG AuthenticationService::AddRef()
{
    return SSH2::Service::AddRef();
}

ULONG AuthenticationService::Release()
{
    return SSH2::Service::Release();
}

bool AuthenticationService::GetSessionId(DWORD& sessionId)
{
    if (m_session == nullptr)
        return false;
    sessionId = m_session->GetSessionId();
    return true;
}

bool AuthenticationService::GetRemoteAddress(IInternetAddress** address)
{
    return m_session != nullptr && m_session->GetRemoteAddress(address);
}

bool AuthenticationService::GetUserName(VUnicodeString& name)
{
    IUser* user = nullptr;
    if (m_session == nullptr || !m_session->GetUser(&user) || user == nullptr)
        return false;
    user->GetAccountName(name);
    user->Release();
    return true;
}

int AuthenticationService::GetTopic()
{
    return 101;
}

IUser* AuthenticationService::GetUser(LockHolder& holder)
{
    IUser* user = nullptr;
    Unlocked unlocked(holder);
    if (m_session == nullptr || !m_session->GetUser(&user))
        return nullptr;
    return user;
}

void AuthenticationService::SendPacket(LockHolder& holder, SSH2::SSHPacket* packet)
{
    SSH2::IPacketPump* pump = m_pump;
    if (pump == nullptr)
    {
        packet->Release();
        return;
    }
    pump->AddRef();
    {
        Unlocked unlocked(holder);
        pump->SendPacket(packet);
    }
    pump->Release();
}

void AuthenticationService::Disconnect(LockHolder& holder, DWORD reason, IReportMessageParams* message)
{
    SSH2::IPacketPump* pump = m_pump;
    if (pump == nullptr)
        return;
    pump->AddRef();
    {
        Unlocked unlocked(holder);
        pump->Disconnect(reason, message, nullptr, false);
    }
    pump->Release();
}

void AuthenticationService::DisconnectMalformed(LockHolder& holder)
{
    VReportMessageParams message(kMalformedPacketId, SSH2::GetCoreDll());
    Disconnect(holder, SSH_DISCONNECT_PROTOCOL_ERROR, &message);
}

void AuthenticationService::ReleaseAuthenticator(LockHolder& holder)
{
    IAuthenticator* authenticator = m_authenticator;
    m_authenticator = nullptr;
    if (authenticator != nullptr)
    {
        Unlocked unlocked(holder);
        authenticator->Release();
    }
}

void AuthenticationService::ReleasePendingPacket()
{
    if (m_pendingPacket != nullptr)
    {
        m_pendingPacket->Release();
        m_pendingPacket = nullptr;
    }
}

const char* AuthenticationService::CurrentMethodName(LockHolder& holder)
{
    IAuthenticator* authenticator = m_authenticator;
    if (authenticator == nullptr)
        return nullptr;
    authenticator->AddRef();
    Unlocked unlocked(holder);
    const char* method = authenticator->GetMethodName();
    authenticator->Release();
    return method;
}

bool AuthenticationService::IsCompleted(const char* method) const
{
    return FindName(m_completed, method) >= 0;
}

void AuthenticationService::Start()
{
    LockHolder holder(m_lock);
    BuildMethodsThatCanContinue(holder);
    bool banner = false;
    if (m_session != nullptr)
    {
        CorvaneConfigRef config(m_session->GetConfiguration());
        banner = config->m_enableAuthenticationBanner.GetValue();
    }
    if (banner)
        SendBanner(holder);
}

void AuthenticationService::BuildMethodsThatCanContinue(LockHolder& holder)
{
    bool password = false;
    for (int i = 0; i < GetAuthenticatorProviderCount(); ++i)
    {
        const char* name = GetAuthenticatorProviderName(i);
        if (std::strcmp(name, "none") == 0)
            continue;
        if (std::strcmp(name, "gssapi-keyex") == 0)
        {
            auto* source = dynamic_cast<SSH2::IGssapiContextSource*>(m_pump);
            if (source == nullptr)
                continue;
            IUnknown* context = nullptr;
            {
                Unlocked unlocked(holder);
                context = source->GetGssapiContext();
            }
            if (context == nullptr)
                continue;
            context->Release();
        }
        if (m_session == nullptr || !IsAuthenticationMethodAllowed(name, m_session))
            continue;
        m_canContinue.Add(VString(name));
        if (std::strcmp(name, "password") == 0)
            password = true;
    }
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    if (!password && config->m_allowPasswordOnly.GetValue())
        m_canContinue.Add(VString("password"));
}

void AuthenticationService::Stop()
{
    LockHolder holder(m_lock);
    if (m_authenticator != nullptr)
    {
        IAuthenticator* authenticator = m_authenticator;
        authenticator->AddRef();
        {
            Unlocked unlocked(holder);
            authenticator->Cancel();
            authenticator->Release();
        }
        ReleaseAuthenticator(holder);
    }
    if (m_pump != nullptr)
    {
        SSH2::IPacketPump* pump = m_pump;
        m_pump = nullptr;
        // A client that leaves as soon as it reads its success can be seen gone while another thread still carries
        // that write's completion: the logon it was told of completes here, before the connection reports its end,
        // so that its Login triggers run and the session knows its user.
        const bool complete = std::exchange(m_successPending, false);
        Unlocked unlocked(holder);
        if (complete)
            pump->AuthenticationComplete();
        pump->Release();
    }
}

bool AuthenticationService::ProcessPacket(SSH2::SSHPacket* packet)
{
    LockHolder holder(m_lock);
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        if (config->m_limitAuthenticationRetries.GetValue() &&
            m_failedAttempts >= config->m_maximumAuthenticationRetries.GetValue())
        {
            packet->ConsumeAll();
            return true;
        }
    }
    try
    {
        BYTE type = 0;
        packet->Get_packet_type(type);
        const bool serverOnly = type >= SSH_MSG_USERAUTH_FAILURE && type <= SSH_MSG_USERAUTH_BANNER;
        // The session's stage moves on, and it hears the client, with no lock taken.
        if (auto* sink = dynamic_cast<IAuthenticationRequestSink*>(m_session); sink != nullptr && !serverOnly)
            sink->OnAuthenticationMessage(type == SSH_MSG_USERAUTH_REQUEST);
        if (type == SSH_MSG_USERAUTH_REQUEST)
            QueueRequest(holder, packet);
        else if (serverOnly)
        {
            VReportMessageParams message(MSG_LOGON_SERVER_ONLY_PACKET);
            message.AddStringA(ServerOnlyPacketName(type));
            Disconnect(holder, SSH_DISCONNECT_PROTOCOL_ERROR, &message);
        }
        else
            QueueMessage(holder, packet);
    }
    catch (const SSH2::SSHPacketError&)
    {
        DisconnectMalformed(holder);
    }
    return true;
}

void AuthenticationService::ResumeProcessing()
{
    LockHolder holder(m_lock);
    if (m_pump == nullptr)
        return;
    ReleasePendingPacket();
    Dispatch();
}

IClientSession* AuthenticationService::GetClientSession()
{
    return m_session;
}

SSH2::IPacketPump* AuthenticationService::GetPacketPump()
{
    LockHolder holder(m_lock);
    if (m_pump != nullptr)
        m_pump->AddRef();
    return m_pump;
}

bool AuthenticationService::IsPasswordOnlyAllowed()
{
    LockHolder holder(m_lock);
    return m_passwordOnlyAllowed;
}

VString AuthenticationService::GetMethodsThatCanContinue()
{
    LockHolder holder(m_lock);
    VString list;
    for (size_t i = 0; i < m_canContinue.GetCount(); ++i)
    {
        const VString& name = m_canContinue[i];
        if (name.IsEmpty())
            continue;
        if (!list.IsEmpty())
            list += VString(",");
        list += name;
    }
    return list;
}

bool AuthenticationService::OnUserAuthRequest(LockHolder& holder, SSH2::SSHPacket* packet)
{
    if (m_authenticator != nullptr)
    {
        IAuthenticator* authenticator = m_authenticator;
        authenticator->AddRef();
        bool reusable;
        {
            Unlocked unlocked(holder);
            reusable = authenticator->IsReusable();
            authenticator->Release();
        }
        if (!reusable)
            ReleaseAuthenticator(holder);
    }

    std::u16string userName;
    std::string serviceName;
    std::string method;
    {
        SSH2::PacketExceptionController controller(packet);
        if (!packet->Get_UTF8(userName) || !packet->Get_string(serviceName) || !packet->Get_string(method))
        {
            packet->ConsumeAll();
            DisconnectMalformed(holder);
            return false;
        }
    }
    // A name longer than any account's is kept, looked up and logged as its start and its length, and a NUL in it as
    // "%00": neither is an account's name, so the name gets the answer of an unknown name, and every log line shows
    // the name the client sent, never a shorter one, without costing its length.
    const VUnicodeString boundName = ClientTextForLog(userName);

    IUser* user = GetUser(holder);
    if (user == nullptr)
    {
        packet->ConsumeAll();
        DisconnectMalformed(holder);
        return false;
    }
    bool changed;
    {
        Unlocked unlocked(holder);
        changed = user->ResolveUserName(boundName, nullptr);
    }
    if (changed || !(m_serviceName == serviceName.c_str()))
    {
        m_serviceName = serviceName.c_str();
        ResetForNewUser(holder);
        m_completed.RemoveAll();
        m_canContinue.RemoveAll();
        BuildMethodsThatCanContinue(holder);
        ReleaseAuthenticator(holder);
    }

    if (m_serviceName.IsEmpty() || !(m_serviceName == "ssh-connection"))
    {
        packet->ConsumeAll();
        SendFailure(holder, user, false, true);
        user->Release();
        return false;
    }

    if (const char* current = CurrentMethodName(holder); current != nullptr && method != current)
        ReleaseAuthenticator(holder);

    if (m_authenticator == nullptr && method == "none")
    {
        Unlocked unlocked(holder);
        IAuthenticator* created = CreateAuthenticator(method.c_str(), this);
        holder.Lock();
        m_authenticator = created;
        holder.Unlock();
    }
    else if (FindName(m_canContinue, method.c_str()) < 0)
        ReleaseAuthenticator(holder);
    else if (m_authenticator == nullptr)
    {
        Unlocked unlocked(holder);
        IAuthenticator* created = CreateAuthenticator(method.c_str(), this);
        holder.Lock();
        m_authenticator = created;
        holder.Unlock();
    }

    if (m_authenticator == nullptr)
    {
        packet->ConsumeAll();
        LogMessage(MSG_LOGON_METHOD_UNAVAILABLE, ClientTextForLog(method), AccountNameOf(user));
        SendFailure(holder, user, false, method != "none");
        user->Release();
        return false;
    }

    IAuthenticator* authenticator = m_authenticator;
    authenticator->AddRef();
    // The authenticator may finish at once and resume, which drops the pending packet while it still reads it.
    packet->AddRef();
    {
        Unlocked unlocked(holder);
        authenticator->Authenticate(packet, user);
        authenticator->Release();
        user->Release();
        packet->Release();
    }
    return true;
}

void AuthenticationService::LogMethodEvent(LockHolder& holder, DWORD messageId, const char* method, IUser* user)
{
    VReportMessageParams message(messageId);
    DWORD sessionId = 0;
    GetSessionId(sessionId);
    message.AddFormatted(u"%1!05d!", sessionId);
    if (method != nullptr)
        message.AddStringA(method);
    const VUnicodeString account = AccountNameOf(user);
    message.AddString(account);
    VLogEvent event;
    event.SetTopic(101);
    event.SetSessionId(sessionId);
    event.SetUserName(account);
    event.SetMessage(message);
    {
        Unlocked unlocked(holder);
        if (m_session != nullptr)
            m_session->FillLogEvent(&event);
    }
    event.Log();
}

void AuthenticationService::AuthenticationSucceeded(DWORD)
{
    LockHolder holder(m_lock);
    if (m_pump == nullptr)
        return;
    const char* method = CurrentMethodName(holder);
    if (method != nullptr)
    {
        const int index = FindName(m_canContinue, method);
        if (index >= 0)
            m_canContinue[static_cast<size_t>(index)].Empty();
        m_completed.Add(VString(method));
    }

    IUser* user = GetUser(holder);
    {
        Unlocked unlocked(holder);
        m_session->LoadUserSubconfiguration();
    }

    if (IsFurtherAuthenticationRequired(holder))
    {
        LogMethodEvent(holder, MSG_LOGON_METHOD_PARTIAL, method != nullptr ? method : "", user);
        SendFailure(holder, user, true, false);
        ResumeProcessing();
    }
    else
    {
        bool allowed;
        {
            VSecurityDescriptor descriptor;
            {
                CorvaneConfigRef config(GetDravik()->GetConfiguration());
                descriptor = config->m_accessControl.GetValue();
            }
            Unlocked unlocked(holder);
            allowed = user != nullptr && user->IsAccessAllowed(descriptor, AccessRightLogon);
        }
        if (!allowed)
        {
            LogMethodEvent(holder, MSG_LOGON_ACCESS_DENIED, nullptr, user);
            for (size_t i = 0; i < m_canContinue.GetCount(); ++i)
                m_canContinue[i].Empty();
            SendFailure(holder, user, true, false);
            ResumeProcessing();
        }
        else
        {
            ReleasePendingPacket();
            while (SSH2::SSHPacket* packet = m_queue.GetNext())
                packet->Release();
            SendSuccess(holder, user);
        }
    }
    if (user != nullptr)
    {
        Unlocked unlocked(holder);
        user->Release();
    }
}

bool AuthenticationService::IsFurtherAuthenticationRequired(LockHolder& holder)
{
    VStringArray required;
    bool autosave;
    VUnicodeString folderTemplate;
    {
        CorvaneConfigRef config(m_session->GetConfiguration());
        required = config->m_authenticationsRequired.GetValue();
        autosave = config->m_allowAutomaticPublicKeySaving.GetValue();
        folderTemplate = config->m_publicKeyFolder.GetValue();
    }
    for (size_t i = 0; i < required.GetCount(); ++i)
    {
        const VString method(required[i]);
        if (IsCompleted(method))
            continue;
        if (method == "publickey" && m_passwordOnlyAllowed)
            continue;
        return true;
    }
    if (autosave && required.Find(u"publickey") >= 0 && !IsCompleted("password"))
    {
        IUser* user = GetUser(holder);
        if (user == nullptr)
            return true;
        bool hasKeys;
        {
            Unlocked unlocked(holder);
            const DWORD sessionId = m_session->GetSessionId();
            hasKeys = FolderHasPublicKeys(sessionId, ExpandPublicKeyFolder(folderTemplate, user), user->GetSid()) ||
                      CommonFolderHasPublicKeys(sessionId);
            user->Release();
        }
        return !hasKeys;
    }
    return false;
}

void AuthenticationService::SendSuccess(LockHolder& holder, IUser* user)
{
    SSH2::PublicKey* key = nullptr;
    {
        Unlocked unlocked(holder);
        key = user != nullptr ? user->GetPublicKey() : nullptr;
    }
    if (key != nullptr && key->GetAttribute(kAutosaveAttribute).value_or("") == "YES")
    {
        // The key is saved only once the password has proved the user; until then the client learns what remains.
        if (!IsCompleted("password") || !SaveAutosavedKey(holder, user))
        {
            if (IsCompleted("password"))
            {
                for (size_t i = 0; i < m_canContinue.GetCount(); ++i)
                    m_canContinue[i].Empty();
            }
            SendFailure(holder, user, true, false);
            ResumeProcessing();
            return;
        }
    }
    {
        Unlocked unlocked(holder);
        m_session->ResetAuthenticationFailures(user);
    }
    if (const char* method = CurrentMethodName(holder))
        LogMessage(MSG_LOGON_METHOD_ACCEPTED, VUnicodeString(method), AccountNameOf(user));
    ReleaseAuthenticator(holder);
    if (m_pump == nullptr)
        return;

    SSH2::IPacketPump* pump = m_pump;
    pump->AddRef();
    {
        Unlocked unlocked(holder);
        SSH2::Service* connection = SSH2::CreateConnectionService(pump);
        if (connection != nullptr)
        {
            pump->StartService(connection);
            connection->Release();
        }
    }
    auto* packet = new SSH2::SSHPacket(128, false);
    packet->Put_packet_type(SSH_MSG_USERAUTH_SUCCESS);
    // The packet keeps this service until it is written or dropped: its completion may come after the end.
    AddRef();
    packet->SetOnSendCompleteHandler(this, nullptr);
    m_successPending = true;
    {
        Unlocked unlocked(holder);
        pump->SendPacket(packet);
    }
    pump->Release();
}

bool AuthenticationService::SaveAutosavedKey(LockHolder& holder, IUser* user)
{
    DWORD sessionId = 0;
    VUnicodeString folderTemplate;
    {
        Unlocked unlocked(holder);
        sessionId = m_session->GetSessionId();
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        folderTemplate = config->m_publicKeyFolder.GetValue();
    }
    const VUnicodeString folder = ExpandPublicKeyFolder(folderTemplate, user);
    std::unique_ptr<SSH2::PublicKey> copy(user->GetPublicKey()->Copy());
    copy->SetAttribute(kAutosaveAttribute, nullptr);
    const VUnicodeString account = AccountNameOf(user);

    VReportMessageParams message;
    bool saved = false;
    try
    {
        Unlocked unlocked(holder);
        VReportMessageParams folderError;
        if (!PrepareUserKeyFolder(user, folder, folderError))
        {
            message.Reset(MSG_LOGON_KEY_AUTOSAVE_FAILED);
            message.AddFormatted(u"%1!05d!", sessionId);
            message.AddString(account);
            message.AddString(folderError.GetTextOneLine());
        }
        else
        {
            UserImpersonation impersonation(user);
            const VUnicodeString path = VJoinPathInForm(folder, GetPublicKeyFileName(*copy));
            std::unique_ptr<SSH2::KeyStore> store(SSH2::KeyStore::Create(SSH2::KeyStore::PublicKeyFileFormat, path));
            if (store == nullptr || !store->Write(copy.get(), 0))
            {
                message.Reset(MSG_LOGON_KEY_AUTOSAVE_FAILED);
                message.AddFormatted(u"%1!05d!", sessionId);
                message.AddString(account);
                message.AddString(store != nullptr ? VUnicodeString(store->GetLastErrorText().c_str())
                                                   : VUnicodeString(u"unknown key format"));
            }
            else
            {
                message.Reset(MSG_LOGON_KEY_AUTOSAVED);
                message.AddFormatted(u"%1!05d!", sessionId);
                message.AddStringA(copy->GetFingerprint(SSH2::FingerprintMd5Text).c_str());
                message.AddString(account);
                saved = true;
            }
        }
    }
    catch (const ImpersonationError& error)
    {
        message.Reset(MSG_LOGON_IMPERSONATION_FAILED);
        message.AddFormatted(u"%1!05d!", sessionId);
        message.AddString(ErrorText(error.GetError()));
    }
    VLogEvent event;
    event.SetTopic(101);
    event.SetSessionId(sessionId);
    event.SetUserName(account);
    event.SetMessage(message);
    {
        Unlocked unlocked(holder);
        m_session->FillLogEvent(&event);
    }
    event.Log();
    return saved;
}

void AuthenticationService::OnSendComplete(SSH2::SSHPacket*, void*)
{
    // Only the success message asks to hear of its sending; a stop heard first has completed the logon already.
    SSH2::IPacketPump* pump = nullptr;
    {
        LockHolder holder(m_lock);
        if (std::exchange(m_successPending, false))
            pump = m_pump;
        if (pump != nullptr)
            pump->AddRef();
    }
    if (pump != nullptr)
    {
        pump->AuthenticationComplete();
        pump->Release();
    }
    Release();
}

void AuthenticationService::AuthenticationFailed(bool count)
{
    LockHolder holder(m_lock);
    if (m_pump == nullptr)
        return;
    IUser* user = GetUser(holder);
    if (const char* method = CurrentMethodName(holder); method != nullptr && std::strcmp(method, "none") != 0)
        LogMethodEvent(holder, MSG_LOGON_METHOD_REJECTED, method, user);
    SendFailure(holder, user, false, count);
    ReleaseAuthenticator(holder);
    if (user != nullptr)
    {
        Unlocked unlocked(holder);
        user->Release();
    }
    ResumeProcessing();
}

void AuthenticationService::SendFailure(LockHolder& holder, IUser* user, bool partialSuccess, bool count)
{
    if (!partialSuccess && count)
    {
        ++m_failedAttempts;
        bool denied;
        {
            Unlocked unlocked(holder);
            denied = m_session->RecordAuthenticationFailure();
        }
        // True when this failure has just put the client's address on the deny-hosts list.
        if (denied)
            m_retriesExceeded = true;
    }
    bool limit;
    int maximum;
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        limit = config->m_limitAuthenticationRetries.GetValue();
        maximum = config->m_maximumAuthenticationRetries.GetValue();
    }
    if ((limit && m_failedAttempts >= maximum) || m_retriesExceeded)
    {
        m_retriesExceeded = false;
        VReportMessageParams message;
        LogRetriesExceeded(message, AccountNameOf(user));
        {
            Unlocked unlocked(holder);
            CorvaneConfigRef config(GetDravik()->GetConfiguration());
            VArray<Trigger*> triggers;
            if (config->CreateTriggers(u"Failed Authentication", triggers))
                FireAuthenticationTriggers(triggers, config.Get(), m_session, user);
        }
        Disconnect(holder, SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE, &message);
        return;
    }
    const VString methods = GetMethodsThatCanContinue();
    auto* packet = new SSH2::SSHPacket(128, false);
    packet->Put_packet_type(SSH_MSG_USERAUTH_FAILURE);
    packet->Put_string(methods);
    packet->Put_boolean(partialSuccess);
    SendPacket(holder, packet);
}

bool AuthenticationService::SendBanner(LockHolder& holder)
{
    VUnicodeString path;
    {
        CorvaneConfigRef config(m_session->GetConfiguration());
        path = config->m_authenticationBannerPath.GetValue();
    }
    if (path.IsEmpty())
        return false;
    VFile file;
    // Read shared: two connections starting at once both get the banner.
    file.SetShareMode(FILE_SHARE_READ);
    if (!file.Open(path, GENERIC_READ, OPEN_EXISTING))
        return false;
    const ULONGLONG size = file.GetSize();
    if (size == 0)
        return false;
    VUnicodeString text;
    text.Reserve(static_cast<size_t>(size < kBannerLimit ? size : kBannerLimit));
    VString line;
    while (text.GetLength() < kBannerLimit && file.ReadLine(line))
    {
        text += VUnicodeString(line);
        text += u"\r\n";
    }
    SendBannerText(holder, text);
    return true;
}

void AuthenticationService::SendBannerText(LockHolder& holder, const VUnicodeString& text)
{
    auto* packet = new SSH2::SSHPacket(8192, false);
    packet->Put_packet_type(SSH_MSG_USERAUTH_BANNER);
    packet->Put_UTF8(std::u16string_view(text, text.GetLength()));
    packet->Put_string("en");
    SendPacket(holder, packet);
    if (auto* debug = dynamic_cast<SSH2::IDebugOutput*>(m_pump))
    {
        Unlocked unlocked(holder);
        debug->Output(1, "SENT : SSH_MSG_USERAUTH_BANNER");
    }
}

AuthenticationServiceWin32::AuthenticationServiceWin32(SSH2::IPacketPump* pump) : AuthenticationService(pump)
{
}

HRESULT AuthenticationServiceWin32::QueryInterface(REFIID iid, void** object)
{
    return AuthenticationService::QueryInterface(iid, object);
}

ULONG AuthenticationServiceWin32::AddRef()
{
    return AuthenticationService::AddRef();
}

ULONG AuthenticationServiceWin32::Release()
{
    return AuthenticationService::Release();
}

HRESULT AuthenticationServiceWin32::Execute(void*)
{
    // The connection may go while the queue is worked off; the lock lives as long as the service.
    AddRef();
    ProcessQueuedPackets();
    Release();
    return S_OK;
}

void AuthenticationServiceWin32::Dispatch()
{
    IServerWin32* server = GetServerWin32();
    IDeferredProcedureDispatcher* pool = server != nullptr ? server->GetWorkerThreadPool() : nullptr;
    if (pool != nullptr)
        pool->Dispatch(this, nullptr);
}

void AuthenticationServiceWin32::QueueRequest(LockHolder&, SSH2::SSHPacket* packet)
{
    packet->AddRef();
    m_queue.Add(packet);
    Dispatch();
}

bool AuthenticationServiceWin32::QueueMessage(LockHolder& holder, SSH2::SSHPacket* packet)
{
    QueueRequest(holder, packet);
    return true;
}

void AuthenticationServiceWin32::ProcessQueuedPackets()
{
    LockHolder holder(m_lock);
    if (m_pump == nullptr)
        return;
    try
    {
        while (m_pendingPacket == nullptr && !m_queue.IsEmpty())
        {
            m_pendingPacket = m_queue.GetNext();
            SSH2::SSHPacket* packet = m_pendingPacket;
            BYTE type = 0;
            packet->Get_packet_type(type);
            if (type == SSH_MSG_USERAUTH_REQUEST)
            {
                if (OnUserAuthRequest(holder, packet))
                    break;
                // Success may already have released it.
                if (m_pendingPacket == packet)
                    ReleasePendingPacket();
                continue;
            }
            IAuthenticator* authenticator = m_authenticator;
            bool taken = false;
            if (authenticator != nullptr)
            {
                authenticator->AddRef();
                Unlocked unlocked(holder);
                taken = authenticator->ProcessMessage(packet);
                authenticator->Release();
            }
            if (taken)
                break;
            packet->ConsumeAll();
            ReleasePendingPacket();
            VReportMessageParams message(MSG_LOGON_SERVER_ONLY_PACKET);
            message.AddStringA("unknown userauth packet");
            Disconnect(holder, SSH_DISCONNECT_PROTOCOL_ERROR, &message);
            break;
        }
    }
    catch (const SSH2::SSHPacketError&)
    {
        DisconnectMalformed(holder);
    }
}

void AuthenticationServiceWin32::ResetForNewUser(LockHolder& holder)
{
    IUser* user = GetUser(holder);
    if (user == nullptr)
        return;
    VUnicodeString folderTemplate;
    {
        Unlocked unlocked(holder);
        // The previous name's subconfiguration must not govern the new one.
        if (auto* layered = dynamic_cast<IUserSubconfigurationReset*>(m_session);
            layered != nullptr && !layered->ResetUserSubconfiguration())
            m_session->Close();
        user->CloseToken();
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        folderTemplate = config->m_publicKeyFolder.GetValue();
    }
    bool allowed;
    {
        Unlocked unlocked(holder);
        PasswordAttemptsFile attempts(ExpandPublicKeyFolder(folderTemplate, user), m_session->GetSessionId(), user);
        allowed = attempts.IsPasswordOnlyAllowed();
        user->Release();
    }
    m_passwordOnlyAllowed = allowed;
}

bool AuthenticationServiceWin32::IsFurtherAuthenticationRequired(LockHolder& holder)
{
    IUser* user = GetUser(holder);
    bool token = false;
    if (user != nullptr)
    {
        Unlocked unlocked(holder);
        token = user->HasToken();
        user->Release();
    }
    if (!token)
        return true;
    return AuthenticationService::IsFurtherAuthenticationRequired(holder);
}

bool AuthenticationServiceWin32::SendBanner(LockHolder& holder)
{
    if (AuthenticationService::SendBanner(holder))
        return true;
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
    VProfileStore store(true, &factory);
    VUnicodeString text;
    VUnicodeString caption;
    if (!store.GetRootKey().GetString(u"LegalNoticeText", text) ||
        !store.GetRootKey().GetString(u"LegalNoticeCaption", caption))
        return false;
    VUnicodeString banner(caption);
    if (!caption.IsEmpty())
        banner += u"\n\n";
    banner += text;
    if (banner.IsEmpty())
        return false;
    SendBannerText(holder, banner);
    return true;
}
