#pragma once
// A local named pipe behind the library's socket interfaces, so that the listening socket and the SSH library's
// forwarding channels work over it as they do over TCP: VAddressNamedPipe names a pipe and carries the settings of
// its server instances; VNamedPipeSocket listens on it (one server instance per outstanding accept), or connects
// to it, and does overlapped pipe I/O on a completion port. Every operation answers through the socket's sink on
// a thread of that port, failures at issue time included.

#include "Core/VCriticalSection.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VUnknown.h"
#include "IO/IInternetAddress.h"
#include "IO/ISocket.h"

#include "Win32/Types.h"

#include <list>

class VAddressNamedPipe : public VUnknown<IInternetAddress>
{
public:
    VAddressNamedPipe();
    ~VAddressNamedPipe() override;

    bool IsValid() override;
    bool IsInSubnet(IInternetAddress* other, unsigned prefixLength) override;
    bool Equals(IInternetAddress* other) override;
    bool IsAny() override;
    bool IsLoopback() override;
    bool SetSockaddr(const sockaddr* address, int length) override;
    bool SetFromAddrinfo(const addrinfo* entry) override;
    bool SetFromHostent(const hostent* host, int index, USHORT port) override;
    bool SetFromText(const WCHAR* address, USHORT port) override;
    bool SetFromText(const char* address, USHORT port) override;
    // A bare name goes under "\\.\pipe\"; a text that starts with '\' must start with exactly "\\.\pipe\".
    bool Parse(const WCHAR* text) override;
    bool Parse(const char* text) override;
    void SetPort(USHORT port) override;
    void SetSocketType(int type) override;
    void SetProtocol(int protocol) override;
    bool SetAddressBytes(const void* bytes, int length) override;
    void GetTextA(VString* text, bool withPort) override;
    // The full pipe path; empty when the address is not valid.
    void GetText(VUnicodeString* text, bool withPort) override;
    bool GetAddressBytes(const void** bytes, int* length) override;
    USHORT GetPort() override;
    bool GetSockaddr(const sockaddr** address, int* length) override;
    int GetFamily() override;
    int GetSocketType() override;
    int GetProtocol() override;
    bool Increment() override;
    bool IsLessThan(IInternetAddress* other) override;

    const VUnicodeString& GetName() const { return m_name; }
    DWORD GetClientAccess() const { return m_clientAccess; }
    DWORD GetOpenMode() const { return m_openMode; }
    void SetOpenMode(DWORD openMode) { m_openMode = openMode; }
    DWORD GetPipeMode() const { return m_pipeMode; }
    DWORD GetMaxInstances() const { return m_maxInstances; }
    DWORD GetOutBufferSize() const { return m_outBufferSize; }
    DWORD GetInBufferSize() const { return m_inBufferSize; }
    DWORD GetDefaultTimeOut() const { return m_defaultTimeOut; }
    VSecurityDescriptor& GetSecurityDescriptor() { return m_securityDescriptor; }
    // Copies the descriptor; the instances and client handles made from now on get it.
    void SetSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
    // Attributes carrying the address's descriptor (none when it is empty) and the inherit flag.
    SECURITY_ATTRIBUTES MakeSecurityAttributes(bool inherit);

private:
    bool m_valid;
    VUnicodeString m_name;
    DWORD m_clientAccess;
    DWORD m_openMode;
    DWORD m_pipeMode;
    DWORD m_maxInstances;
    DWORD m_outBufferSize;
    DWORD m_inBufferSize;
    DWORD m_defaultTimeOut;
    VSecurityDescriptor m_securityDescriptor;
    SECURITY_ATTRIBUTES m_securityAttributes;
};

struct PipeSocketOperation;

class VNamedPipeSocket : public VUnknown<ISocket>
{
public:
    // The port whose threads deliver the completions (the server's I/O completion port).
    explicit VNamedPipeSocket(HANDLE completionPort);

    void Read(void* context, IBuffer* buffer) override;
    void Write(void* context, IBuffer* buffer) override;
    // Closes the pipe handle and every server instance still waiting for a client.
    void Close() override;
    void SetSink(ISocketSink* sink) override;
    void SetAcceptSink(IListenSocketSink* sink) override;
    DWORD Create(IInternetAddress* address) override;
    DWORD Bind(void* context, IInternetAddress* address) override;
    DWORD Listen(int backlog) override;
    // One more server instance waits for a client; OnAccept answers on the accept sink.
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

    ~VNamedPipeSocket() override;

    // Applies the DACL of the bound address's descriptor to every waiting server instance; the first error, or 0.
    DWORD SetInstancesDacl();

    // The completion key of every handle and posted operation of these sockets.
    static void OnCompletion(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

private:
    friend struct PipeSocketOperation;

    // Run by a new socket that Accept made: creates one server instance of the address and waits for a client.
    void StartAccept(void* context, VNamedPipeSocket* listening, IInternetAddress* address);
    // The operation is answered through the port: with the error when it is not 0, else as the system finishes it.
    void Post(PipeSocketOperation* operation, DWORD error);
    // After an overlapped call: a failure other than "pending" becomes the operation's answer.
    void Issued(PipeSocketOperation* operation, BOOL issued);
    bool Associate(HANDLE handle);

    void ReadDone(ISocketSink* sink, DWORD error, DWORD bytes, PipeSocketOperation* operation);
    void WriteDone(ISocketSink* sink, DWORD error, DWORD bytes, PipeSocketOperation* operation);
    void ConnectDone(ISocketSink* sink, DWORD error, DWORD bytes, PipeSocketOperation* operation);
    void BindDone(ISocketSink* sink, DWORD error, DWORD bytes, PipeSocketOperation* operation);
    void AcceptDone(ISocketSink* sink, DWORD error, DWORD bytes, PipeSocketOperation* operation);

    VCriticalSection m_lock;
    ISocketSink* m_sink;
    IListenSocketSink* m_acceptSink;
    VAddressNamedPipe* m_address;
    HANDLE m_port;
    HANDLE m_pipe;
    bool m_inherit;
    std::list<VNamedPipeSocket*> m_pendingAccepts;
};
