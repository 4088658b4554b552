#pragma once
// The server transport on a socket of the I/O library: one read outstanding at a time, one write, the engine in
// between; the packet pump, debug control and capability faces the session reaches by casting.

#include "Core/VUnknown.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransport.h"
#include "SSH2/ServerTransportEngine.h"

#include <functional>
#include <memory>
#include <mutex>

namespace SSH2
{
class ServerTransport final : public VUnknown<ITransport>,
                              public ISocketSink,
                              public IPacketPump,
                              public IDebugControl,
                              public IDebugOutput,
                              public IGssapiContextSource,
                              public IRemoteCapabilities,
                              public ServerTransportEngine::Events
{
public:
    explicit ServerTransport(ISynchObject* sessionLock);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ITransport
    void SetWriteBufferSize(DWORD) override {}
    void SetWriteBufferCount(DWORD) override {}
    void SetReceiveBufferSize(DWORD value) override { m_receiveBufferSize = value; }
    void SetReceiveBufferCount(DWORD) override {}
    void Start(ISocket* socket, ITransportSink* sink, ITransportConfig* config) override;
    void SetWrapperSocket(IWrapperSocket* wrapper) override;
    void StartKeyReExchange() override;
    void SendNoOp(bool flag) override;
    DWORD GetIdleSeconds() override;
    void GetConnectTime(FILETIME* time) override;
    ULONGLONG GetBytesSent() override;
    ULONGLONG GetBytesReceived() override;
    void Close(bool flag) override;
    bool GetNegotiatedKex(IString* out, DWORD) override { return Negotiated(0, out); }
    bool GetNegotiatedHostKey(IString* out, DWORD) override { return Negotiated(1, out); }
    bool GetNegotiatedCipher(IString* out, DWORD) override { return Negotiated(2, out); }
    bool GetNegotiatedMac(IString* out, DWORD) override { return Negotiated(3, out); }
    bool GetNegotiatedCompression(IString* out, DWORD) override { return Negotiated(4, out); }
    void GetClientKexMethods(IString* out, DWORD) override { ClientList(0, out); }
    void GetClientHostKeyAlgorithms(IString* out, DWORD) override { ClientList(1, out); }
    void GetClientCiphers(IString* out, DWORD) override { ClientList(2, out); }
    void GetClientMacs(IString* out, DWORD) override { ClientList(3, out); }
    void GetClientCompressions(IString* out, DWORD) override { ClientList(4, out); }
    void ReplyRequestSuccess(bool wantReply) override { Reply(81, wantReply); }
    void ReplyRequestFailure(bool wantReply) override { Reply(82, wantReply); }

    // ISocketSink
    void OnRead(void* context, DWORD error, IBuffer* buffer) override;
    void OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override;
    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}
    void OnConnect(void*, DWORD) override {}

    // IPacketPump
    void SendPacket(SSHPacket* packet) override;
    void Disconnect(DWORD reason, IReportMessageParams* message, IReportMessageParams* second, bool flag) override;
    void StartService(Service* service) override;
    void AuthenticationComplete() override;
    Service* GetConnectionService() override;
    const SSHBuffer& GetSessionIdentifier() override;
    void Lock() override { m_lock->Lock(); }
    void Unlock() override { m_lock->Unlock(); }
    ISynchObject* GetLock() override;
    ITransportSink* GetTransportSink() override { return m_sink; }
    std::size_t BytesStillToRead() override { return m_engine ? m_engine->BytesStillToRead() : 0; }

    // IDebugControl
    void SetDebugLevel(DWORD level) override;

    // IDebugOutput
    void Output(DWORD level, const char* text) override;

    // IGssapiContextSource
    IUnknown* GetGssapiContext() override { return nullptr; }

    // IRemoteCapabilities
    bool SupportsKeyReExchange() override { return true; }
    bool AcceptsConnectedAddress() override { return true; }
    DWORD GetFlags() override { return 0; }

private:
    class OutputBuffer;
    class ReceiveBuffer;

    ~ServerTransport() override;

    // ServerTransportEngine::Events
    void OnOutputReady() override;
    void OnIdentificationReceived() override;
    void OnKeyExchangeReplied() override;
    void OnKeyExchangeComplete() override;
    void OnServiceRequested() override;
    void OnAuthenticated() override;
    void OnClosed(DWORD messageId, const std::string& text, bool disconnectReceived) override;
    void OnDebug(unsigned kind, const std::string& text) override;
    DWORD MinRoundTripMicroseconds() override;

    bool Negotiated(int category, IString* out);
    void ClientList(int category, IString* out);
    void Reply(BYTE type, bool wantReply);
    void PumpWrites();
    void IssueRead();
    // Runs work on the worker pool (or a thread of its own), holding the transport for as long.
    void RunOnWorker(std::function<void()> work);
    // Closes the socket and reports the end, on a pool thread (never inside a call made into the transport).
    void FinishLater();
    void Finish();

    ISynchObject* m_lock;
    std::unique_ptr<ServerTransportEngine> m_engine;
    ITransportSink* m_sink = nullptr;
    ISocket* m_socket = nullptr;
    std::mutex m_ioLock;
    // The write on its way, and the room of the one before it, which the engine's output fills next: a busy
    // connection reuses two buffers instead of growing a new one, copy by copy, for each write.
    OutputBuffer* m_written = nullptr;
    // The one read's buffer, which keeps a packet's beginning until the rest arrives.
    ReceiveBuffer* m_received = nullptr;
    SSHBuffer m_spareOutput;
    bool m_writing = false;
    bool m_moreOutput = false;
    bool m_finishing = false;
    bool m_reported = false;
    DWORD m_receiveBufferSize = 0;
    DWORD m_debugLevel = 0;
    FILETIME m_connectTime{};
};
}
