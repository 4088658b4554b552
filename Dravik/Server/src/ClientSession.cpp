#include "ClientSession.h"

#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/IDravik.h"
#include "Server/IServerWin32.h"
#include "Server/Logon/IUser.h"
#include "Server/SessionManager.h"

#include "Config/CorvaneConfig.h"
#include "Core/VInterfacePtr.h"
#include "Core/VSynchLock.h"
#include "Core/VStringI.h"
#include "IO/VThrottleSocket.h"
#include "SSH2/Algorithms.h"
#include "SSH2/ConnectionService.h"
#include "SSH2/IPacketPump.h"
#include "Win32/Interlocked.h"
#include "Win32/Text.h"

#include <string>

namespace
{
void SetText(IString* out, const VUnicodeString& text)
{
    if (out != nullptr)
        out->Set(ToUtf8(text).c_str(), Str::NotSensitive);
}

// The names the control pipe and the session list show for the channel types.
const WCHAR* ProtocolDisplayName(const std::string& type)
{
    static const struct
    {
        const char* type;
        const WCHAR* name;
    } names[] = {
        {"session", u"SSH"},
        {"sftp", u"SFTP"},
        {"scp@dravik.felmora.com", u"SCP"},
        {"ftp", u"FTP"},
        {"ftps", u"FTPS"},
        {"rpc@dravik.felmora.com", u"RPC"},
        {"windows-registry@dravik.felmora.com", u"Registry"},
        {"direct-tcpip", u"Port forward"},
        {"forwarded-tcpip", u"Remote forward"},
        {"auth-agent@openssh.com", u"Auth-agent"},
        {"publickey", u"Public-key"},
        {"x11", u"X11"},
        {"http", u"HTTP"},
        {"https", u"HTTPS"},
        {"HTTP", u"HTTP"},
        {"HTTPS", u"HTTPS"},
    };
    for (const auto& entry : names)
        if (type == entry.type)
            return entry.name;
    return u"Unknown";
}
}

ClientSession::ClientSession()
    : m_references(1), m_rekeyTimer(nullptr), m_keepAliveTimer(nullptr), m_transport(nullptr), m_ready(false)
{
}

ClientSession::~ClientSession()
{
    if (m_transport != nullptr)
        m_transport->Release();
}

HRESULT ClientSession::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid == SSH2::IID_ITcpChannelSink)
        *object = static_cast<SSH2::ITcpChannelSink*>(this);
    else if (iid == SSH2::IID_IGssapiControl)
        *object = static_cast<SSH2::IGssapiControl*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG ClientSession::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_references));
}

ULONG ClientSession::Release()
{
    const LONG references = InterlockedDecrement(&m_references);
    if (references != 0)
        return static_cast<ULONG>(references);
    DeleteThis();
    return 0;
}

void ClientSession::DeleteThis()
{
    delete this;
}

SSH2::ITransport* ClientSession::TakeTransport()
{
    VSynchLock guard(m_lock);
    if (m_transport != nullptr)
        m_transport->AddRef();
    return m_transport;
}

SSH2::ITransport* ClientSession::TakeTransportOwnership()
{
    SSH2::ITransport* transport = m_transport;
    m_transport = nullptr;
    return transport;
}

SSH2::IPacketPump* ClientSession::TakePacketPump()
{
    VSynchLock guard(m_lock);
    auto* pump = dynamic_cast<SSH2::IPacketPump*>(m_transport);
    if (pump != nullptr)
        pump->AddRef();
    return pump;
}

void ClientSession::Start(DWORD, ISocket* socket, IInternetAddress* local, IInternetAddress* remote)
{
    SetAddresses(remote, local);
    VSynchLock guard(m_lock);
    SetSocket(socket);
    m_transport = SSH2::CreateServerTransport(m_lock);
    if (m_transport == nullptr)
        return;
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    if (config->m_logTopicDebug.GetValue() || config->m_eventLogTopicDebug.GetValue())
        if (auto* debug = dynamic_cast<SSH2::IDebugControl*>(m_transport))
            debug->SetDebugLevel(static_cast<DWORD>(config->m_logTopicDebugLevel.GetValue()));
    m_transport->SetWriteBufferSize(config->m_transportWriteBufferSize.GetValue());
    m_transport->SetWriteBufferCount(config->m_transportWriteBufferCount.GetValue());
    m_transport->SetReceiveBufferSize(config->m_transportReceiveBufferSize.GetValue());
    m_transport->SetReceiveBufferCount(config->m_transportReceiveBufferCount.GetValue());
}

