#include "RadiusClient.h"

#include "KbdAuthMessages.h"
#include "KbdAuthPlugin.h"
#include "RadiusConfig.h"
#include "RadiusPacket.h"
#include "RadiusQuery.h"

#include "Server/IDravik.h"

#include "Config/CorvaneConfig.h"
#include "Core/VInterfacePtr.h"
#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"
#include "IO/IReportMessageParams.h"
#include "IO/InterfaceIds.h"
#include "IO/VBasicBuffer.h"

#include "Win32/Errors.h"
#include "Win32/Winsock.h"

#include <ctime>
#include <memory>
#include <vector>

namespace
{
constexpr DWORD kReceiveBufferSize = 4096;
constexpr DWORD kReceiveAborted = 995;

LONG64 Now()
{
    return static_cast<LONG64>(std::time(nullptr));
}

VUnicodeString ErrorText(DWORD error)
{
    VReportMessageParams message(error);
    return VUnicodeString(message.GetTextOneLine());
}

bool RadiusEnabled()
{
    VInterfacePtr<RadiusConfig> config = VInterfacePtr<RadiusConfig>::Adopt(GetRadiusConfig());
    return config != nullptr && config->IsEnabled();
}

DWORD ConfiguredTimeout()
{
    VInterfacePtr<RadiusConfig> config = VInterfacePtr<RadiusConfig>::Adopt(GetRadiusConfig());
    return config != nullptr ? config->GetTimeout() : 1;
}

DWORD ConfiguredRetries()
{
    VInterfacePtr<RadiusConfig> config = VInterfacePtr<RadiusConfig>::Adopt(GetRadiusConfig());
    return config != nullptr ? config->GetRetries() : 0;
}
}

RadiusClient::RadiusClient(IDravik* dravik) : m_dravik(dravik)
{
    m_dravik->AddRef();
    for (unsigned i = 0; i < 256; ++i)
        m_pool[i] = static_cast<BYTE>(i);
}

RadiusClient::~RadiusClient()
{
    CloseSocket();
    if (m_server != nullptr)
        m_server->Release();
    if (m_receiveBuffer != nullptr)
        m_receiveBuffer->Release();
    m_dravik->Release();
}

HRESULT RadiusClient::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid == IID_IReadFromSocketSink)
        *object = static_cast<IReadFromSocketSink*>(this);
    else if (iid == IID_ISocketSink)
        *object = static_cast<ISocketSink*>(this);
    else if (iid == IID_IInputOutputSink)
        *object = static_cast<IInputOutputSink*>(static_cast<ISocketSink*>(this));
    else if (iid == IID_IHostnameResolverSink)
        *object = static_cast<IHostnameResolverSink*>(this);
    else if (iid == IID_ITimer)
        *object = static_cast<ITimer*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

void RadiusClient::Start()
{
    VString host;
    int port;
    {
        CorvaneConfigRef config(m_dravik->GetConfiguration());
        host = VString(config->m_radiusServerAddress.GetValue());
        port = config->m_radiusServerPort.GetValue();
    }
    {
        VSynchLock lock(&m_lock);
        if (m_resolved && host == m_host && port == m_port)
            return;
        m_host = host;
        m_port = port;
        m_resolved = true;
    }
    m_dravik->GetHostnameResolver()->Resolve(this, nullptr, host, static_cast<USHORT>(port), 0, IPPROTO_UDP);
}

