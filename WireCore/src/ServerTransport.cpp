#include "ServerTransport.h"

#include "MessageNumbers.h"

#include "Core/VInterfacePtr.h"
#include "Core/VStringI.h"
#include "IO/VDeferredCall.h"
#include "IO/VReportMessageParams.h"
#include "IO/VThreadPool.h"
#include "IO/VThrottleSocket.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/WireCore.h"
#include "Win32/Synch.h"
#include "Win32/Time.h"
#include "Win32/Winsock.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

namespace SSH2
{
namespace
{
constexpr DWORD kDefaultReceiveBuffer = 256 * 1024;
constexpr DWORD kDebugLineId = 0x61100070;
constexpr DWORD kDebugTextId = 0x61100071;

std::atomic<IThreadPool*> g_workerPool{nullptr};
// The transport whose received bytes this thread is handing to the engine. The output those bytes produce is
// written once they are all handled, in one write, rather than a write for the first reply and another for the
// rest when that write completes.
thread_local ServerTransport* t_receiving = nullptr;
// Set while a window granted to the peer is queued during a receive: the peer may be waiting for it, so it goes out
// at once, ahead of the rest of the received bytes' handling, and the peer sends more meanwhile. What is queued
// after it goes in the next write, when this one completes.
thread_local bool t_grantQueued = false;

void SetText(IString* out, const std::string& text)
{
    if (out != nullptr)
        out->Set(text.c_str(), Str::NotSensitive);
}

ServerTransportEngine::Config ReadConfig(ITransportConfig* config)
{
    ServerTransportEngine::Config result;
    if (config == nullptr)
        return result;
    VStringI kex, cipherIn, cipherOut, macIn, macOut, compressionIn, compressionOut;
    int level = 6;
    config->GetKexMethods(&kex);
    config->GetCiphers(&cipherIn, &cipherOut);
    config->GetMacs(&macIn, &macOut);
    config->GetCompressions(&compressionIn, &compressionOut, &level);
    result.kexMethods = static_cast<const char*>(kex);
    result.ciphersClientToServer = static_cast<const char*>(cipherIn);
    result.ciphersServerToClient = static_cast<const char*>(cipherOut);
    result.macsClientToServer = static_cast<const char*>(macIn);
    result.macsServerToClient = static_cast<const char*>(macOut);
    result.compressionsClientToServer = static_cast<const char*>(compressionIn);
    result.compressionsServerToClient = static_cast<const char*>(compressionOut);
    result.compressionLevel = level;
    return result;
}
}

// The engine's output handed to the socket as it is, without a copy.
class ServerTransport::OutputBuffer final : public VUnknown<IBuffer>
{
public:
    SSHBuffer bytes;

    const BYTE* GetData() const override { return bytes.GetDataPointer(); }
    BYTE* GetData() override { return bytes.GetWritablePointer(); }
    DWORD GetCapacity() const override { return static_cast<DWORD>(bytes.GetDataLength()); }
    DWORD GetLength() const override { return static_cast<DWORD>(bytes.GetDataLength()); }
    DWORD SetLength(DWORD length) override
    {
        bytes.Resize(length);
        return length;
    }
    BYTE* Append(const void* data, DWORD count, DWORD) override
    {
        BYTE* at = bytes.Extend(count);
        if (data != nullptr)
            std::memcpy(at, data, count);
        return at;
    }
};

// The bytes received that the engine has not yet taken (the start of a packet not yet whole), and the room the
// next read fills after them. The socket sees only that room: GetData is where its read goes, GetCapacity how
// much the read may take, and SetLength what it took.
class ServerTransport::ReceiveBuffer final : public VUnknown<IBuffer>
{
public:
    explicit ReceiveBuffer(DWORD size)
        : m_size(std::max<DWORD>(size, kSmallestReceiveBuffer)), m_bytes(new BYTE[m_size])
    {
    }

