#include "SSH2/TcpChannel.h"

#include "Channel.h"
#include "ConnectionControl.h"
#include "Core/VInterfacePtr.h"
#include "Core/VUnknown.h"
#include "IO/VBasicBuffer.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/WireReader.h"
#include "Win32/Text.h"
#include "Win32/Winsock.h"

#include <string>
#include <utility>
#include <vector>

namespace SSH2
{
namespace
{
constexpr DWORD kDefaultBufferSize = 64 * 1024;
constexpr DWORD kConnectFailed = 2;
constexpr DWORD kOpenFailureIds[] = {0xE1100061, 0xE1100062, 0xE1100063, 0xE1100064};

// Relays one TCP connection and one channel. Its state is guarded by the connection's lock, which is the
// outermost lock; the channel's sends take it again (it is re-entrant), the socket never calls back inside a
// call.
class TcpChannel final : public VUnknown<ITcpChannel>, public IChannelSink, public ISocketSink
{
public:
    TcpChannel(ITransportSink* transportSink, IPacketPump* pump, ITcpChannelSink* sink, IChannel* channel)
        : m_pump(pump), m_sink(sink), m_channel(channel)
    {
        m_pump->AddRef();
        if (m_sink == nullptr && transportSink != nullptr)
            transportSink->QueryInterface(IID_ITcpChannelSink, reinterpret_cast<void**>(&m_sink));
        else if (m_sink != nullptr)
            m_sink->AddRef();
        if (m_channel != nullptr)
        {
            m_channel->AddRef();
            if (auto* own = dynamic_cast<Channel*>(m_channel))
                ReadTarget(own->GetOpenData());
        }
    }

    HRESULT QueryInterface(REFIID iid, void** object) override { return VUnknown<ITcpChannel>::QueryInterface(iid, object); }
    ULONG AddRef() override { return VUnknown<ITcpChannel>::AddRef(); }
    ULONG Release() override { return VUnknown<ITcpChannel>::Release(); }

    // ITcpChannel
    void SetReceiveWindow(DWORD value) override { m_window = value != 0 ? value : Channel::kDefaultWindow; }
    void SetMaxPacket(DWORD value) override { m_maxPacket = value != 0 ? value : Channel::kDefaultMaxPacket; }
    void SetBufferCount(DWORD) override {}
    void SetBufferSize(DWORD value) override { m_bufferSize = value != 0 ? value : kDefaultBufferSize; }

    const char* GetTarget(USHORT* port) override
    {
        if (port != nullptr)
            *port = static_cast<USHORT>(m_targetPort);
        return m_targetHost.c_str();
    }

    void Refuse(IReportMessageParams* message, DWORD reason) override
    {
        std::string text = message != nullptr && message->GetMessageId() != 0
                               ? Utf16ToUtf8(message->GetTextOneLine())
                               : std::string("open refused");
        if (m_channel != nullptr)
            RefuseChannelOpen(m_pump, m_channel, reason, text);
    }

    void SetSocket(ISocket* socket) override
    {
        if (socket == nullptr)
            return;
        socket->AddRef();
        m_pump->Lock();
        ISocket* previous = m_socket;
        m_socket = socket;
        m_pump->Unlock();
        if (previous != nullptr)
            previous->Release();
        socket->SetSink(this);
    }

    void BeginConnect() override {}

    void OpenForwarded(const char* connectedAddress, DWORD connectedPort, const char* originatorAddress,
                       DWORD originatorPort) override
    {
        m_originator = originatorAddress != nullptr ? originatorAddress : "";
        SSHBuffer data;
        data.AppendString(std::string_view(connectedAddress != nullptr ? connectedAddress : ""));
        data.AppendUint32(connectedPort);
        data.AppendString(std::string_view(m_originator));
        data.AppendUint32(originatorPort);
        Open("forwarded-tcpip", data);
    }

    void OpenAgentChannel() override { Open("auth-agent@openssh.com", {}); }

    const char* GetOriginatorAddress() override { return m_originator.c_str(); }

    void HoldUntilClosed(IUnknown* object) override
    {
        if (object == nullptr)
            return;
        object->AddRef();
        m_pump->Lock();
        const bool closed = m_closed;
        if (!closed)
            m_held.push_back(object);
        m_pump->Unlock();
        if (closed)
            object->Release();
    }

    // IChannelSink
    void OnOpen() override
    {
        if (auto* own = dynamic_cast<Channel*>(m_channel))
            own->DeferConfirmation();
        m_channel->SetWindowAndPacket(m_window, m_maxPacket);
        if (m_sink == nullptr)
        {
            RefuseChannelOpen(m_pump, m_channel, 1, "forwarding is not available");
            return;
        }
        m_sink->OnOpenRequest(this);
    }

