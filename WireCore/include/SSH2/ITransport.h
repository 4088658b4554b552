#pragma once
// The server transport as the session holds it, and the faces reached by casting it: the packet pump, debug
// control and the client's capabilities.

#include "Core/IString.h"
#include "Core/VCriticalSection.h"
#include "IO/ISocket.h"
#include "SSH2/ITransportSink.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

struct IThreadPool;
struct IWrapperSocket;

namespace SSH2
{
struct ITransport : IUnknown
{
    // Socket buffering, before Start; 0 keeps WireCore's default.
    virtual void SetWriteBufferSize(DWORD value) = 0;
    virtual void SetWriteBufferCount(DWORD value) = 0;
    virtual void SetReceiveBufferSize(DWORD value) = 0;
    virtual void SetReceiveBufferCount(DWORD value) = 0;
    // Runs the connection on the socket; events come back through the sink. The configuration is read once, now.
    virtual void Start(ISocket* socket, ITransportSink* sink, ITransportConfig* config) = 0;
    // From now on all traffic passes through the wrapper.
    virtual void SetWrapperSocket(IWrapperSocket* wrapper) = 0;
    virtual void StartKeyReExchange() = 0;
    virtual void SendNoOp(bool flag) = 0;
    virtual DWORD GetIdleSeconds() = 0;
    virtual void GetConnectTime(FILETIME* time) = 0;
    virtual ULONGLONG GetBytesSent() = 0;
    virtual ULONGLONG GetBytesReceived() = 0;
    // Ends the connection at once; OnDisconnected follows, never from inside this call.
    virtual void Close(bool flag) = 0;
    // True when an algorithm of that category was agreed; out (optional) receives its name.
    virtual bool GetNegotiatedKex(IString* out, DWORD reserved) = 0;
    virtual bool GetNegotiatedHostKey(IString* out, DWORD reserved) = 0;
    virtual bool GetNegotiatedCipher(IString* out, DWORD reserved) = 0;
    virtual bool GetNegotiatedMac(IString* out, DWORD reserved) = 0;
    virtual bool GetNegotiatedCompression(IString* out, DWORD reserved) = 0;
    // The client's list of that category from its KEXINIT (client-to-server direction).
    virtual void GetClientKexMethods(IString* out, DWORD reserved) = 0;
    virtual void GetClientHostKeyAlgorithms(IString* out, DWORD reserved) = 0;
    virtual void GetClientCiphers(IString* out, DWORD reserved) = 0;
    virtual void GetClientMacs(IString* out, DWORD reserved) = 0;
    virtual void GetClientCompressions(IString* out, DWORD reserved) = 0;
    // Replies to a global request: REQUEST_SUCCESS / FAILURE when wantReply is set, nothing otherwise.
    virtual void ReplyRequestSuccess(bool wantReply) = 0;
    virtual void ReplyRequestFailure(bool wantReply) = 0;

protected:
    ~ITransport() = default;
};

class IDebugControl
{
public:
    virtual void SetDebugLevel(DWORD level) = 0;

protected:
    virtual ~IDebugControl() = default;
};

// Answers about the client, derived from its identification string.
class IRemoteCapabilities
{
public:
    virtual bool SupportsKeyReExchange() = 0;
    virtual bool AcceptsConnectedAddress() = 0;
    virtual DWORD GetFlags() = 0;

protected:
    virtual ~IRemoteCapabilities() = default;
};

// A new server transport guarding its state with the session's lock; one reference. Releasing a transport that
// was never started makes no callback.
ITransport* CreateServerTransport(ISynchObject* sessionLock);

// The pools WireCore runs its own deferred work on (the close report); without them it uses a thread of its own.
void SetThreadPools(IThreadPool* ioPool, IThreadPool* workerPool);
}
