#pragma once
// One channel of the connection service: its windows, its sink and its close handshake.

#include "SSH2/IChannel.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ServerTransportEngine.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace SSH2
{
class OutputGate;

class Channel final : public IChannel
{
public:
    static constexpr DWORD kDefaultWindow = 2 * 1024 * 1024;
    static constexpr DWORD kDefaultMaxPacket = 32768;
    // The largest channel data either side may put in one message: a CHANNEL_DATA of that size, with its
    // channel header, the transport's length, padding and what compression may add, stays within the transport's
    // packet limit.
    static constexpr DWORD kLargestPacket = ServerTransportEngine::kMaxPacketLength - 1024;

    // The gate (when there is one) holds the channel's data back while the transport's output waits.
    Channel(IPacketPump* pump, std::shared_ptr<OutputGate> gate, DWORD localId, DWORD remoteId, DWORD remoteWindow,
            DWORD remoteMaxPacket);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    void Close(DWORD flags) override;
    DWORD Send(const void* data, DWORD length) override;
    DWORD SendData(DWORD extended, const void* data, DWORD length) override;
    SSHPacket* NewDataPacket(DWORD& count, DWORD reserved1, DWORD reserved2) override;
    void SetWindowAndPacket(DWORD window, DWORD maxPacket) override;
    void AdjustWindow(DWORD bytes) override;
    void ReturnWindow(DWORD bytes) override;
    DWORD GetLocalWindow() override;
    void ReplySuccess(bool wantReply) override;
    void ReplyFailure(bool wantReply) override;
    void SendEof() override;
    DWORD GetLocalChannelId() override { return m_localId; }
    DWORD GetRemoteChannelId() override { return m_remoteId; }
    void SetSink(IChannelSink* sink) override;
    IChannelSink* GetSink() override;

    // Used by the connection service, which owns the dispatch.
    void SendOpenConfirmation();
    // The type-specific data of the client's CHANNEL_OPEN (after the maximum packet).
    void SetOpenData(ByteView data) { m_openData.Assign(data); }
    const SSHBuffer& GetOpenData() const { return m_openData; }
    // A channel whose confirmation waits for something (an outgoing connect): the service does not confirm it
    // after OnOpen; Confirm or RefuseOpen answers the client later.
    void DeferConfirmation() { m_confirmDeferred = true; }
    bool IsConfirmationDeferred() const { return m_confirmDeferred; }
    void Confirm();
    // CHANNEL_OPEN_FAILURE for a client's open that was not confirmed; the channel is then finished.
    void RefuseOpen(DWORD reason, const std::string& description);
    bool IsRefused();
    // What the client is told when the listener gives the open no sink (SetOpenRefusal); reason 0 when the
    // listener said nothing.
    void SetOpenRefusal(DWORD reason, const std::string& description)
    {
        m_refusalReason = reason;
        m_refusalText = description;
    }
    DWORD GetOpenRefusalReason() const { return m_refusalReason; }
    const std::string& GetOpenRefusalText() const { return m_refusalText; }
    // A channel this side opens: CHANNEL_OPEN of the type with its data; the client's answer comes as
    // OnOpenConfirmation or OnOpenFailure.
    void SendOpen(const char* type, ByteView data);
    bool IsAwaitingConfirmation();
    void OnConfirmed(DWORD remoteId, DWORD remoteWindow, DWORD remoteMaxPacket);
    void AddRemoteWindow(DWORD bytes);
    // False when the client sent beyond the window we granted.
    bool ConsumeLocalWindow(DWORD bytes);
    // A request whose reply the sink owes; its reply goes out in the request's turn.
    void ExpectReply();
    // A request refused before any sink saw it: its failure goes out after the replies the sink still owes for the
    // requests before it, so the client reads each answer as the one to its own request.
    void RefuseRequest(bool wantReply);
    // Marks the client's CLOSE; answers true when ours must still be sent.
    bool OnRemoteClose();
    bool IsFinished();
    // Once: answers the sink to tell about the close (with a reference), null afterwards.
    IChannelSink* TakeSinkForClose();
    // Ends the channel without any message (the connection is gone).
    void Abandon();

private:
    ~Channel();
    void Reply(BYTE type, bool wantReply);
    void SendAnsweredReplies();
    // False while the transport's output is over its bound: the sink is told when it may send again.
    bool Admitted();
    // The part of the peer's first window that the channel keeps in flight (the gate's rule).
    DWORD WindowInUse(DWORD window) const;

    LONG m_refs = 1;
    IPacketPump* m_pump;
    std::shared_ptr<OutputGate> m_gate;
    std::mutex m_lock;
    DWORD m_localId;
    DWORD m_remoteId;
    DWORD m_remoteWindow;
    DWORD m_remoteMaxPacket;
    DWORD m_localWindow = kDefaultWindow;
    DWORD m_localMaxPacket = kDefaultMaxPacket;
    // The largest window the client has been given, and the passed-on bytes not yet granted back.
    DWORD m_largestWindow = kDefaultWindow;
    DWORD m_windowOwed = 0;
    // The replies the client waits for, in the order of its requests: 0 while unanswered, else the reply's type.
    std::deque<BYTE> m_replies;
    IChannelSink* m_sink = nullptr;
    bool m_eofSent = false;
    bool m_closeSent = false;
    bool m_closeReceived = false;
    bool m_closeTold = false;
    bool m_abandoned = false;
    bool m_confirmDeferred = false;
    bool m_confirmed = false;
    bool m_refused = false;
    bool m_awaitingConfirmation = false;
    SSHBuffer m_openData;
    DWORD m_refusalReason = 0;
    std::string m_refusalText;
};
}