    const BYTE* GetData() const override { return m_bytes.get() + m_end; }
    BYTE* GetData() override { return m_bytes.get() + m_end; }
    DWORD GetCapacity() const override { return m_size - m_end; }
    DWORD GetLength() const override { return m_received; }
    DWORD SetLength(DWORD length) override
    {
        if (length > GetCapacity())
            throw std::overflow_error("SetDataLength");
        m_received = length;
        return length;
    }
    BYTE* Append(const void* data, DWORD count, DWORD) override
    {
        if (count > GetCapacity() - m_received)
            throw std::overflow_error("SetDataLength");
        BYTE* at = GetData() + m_received;
        if (data != nullptr)
            std::memcpy(at, data, count);
        m_received += count;
        return at;
    }

    // The bytes for the engine: those kept from before, then the ones the last read brought.
    const BYTE* Pending() const { return m_bytes.get() + m_start; }
    std::size_t PendingLength() const { return m_end + m_received - m_start; }

    // Keeps the last count pending bytes for the next read to follow. While a quarter of the block is left after
    // them they stay where they are; then they move to its start (a packet's worth at most, once per several
    // reads), and a packet too large even for that makes the block grow.
    void Keep(std::size_t count)
    {
        const std::size_t end = m_end + m_received;
        m_received = 0;
        m_start = static_cast<DWORD>(end - count);
        m_end = static_cast<DWORD>(end);
        if (count == 0)
            m_start = m_end = 0;
        if (m_size - m_end >= m_size / 4)
            return;
        if (m_start != 0)
        {
            std::memmove(m_bytes.get(), m_bytes.get() + m_start, count);
            m_start = 0;
            m_end = static_cast<DWORD>(count);
        }
        if (m_size - m_end < m_size / 4)
        {
            const DWORD size = static_cast<DWORD>(count * 2);
            std::unique_ptr<BYTE[]> bytes(new BYTE[size]);
            std::memcpy(bytes.get(), m_bytes.get(), count);
            m_bytes = std::move(bytes);
            m_size = size;
        }
    }

private:
    static constexpr DWORD kSmallestReceiveBuffer = 4096;

    DWORD m_size;
    std::unique_ptr<BYTE[]> m_bytes;
    DWORD m_start = 0;
    DWORD m_end = 0;
    DWORD m_received = 0;
};

void SetThreadPools(IThreadPool*, IThreadPool* workerPool)
{
    if (workerPool != nullptr)
        workerPool->AddRef();
    if (IThreadPool* previous = g_workerPool.exchange(workerPool))
        previous->Release();
}

ITransport* CreateServerTransport(ISynchObject* sessionLock)
{
    return new ServerTransport(sessionLock);
}

ServerTransport::ServerTransport(ISynchObject* sessionLock)
    : m_lock(sessionLock != nullptr ? sessionLock : new VCriticalSection())
{
    if (sessionLock != nullptr)
        m_lock->AddRef();
    GetSystemTimeAsFileTime(&m_connectTime);
}

ServerTransport::~ServerTransport()
{
    m_engine.reset();
    if (m_received != nullptr)
        m_received->Release();
    if (m_written != nullptr)
        m_written->Release();
    if (m_socket != nullptr)
        m_socket->Release();
    if (m_sink != nullptr)
        m_sink->Release();
    m_lock->Release();
}

HRESULT ServerTransport::QueryInterface(REFIID iid, void** object)
{
    return VUnknown<ITransport>::QueryInterface(iid, object);
}

ULONG ServerTransport::AddRef()
{
    return VUnknown<ITransport>::AddRef();
}

ULONG ServerTransport::Release()
{
    return VUnknown<ITransport>::Release();
}

void ServerTransport::Start(ISocket* socket, ITransportSink* sink, ITransportConfig* config)
{
    if (socket == nullptr || sink == nullptr || m_engine)
        return;
    sink->AddRef();
    m_sink = sink;
    socket->AddRef();
    m_socket = socket;
    // Output leaves in one write of every packet waiting, so holding small writes back gains nothing; with the
    // peer's delayed acknowledgement it would stall the key exchange and each command's reply by tens of ms.
    // Sockets that are not TCP refuse the option, which changes nothing for them.
    const BOOL noDelay = TRUE;
    m_socket->SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);
    m_engine = std::make_unique<ServerTransportEngine>(*this, ReadConfig(config), m_lock, sink);
    m_engine->SetPumpFace(this);
    m_engine->SetDebugLevel(m_debugLevel);
    if (g_workerPool.load() != nullptr)
        m_engine->SetOffload([this](std::function<void()> work) { RunOnWorker(std::move(work)); });
    m_socket->SetSink(this);
    m_engine->Start();
    m_received = new ReceiveBuffer(m_receiveBufferSize != 0 ? m_receiveBufferSize : kDefaultReceiveBuffer);
    IssueRead();
}