    void OnWindowAdjust() override { Flush(); }

    void OnData(const BYTE* data, DWORD length, ULONG_PTR) override
    {
        ISocket* socket = Socket();
        if (socket == nullptr)
            return;
        auto* buffer = new VBasicBuffer(length, false);
        buffer->Append(data, length, 0);
        m_pump->Lock();
        ++m_writesOwed;
        m_pump->Unlock();
        socket->Write(nullptr, buffer);
        buffer->Release();
        socket->Release();
    }

    void OnExtendedData(DWORD, const BYTE*, DWORD) override {}

    // The client is done sending: the target hears the end of its input, after what is still on its way to it,
    // and may still answer. The channel ends once the target has ended too.
    void OnEof() override
    {
        if (ISocket* socket = Socket())
        {
            socket->Shutdown(SD_SEND);
            socket->Release();
        }
        if (Ended(m_clientEnded))
            m_channel->Close(0);
    }

    void OnOpenConfirmation() override { ReadMore(nullptr); }

    void OnOpenFailure(DWORD reason, const std::string& description) override
    {
        // RFC 4254 reasons 1-4 map onto WireCore's messages of the same order.
        DWORD messageId = reason >= 1 && reason <= 4 ? kOpenFailureIds[reason - 1] : kOpenFailureIds[0];
        if (m_sink != nullptr)
            m_sink->OnOpenFailure(this, messageId, description.c_str(), 0);
        OnClose(0);
    }

    // What the client sent before its end still reaches the target: a socket with writes owed closes once the last
    // of them is done (OnWrite). Without the client's end the stream was cut, and the socket closes at once.
    void OnClose(DWORD) override
    {
        m_pump->Lock();
        m_closed = true;
        ISocket* socket = m_clientEnded && m_writesOwed != 0 ? nullptr : std::exchange(m_socket, nullptr);
        std::vector<IUnknown*> held;
        held.swap(m_held);
        m_pump->Unlock();
        CloseSocket(socket);
        for (IUnknown* object : held)
            object->Release();
    }

    void OnRequest(const char*, bool wantReply, SSHPacket*) override { m_channel->ReplyFailure(wantReply); }
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    const char* GetName() override { return "direct-tcpip"; }
    std::string GetChannelType() override { return "direct-tcpip"; }

    // ISocketSink
    void OnConnect(void*, DWORD error) override
    {
        VInterfacePtr<TcpChannel> self(this);
        if (error == 0)
        {
            if (auto* own = dynamic_cast<Channel*>(m_channel))
                own->Confirm();
            ReadMore(nullptr);
            return;
        }
        IReportMessageParams* message = nullptr;
        if (m_sink != nullptr)
            m_sink->OnConnectFailure(this, error, &message);
        std::string text = message != nullptr && message->GetMessageId() != 0 ? Utf16ToUtf8(message->GetTextOneLine())
                                                                                : "connect failed";
        if (message != nullptr)
            message->Release();
        RefuseChannelOpen(m_pump, m_channel, kConnectFailed, text);
    }

    void OnRead(void*, DWORD error, IBuffer* buffer) override
    {
        VInterfacePtr<TcpChannel> self(this);
        // A read that was under way when the channel closed; its socket only finishes its writes.
        m_pump->Lock();
        const bool closed = m_closed;
        m_pump->Unlock();
        if (closed)
            return;
        if (error != 0 || buffer == nullptr || buffer->GetLength() == 0)
        {
            // The target is done sending: the client hears EOF and may still send to it, as a stream closed in one
            // direction keeps the other. The channel ends once the client has ended too; a socket error ends it at
            // once.
            if (error != 0)
            {
                m_channel->Close(0);
                return;
            }
            m_channel->SendEof();
            if (Ended(m_targetEnded))
                m_channel->Close(0);
            return;
        }
        m_pump->Lock();
        m_pending.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetLength());
        m_reading = false;
        m_pump->Unlock();
        Flush(buffer);
    }

