#pragma once
// Sockets on the completion port of the I/O pool: every operation that waits is issued as an overlapped request
// and answered on a pool worker through the owner's sink.

#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"
#include "IO/IHostnameResolver.h"
#include "IO/ISocket.h"
#include "Win32/Winsock.h"

#include <atomic>

class VCompletionPortSocket;

// One issued operation, from its start until its answer has been delivered.
struct SocketIoRequest
{
    using Routine = void (VCompletionPortSocket::*)(DWORD error, DWORD bytes, SocketIoRequest* request);

    OVERLAPPED overlapped; // first, so that the pool's handler finds the request
    VCompletionPortSocket* socket; // counted
    Routine routine;
    void* context;
    VCompletionPortSocket* accepted; // counted, accepts only
    IBuffer* buffer; // counted
    DWORD presetError;
    sockaddr_storage from; // ReadFrom only
    int fromLength;

    SocketIoRequest(VCompletionPortSocket* socket, Routine routine, void* context, IBuffer* buffer);
    ~SocketIoRequest();
};

// The completion key of every socket request.
void SocketRequestCompleted(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

class VCompletionPortSocket : public VUnknown<ISocket>, public IHostnameResolverSink
{
public:
    explicit VCompletionPortSocket(HANDLE completionPort);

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
    DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) override;
    DWORD GetPeerName(IInternetAddress*& address) override;
    DWORD GetSockName(IInternetAddress*& address) override;
    void ReadOOB(void* context, IBuffer* buffer) override;
    void WriteOOB(void* context, IBuffer* buffer) override;
    void WriteTo(void* context, IInternetAddress* destination, IBuffer* buffer) override;
    void ReadFrom(void* context, IBuffer* buffer) override;

    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override;

    ~VCompletionPortSocket() override;

private:
    friend struct SocketIoRequest;
    friend void SocketRequestCompleted(DWORD, DWORD, OVERLAPPED*);

    // Issues nothing more: the request is answered through the port with the error, on a pool worker.
    void PostFailure(SocketIoRequest* request, DWORD error);
    // After an overlapped call: a failure other than "pending" becomes the request's answer.
    void Issued(SocketIoRequest* request, bool ok);
    bool Associate();
    void IssueReceive(SocketIoRequest* request, DWORD flags, bool withSender);
    void IssueSend(SocketIoRequest* request, DWORD flags, IInternetAddress* destination);
    void ConnectFailed(void* context, DWORD error);
    DWORD AddressOf(bool peer, IInternetAddress*& address);
    ISocketSink* TakeSink();

    void ReadDone(DWORD error, DWORD bytes, SocketIoRequest* request);
    void ReadOOBDone(DWORD error, DWORD bytes, SocketIoRequest* request);
    void ReadFromDone(DWORD error, DWORD bytes, SocketIoRequest* request);
    void WriteDone(DWORD error, DWORD bytes, SocketIoRequest* request);
    void WriteOOBDone(DWORD error, DWORD bytes, SocketIoRequest* request);
    void AcceptDone(DWORD error, DWORD bytes, SocketIoRequest* request);
    void ConnectDone(DWORD error, DWORD bytes, SocketIoRequest* request);
    void BindDone(DWORD error, DWORD bytes, SocketIoRequest* request);

    VCriticalSection m_lock;
    ISocketSink* m_sink;
    IListenSocketSink* m_acceptSink;
    HANDLE m_port;
    std::atomic<SOCKET> m_socket;
    bool m_bound;
    bool m_oobInline;
    bool m_associated;
};