void ServerTransport::IssueRead()
{
    ISocket* socket = nullptr;
    {
        std::lock_guard guard(m_ioLock);
        if (m_finishing || m_socket == nullptr)
            return;
        socket = m_socket;
        socket->AddRef();
    }
    socket->Read(nullptr, m_received);
    socket->Release();
}

void ServerTransport::OnRead(void*, DWORD error, IBuffer* buffer)
{
    // The session may drop its reference while it is told of the end; this call keeps the object alive.
    VInterfacePtr<ServerTransport> self(this);
    if (error != 0 || buffer == nullptr || buffer->GetLength() == 0)
    {
        m_engine->OnConnectionLost(error == 0 ? 0 : ServerTransportEngine::kConnectionLostId,
                                   error == 0 ? "closed by the peer" : "error " + std::to_string(error));
        FinishLater();
        return;
    }
    // The socket hands back the buffer it was given; the engine decodes the packets where they lie in it.
    t_receiving = this;
    std::size_t unconsumed = 0;
    const bool more = m_engine->ReceiveInPlace(m_received->Pending(), m_received->PendingLength(), unconsumed);
    m_received->Keep(unconsumed);
    t_receiving = nullptr;
    t_grantQueued = false;
    PumpWrites();
    if (more)
        IssueRead();
}

void ServerTransport::OnOutputReady()
{
    PumpWrites();
}

void ServerTransport::PumpWrites()
{
    if (t_receiving == this && !t_grantQueued)
        return; // OnRead writes when the engine is done with the bytes
    t_grantQueued = false;
    {
        std::lock_guard guard(m_ioLock);
        if (m_writing || m_socket == nullptr)
        {
            m_moreOutput = true;
            return;
        }
        m_writing = true;
    }
    // The session lock (inside the engine) is never taken while the I/O lock is held.
    for (;;)
    {
        auto* buffer = new OutputBuffer();
        {
            std::lock_guard guard(m_ioLock);
            std::swap(buffer->bytes, m_spareOutput);
        }
        m_engine->TakeOutput(buffer->bytes);
        bool closed = m_engine->IsClosed();
        ISocket* socket = nullptr;
        {
            std::lock_guard guard(m_ioLock);
            if (buffer->bytes.IsEmpty() || m_finishing)
            {
                std::swap(buffer->bytes, m_spareOutput);
                buffer->Release();
                if (m_moreOutput && !m_finishing)
                {
                    m_moreOutput = false;
                    continue;
                }
                m_writing = false;
            }
            else
            {
                m_moreOutput = false;
                socket = m_socket;
                socket->AddRef();
                buffer->AddRef();
                m_written = buffer;
            }
        }
        if (socket == nullptr)
        {
            if (closed)
                FinishLater();
            return;
        }
        socket->Write(nullptr, buffer);
        socket->Release();
        buffer->Release();
        return;
    }
}