void ClientSession::ApplyTransportSettings()
{
    VSynchLock guard(m_lock);
    if (m_transport == nullptr || GetSocket() == nullptr)
        return;
    StartAuthenticationTimer();
    // Before the transport reads, so that its first report finds the stage it moves on from.
    Advance(Stage::Silent);
    m_transport->Start(GetSocket(), this, this);
    ReleaseSocket();
}

void ClientSession::OnTransportReady()
{
    VSynchLock guard(m_lock);
    m_ready = true;
    FireLoginTriggers();
    StopAuthenticationTimer();
    StartIdleTimer();
    {
        CorvaneConfigRef session(GetConfiguration());
        const DWORD limit = session->m_bandwidthLimit.GetValue();
        if (limit != 0 && m_transport != nullptr)
        {
            auto* limiter = new VThrottleSocketSink();
            auto* throttle = new VThrottleSocket(limiter, limit);
            m_transport->SetWrapperSocket(throttle);
            throttle->Release();
            limiter->Release();
        }
    }
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        const LONG noop = config->m_idleNoopTimeout.GetValue();
        if (noop > 0 && m_keepAliveTimer == nullptr)
            m_keepAliveTimer = GetDravik()->GetTimerQueue()->AddTimerSeconds(static_cast<DWORD>(noop), this, nullptr);
    }
    if (IsUserSubconfigurationLoaded())
        ApplyConnectionFilter();
    else
        OnUserAuthenticated();
}

void ClientSession::OnTimer(IUnknown* entry, void* context)
{
    VSynchLock guard(m_lock);
    if (entry != nullptr && entry == m_rekeyTimer)
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        auto* capabilities = dynamic_cast<SSH2::IRemoteCapabilities*>(m_transport);
        if (m_transport != nullptr && (!config->m_enableKeyReExchangeCompatibility.GetValue() ||
                                       (capabilities != nullptr && capabilities->SupportsKeyReExchange())))
            m_transport->StartKeyReExchange();
        GetDravik()->GetTimerQueue()->ResetTimerSeconds(
            m_rekeyTimer, static_cast<DWORD>(config->m_keyReExchangeTimeout.GetValue()));
        return;
    }
    if (entry != nullptr && entry == m_keepAliveTimer)
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        if (m_transport != nullptr)
            m_transport->SendNoOp(true);
        GetDravik()->GetTimerQueue()->ResetTimerSeconds(m_keepAliveTimer,
                                                        static_cast<DWORD>(config->m_idleNoopTimeout.GetValue()));
        return;
    }
    CommonClientSession::OnTimer(entry, context);
}

void ClientSession::OnActivity(int kind)
{
    if (kind == SSH2::ActivityIdentificationReceived)
    {
        Advance(Stage::Identified);
        return;
    }
    if (kind == SSH2::ActivityKeyExchangeReplied)
    {
        Advance(Stage::AtHostKey);
        return;
    }
    if (kind == SSH2::ActivityServiceRequested)
    {
        Advance(Stage::AtService);
        return;
    }
    if (kind != SSH2::ActivityKeyExchangeComplete)
        return;
    ULONGLONG never = 0;
    m_keysExchangedAt.compare_exchange_strong(never, GetTickCount64());
    Advance(Stage::KeysExchanged);
    VSynchLock guard(m_lock);
    if (m_transport == nullptr)
        return;
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    ITimerQueue* timers = GetDravik()->GetTimerQueue();
    if (m_rekeyTimer != nullptr)
        timers->CancelTimer(&m_rekeyTimer);
    m_rekeyTimer = timers->AddTimerSeconds(static_cast<DWORD>(config->m_keyReExchangeTimeout.GetValue()), this, nullptr);
}

void ClientSession::OnDebugMessage(IReportMessageParams* text, unsigned flags)
{
    static const DWORD ids[] = {MSG_SERVER_DEBUG_RECEIVED, MSG_SERVER_DEBUG_SENT, MSG_SERVER_DEBUG_LOCAL,
                                MSG_SERVER_DEBUG_PLAIN};
    const unsigned kind = flags & 0xF;
    if (kind > SSH2::DebugPlain)
        return;
    const int topic = kind == SSH2::DebugPlain || (flags & SSH2::DebugConnectionTopic) != 0 ? TopicConnection
                                                                                            : TopicDebug;
    VReportMessageParams message = MakeSessionMessage(ids[kind], this);
    message.AddString(text->GetTextOneLine());
    LogServerMessage(topic, message, this);
}