    void OnWrite(void*, DWORD error, IBuffer*, DWORD bytes) override
    {
        VInterfacePtr<TcpChannel> self(this);
        m_pump->Lock();
        --m_writesOwed;
        const bool closed = m_closed;
        ISocket* finished = closed && (m_writesOwed == 0 || error != 0) ? std::exchange(m_socket, nullptr) : nullptr;
        m_pump->Unlock();
        if (closed)
        {
            CloseSocket(finished);
            return;
        }
        if (error != 0)
        {
            m_channel->Close(0);
            return;
        }
        // The client may send again what the target has taken. It is granted back once it is no less than what
        // the client may still send: one adjust per packet would double the messages of a busy forward, and the
        // client is never left without window while writes are owed.
        m_pump->Lock();
        m_consumed += bytes;
        if (m_consumed >= m_channel->GetLocalWindow())
        {
            m_channel->AdjustWindow(m_consumed);
            m_consumed = 0;
        }
        m_pump->Unlock();
    }

    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}

private:
    ~TcpChannel() override
    {
        for (IUnknown* object : m_held)
            object->Release();
        if (m_socket != nullptr)
            m_socket->Release();
        if (m_channel != nullptr)
            m_channel->Release();
        if (m_sink != nullptr)
            m_sink->Release();
        m_pump->Release();
    }

    void Open(const char* type, const SSHBuffer& data)
    {
        VInterfacePtr<TcpChannel> self(this);
        IChannel* channel = CreateServerChannel(m_pump, this);
        if (channel == nullptr)
        {
            OnClose(0);
            return;
        }
        m_pump->Lock();
        IChannel* previous = m_channel;
        m_channel = channel;
        m_pump->Unlock();
        if (previous != nullptr)
            previous->Release();
        static_cast<Channel*>(channel)->SendOpen(type, data.View());
    }

    void ReadTarget(const SSHBuffer& data)
    {
        WireReader reader(data.View());
        std::uint32_t port = 0;
        if (reader.GetString(m_targetHost) && reader.GetUint32(port))
            m_targetPort = port;
    }

    // Marks one direction of the stream as ended; true when the other had ended already.
    bool Ended(bool& direction)
    {
        m_pump->Lock();
        direction = true;
        const bool both = m_clientEnded && m_targetEnded;
        m_pump->Unlock();
        return both;
    }

    // Closes a socket this channel let go of, if any.
    static void CloseSocket(ISocket* socket)
    {
        if (socket == nullptr)
            return;
        socket->Close();
        socket->SetSink(nullptr);
        socket->Release();
    }

    ISocket* Socket()
    {
        m_pump->Lock();
        ISocket* socket = m_socket;
        if (socket != nullptr)
            socket->AddRef();
        m_pump->Unlock();
        return socket;
    }

    // Sends what the client's window takes; the next read is issued only once everything read was sent, so a
    // closed window holds the target back.
    void Flush(IBuffer* buffer = nullptr)
    {
        m_pump->Lock();
        if (!m_pending.empty())
        {
            DWORD sent = m_channel->Send(m_pending.data(), static_cast<DWORD>(m_pending.size()));
            m_pending.erase(0, sent);
        }
        m_pump->Unlock();
        ReadMore(buffer);
    }

    // Issues the socket's next read unless one is in flight or data still waits for the window. The check and the
    // mark are one step under the connection's lock: a read's completion and a window adjust on two threads never
    // both issue one, so at most one read of the socket runs and its data goes out in the order it came.
    void ReadMore(IBuffer* buffer)
    {
        m_pump->Lock();
        ISocket* socket = m_pending.empty() && !m_reading && !m_closed ? m_socket : nullptr;
        if (socket != nullptr)
        {
            socket->AddRef();
            m_reading = true;
        }
        m_pump->Unlock();
        if (socket == nullptr)
            return;
        if (buffer == nullptr)
        {
            auto* fresh = new VBasicBuffer(m_bufferSize, false);
            socket->Read(nullptr, fresh);
            fresh->Release();
        }
        else
        {
            buffer->SetLength(0);
            socket->Read(nullptr, buffer);
        }
        socket->Release();
    }

    IPacketPump* m_pump;
    ITcpChannelSink* m_sink;
    IChannel* m_channel;
    ISocket* m_socket = nullptr;
    std::vector<IUnknown*> m_held;
    std::string m_targetHost;
    std::string m_originator;
    std::uint32_t m_targetPort = 0;
    DWORD m_window = Channel::kDefaultWindow;
    DWORD m_maxPacket = Channel::kDefaultMaxPacket;
    DWORD m_bufferSize = kDefaultBufferSize;
    std::string m_pending;
    DWORD m_consumed = 0;
    // Writes given to the socket whose completion has not come yet.
    DWORD m_writesOwed = 0;
    bool m_reading = false;
    bool m_closed = false;
    // The client sent EOF; the target's socket ended its sending.
    bool m_clientEnded = false;
    bool m_targetEnded = false;
};
}

ITcpChannel* CreateTcpChannel(ITransportSink* transportSink, IPacketPump* pump, ITcpChannelSink* sink,
                              IChannel* channel)
{
    if (pump == nullptr)
        return nullptr;
    return new TcpChannel(transportSink, pump, sink, channel);
}
}
