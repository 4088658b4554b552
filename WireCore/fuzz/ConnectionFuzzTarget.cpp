#include "FuzzTarget.h"
#include "PlainPump.h"

#include "Core/VUnknown.h"
#include "IO/VPacket.h"
#include "SSH2/ConnectionService.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/PacketChannel.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/Service.h"
#include "SSH2/TcpChannel.h"

#include <algorithm>
#include <string>

namespace SSH2Fuzz
{
namespace
{
// The connection as the connection service sees it after authentication: what it sends is dropped, a disconnect
// ends the input.
class Pump final : public PlainPump
{
public:
    void SendPacket(SSH2::SSHPacket* packet) override { packet->Release(); }
    void Disconnect(DWORD, IReportMessageParams*, IReportMessageParams*, bool) override { m_disconnected = true; }
    SSH2::Service* GetConnectionService() override { return m_service; }
    SSH2::ITransportSink* GetTransportSink() override { return m_transportSink; }

    SSH2::Service* m_service = nullptr;
    SSH2::ITransportSink* m_transportSink = nullptr;
    bool m_disconnected = false;
};

// The session: answers forwarding opens with a refusal, as a server whose rules allow none.
class Session final : public VUnknown<SSH2::ITransportSink>,
                      public SSH2::ITcpChannelSink,
                      public SSH2::IUnsupportedChannelSink,
                      public SSH2::IRefusedTextSink
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == SSH2::IID_ITcpChannelSink && object != nullptr)
        {
            *object = static_cast<SSH2::ITcpChannelSink*>(this);
            AddRef();
            return S_OK;
        }
        return VUnknown<SSH2::ITransportSink>::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return VUnknown<SSH2::ITransportSink>::AddRef(); }
    ULONG Release() override { return VUnknown<SSH2::ITransportSink>::Release(); }

    void OnTransportReady() override {}
    void OnDisconnected(IReportMessageParams*, bool) override {}
    void OnDebugMessage(IReportMessageParams*, unsigned) override {}
    void OnActivity(int) override {}

    void OnOpenRequest(SSH2::ITcpChannel* channel) override { channel->Refuse(nullptr, 1); }
    void OnConnectFailure(SSH2::ITcpChannel*, DWORD, IReportMessageParams**) override {}
    void OnOpenFailure(SSH2::ITcpChannel*, DWORD, const char*, DWORD) override {}

    void OnUnsupportedChannel(std::string_view) override {}
    void OnTextHoldingNul(std::string_view, std::string_view) override {}
};

// A subsystem on a packet channel: answers each packet, takes streamed ones in pieces.
class Subsystem final : public VUnknown<SSH2::IPacketChannelSink>,
                        public SSH2::IChannelSink,
                        public SSH2::IPacketChannelStream
{
public:
    explicit Subsystem(SSH2::IPacketChannel* channel) : m_channel(channel) { m_channel->AddRef(); }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        return VUnknown<SSH2::IPacketChannelSink>::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return VUnknown<SSH2::IPacketChannelSink>::AddRef(); }
    ULONG Release() override { return VUnknown<SSH2::IPacketChannelSink>::Release(); }

    void OnPacket(SSH2::SSHPacket* packet) override
    {
        DWORD length = 0;
        BYTE type = 0;
        packet->Get_uint32(length);
        packet->Get_byte(type);
        auto* reply = new VPacket();
        reply->PutUInt32(0);
        reply->PutByte(type);
        reply->PutUInt32(length);
        m_channel->SendPacket(reply, 0);
        reply->Release();
    }
    bool AcceptStream(SSH2::SSHPacket* header) override
    {
        DWORD length = 0;
        BYTE type = 0;
        header->Get_uint32(length);
        header->Get_byte(type);
        header->Rewind(-1);
        return type == 6;
    }
    bool OnStreamStart(SSH2::SSHPacket*) override { return true; }
    void OnStreamData(const BYTE*, DWORD, ULONG_PTR) override {}
    void OnStreamEnd() override {}

    void OnWindowAdjust() override {}
    void OnData(const BYTE*, DWORD, ULONG_PTR) override {}
    void OnExtendedData(DWORD, const BYTE*, DWORD) override { m_channel->Close(0); }
    void OnEof() override { m_channel->SendEof(); }
    void OnOpen() override {}
    void OnOpenConfirmation() override {}
    void OnOpenFailure(DWORD, const std::string&) override {}
    void OnClose(DWORD) override {}
    void OnRequest(const char*, bool wantReply, SSH2::SSHPacket*) override { m_channel->ReplyFailure(wantReply); }
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    const char* GetName() override { return "fuzz-subsystem"; }
    std::string GetChannelType() override { return "subsystem"; }

private:
    ~Subsystem() override { m_channel->Release(); }

    SSH2::IPacketChannel* m_channel;
};

