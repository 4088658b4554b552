#pragma once
// The system's asynchronous socket for programs with a window thread. Requests are queued; their answers reach
// the sinks on the thread that owns the socket: straight from a network event when one finishes them, otherwise
// through a message posted to the socket's own hidden window, so a sink is never called from inside the call that
// made the request. Every operation but AddRef and Release belongs to the owning thread; a Release made elsewhere
// is handed to it, so the socket always ends on its own thread.

#include "IO/IHostnameResolver.h"
#include "IO/ISocket.h"
#include "IO/VNotificationSink.h"
#include "Mfc/CAsyncSocket.h"

#include <deque>

namespace Interface
{
struct VIoSocket : ISocket, IHostnameResolverSink
{
protected:
    ~VIoSocket() = default;
};
}

class VIoSocket : public CAsyncSocket, private VNotificationSink, public Interface::VIoSocket
{
public:
    // The answer of one request, waiting for delivery.
    struct RequestResult
    {
        void* context = nullptr;
        int kind = 0;
        IBuffer* buffer = nullptr;
        DWORD error = 0;
        DWORD bytes = 0;
        VIoSocket* accepted = nullptr;
        IInternetAddress* local = nullptr;
        IInternetAddress* remote = nullptr;
        IInternetAddress* sender = nullptr;
    };

    VIoSocket() = default;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    void Read(void* context, IBuffer* buffer) override;
    void Write(void* context, IBuffer* buffer) override;
    void Close() override;
    void SetSink(ISocketSink* sink) override;
    void SetAcceptSink(IListenSocketSink* sink) override;
    DWORD Create(IInternetAddress* address) override;
    DWORD Bind(void* context, IInternetAddress* address) override;
    DWORD Listen(int backlog) override;
    void Accept(void* context) override;
    void Connect(void* context, const char* host, USHORT port, IHostnameResolverSink* resolverSink) override;
    void Connect(void* context, IInternetAddress* address) override;
    void CreateAndConnect(void* context, const char* host, USHORT port, IHostnameResolverSink* resolverSink) override;
    DWORD Shutdown(int how) override;
    DWORD EnableInheritance(bool inherit) override;
    DWORD SetSockOpt(int option, const void* value, int length, int level) override;
    DWORD GetSockOpt(int option, void* value, int* length, int level) override;
    // No control codes are served on this socket.
    DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) override;
    DWORD GetPeerName(IInternetAddress*& address) override;
    DWORD GetSockName(IInternetAddress*& address) override;
    BOOL GetSockName(CStringW& host, UINT& port) { return CAsyncSocket::GetSockName(host, port); }
    void ReadOOB(void* context, IBuffer* buffer) override;
    void WriteOOB(void* context, IBuffer* buffer) override;
    void WriteTo(void* context, IInternetAddress* destination, IBuffer* buffer) override;
    void ReadFrom(void* context, IBuffer* buffer) override;
    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override;

    virtual void DeleteThis();

protected:
    ~VIoSocket() override;

    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnOutOfBandData(int error) override;
    void OnAccept(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;

private:
    struct Request
    {
        void* context = nullptr;
        int kind = 0;
        IBuffer* buffer = nullptr;
        IInternetAddress* address = nullptr;
        IHostnameResolverSink* resolverSink = nullptr;
    };

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool EnsureWindow();
    void Post(UINT message);
    void QueueRequest(std::deque<Request>& queue, void* context, int kind, IBuffer* buffer, IInternetAddress* address);
    void ConnectToAddress(void* context, IInternetAddress* address);
    void ConnectFailed(void* context, DWORD error);
    void ReadData(bool immediate, bool outOfBand);
    void CompleteRead(RequestResult result, bool immediate);
    void SendData(bool immediate);
    void CompleteWrite(DWORD error, DWORD bytes, bool immediate);
    void AcceptIncomingSocket(bool immediate);
    void DeliverReads();
    void DeliverWrites();
    void DeliverConnects();
    void DeliverAccepts();
    void DeliverBinds();
    void InternalClose();
    void AdoptBindSink(IUnknown* sink);

    volatile LONG m_references = 1;
    bool m_destroying = false;
    DWORD m_ownerThread = 0;
    ISocketSink* m_sink = nullptr;
    IListenSocketSink* m_acceptSink = nullptr;
    IBindSocketSink* m_bindSink = nullptr;
    bool m_outOfBandInline = false;
    bool m_noDelay = false;
    int m_waitingConnections = 0;
    bool m_sendBlocked = true;
    DWORD m_sent = 0;
    bool m_readable = false;
    bool m_closed = false;
    bool m_endReported = false;
    bool m_readsPosted = false;
    bool m_writesPosted = false;
    std::deque<Request> m_pendingConnects;
    std::deque<Request> m_pendingAccepts;
    std::deque<Request> m_pendingReads;
    std::deque<Request> m_pendingWrites;
    std::deque<RequestResult> m_completedReads;
    std::deque<RequestResult> m_completedWrites;
    std::deque<RequestResult> m_completedAccepts;
    std::deque<RequestResult> m_completedConnects;
    std::deque<RequestResult> m_completedBinds;
};