void ClientSession::OnUnsupportedChannel(std::string_view channelType)
{
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_UNSUPPORTED_CHANNEL, this);
    message.AddClientText(channelType);
    LogServerMessage(TopicForward, message, this);
}

void ClientSession::OnTextHoldingNul(std::string_view request, std::string_view text)
{
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_TEXT_HOLDS_NUL, this);
    message.AddClientText(request);
    message.AddClientText(text, kUserCommandCharacters);
    LogServerMessage(TopicWarning, message, this);
}

void ClientSession::SendDisconnect(DWORD reason, const VReportMessageParams& message)
{
    SSH2::IPacketPump* pump = TakePacketPump();
    if (pump == nullptr)
        return;
    VReportMessageParams text(message);
    VReportMessageParams empty;
    pump->Disconnect(reason, &text, &empty, true);
    pump->Release();
}

void ClientSession::DisconnectWithReason(DWORD reason, const VReportMessageParams& message)
{
    SSH2::IPacketPump* pump = TakePacketPump();
    if (pump == nullptr)
        return;
    pump->Lock();
    ApplyTransportSettings();
    SendDisconnect(reason == 0 ? 1 : reason, message);
    pump->Unlock();
    pump->Release();
}

void ClientSession::DisconnectOnAuthenticationTimeout(DWORD, const VReportMessageParams& message)
{
    SSH2::IPacketPump* pump = TakePacketPump();
    if (pump == nullptr)
        return;
    VReportMessageParams text(message);
    VReportMessageParams empty;
    pump->Disconnect(11, &text, &empty, false);
    pump->Release();
}

void ClientSession::DisconnectOnIdleTimeout(DWORD unused, const VReportMessageParams& message)
{
    DisconnectOnAuthenticationTimeout(unused, message);
}

void ClientSession::OnAuthenticationMessage(bool request)
{
    m_heardAt = GetTickCount64();
    if (request)
        Advance(Stage::LoggingOn);
}

void ClientSession::Advance(Stage stage)
{
    Stage now = m_stage.load();
    while (now < stage)
        if (m_stage.compare_exchange_weak(now, stage))
        {
            m_stageAt = GetTickCount64();
            return;
        }
}

ClientSession::Stage ClientSession::GetStage(ULONGLONG now) const
{
    const Stage stage = m_stage.load();
    // The exchange may have completed on another thread after the caller read the clock: it is then no time ago,
    // not (by an unsigned difference) the longest time there is.
    const ULONGLONG exchangedAt = m_keysExchangedAt.load();
    if (stage == Stage::KeysExchanged && now > exchangedAt && now - exchangedAt >= kServiceRequestSeconds * 1000)
        return Stage::Stalled;
    const ULONGLONG stageAt = m_stageAt.load();
    if (stage == Stage::AtService && now > stageAt && now - stageAt >= kPersonSeconds * 1000)
        return Stage::IdleAtService;
    if (stage == Stage::LoggingOn && GetSilentMilliseconds(now) >= kPersonSeconds * 1000)
        return Stage::SilentLoggingOn;
    return stage;
}

ULONGLONG ClientSession::GetStageMilliseconds(ULONGLONG now) const
{
    const ULONGLONG stageAt = m_stageAt.load();
    return now > stageAt ? now - stageAt : 0;
}

ULONGLONG ClientSession::GetSilentMilliseconds(ULONGLONG now) const
{
    const ULONGLONG heardAt = m_heardAt.load();
    return heardAt != 0 && now > heardAt ? now - heardAt : 0;
}

bool ClientSession::IsStalled(Stage stage, ULONGLONG now) const
{
    const ULONGLONG since = GetStageMilliseconds(now);
    switch (stage)
    {
    case Stage::Stalled:
    case Stage::IdleAtService:
        return true;
    case Stage::Silent:
        return since >= kServiceRequestSeconds * 1000;
    case Stage::Identified:
    case Stage::AtHostKey:
        return since >= kPersonSeconds * 1000;
    default:
        return false;
    }
}

void ClientSession::NoteRoomReason(const VUnicodeString& source, DWORD sourceCount, bool most, Stage stage)
{
    m_roomSource = source;
    m_roomSourceCount = sourceCount;
    m_roomSourceMost = most;
    m_roomStage = stage;
}