void RadiusClient::OnHostname(void*, IReportMessageParams* error, const Result& result)
{
    if (error != nullptr && error->GetMessageId() != 0)
    {
        VString host;
        {
            VSynchLock lock(&m_lock);
            host = m_host;
            // The next start asks again.
            m_resolved = false;
        }
        LogKbdAuth(MSG_RADIUS_RESOLVE_FAILED, {VUnicodeString(host), error->GetTextOneLine()});
        return;
    }
    IInternetAddress* first = nullptr;
    VSynchLock lock(&m_lock);
    // Until a socket stands, the next start (a reload, even with the same settings) sets it up again.
    m_resolved = false;
    if (!result.addresses.GetHead(first) || first == nullptr)
        return;
    CloseSocket();
    if (m_server != nullptr)
        m_server->Release();
    m_server = first;
    m_server->AddRef();
    m_server->SetProtocol(IPPROTO_UDP);
    m_server->SetSocketType(SOCK_DGRAM);
    m_socket = m_dravik->GetSocketFactory()();
    m_socket->SetSink(this);
    DWORD failure = m_socket->Create(m_server);
    if (failure != 0)
    {
        LogKbdAuth(MSG_RADIUS_SOCKET_CREATE, {ErrorText(failure)});
        CloseSocket();
        return;
    }
    const int exclusive = 1;
    failure = m_socket->SetSockOpt(SO_EXCLUSIVEADDRUSE, &exclusive, sizeof exclusive, SOL_SOCKET);
    if (failure != 0)
    {
        LogKbdAuth(MSG_RADIUS_SOCKET_OPTION, {ErrorText(failure)});
        CloseSocket();
        return;
    }
    IInternetAddress* local = CreateInternetAddressForFamily(m_server->GetFamily());
    failure = local != nullptr ? m_socket->Bind(nullptr, local) : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
    if (local != nullptr)
        local->Release();
    if (failure != 0)
    {
        LogKbdAuth(MSG_RADIUS_SOCKET_BIND, {ErrorText(failure)});
        CloseSocket();
        return;
    }
    if (m_receiveBuffer != nullptr)
        m_receiveBuffer->Release();
    m_receiveBuffer = new VBasicBuffer(kReceiveBufferSize, false);
    m_resolved = true;
    PostReceive();
}

void RadiusClient::PostReceive()
{
    if (m_socket != nullptr && m_receiveBuffer != nullptr)
        m_socket->ReadFrom(nullptr, m_receiveBuffer);
}

void RadiusClient::CloseSocket()
{
    if (m_socket == nullptr)
        return;
    m_socket->SetSink(nullptr);
    m_socket->Close();
    m_socket->Release();
    m_socket = nullptr;
}

void RadiusClient::Stop()
{
    std::vector<RadiusQuery*> waiting;
    {
        VSynchLock lock(&m_lock);
        CloseSocket();
        for (unsigned identifier = 0; identifier < 256; ++identifier)
        {
            const Slot& slot = m_slots[identifier];
            if (slot.query == nullptr)
                continue;
            // A dialogue that holds an Identifier but has not sent yet learns it from its failed send.
            const bool sent = slot.bytes != nullptr;
            RadiusQuery* query = ReleaseSlot(static_cast<BYTE>(identifier));
            if (sent)
                waiting.push_back(query);
            else
                query->Release();
        }
        if (m_timer != nullptr)
            m_dravik->GetTimerQueue()->CancelTimer(&m_timer);
        m_resolved = false;
    }
    for (RadiusQuery* query : waiting)
    {
        query->OnClientStopped();
        query->Release();
    }
}

bool RadiusClient::Register(RadiusQuery* query, BYTE* identifier)
{
    VSynchLock lock(&m_lock);
    if (m_socket == nullptr || m_free == 0)
        return false;
    if (m_timer == nullptr)
        m_timer = m_dravik->GetTimerQueue()->AddTimerSeconds(1, this, nullptr);
    const BYTE taken = m_pool[m_take];
    m_take = (m_take + 1) % 256;
    --m_free;
    Slot& slot = m_slots[taken];
    query->AddRef();
    slot.query = query;
    slot.deadline = 0;
    slot.sends = 0;
    slot.sending = false;
    ++slot.generation;
    *identifier = taken;
    return true;
}

RadiusQuery* RadiusClient::ReleaseSlot(BYTE identifier)
{
    Slot& slot = m_slots[identifier];
    RadiusQuery* query = slot.query;
    slot.query = nullptr;
    if (slot.bytes != nullptr)
        slot.bytes->Release();
    slot.bytes = nullptr;
    slot.deadline = 0;
    slot.sends = 0;
    slot.sending = false;
    ++slot.generation;
    m_pool[m_put] = identifier;
    m_put = (m_put + 1) % 256;
    ++m_free;
    if (m_free == 256 && m_timer != nullptr)
        m_dravik->GetTimerQueue()->CancelTimer(&m_timer);
    return query;
}

void RadiusClient::Unregister(BYTE identifier)
{
    RadiusQuery* dropped;
    {
        VSynchLock lock(&m_lock);
        if (m_slots[identifier].query == nullptr)
            return;
        dropped = ReleaseSlot(identifier);
    }
    dropped->Release();
}