// A session channel: "exec" echoes its input and grants the window back, "subsystem" hands the channel to a
// packet channel, other requests are refused, EOF ends the channel.
class SessionChannel final : public VUnknown<SSH2::IChannelSink>
{
public:
    SessionChannel(SSH2::IPacketPump* pump, SSH2::IChannel* channel) : m_pump(pump), m_channel(channel)
    {
        m_channel->AddRef();
    }

    void OnOpen() override { m_channel->SetWindowAndPacket(0, 32768); }
    void OnRequest(const char* name, bool wantReply, SSH2::SSHPacket* packet) override
    {
        std::string request(name);
        std::string argument;
        packet->Get_string(argument);
        if (request == "exec")
        {
            m_channel->ReplySuccess(wantReply);
            m_channel->AdjustWindow(64 * 1024);
            m_channel->Send(argument.data(), static_cast<DWORD>(argument.size()));
        }
        else if (request == "subsystem")
        {
            SSH2::IPacketChannel* packetChannel = SSH2::CreatePacketChannel(m_pump, m_channel);
            auto* subsystem = new Subsystem(packetChannel);
            packetChannel->SetSink(subsystem);
            packetChannel->EnableStreaming(29);
            packetChannel->ReplySuccess(wantReply);
            subsystem->Release();
            packetChannel->Release();
        }
        else
            m_channel->ReplyFailure(wantReply);
    }
    void OnData(const BYTE* data, DWORD length, ULONG_PTR) override
    {
        m_channel->Send(data, length);
        m_channel->AdjustWindow(length);
    }
    void OnWindowAdjust() override {}
    void OnExtendedData(DWORD, const BYTE* data, DWORD length) override
    {
        m_channel->SendData(1, data, length);
        m_channel->AdjustWindow(length);
    }
    void OnEof() override
    {
        m_channel->SendEof();
        m_channel->Close(0);
    }
    void OnOpenConfirmation() override {}
    void OnOpenFailure(DWORD, const std::string&) override {}
    void OnClose(DWORD) override {}
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    const char* GetName() override { return "fuzz-session"; }
    std::string GetChannelType() override { return "session"; }

private:
    ~SessionChannel() override { m_channel->Release(); }

    SSH2::IPacketPump* m_pump;
    SSH2::IChannel* m_channel;
};

SSH2::IChannelSink* OpenSession(SSH2::ITransportSink*, SSH2::IPacketPump* pump, SSH2::IChannel* channel)
{
    return new SessionChannel(pump, channel);
}

SSH2::IChannelSink* OpenDirectTcpip(SSH2::ITransportSink* transportSink, SSH2::IPacketPump* pump,
                                    SSH2::IChannel* channel)
{
    SSH2::ITcpChannel* tcp = SSH2::CreateTcpChannel(transportSink, pump, nullptr, channel);
    return tcp != nullptr ? dynamic_cast<SSH2::IChannelSink*>(tcp) : nullptr;
}

void GlobalRequest(SSH2::ITransportSink*, SSH2::SSHPacket* packet, bool)
{
    std::string address;
    DWORD port = 0;
    packet->Get_string(address);
    packet->Get_uint32(port);
}

// The channel types and global request of this input, with the process's own put back afterwards.
class Registrations
{
public:
    Registrations()
        : m_session(SSH2::AddChannelListener("session", OpenSession)),
          m_directTcpip(SSH2::AddChannelListener("direct-tcpip", OpenDirectTcpip)),
          m_forward(SSH2::AddGlobalRequestHandler("tcpip-forward", GlobalRequest))
    {
    }
    ~Registrations()
    {
        SSH2::AddChannelListener("session", m_session);
        SSH2::AddChannelListener("direct-tcpip", m_directTcpip);
        SSH2::AddGlobalRequestHandler("tcpip-forward", m_forward);
    }

private:
    SSH2::ChannelListener m_session;
    SSH2::ChannelListener m_directTcpip;
    SSH2::GlobalRequestHandler m_forward;
};
}

void RunConnection(const std::uint8_t* data, std::size_t size)
{
    Registrations registrations;
    Pump pump;
    auto* session = new Session();
    pump.m_transportSink = session;
    pump.m_service = SSH2::CreateConnectionService(&pump);
    pump.m_service->Start();
    std::size_t at = 0;
    while (!pump.m_disconnected && at + 2 <= size)
    {
        std::size_t length = (std::size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        length = std::min(length, size - at);
        // Only connection-layer messages reach the service, as the transport routes them.
        if (length == 0 || data[at] < 80 || data[at] > 127)
        {
            at += length;
            continue;
        }
        auto* packet = new SSH2::SSHPacket(length, false);
        packet->AppendBytes(data + at, length);
        packet->Seal();
        at += length;
        try
        {
            pump.m_service->ProcessPacket(packet);
        }
        catch (const SSH2::SSHPacketError&)
        {
            pump.m_disconnected = true;
        }
        packet->Release();
    }
    pump.m_service->Stop();
    pump.m_service->Release();
    session->Release();
}
}