void ClientSession::EndToMakeRoom()
{
    m_endedToMakeRoom = true;
    Kill();
}

void ClientSession::EndByAdministrator()
{
    m_endedByAdministrator = true;
    Kill();
}

void ClientSession::Kill()
{
    SSH2::ITransport* transport = TakeTransport();
    if (transport == nullptr)
        return;
    transport->Close(true);
    transport->Release();
}

DWORD ClientSession::GetIdleSeconds()
{
    SSH2::ITransport* transport = TakeTransport();
    if (transport == nullptr)
        return 0;
    const DWORD seconds = transport->GetIdleSeconds();
    transport->Release();
    return seconds;
}

FILETIME* ClientSession::GetConnectTime(FILETIME* out)
{
    VSynchLock guard(m_lock);
    if (m_transport != nullptr)
        m_transport->GetConnectTime(out);
    else
        *out = FILETIME{};
    return out;
}

ULONGLONG ClientSession::GetBytesSent()
{
    SSH2::ITransport* transport = TakeTransport();
    if (transport == nullptr)
        return 0;
    const ULONGLONG bytes = transport->GetBytesSent();
    transport->Release();
    return bytes;
}

ULONGLONG ClientSession::GetBytesReceived()
{
    SSH2::ITransport* transport = TakeTransport();
    if (transport == nullptr)
        return 0;
    const ULONGLONG bytes = transport->GetBytesReceived();
    transport->Release();
    return bytes;
}

void ClientSession::SetTransportDebugLevel(DWORD level)
{
    VSynchLock guard(m_lock);
    if (auto* debug = dynamic_cast<SSH2::IDebugControl*>(m_transport))
        debug->SetDebugLevel(level);
}

VUnicodeString& ClientSession::GetProtocols(VUnicodeString& out)
{
    out = VUnicodeString();
    SSH2::IPacketPump* pump = TakePacketPump();
    if (pump == nullptr)
        return out;
    SSH2::Service* service = pump->GetConnectionService();
    std::u16string text;
    if (service != nullptr)
    {
        SSH2::ChannelIterator channels(service);
        SSH2::IChannel* channel = nullptr;
        while (channels(&channel))
            if (const auto sink = VInterfacePtr<SSH2::IChannelSink>::Adopt(channel->GetSink()))
            {
                text += ProtocolDisplayName(sink->GetChannelType());
                text += u',';
            }
    }
    pump->Release();
    while (!text.empty() && text.back() == u',')
        text.pop_back();
    out = VUnicodeString(text.c_str());
    return out;
}

void ClientSession::CheckLocationFilter()
{
    if (!m_ready)
    {
        CommonClientSession::CheckLocationFilter();
        return;
    }
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_FILTERED_BY_SUBCONFIG, this);
    LogServerMessage(TopicAuthentication, message, this);
    SendDisconnect(1, message);
}

void ClientSession::Close()
{
    if (!m_ready)
        CommonClientSession::Close();
    else
        CheckLocationFilter();
}

void ClientSession::StopTimers()
{
    VSynchLock guard(m_lock);
    CommonClientSession::StopTimers();
    ITimerQueue* timers = GetDravik()->GetTimerQueue();
    if (m_rekeyTimer != nullptr && timers != nullptr)
        timers->CancelTimer(&m_rekeyTimer);
    if (m_keepAliveTimer != nullptr && timers != nullptr)
        timers->CancelTimer(&m_keepAliveTimer);
    m_rekeyTimer = nullptr;
    m_keepAliveTimer = nullptr;
}