bool RadiusClient::Send(BYTE identifier, const BYTE* bytes, DWORD length)
{
    RadiusQuery* dropped = nullptr;
    {
        VSynchLock lock(&m_lock);
        Slot& slot = m_slots[identifier];
        if (slot.query == nullptr)
            return false;
        if (!RadiusEnabled() || m_socket == nullptr || m_server == nullptr)
            dropped = ReleaseSlot(identifier);
        else
        {
            if (slot.bytes != nullptr)
                slot.bytes->Release();
            slot.bytes = new VBasicBuffer(length, true);
            slot.bytes->Append(bytes, length, 0);
            slot.sending = true;
            m_socket->WriteTo(reinterpret_cast<void*>(static_cast<ULONG_PTR>(identifier)), m_server, slot.bytes);
            return true;
        }
    }
    dropped->Release();
    return false;
}

void RadiusClient::OnWrite(void* context, DWORD error, IBuffer*, DWORD)
{
    if (error != 0)
        LogKbdAuth(MSG_RADIUS_SEND_FAILED, {ErrorText(error)});
    const DWORD timeout = ConfiguredTimeout();
    VSynchLock lock(&m_lock);
    Slot& slot = m_slots[static_cast<BYTE>(reinterpret_cast<ULONG_PTR>(context))];
    if (slot.query == nullptr)
        return;
    slot.sending = false;
    slot.deadline = Now() + timeout;
    ++slot.sends;
}

void RadiusClient::OnReadFrom(void*, DWORD error, IBuffer* buffer, IInternetAddress* sender, DWORD)
{
    if (error == kReceiveAborted)
        return;
    if (error != 0)
    {
        LogKbdAuth(MSG_RADIUS_RECEIVE_FAILED, {ErrorText(error)});
        VSynchLock lock(&m_lock);
        PostReceive();
        return;
    }
    std::unique_ptr<RadiusPacket> answer = RadiusPacket::Parse(buffer->GetData(), buffer->GetLength());
    VInterfacePtr<RadiusQuery> query;
    DWORD generation = 0;
    {
        VSynchLock lock(&m_lock);
        if (answer != nullptr && RadiusEnabled())
        {
            if (m_server == nullptr || sender == nullptr || !m_server->Equals(sender))
            {
                VUnicodeString text;
                if (sender != nullptr)
                    sender->GetText(&text, true);
                LogKbdAuth(MSG_RADIUS_UNEXPECTED_SENDER, {text});
            }
            else
            {
                const Slot& slot = m_slots[answer->GetIdentifier()];
                query = slot.query;
                generation = slot.generation;
            }
        }
        // The answer was copied out: the buffer takes the next datagram.
        PostReceive();
    }
    if (query == nullptr || !query->IsGenuineAnswer(*answer))
        return;
    {
        VSynchLock lock(&m_lock);
        const Slot& slot = m_slots[answer->GetIdentifier()];
        if (slot.query != query || slot.generation != generation)
            return;
        ReleaseSlot(answer->GetIdentifier())->Release();
    }
    query->OnAnswer(*answer);
}

void RadiusClient::OnTimer(IUnknown*, void*)
{
    const LONG64 now = Now();
    const DWORD retries = ConfiguredRetries();
    std::vector<RadiusQuery*> expired;
    {
        VSynchLock lock(&m_lock);
        if (m_timer == nullptr)
            return;
        for (unsigned identifier = 0; identifier < 256; ++identifier)
        {
            Slot& slot = m_slots[identifier];
            if (slot.query == nullptr || slot.sending || slot.sends == 0 || slot.deadline >= now)
                continue;
            if (slot.sends < retries && m_socket != nullptr)
            {
                slot.sending = true;
                m_socket->WriteTo(reinterpret_cast<void*>(static_cast<ULONG_PTR>(identifier)), m_server, slot.bytes);
            }
            else
                expired.push_back(ReleaseSlot(static_cast<BYTE>(identifier)));
        }
        if (m_timer != nullptr)
            m_dravik->GetTimerQueue()->ResetTimerSeconds(m_timer, 1);
    }
    for (RadiusQuery* query : expired)
    {
        query->OnGiveUp();
        query->Release();
    }
}