void ServerTransport::OnWrite(void*, DWORD error, IBuffer*, DWORD)
{
    VInterfacePtr<ServerTransport> self(this);
    if (error != 0)
    {
        m_engine->OnConnectionLost(ServerTransportEngine::kConnectionLostId, "error " + std::to_string(error));
        FinishLater();
        return;
    }
    m_engine->DeliverSendCompletions();
    OutputBuffer* written = nullptr;
    {
        std::lock_guard guard(m_ioLock);
        m_writing = false;
        std::swap(written, m_written);
        if (written != nullptr)
        {
            written->bytes.Clear();
            std::swap(written->bytes, m_spareOutput);
        }
    }
    if (written != nullptr)
        written->Release();
    PumpWrites();
}

void ServerTransport::RunOnWorker(std::function<void()> work)
{
    AddRef();
    auto call = [this, work = std::move(work)] {
        work();
        Release();
    };
    IThreadPool* pool = g_workerPool.load();
    if (pool != nullptr)
    {
        auto* deferred = new VDeferredCall(call);
        bool dispatched = pool->Dispatch(deferred, nullptr);
        deferred->Release();
        if (dispatched)
            return;
    }
    std::thread(call).detach();
}

void ServerTransport::FinishLater()
{
    {
        std::lock_guard guard(m_ioLock);
        if (m_finishing)
            return;
        m_finishing = true;
    }
    RunOnWorker([this] { Finish(); });
}

void ServerTransport::Finish()
{
    ISocket* socket = nullptr;
    {
        std::lock_guard guard(m_ioLock);
        std::swap(socket, m_socket);
    }
    if (socket != nullptr)
    {
        socket->Close();
        socket->SetSink(nullptr);
        socket->Release();
    }
    m_engine->OnConnectionLost(0, {});
}

void ServerTransport::OnIdentificationReceived()
{
    m_sink->OnActivity(ActivityIdentificationReceived);
}

void ServerTransport::OnKeyExchangeReplied()
{
    m_sink->OnActivity(ActivityKeyExchangeReplied);
}

void ServerTransport::OnKeyExchangeComplete()
{
    m_sink->OnActivity(ActivityKeyExchangeComplete);
}

void ServerTransport::OnServiceRequested()
{
    m_sink->OnActivity(ActivityServiceRequested);
}

void ServerTransport::OnAuthenticated()
{
    m_sink->OnTransportReady();
}

void ServerTransport::OnClosed(DWORD messageId, const std::string& text, bool disconnectReceived)
{
    ITransportSink* sink = nullptr;
    {
        std::lock_guard guard(m_ioLock);
        if (m_reported)
            return;
        m_reported = true;
        sink = m_sink;
    }
    VReportMessageParams error(messageId, GetCoreDll());
    // The text may be the description of the client's DISCONNECT.
    if (messageId != 0 && !text.empty())
        error.AddClientText(text);
    sink->OnDisconnected(&error, disconnectReceived);
    // The DISCONNECT that may still be waiting goes out first; then the socket closes.
    PumpWrites();
}

void ServerTransport::SetDebugLevel(DWORD level)
{
    m_debugLevel = level;
    if (m_engine)
        m_engine->SetDebugLevel(level);
}

DWORD ServerTransport::MinRoundTripMicroseconds()
{
    ISocket* socket = nullptr;
    {
        std::lock_guard guard(m_ioLock);
        if (m_socket == nullptr)
            return ServerTransportEngine::kUnknownRoundTrip;
        socket = m_socket;
        socket->AddRef();
    }
    const DWORD version = 0;
    TCP_INFO_v0 info {};
    DWORD returned = 0;
    const DWORD error = socket->Ioctl(SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned);
    socket->Release();
    return error == 0 ? info.MinRttUs : ServerTransportEngine::kUnknownRoundTrip;
}

// The debug text is a message of WireCore's table, so the session's log shows it like any other.
void ServerTransport::OnDebug(unsigned kind, const std::string& text)
{
    ITransportSink* sink = m_sink;
    if (sink == nullptr || m_reported)
        return;
    VReportMessageParams line(kDebugLineId, GetCoreDll());
    line.AddStringA(kind == DebugReceived ? "RECV" : kind == DebugSent ? "SENT" : "LOCAL");
    line.AddStringA(text.c_str());
    sink->OnDebugMessage(&line, kind);
}

