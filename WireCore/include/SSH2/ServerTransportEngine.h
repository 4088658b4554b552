#pragma once
// The server side of the SSH transport as a state machine over bytes: identification exchange, the binary packet
// protocol, key exchange with strict-kex and ext-info, re-keying, the transport's own messages, and the dispatch
// of service messages. Received bytes go in through Receive; bytes to send collect in an output buffer that the
// socket side drains. It also is the packet pump the services see.

#include "SSH2/IPacketPump.h"
#include "SSH2/HostKeys.h"
#include "SSH2/PacketLayer.h"
#include "SSH2/SSHBuffer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SSH2
{
class KeyExchangeMethod;
class OutputGate;
class SSHPacket;

class ServerTransportEngine final : public IPacketPump
{
public:
    // Disconnect reasons of RFC 4253 section 11.1.
    enum DisconnectReason : DWORD
    {
        kHostNotAllowed = 1,
        kProtocolError = 2,
        kKeyExchangeFailed = 3,
        kMacError = 5,
        kCompressionError = 6,
        kServiceNotAvailable = 7,
        kProtocolVersionNotSupported = 8,
        kConnectionLost = 10,
        kByApplication = 11,
    };

    // WireCore's message ids for the end of a connection (its message table).
    static constexpr DWORD kMalformedPacketId = 0xE1100037;
    static constexpr DWORD kNegotiationFailedId = 0xE1100040;
    static constexpr DWORD kDisconnectReceivedId = 0xE1100041;
    static constexpr DWORD kConnectionLostId = 0xE1100042;
    static constexpr DWORD kKeyExchangeFailedId = 0xE1100043;
    static constexpr DWORD kBadMacId = 0xE1100044;
    static constexpr DWORD kInternalFaultId = 0xE1100045;

    // A connection's round trip when it is not known (no sample yet, or no TCP connection under the transport).
    static constexpr DWORD kUnknownRoundTrip = 0xFFFFFFFF;

    // The largest packet length taken or sent (RFC 4253 section 6.1 requires 35000; we take what OpenSSH takes).
    static constexpr std::uint32_t kMaxPacketLength = PacketLayer::kMaxPacketLength;

    struct Config
    {
        std::string kexMethods;
        std::string ciphersClientToServer;
        std::string ciphersServerToClient;
        std::string macsClientToServer;
        std::string macsServerToClient;
        std::string compressionsClientToServer;
        std::string compressionsServerToClient;
        int compressionLevel = 6;
    };

    class Events
    {
    public:
        // Output is waiting in the engine (called with the engine's lock held: only wake the writer).
        virtual void OnOutputReady() = 0;
        // The client's identification line has come (once, before its first key exchange).
        virtual void OnIdentificationReceived() {}
        // The reply of the first key exchange has been sent; the client's NEWKEYS has not come.
        virtual void OnKeyExchangeReplied() {}
        virtual void OnKeyExchangeComplete() = 0;
        // The user-authentication service has been started at the client's request.
        virtual void OnServiceRequested() {}
        virtual void OnAuthenticated() = 0;
        // A debug line (kind 0 received, 1 sent, 2 local), when a debug level is set; never with a lock held.
        virtual void OnDebug(unsigned kind, const std::string& text) = 0;
        // Once, when the connection is over: messageId 0 for a plain close; text is the message's insert.
        virtual void OnClosed(DWORD messageId, const std::string& text, bool disconnectReceived) = 0;
        // The connection's shortest round trip in microseconds, or kUnknownRoundTrip; asked once, when the
        // connection service starts.
        virtual DWORD MinRoundTripMicroseconds() { return kUnknownRoundTrip; }

    protected:
        virtual ~Events() = default;
    };

    // The engine guards its state with the given re-entrant lock (the session's), or with a lock of its own.
    ServerTransportEngine(Events& events, Config config, ISynchObject* lock = nullptr,
                          ITransportSink* transportSink = nullptr);

    // The packet pump that services are given (the object that owns the engine, when it is the pump).
    void SetPumpFace(IPacketPump* face) { m_pumpFace = face; }
    // Runs slow work (the exchange's arithmetic and signature) elsewhere; without it that work runs inline.
    void SetOffload(std::function<void(std::function<void()>)> offload) { m_offload = std::move(offload); }
    // Level 1 and above: each message received and sent is told as a debug line.
    void SetDebugLevel(DWORD level) { m_debugLevel = level; }
    // Ends the connection without a word to the peer; the close is reported by OnConnectionLost later.
    void Abort();
    ULONGLONG GetLastActivityTick() const { return m_lastActivity; }
    ~ServerTransportEngine() override;

    // Queues our identification and first KEXINIT.
    void Start();
    // Feeds received bytes; every complete message is handled before it returns. False once the connection is
    // over (the caller then flushes the output and closes).
    bool Receive(const std::uint8_t* data, std::size_t length);
    // As Receive, for a caller that keeps its bytes: the packets are decoded where the bytes lie, without the copy
    // into the engine's own buffer, and a packet not yet whole at the end is left to the caller (unconsumed: the
    // count of the last bytes), who presents those bytes again, followed by what it receives next, at its next
    // call. Bytes the engine cannot take up at once (while another thread dispatches, or during the key
    // exchange's computation) are copied as Receive copies them, and then unconsumed is 0.
    bool ReceiveInPlace(const std::uint8_t* data, std::size_t length, std::size_t& unconsumed);
    // The peer closed or the socket failed.
    void OnConnectionLost(DWORD messageId, const std::string& text);
    // Moves the bytes waiting to be sent into out (which is cleared first).
    void TakeOutput(SSHBuffer& out);
    // Tells the senders of packets that have been written (called by the socket side after it wrote the output,
    // holding no lock).
    void DeliverSendCompletions();
    bool IsClosed() const;

    void StartKeyReExchange();
    void SendNoOp();

    std::string GetNegotiated(int category) const;
    std::string GetClientList(int category) const;
    const std::string& GetClientVersion() const { return m_clientVersion; }
    std::uint64_t GetBytesSent() const { return m_bytesSent; }
    std::uint64_t GetBytesReceived() const { return m_bytesReceived; }

    // IPacketPump. The engine on its own belongs to its creator, so its count does nothing.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void SendPacket(SSHPacket* packet) override;
    void Disconnect(DWORD reason, IReportMessageParams* message, IReportMessageParams* second, bool flag) override;
    // The same with a plain text, for WireCore's own use.
    void DisconnectWithText(DWORD reason, const std::string& text);
    void StartService(Service* service) override;
    void AuthenticationComplete() override;
    Service* GetConnectionService() override;
    const SSHBuffer& GetSessionIdentifier() override { return m_sessionId; }
    void Lock() override { m_lock.lock(); }
    void Unlock() override { m_lock.unlock(); }
    ISynchObject* GetLock() override;
    ITransportSink* GetTransportSink() override { return m_transportSink; }
    std::size_t BytesStillToRead() override { return m_stillToRead.load(std::memory_order_relaxed); }

private:
    enum class KexState
    {
        Idle,
        AwaitingExchange,
        AwaitingGexInit,
        AwaitingNewKeys,
    };

    bool ReceiveIdentification();
    bool DecodePacket(SSHPacket*& packet);
    void HandlePacket(SSHPacket* packet, std::vector<SSHPacket*>& forService);
    void HandleKexInit(SSHPacket* packet);
    void HandleExchangeInit(SSHPacket* packet);
    void HandleGexRequest(SSHPacket* packet, bool old);
    void HandleNewKeys();
    void HandleServiceRequest(SSHPacket* packet);
    void SendServiceAccept(const std::string& name);
    void SendKexInit();
    void SendExtInfo();
    bool Negotiate(std::string& failedCategory);
    bool DeriveKeys(bool outgoing);
    // Tells a packet's sender that it left the send path, and lets it go.
    static void NotifySent(SSHPacket* packet);
    void SendLocked(SSHPacket* packet);
    void Encode(SSHPacket* packet);
    void CheckReKey();
    void Debug(unsigned kind, BYTE type);
    void DeliverDebugLines();
    // Sends DISCONNECT with the text and ends the connection; closeText (when given) is what the close reports.
    void FailLocked(DWORD reason, DWORD messageId, const std::string& text, const std::string& closeText = {});
    void CloseLocked(DWORD messageId, const std::string& text, bool received);
    // Runs the services' and channels' code for one event (no lock held): a message handed to a service, channels
    // woken after a write. A short read ends the connection as a malformed packet; any other fault ends this
    // connection only, never the process.
    void Guarded(const std::function<void()>& work);
    void FinishClose();
    void NotifyOutput();

    // Lets the standard lock helpers hold an ISynchObject.
    class SynchLock
    {
    public:
        explicit SynchLock(ISynchObject* object);
        ~SynchLock();
        void lock() { m_object->Lock(); }
        void unlock() { m_object->Unlock(); }
        ISynchObject* Get() const { return m_object; }

    private:
        ISynchObject* m_object;
    };

    // Creates the service a client asked for, with the lock left during the factory call; true when it runs.
    bool CreateRequestedService(std::unique_lock<SynchLock>& lock);
    // Appends bytes to the buffer and dispatches them, unless a dispatch or the key exchange's computation is
    // under way, which takes them up itself.
    bool BufferAndDispatch(std::unique_lock<SynchLock>& lock, const std::uint8_t* data, std::size_t length);
    // Decodes and dispatches what is buffered (or the caller's bytes in m_view), then tells the owner what
    // happened; false once closed. Of the caller's bytes, those left at the end are counted in unconsumed when
    // only more bytes can make progress, and copied into m_in otherwise.
    bool Dispatch(std::unique_lock<SynchLock>& lock, std::size_t* unconsumed = nullptr);
    struct ExchangeWork;
    void ComputeExchange(ExchangeWork& work);
    void FinishExchange(ExchangeWork& work);

    Events& m_events;
    Config m_config;
    mutable SynchLock m_lock;
    ITransportSink* m_transportSink;
    IPacketPump* m_pumpFace = this;
    DWORD m_debugLevel = 0;
    std::function<void(std::function<void()>)> m_offload;
    bool m_dispatching = false;
    bool m_exchangeComputing = false;
    std::vector<std::pair<unsigned, std::string>> m_debugLines;
    // Whether lines wait in m_debugLines, so that delivering none takes no lock.
    std::atomic<bool> m_debugLinesWaiting {false};
    ULONGLONG m_lastActivity = 0;

    SSHBuffer m_in;
    std::size_t m_inPos = 0;
    // The caller's bytes of a ReceiveInPlace while it dispatches them, and how many the caller keeps to present
    // again (counted as received once).
    const std::uint8_t* m_view = nullptr;
    std::size_t m_viewLength = 0;
    std::size_t m_viewPos = 0;
    std::size_t m_keptByCaller = 0;
    // The received bytes after the packet last decoded, while a dispatch runs; read from any thread.
    std::atomic<std::size_t> m_stillToRead {0};
    SSHBuffer m_out;
    std::string m_serverVersion;
    std::string m_clientVersion;
    bool m_versionReceived = false;

    std::unique_ptr<PacketLayer> m_packets = std::make_unique<PacketLayer>();

    KexState m_kexState = KexState::Idle;
    bool m_kexInitSent = false;
    bool m_peerInKex = false;
    bool m_firstKex = true;
    bool m_strict = false;
    bool m_extInfo = false;
    bool m_ignoreGuess = false;
    SSHBuffer m_serverKexInit;
    SSHBuffer m_clientKexInit;
    std::vector<std::string> m_clientLists;
    NegotiatedAlgorithms m_negotiated;
    bool m_negotiatedValid = false;
    std::unique_ptr<KeyExchangeMethod> m_method;
    std::shared_ptr<const HostKeySet> m_hostKeys;
    std::shared_ptr<const std::vector<std::string>> m_publicKeyAlgorithms;
    std::shared_ptr<const PrimeTable> m_primes;
    SSHBuffer m_gexHashPart;
    SSHBuffer m_sharedSecret;
    SSHBuffer m_exchangeHash;
    SSHBuffer m_sessionId;
    std::deque<SSHPacket*> m_heldDuringKex;
    std::size_t m_heldBytes = 0;
    std::uint64_t m_bytesSinceKex = 0;
    std::uint64_t m_rekeyBytes = 0;

    Service* m_service = nullptr;
    std::string m_requestedService;
    Service* m_connectionService = nullptr;
    // Holds the connection's channels back while too much output waits here (wakes them after a write).
    std::shared_ptr<OutputGate> m_outputGate;
    bool m_successSent = false;
    bool m_authenticated = false;
    // Connection messages that arrived before authentication completed; while the completion hands them to the
    // connection service, later ones queue behind them, so the service sees every message once and in order.
    std::deque<SSHPacket*> m_heldForConnection;
    bool m_replayingHeld = false;
    bool m_kexCompletedEvent = false;
    // Set when the client's identification line has been read, reported once the lock is let go.
    bool m_identifiedEvent = false;
    // Set when the reply of the first key exchange has been sent, reported likewise.
    bool m_kexRepliedEvent = false;
    // Set when the requested service has started, reported likewise.
    bool m_serviceStartedEvent = false;

    bool m_closed = false;
    bool m_closeReported = false;
    DWORD m_closeId = 0;
    std::string m_closeText;
    bool m_closeReceived = false;
    std::vector<SSHPacket*> m_completions;
    std::uint64_t m_bytesSent = 0;
    std::uint64_t m_bytesReceived = 0;
};
}
