#include "SSH2/PacketChannel.h"

#include "Core/VInterfacePtr.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"
#include "Win32/Interlocked.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace SSH2
{
namespace
{
constexpr DWORD kWindow = 4 * 1024 * 1024;
// While more answers than this wait for the client's window, no more requests are taken from the channel and the
// client gets no window back for them: the subsystem's answers cannot pile up without bound behind a client that
// asks for everything before it reads (requests of a few bytes each can ask for gigabytes within one window).
// The requests wait in the channel, bounded by the window, and are taken again as the client reads.
constexpr ULONGLONG kQueueLimit = kWindow;
// Packets not taken as a stream are assembled whole up to this size; a longer one closes the channel once it is
// known that no stream takes it.
constexpr DWORD kMaxWholePacket = 256 * 1024 + 64;
constexpr DWORD kMinPacket = 5;

// The channel's events reach this object first; its sink (the subsystem) gets the ones it does not consume.
// Outgoing state is guarded by the connection's lock, the outermost lock. Incoming framing and the events that
// reach the subsystem's state run under the input lock, one at a time: the connection's dispatch brings most of
// them, and the thread that drains the connection's output resumes requests held while answers waited.
class PacketChannel final : public IPacketChannel, public IChannelSink
{
public:
    PacketChannel(IPacketPump* pump, IChannel* channel) : m_pump(pump), m_channel(channel)
    {
        m_pump->AddRef();
        m_channel->AddRef();
    }

    HRESULT QueryInterface(REFIID, void** object) override
    {
        if (object != nullptr)
            *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    ULONG Release() override
    {
        LONG refs = InterlockedDecrement(&m_refs);
        if (refs == 0)
            delete this;
        return static_cast<ULONG>(refs);
    }

    void Attach()
    {
        m_channel->SetSink(this);
        // A large window keeps a transfer limited by the cipher, not by round trips.
        DWORD window = m_channel->GetLocalWindow();
        if (window < kWindow)
            m_channel->AdjustWindow(kWindow - window);
    }

    // IChannel: the channel's own operations.
    void Close(DWORD flags) override { m_channel->Close(flags); }
    DWORD Send(const void* data, DWORD length) override { return m_channel->Send(data, length); }
    DWORD SendData(DWORD extended, const void* data, DWORD length) override
    {
        return m_channel->SendData(extended, data, length);
    }
    SSHPacket* NewDataPacket(DWORD& count, DWORD a, DWORD b) override { return m_channel->NewDataPacket(count, a, b); }
    void SetWindowAndPacket(DWORD window, DWORD maxPacket) override { m_channel->SetWindowAndPacket(window, maxPacket); }
    void AdjustWindow(DWORD bytes) override { m_channel->AdjustWindow(bytes); }
    void ReturnWindow(DWORD bytes) override { m_channel->ReturnWindow(bytes); }
    DWORD GetLocalWindow() override { return m_channel->GetLocalWindow(); }
    void ReplySuccess(bool wantReply) override { m_channel->ReplySuccess(wantReply); }
    void ReplyFailure(bool wantReply) override { m_channel->ReplyFailure(wantReply); }
    void SendEof() override { m_channel->SendEof(); }
    DWORD GetLocalChannelId() override { return m_channel->GetLocalChannelId(); }
    DWORD GetRemoteChannelId() override { return m_channel->GetRemoteChannelId(); }

    void SetSink(IChannelSink* sink) override
    {
        if (sink != nullptr)
            sink->AddRef();
        m_pump->Lock();
        IChannelSink* previous = m_sink;
        m_sink = sink;
        m_packetSink = dynamic_cast<IPacketChannelSink*>(sink);
        m_stream = dynamic_cast<IPacketChannelStream*>(sink);
        m_pump->Unlock();
        if (previous != nullptr)
            previous->Release();
    }

    IChannelSink* GetSink() override
    {
        m_pump->Lock();
        IChannelSink* sink = m_sink;
        if (sink != nullptr)
            sink->AddRef();
        m_pump->Unlock();
        return sink;
    }

    // IPacketChannel
    void EnableStreaming(DWORD headerLength) override { m_header = headerLength; }

    void SendPacket(IPacket* record, DWORD) override
    {
        if (record == nullptr)
            return;
        DWORD length = record->GetLength();
        if (length < 4)
            return;
        record->PutUInt32At(length - 4, 0);
        record->Rewind();
        std::vector<BYTE> bytes(length);
        IPacket::DataDescriptor descriptor{length, bytes.data()};
        if (!record->GetBytes(&descriptor, PacketRaw))
            return;
        m_pump->Lock();
        m_queued += length;
        // Answers that wait go out as one stream, so that a channel packet holds the end of one and the start of
        // the next: an answer a little longer than the client's packet size (a 32 KiB READ's) no longer costs a
        // packet for its last few bytes.
        if (m_outputSent == m_output.size())
        {
            m_output.swap(bytes);
            m_outputSent = 0;
        }
        else
            m_output.insert(m_output.end(), bytes.begin(), bytes.end());
        Flush();
        m_pump->Unlock();
    }

    void SendExitStatus(DWORD status) override { SSH2::SendExitStatus(m_pump, m_channel, status); }
    ULONGLONG GetQueuedOutputBytes() override
    {
        m_pump->Lock();
        ULONGLONG queued = m_queued;
        m_pump->Unlock();
        return queued;
    }

    // IChannelSink: the channel's events.
    void OnWindowAdjust() override
    {
        m_pump->Lock();
        Flush();
        m_pump->Unlock();
        m_deliveryAsked = true;
        DeliverAsked();
        if (auto sink = HoldSink())
            sink->OnWindowAdjust();
    }

    void OnData(const BYTE* data, DWORD length, ULONG_PTR) override
    {
        WithInput([&] {
            if (m_failed)
                return;
            m_in.insert(m_in.end(), data, data + length);
            Deliver();
        });
    }

    void OnExtendedData(DWORD type, const BYTE* data, DWORD length) override
    {
        WithInput([&] { Forward([&](IChannelSink* sink) { sink->OnExtendedData(type, data, length); }); });
    }
    void OnEof() override
    {
        WithInput([&] { Forward([](IChannelSink* sink) { sink->OnEof(); }); });
    }
    void OnOpen() override {}
    void OnOpenConfirmation() override {}
    void OnOpenFailure(DWORD, const std::string&) override {}
    void OnClose(DWORD messageId) override
    {
        WithInput([&] {
            Forward([&](IChannelSink* sink) { sink->OnClose(messageId); });
            SetSink(nullptr);
        });
    }
    void OnRequest(const char* name, bool wantReply, SSHPacket* packet) override
    {
        if (auto sink = HoldSink())
            sink->OnRequest(name, wantReply, packet);
        else
            m_channel->ReplyFailure(wantReply);
    }
    void OnRequestSuccess() override
    {
        Forward([](IChannelSink* sink) { sink->OnRequestSuccess(); });
    }
    void OnRequestFailure() override
    {
        Forward([](IChannelSink* sink) { sink->OnRequestFailure(); });
    }
    const char* GetName() override { return "packet channel"; }
    std::string GetChannelType() override
    {
        auto sink = HoldSink();
        return sink != nullptr ? sink->GetChannelType() : std::string();
    }

private:
    ~PacketChannel()
    {
        if (m_sink != nullptr)
            m_sink->Release();
        m_channel->Release();
        m_pump->Release();
    }

    // The sink with a reference held for the length of one call, released on every way out of it.
    VInterfacePtr<IChannelSink> HoldSink() { return VInterfacePtr<IChannelSink>::Adopt(GetSink()); }

    template <class Call>
    void Forward(Call call)
    {
        if (auto sink = HoldSink())
            call(sink);
    }

    // Sends queued packets as far as the client's window goes (connection lock held).
    void Flush()
    {
        if (m_outputSent < m_output.size())
        {
            const DWORD left = static_cast<DWORD>(m_output.size() - m_outputSent);
            const DWORD sent = m_channel->Send(m_output.data() + m_outputSent, left);
            m_outputSent += sent;
            m_queued -= sent;
        }
        // What went is dropped once it is half of what is held: each byte moves at most once on the way.
        if (m_outputSent == m_output.size())
        {
            m_output.clear();
            m_outputSent = 0;
        }
        else if (m_outputSent >= m_output.size() / 2)
        {
            m_output.erase(m_output.begin(), m_output.begin() + static_cast<std::ptrdiff_t>(m_outputSent));
            m_outputSent = 0;
        }
    }

    // Runs one input event under the input lock, then any delivery another thread asked for meanwhile.
    template <class Event>
    void WithInput(Event event)
    {
        {
            std::lock_guard guard(m_input);
            event();
        }
        DeliverAsked();
    }

    // Delivers what waits once the input lock is free. A thread that finds it taken leaves the ask to the holder,
    // which looks at it after letting go: no ask is lost, and no thread waits for another's requests.
    void DeliverAsked()
    {
        while (m_deliveryAsked && m_input.try_lock())
        {
            std::lock_guard guard(m_input, std::adopt_lock);
            m_deliveryAsked = false;
            Deliver();
        }
    }

    // Answers wait in bulk for the client's window: no more requests are taken until they go.
    bool AnswersWaiting()
    {
        m_pump->Lock();
        const bool waiting = m_queued >= kQueueLimit;
        m_pump->Unlock();
        return waiting;
    }

    // Gives the client back the window its delivered requests used, once that is worth a message and the answers
    // are not held up (connection lock held).
    void GrantWindow()
    {
        if (m_consumed < kWindow / 2 || m_failed || m_queued >= kQueueLimit)
            return;
        m_channel->AdjustWindow(m_consumed);
        m_consumed = 0;
    }

    static std::uint32_t Length(const BYTE* at)
    {
        return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) | at[3];
    }

    void Fail()
    {
        m_failed = true;
        m_in.clear();
        m_channel->Close(0);
    }

    // Cuts what has arrived into packets and stream pieces; the framing survives any split of the data. The rest
    // waits while answers do (input lock held).
    void Deliver()
    {
        std::size_t at = 0;
        while (!m_failed)
        {
            std::size_t available = m_in.size() - at;
            if (m_streamRemaining != 0)
            {
                if (available == 0)
                    break;
                DWORD piece = static_cast<DWORD>(std::min<std::size_t>(available, m_streamRemaining));
                m_stream->OnStreamData(m_in.data() + at, piece, 0);
                at += piece;
                m_streamRemaining -= piece;
                if (m_streamRemaining == 0)
                    m_stream->OnStreamEnd();
                continue;
            }
            if (available < 4 || AnswersWaiting())
                break;
            std::uint32_t length = Length(m_in.data() + at);
            if (length < kMinPacket)
            {
                Fail();
                break;
            }
            std::size_t total = 4 + std::size_t(length);
            if (available >= total)
            {
                // Held by its owner: a handler that finds the packet cut short throws out of OnPacket.
                auto packet = VInterfacePtr<SSHPacket>::Adopt(new SSHPacket(total, true));
                packet->AppendBytes(m_in.data() + at, total);
                packet->Seal();
                at += total;
                m_askedStream = false;
                if (m_packetSink != nullptr)
                    m_packetSink->OnPacket(packet);
                continue;
            }
            if (m_header != 0 && m_stream != nullptr && !m_askedStream && available >= m_header && total > m_header)
            {
                m_askedStream = true;
                auto header = VInterfacePtr<SSHPacket>::Adopt(new SSHPacket(m_header, true));
                header->AppendBytes(m_in.data() + at, m_header);
                header->Seal();
                bool accepted = m_stream->AcceptStream(header);
                if (accepted)
                {
                    header->Rewind(-1);
                    m_stream->OnStreamStart(header);
                    at += m_header;
                    m_streamRemaining = total - m_header;
                    m_askedStream = false;
                }
                if (accepted)
                    continue;
            }
            // A packet past the whole-packet bound waits while its header is still coming, however short the
            // channel's messages are; it ends the channel once no stream may take it.
            const bool streamMayTake = m_header != 0 && m_stream != nullptr && !m_askedStream && total > m_header;
            if (total > kMaxWholePacket && !streamMayTake)
                Fail();
            break;
        }
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(std::min(at, m_in.size())));
        m_pump->Lock();
        m_consumed += static_cast<DWORD>(at);
        GrantWindow();
        m_pump->Unlock();
    }

    LONG m_refs = 1;
    IPacketPump* m_pump;
    IChannel* m_channel;
    IChannelSink* m_sink = nullptr;
    IPacketChannelSink* m_packetSink = nullptr;
    IPacketChannelStream* m_stream = nullptr;
    DWORD m_header = 0;
    std::mutex m_input;
    std::atomic<bool> m_deliveryAsked{false};
    std::vector<BYTE> m_in;
    std::size_t m_streamRemaining = 0;
    bool m_askedStream = false;
    std::atomic<bool> m_failed{false};
    DWORD m_consumed = 0;
    // The answers not yet sent, one after another, from the first byte not sent.
    std::vector<BYTE> m_output;
    std::size_t m_outputSent = 0;
    ULONGLONG m_queued = 0;
};
}

IPacketChannel* CreatePacketChannel(IPacketPump* pump, IChannel* channel)
{
    if (pump == nullptr || channel == nullptr)
        return nullptr;
    auto* packetChannel = new PacketChannel(pump, channel);
    packetChannel->Attach();
    return packetChannel;
}
}