void ClientSession::LogDisconnect(IReportMessageParams* error, bool disconnectReceived)
{
    const DWORD id = error != nullptr ? error->GetMessageId() : 0;
    if (id == 0xE1100040)
    {
        SSH2::ITransport* transport = TakeTransport();
        if (transport != nullptr)
        {
            using Negotiated = bool (SSH2::ITransport::*)(IString*, DWORD);
            using ClientList = void (SSH2::ITransport::*)(IString*, DWORD);
            using Display = void (*)(const char*, VUnicodeString&);
            const struct
            {
                Negotiated negotiated;
                ClientList client;
                Display display;
                DWORD message;
            } categories[] = {
                {&SSH2::ITransport::GetNegotiatedKex, &SSH2::ITransport::GetClientKexMethods,
                 &SSH2::MapKexProtocolToDisplay, MSG_SERVER_KEX_FAILED_KEX},
                {&SSH2::ITransport::GetNegotiatedHostKey, &SSH2::ITransport::GetClientHostKeyAlgorithms,
                 &SSH2::MapPublicKeyProtocolToDisplay, MSG_SERVER_KEX_FAILED_HOST_KEY},
                {&SSH2::ITransport::GetNegotiatedCipher, &SSH2::ITransport::GetClientCiphers,
                 &SSH2::MapCipherProtocolToDisplay, MSG_SERVER_KEX_FAILED_CIPHER},
                {&SSH2::ITransport::GetNegotiatedMac, &SSH2::ITransport::GetClientMacs,
                 &SSH2::MapMacProtocolToDisplay, MSG_SERVER_KEX_FAILED_MAC},
                {&SSH2::ITransport::GetNegotiatedCompression, &SSH2::ITransport::GetClientCompressions,
                 &SSH2::MapCompressionProtocolToDisplay, MSG_SERVER_KEX_FAILED_COMPRESSION},
            };
            for (const auto& category : categories)
            {
                if ((transport->*category.negotiated)(nullptr, 0))
                    continue;
                VStringI list;
                (transport->*category.client)(&list, 0);
                VUnicodeString display;
                category.display(static_cast<const char*>(list), display);
                VReportMessageParams message = MakeSessionMessage(category.message, this);
                message.AddClientText(std::u16string_view(display, display.GetLength()));
                LogServerMessage(TopicConnection, message, this);
            }
            transport->Release();
        }
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_KEX_FAILED, this);
        LogServerMessage(TopicConnection, message, this);
        return;
    }
    if (m_endedToMakeRoom && !disconnectReceived && id == 0)
    {
        LogEndedForRoom();
        return;
    }
    const DWORD closed = m_endedByAdministrator ? MSG_SERVER_CLOSED_BY_ADMINISTRATOR : MSG_SERVER_CONNECTION_CLOSED;
    VReportMessageParams message = MakeSessionMessage(
        disconnectReceived ? MSG_SERVER_DISCONNECT_RECEIVED : (id != 0 ? MSG_SERVER_CLOSED_WITH_ERROR : closed),
        this);
    if (disconnectReceived || id != 0)
        message.AddString(error->GetTextOneLine());
    LogServerMessage(TopicConnection, message, this);
}

void ClientSession::LogEndedForRoom()
{
    static const struct
    {
        Stage stage;
        DWORD phrase;
        ULONGLONG seconds;
    } phrases[] = {
        {Stage::Silent, MSG_SERVER_ROOM_STAGE_SILENT, 0},
        {Stage::Identified, MSG_SERVER_ROOM_STAGE_IDENTIFIED, 0},
        {Stage::AtHostKey, MSG_SERVER_ROOM_STAGE_AT_HOST_KEY, 0},
        {Stage::KeysExchanged, MSG_SERVER_ROOM_STAGE_EXCHANGED, kServiceRequestSeconds},
        {Stage::Stalled, MSG_SERVER_ROOM_STAGE_STALLED, kServiceRequestSeconds},
        {Stage::AtService, MSG_SERVER_ROOM_STAGE_AT_SERVICE, kPersonSeconds},
        {Stage::IdleAtService, MSG_SERVER_ROOM_STAGE_IDLE_AT_SERVICE, kPersonSeconds},
        {Stage::LoggingOn, MSG_SERVER_ROOM_STAGE_LOGGING_ON, 0},
        {Stage::SilentLoggingOn, MSG_SERVER_ROOM_STAGE_SILENT_LOGGING_ON, kPersonSeconds},
    };
    DWORD phrase = MSG_SERVER_ROOM_STAGE_SILENT;
    ULONGLONG seconds = 0;
    for (const auto& entry : phrases)
        if (entry.stage == m_roomStage)
        {
            phrase = entry.phrase;
            seconds = entry.seconds;
        }
    VReportMessageParams stage(phrase);
    stage.AddFormatted(u"%1!lu!", static_cast<DWORD>(seconds));
    VReportMessageParams message =
        MakeSessionMessage(m_roomSourceMost ? MSG_SERVER_ENDED_FOR_ROOM : MSG_SERVER_ENDED_STALLED_FOR_ROOM, this);
    message.AddString(m_roomSource);
    message.AddFormatted(u"%1!lu!", m_roomSourceCount);
    message.AddString(stage.GetTextOneLine());
    LogServerMessage(TopicConnection, message, this);
}

