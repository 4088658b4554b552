#include "SSH2/ConnectionService.h"

#include "Channel.h"
#include "ConnectionControl.h"
#include "MessageNumbers.h"
#include "OutputGate.h"
#include "Core/VInterfacePtr.h"
#include "IO/VReportMessageParams.h"
#include "SSH2/ITransportSink.h"
#include "SSH2/WireCore.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/Service.h"
#include "SSH2/WireReader.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace SSH2
{
namespace
{
enum : DWORD
{
    kAdministrativelyProhibited = 1,
    kUnknownChannelType = 3,
};

std::mutex g_tableLock;

std::map<std::string, ChannelListener>& Listeners()
{
    static std::map<std::string, ChannelListener> listeners;
    return listeners;
}

std::map<std::string, GlobalRequestHandler>& Handlers()
{
    static std::map<std::string, GlobalRequestHandler> handlers;
    return handlers;
}

// The texts of the opens and requests that are acted on as C strings (a host, a command, a subsystem's or a variable's
// name), by message name: each letter a field in order, 's' a string, 'u' a uint32. A NUL in one of
// them would end it there and the part before it be acted on, so the message is refused before any listener, sink
// or handler reads it, and so is a name holding a NUL. A terminal's type is not among them: the session takes a type
// that is no terminal's name, a NUL in it included, as a terminal that draws nothing.
struct TextFields
{
    std::string_view name;
    std::string_view fields;
};
constexpr TextFields kOpenTexts[] = {{"direct-tcpip", "susu"}};
constexpr TextFields kRequestTexts[] = {{"exec", "s"}, {"subsystem", "s"}, {"env", "ss"}};
constexpr TextFields kGlobalRequestTexts[] = {{"tcpip-forward", "su"}, {"cancel-tcpip-forward", "su"}};

// The name, or the first text after it, that holds a NUL; nothing when none does. A message cut short is left to
// its reader, which refuses it as it does any malformed message.
std::optional<std::string> TextHoldingNul(std::span<const TextFields> table, const std::string& name,
                                          const SSHPacket* packet)
{
    if (name.find('\0') != std::string::npos)
        return name;
    for (const TextFields& entry : table)
    {
        if (entry.name != name)
            continue;
        WireReader reader(packet->GetDataPointer() + packet->GetReadPosition(), packet->GetRemaining());
        for (const char field : entry.fields)
        {
            std::string text;
            std::uint32_t number = 0;
            if (!(field == 's' ? reader.GetString(text) : reader.GetUint32(number)))
                return std::nullopt;
            if (text.find('\0') != std::string::npos)
                return text;
        }
    }
    return std::nullopt;
}

// Tells the session of a refused text, for its log.
void TellTextHoldingNul(IPacketPump* pump, std::string_view name, std::string_view text)
{
    if (auto* sink = dynamic_cast<IRefusedTextSink*>(pump->GetTransportSink()))
        sink->OnTextHoldingNul(name, text);
}

// Holds a sink for the length of one call, so a sink that replaces itself stays alive until it returns.
VInterfacePtr<IChannelSink> SinkOf(Channel* channel)
{
    return VInterfacePtr<IChannelSink>::Adopt(channel->GetSink());
}

// Ends the connection for a protocol error of the peer (reason 2).
void ProtocolError(IPacketPump* pump, const char* what)
{
    VReportMessageParams message(0xE1100037, GetCoreDll());
    message.AddStringA(what);
    pump->Disconnect(2, &message, nullptr, false);
}

class ConnectionService final : public Service
{
public:
    explicit ConnectionService(IPacketPump* pump) : m_pump(pump) {}

    void Start() override {}

    void Stop() override
    {
        std::vector<VInterfacePtr<Channel>> channels;
        {
            std::lock_guard guard(m_lock);
            for (auto& [id, channel] : m_channels)
                channels.push_back(VInterfacePtr<Channel>::Adopt(channel));
            m_channels.clear();
            m_stopped = true;
        }
        m_gate->Close();
        for (Channel* channel : channels)
        {
            channel->Abandon();
            Finish(channel);
        }
    }

    std::vector<IChannel*> Snapshot()
    {
        std::lock_guard guard(m_lock);
        std::vector<IChannel*> channels;
        for (auto& [id, channel] : m_channels)
        {
            channel->AddRef();
            channels.push_back(channel);
        }
        return channels;
    }

    bool ProcessPacket(SSHPacket* packet) override
    {
        BYTE type = 0;
        packet->Get_packet_type(type);
        switch (type)
        {
        case kGlobalRequest:
            GlobalRequest(packet);
            return true;
        case kRequestSuccess:
        case kRequestFailure:
            return true;
        case kChannelOpen:
            Open(packet);
            return true;
        default:
            break;
        }
        DWORD id = 0;
        packet->Get_uint32(id);
        // Held for the whole message: a cut-short message throws out of the middle of it.
        VInterfacePtr<Channel> channel = Find(id);
        // A window adjust that crossed the channel's close (a client may grant window while it closes) grants
        // nothing that is still owed: it is dropped, and the connection's other channels go on.
        if (channel == nullptr && type == kWindowAdjust)
            return true;
        if (channel == nullptr)
        {
            ProtocolError(m_pump, "message for a channel that is not open");
            return true;
        }
        ChannelMessage(type, channel, packet);
        return true;
    }

private:
    VInterfacePtr<Channel> Find(DWORD id)
    {
        std::lock_guard guard(m_lock);
        auto it = m_channels.find(id);
        if (it == m_channels.end())
            return {};
        return it->second;
    }

    void GlobalRequest(SSHPacket* packet)
    {
        std::string name;
        bool wantReply = false;
        packet->Get_string(name);
        packet->Get_boolean(wantReply);
        GlobalRequestHandler handler = nullptr;
        if (const auto refused = TextHoldingNul(kGlobalRequestTexts, name, packet))
        {
            TellTextHoldingNul(m_pump, name, *refused);
            packet->ConsumeAll();
        }
        else
        {
            std::lock_guard guard(g_tableLock);
            auto it = Handlers().find(name);
            if (it != Handlers().end())
                handler = it->second;
        }
        if (handler != nullptr)
        {
            handler(m_pump->GetTransportSink(), packet, wantReply);
            return;
        }
        if (wantReply)
        {
            auto* reply = new SSHPacket(16);
            reply->Put_packet_type(kRequestFailure);
            m_pump->SendPacket(reply);
        }
    }

    void OpenFailure(DWORD remoteId, DWORD reason, const char* text)
    {
        auto* reply = new SSHPacket(64 + strlen(text));
        reply->Put_packet_type(kOpenFailure);
        reply->Put_uint32(remoteId);
        reply->Put_uint32(reason);
        reply->Put_string(text);
        reply->Put_string("");
        m_pump->SendPacket(reply);
    }

    void Open(SSHPacket* packet)
    {
        std::string type;
        DWORD remoteId = 0, window = 0, maxPacket = 0;
        packet->Get_string(type);
        packet->Get_uint32(remoteId);
        packet->Get_uint32(window);
        packet->Get_uint32(maxPacket);
        if (const auto refused = TextHoldingNul(kOpenTexts, type, packet))
        {
            TellTextHoldingNul(m_pump, type, *refused);
            return OpenFailure(remoteId, kAdministrativelyProhibited, "a text of the request holds a NUL");
        }
        ChannelListener listener = nullptr;
        {
            std::lock_guard guard(g_tableLock);
            auto it = Listeners().find(type);
            if (it != Listeners().end())
                listener = it->second;
        }
        if (listener == nullptr)
        {
            if (auto* unsupported = dynamic_cast<IUnsupportedChannelSink*>(m_pump->GetTransportSink()))
                unsupported->OnUnsupportedChannel(type);
            return OpenFailure(remoteId, kUnknownChannelType, "unknown channel type");
        }
        VInterfacePtr<Channel> channel;
        {
            std::lock_guard guard(m_lock);
            if (m_stopped)
                return;
            while (m_channels.count(m_nextId) != 0)
                ++m_nextId;
            channel = VInterfacePtr<Channel>::Adopt(new Channel(m_pump, m_gate, m_nextId++, remoteId, window, maxPacket));
        }
        channel->SetOpenData({packet->GetDataPointer() + packet->GetReadPosition(), packet->GetRemaining()});
        auto sink = VInterfacePtr<IChannelSink>::Adopt(listener(m_pump->GetTransportSink(), m_pump, channel));
        if (sink == nullptr && channel->GetOpenRefusalReason() != 0)
            return OpenFailure(remoteId, channel->GetOpenRefusalReason(), channel->GetOpenRefusalText().c_str());
        if (sink == nullptr)
            return OpenFailure(remoteId, kAdministrativelyProhibited, "open refused");
        channel->SetSink(sink);
        // The table holds one reference, this call its own: a refusal from another thread may drop the channel
        // from the table while OnOpen is still running.
        {
            std::lock_guard guard(m_lock);
            channel->AddRef();
            m_channels[channel->GetLocalChannelId()] = channel;
        }
        if (auto call = SinkOf(channel))
            call->OnOpen();
        if (!channel->IsConfirmationDeferred())
            channel->SendOpenConfirmation();
        else if (channel->IsRefused())
            Drop(channel);
    }

    // A channel whose open was refused after its sink was made: it leaves the table and its sink is told.
    void Drop(Channel* channel)
    {
        {
            std::lock_guard guard(m_lock);
            auto it = m_channels.find(channel->GetLocalChannelId());
            if (it == m_channels.end() || it->second != channel)
                return;
            m_channels.erase(it);
        }
        Finish(channel);
        channel->Release();
    }

public:
    Channel* OpenChannel(IChannelSink* sink)
    {
        Channel* channel = nullptr;
        {
            std::lock_guard guard(m_lock);
            if (m_stopped)
                return nullptr;
            while (m_channels.count(m_nextId) != 0)
                ++m_nextId;
            channel = new Channel(m_pump, m_gate, m_nextId++, 0, 0, 1);
            channel->SetSink(sink);
            channel->AddRef();
            m_channels[channel->GetLocalChannelId()] = channel;
        }
        return channel;
    }

    // Refuses a client's open whose confirmation was deferred (the outgoing connect failed).
    void RefuseDeferred(Channel* channel, DWORD reason, const std::string& description)
    {
        channel->RefuseOpen(reason, description);
        Drop(channel);
    }

private:

    void ChannelMessage(BYTE type, Channel* channel, SSHPacket* packet)
    {
        switch (type)
        {
        case kWindowAdjust:
        {
            DWORD bytes = 0;
            packet->Get_uint32(bytes);
            channel->AddRemoteWindow(bytes);
            if (auto call = SinkOf(channel))
                call->OnWindowAdjust();
            break;
        }
        case kData:
        case kExtendedData:
        {
            DWORD dataType = 0;
            ByteView data;
            if (type == kExtendedData)
                packet->Get_uint32(dataType);
            packet->Get_string(data);
            if (!channel->ConsumeLocalWindow(static_cast<DWORD>(data.size())))
            {
                ProtocolError(m_pump, "channel data beyond the window");
                break;
            }
            if (auto call = SinkOf(channel); call && !data.empty())
            {
                if (type == kData)
                    call->OnData(data.data(), static_cast<DWORD>(data.size()), 0);
                else
                    call->OnExtendedData(dataType, data.data(), static_cast<DWORD>(data.size()));
            }
            break;
        }
        case kEof:
            if (auto call = SinkOf(channel))
                call->OnEof();
            break;
        case kClose:
            if (channel->OnRemoteClose())
            {
                auto* reply = new SSHPacket(16);
                reply->Put_packet_type(kClose);
                reply->Put_uint32(channel->GetRemoteChannelId());
                m_pump->SendPacket(reply);
            }
            break;
        case kRequest:
        {
            std::string name;
            bool wantReply = false;
            packet->Get_string(name);
            packet->Get_boolean(wantReply);
            if (const auto refused = TextHoldingNul(kRequestTexts, name, packet))
            {
                TellTextHoldingNul(m_pump, name, *refused);
                channel->RefuseRequest(wantReply);
                break;
            }
            if (wantReply)
                channel->ExpectReply();
            auto call = SinkOf(channel);
            if (call)
                call->OnRequest(name.c_str(), wantReply, packet);
            else if (wantReply)
                channel->ReplyFailure(true);
            break;
        }
        case kSuccess:
            if (auto call = SinkOf(channel))
                call->OnRequestSuccess();
            break;
        case kFailure:
            if (auto call = SinkOf(channel))
                call->OnRequestFailure();
            break;
        case kOpenConfirmation:
        {
            DWORD remoteId = 0, window = 0, maxPacket = 0;
            packet->Get_uint32(remoteId);
            packet->Get_uint32(window);
            packet->Get_uint32(maxPacket);
            if (!channel->IsAwaitingConfirmation())
            {
                ProtocolError(m_pump, "unexpected channel open reply");
                break;
            }
            channel->OnConfirmed(remoteId, window, maxPacket);
            if (auto call = SinkOf(channel))
                call->OnOpenConfirmation();
            break;
        }
        case kOpenFailure:
        {
            DWORD reason = 0;
            std::string description;
            packet->Get_uint32(reason);
            packet->Get_string(description);
            if (!channel->IsAwaitingConfirmation())
            {
                ProtocolError(m_pump, "unexpected channel open reply");
                break;
            }
            if (auto call = SinkOf(channel))
                call->OnOpenFailure(reason, description);
            channel->Abandon();
            Drop(channel);
            return;
        }
        default:
            break;
        }
        if (channel->IsFinished())
        {
            {
                std::lock_guard guard(m_lock);
                auto it = m_channels.find(channel->GetLocalChannelId());
                if (it == m_channels.end() || it->second != channel)
                    return;
                m_channels.erase(it);
            }
            Finish(channel);
            channel->Release();
        }
    }

    // Tells the sink once that its channel is over, then lets it go.
    static void Finish(Channel* channel)
    {
        if (IChannelSink* sink = channel->TakeSinkForClose())
        {
            sink->OnClose(0);
            sink->Release();
        }
    }

public:
    const std::shared_ptr<OutputGate>& Gate() const { return m_gate; }

private:
    IPacketPump* m_pump;
    std::shared_ptr<OutputGate> m_gate = std::make_shared<OutputGate>();
    std::mutex m_lock;
    std::map<DWORD, Channel*> m_channels;
    DWORD m_nextId = 0;
    bool m_stopped = false;
};
}

namespace
{
// The running connection service with a reference, taken under the connection's lock so that the end of the
// connection cannot free it under us.
VInterfacePtr<ConnectionService> HoldConnectionService(IPacketPump* pump)
{
    pump->Lock();
    VInterfacePtr<ConnectionService> service = dynamic_cast<ConnectionService*>(pump->GetConnectionService());
    pump->Unlock();
    return service;
}
}

void SetOpenRefusal(IChannel* channel, DWORD reason, const std::string& description)
{
    if (auto* own = dynamic_cast<Channel*>(channel))
        own->SetOpenRefusal(reason, description);
}

void RefuseChannelOpen(IPacketPump* pump, IChannel* channel, DWORD reason, const std::string& description)
{
    auto* own = dynamic_cast<Channel*>(channel);
    if (own == nullptr)
        return;
    if (VInterfacePtr<ConnectionService> service = HoldConnectionService(pump))
        service->RefuseDeferred(own, reason, description);
    else
        own->RefuseOpen(reason, description);
}

IChannel* CreateServerChannel(IPacketPump* pump, IChannelSink* sink)
{
    VInterfacePtr<ConnectionService> service = HoldConnectionService(pump);
    return service != nullptr ? service->OpenChannel(sink) : nullptr;
}

std::shared_ptr<OutputGate> OutputGateOf(Service* service)
{
    auto* connection = dynamic_cast<ConnectionService*>(service);
    return connection != nullptr ? connection->Gate() : nullptr;
}

ChannelIterator::ChannelIterator(Service* connectionService)
{
    if (auto* service = dynamic_cast<ConnectionService*>(connectionService))
        m_channels = service->Snapshot();
}

ChannelIterator::~ChannelIterator()
{
    for (IChannel* channel : m_channels)
        channel->Release();
}

bool ChannelIterator::operator()(IChannel** channel)
{
    if (channel == nullptr || m_next >= m_channels.size())
        return false;
    *channel = m_channels[m_next++];
    return true;
}

Service* CreateConnectionService(IPacketPump* pump)
{
    return new ConnectionService(pump);
}

ChannelListener AddChannelListener(const char* channelType, ChannelListener listener)
{
    std::lock_guard guard(g_tableLock);
    ChannelListener& entry = Listeners()[channelType];
    ChannelListener previous = entry;
    entry = listener;
    if (listener == nullptr)
        Listeners().erase(channelType);
    return previous;
}

GlobalRequestHandler AddGlobalRequestHandler(const char* name, GlobalRequestHandler handler)
{
    std::lock_guard guard(g_tableLock);
    GlobalRequestHandler& entry = Handlers()[name];
    GlobalRequestHandler previous = entry;
    entry = handler;
    if (handler == nullptr)
        Handlers().erase(name);
    return previous;
}
}
