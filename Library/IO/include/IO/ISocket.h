#pragma once
// The asynchronous byte-stream and socket interfaces the whole system shares, and their sinks. Every answer comes
// through a sink on a pool worker, failures at issue time included; a context is the caller's own value, given
// back unchanged. Error values: 0, a Win32 or Winsock code, or a message id with the top bit set.

#include "IO/IBuffer.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

struct IInternetAddress;
struct IHostnameResolverSink;
struct ISocketSink;
struct IListenSocketSink;

struct IInputOutput : IUnknown
{
    virtual void Read(void* context, IBuffer* buffer) = 0;
    virtual void Write(void* context, IBuffer* buffer) = 0;
    virtual void Close() = 0;

protected:
    ~IInputOutput() = default;
};

struct ISocket : IInputOutput
{
    virtual void SetSink(ISocketSink* sink) = 0;
    virtual void SetAcceptSink(IListenSocketSink* sink) = 0;
    virtual DWORD Create(IInternetAddress* address) = 0;
    virtual DWORD Bind(void* context, IInternetAddress* address) = 0;
    virtual DWORD Listen(int backlog) = 0;
    virtual void Accept(void* context) = 0;
    virtual void Connect(void* context, const char* host, USHORT port, IHostnameResolverSink* resolverSink) = 0;
    virtual void Connect(void* context, IInternetAddress* address) = 0;
    virtual void CreateAndConnect(void* context, const char* host, USHORT port,
                                  IHostnameResolverSink* resolverSink) = 0;
    virtual DWORD Shutdown(int how) = 0;
    virtual DWORD EnableInheritance(bool inherit) = 0;
    virtual DWORD SetSockOpt(int option, const void* value, int length, int level) = 0;
    virtual DWORD GetSockOpt(int option, void* value, int* length, int level) = 0;
    virtual DWORD GetPeerName(IInternetAddress*& address) = 0;
    virtual DWORD GetSockName(IInternetAddress*& address) = 0;
    virtual void ReadOOB(void* context, IBuffer* buffer) = 0;
    virtual void WriteOOB(void* context, IBuffer* buffer) = 0;
    virtual void WriteTo(void* context, IInternetAddress* destination, IBuffer* buffer) = 0;
    virtual void ReadFrom(void* context, IBuffer* buffer) = 0;
    // A control code of WSAIoctl answered at once (no overlapped form): 0 or the Winsock error.
    virtual DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) = 0;

protected:
    ~ISocket() = default;
};

struct IInputOutputSink : IUnknown
{
    // A length of 0 with error 0 is the peer's orderly close.
    virtual void OnRead(void* context, DWORD error, IBuffer* buffer) = 0;
    virtual void OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes) = 0;

protected:
    ~IInputOutputSink() = default;
};

struct ISocketSink : IInputOutputSink
{
    virtual void OnReadOOB(void* context, DWORD error, IBuffer* buffer) = 0;
    virtual void OnWriteOOB(void* context, DWORD error, IBuffer* buffer, DWORD bytes) = 0;
    virtual void OnConnect(void* context, DWORD error) = 0;

protected:
    ~ISocketSink() = default;
};

struct IReadFromSocketSink : ISocketSink
{
    virtual void OnReadFrom(void* context, DWORD error, IBuffer* buffer, IInternetAddress* sender,
                            DWORD flags) = 0;

protected:
    ~IReadFromSocketSink() = default;
};

struct IBindSocketSink : IUnknown
{
    virtual void OnBind(void* context, DWORD error) = 0;

protected:
    ~IBindSocketSink() = default;
};

struct IListenSocketSink : IUnknown
{
    virtual void OnAccept(void* context, DWORD error, ISocket* accepted, IInternetAddress* local,
                          IInternetAddress* remote) = 0;

protected:
    ~IListenSocketSink() = default;
};