void ClientSession::CleanUpAfterDisconnect()
{
    std::vector<RemoteListener> listeners;
    SSH2::ITransport* transport = nullptr;
    {
        VSynchLock guard(m_lock);
        listeners.swap(m_remoteListeners);
        StopTimers();
        transport = TakeTransportOwnership();
    }
    CloseRemoteListeners(listeners);
    if (transport != nullptr)
        transport->Release();
}

// ITransportConfig.
void ClientSession::Reserved1(DWORD, DWORD)
{
}

void ClientSession::Reserved2(DWORD)
{
}

void ClientSession::GetKexMethods(IString* out)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    SetText(out, config->m_keyExchangeMethods.GetValue());
}

void ClientSession::Reserved4(DWORD)
{
}

void ClientSession::Reserved5()
{
}

void ClientSession::GetCiphers(IString* clientToServer, IString* serverToClient)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    SetText(clientToServer, config->m_serverToClientCiphers.GetValue());
    SetText(serverToClient, config->m_serverToClientCiphers.GetValue());
}

void ClientSession::GetMacs(IString* clientToServer, IString* serverToClient)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    SetText(clientToServer, config->m_serverToClientMacs.GetValue());
    SetText(serverToClient, config->m_serverToClientMacs.GetValue());
}

void ClientSession::GetCompressions(IString* clientToServer, IString* serverToClient, int* level)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    SetText(clientToServer, config->m_serverToClientCompressions.GetValue());
    SetText(serverToClient, config->m_serverToClientCompressions.GetValue());
    if (level != nullptr)
        *level = config->m_compressionLevel.GetValue();
}

DWORD ClientSession::Reserved9()
{
    return 0;
}

bool ClientSession::Reserved10()
{
    return false;
}

int ClientSession::GetMode()
{
    return 2;
}

void ClientSession::GetLibrary(IString* out)
{
    if (out != nullptr)
        out->Set("auto-detect", Str::NotSensitive);
}

bool ClientSession::GetServicePrincipalName(IString* out)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    SetText(out, config->m_serverPrincipleName.GetValue());
    return true;
}

ClientSessionWin32::ClientSessionWin32(DWORD slot) : m_slot(slot)
{
}

const WCHAR* ClientSessionWin32::GetLogonSourceName()
{
    return u"DravikS";
}

void ClientSessionWin32::OnClosed()
{
    CloseSocket();
    SSH2::ITransport* transport = nullptr;
    {
        VSynchLock guard(m_lock);
        transport = TakeTransportOwnership();
    }
    if (transport != nullptr)
        transport->Release();
    if (SessionManager* manager = GetServerWin32()->GetSessionManager())
        manager->RemoveSession(m_slot);
}

void ClientSessionWin32::OnUserAuthenticated()
{
    if (!IsReady())
    {
        CommonClientSession::OnUserAuthenticated();
        return;
    }
    IUser* user = nullptr;
    GetUser(&user);
    PSID sid = user != nullptr ? user->GetTokenUserSid() : nullptr;
    if (sid == nullptr)
    {
        VReportMessageParams line = MakeSessionMessage(MSG_SERVER_USER_SID_FAILED, this);
        line.AddString(SystemErrorText(GetLastError()));
        LogServerMessage(TopicAuthentication, line, this);
        SendDisconnect(15, MakeSessionMessage(MSG_SERVER_USER_INFORMATION_FAILED, this));
    }
    else
    {
        DWORD reason = 0;
        VReportMessageParams message;
        SessionManager* manager = GetServerWin32()->GetSessionManager();
        if (manager != nullptr && !manager->CheckUserConnectionLimit(m_slot, &reason, message))
            SendDisconnect(reason, message);
    }
    if (user != nullptr)
        user->Release();
}

void ClientSessionWin32::OnDisconnected(IReportMessageParams* error, bool disconnectReceived)
{
    AddRef();
    if (SessionManager* manager = GetServerWin32()->GetSessionManager())
        manager->RemoveSession(m_slot);
    if (IsReady())
        FireLogoutTriggers();
    LogDisconnect(error, disconnectReceived);
    CleanUpAfterDisconnect();
    Release();
}

IClientSession* CreateClientSession(DWORD slot)
{
    return new ClientSessionWin32(slot);
}