void ServerTransport::Output(DWORD level, const char* text)
{
    if (level == 0 || level > m_debugLevel || text == nullptr)
        return;
    ITransportSink* sink = m_sink;
    if (sink == nullptr || m_reported)
        return;
    VReportMessageParams line(kDebugTextId, GetCoreDll());
    line.AddStringA(text);
    sink->OnDebugMessage(&line, DebugLocal);
}

void ServerTransport::SetWrapperSocket(IWrapperSocket* wrapper)
{
    if (wrapper == nullptr)
        return;
    std::lock_guard guard(m_ioLock);
    if (m_socket != nullptr && !m_finishing)
        wrapper->Wrap(m_socket, this);
}

void ServerTransport::StartKeyReExchange()
{
    if (m_engine)
        m_engine->StartKeyReExchange();
}

void ServerTransport::SendNoOp(bool)
{
    if (m_engine)
        m_engine->SendNoOp();
}

DWORD ServerTransport::GetIdleSeconds()
{
    if (!m_engine)
        return 0;
    return static_cast<DWORD>((GetTickCount64() - m_engine->GetLastActivityTick()) / 1000);
}

void ServerTransport::GetConnectTime(FILETIME* time)
{
    if (time != nullptr)
        *time = m_connectTime;
}

ULONGLONG ServerTransport::GetBytesSent()
{
    return m_engine ? m_engine->GetBytesSent() : 0;
}

ULONGLONG ServerTransport::GetBytesReceived()
{
    return m_engine ? m_engine->GetBytesReceived() : 0;
}

void ServerTransport::Close(bool)
{
    if (!m_engine)
        return;
    m_engine->Abort();
    // The descriptor goes at once. The rest of the end waits its turn on a worker, which a server busy with key
    // exchanges gives it late: the connections a flood's new ones end to make room held their descriptors until
    // then, more of them the longer the queue, until accepts failed for want of descriptors.
    ISocket* socket = nullptr;
    {
        std::lock_guard guard(m_ioLock);
        socket = m_socket;
        if (socket != nullptr)
            socket->AddRef();
    }
    if (socket != nullptr)
    {
        socket->Close();
        socket->Release();
    }
    FinishLater();
}

bool ServerTransport::Negotiated(int category, IString* out)
{
    std::string name = m_engine ? m_engine->GetNegotiated(category) : std::string();
    SetText(out, name);
    return !name.empty();
}

void ServerTransport::ClientList(int category, IString* out)
{
    SetText(out, m_engine ? m_engine->GetClientList(category) : std::string());
}

void ServerTransport::Reply(BYTE type, bool wantReply)
{
    if (!wantReply || !m_engine)
        return;
    auto* packet = new SSHPacket(16);
    packet->Put_packet_type(type);
    m_engine->SendPacket(packet);
}

void ServerTransport::SendPacket(SSHPacket* packet)
{
    if (!m_engine)
    {
        packet->Release();
        return;
    }
    if (t_receiving == this && packet->GetDataLength() > packet->GetStart() &&
        packet->GetDataPointer()[packet->GetStart()] == kWindowAdjust)
        t_grantQueued = true;
    m_engine->SendPacket(packet);
}

void ServerTransport::Disconnect(DWORD reason, IReportMessageParams* message, IReportMessageParams* second,
                                 bool flag)
{
    if (m_engine)
        m_engine->Disconnect(reason, message, second, flag);
}

void ServerTransport::StartService(Service* service)
{
    m_engine->StartService(service);
}

void ServerTransport::AuthenticationComplete()
{
    m_engine->AuthenticationComplete();
}

Service* ServerTransport::GetConnectionService()
{
    return m_engine ? m_engine->GetConnectionService() : nullptr;
}

const SSHBuffer& ServerTransport::GetSessionIdentifier()
{
    return m_engine->GetSessionIdentifier();
}

ISynchObject* ServerTransport::GetLock()
{
    m_lock->AddRef();
    return m_lock;
}
}
