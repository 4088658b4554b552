#pragma once
// What a service sees of its connection: sending, disconnecting, the next service, the end of authentication,
// the session identifier and the connection's lock.

#include "Core/VCriticalSection.h"
#include "IO/IReportMessageParams.h"
#include "SSH2/SSHBuffer.h"
#include "Win32/Types.h"

#include <cstddef>
#include <string>

namespace SSH2
{
struct ITransportSink;
class Service;
class SSHPacket;

class IPacketPump
{
public:
    // WireCore's channels hold the pump for as long as they live, so calls on them after the end stay harmless.
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

    // Takes the caller's reference; the packet is sent as it is, in call order, from any thread.
    virtual void SendPacket(SSHPacket* packet) = 0;
    // SSH_MSG_DISCONNECT with the reason and the message's one-line text, then the connection closes; the close
    // is reported later, never from inside this call. The second message and the flag are not used.
    virtual void Disconnect(DWORD reason, IReportMessageParams* message, IReportMessageParams* second, bool flag) = 0;
    // Installs the service that runs once authentication is complete; takes its own reference.
    virtual void StartService(Service* service) = 0;
    virtual void AuthenticationComplete() = 0;
    virtual Service* GetConnectionService() = 0;
    // The exchange hash of the first key exchange.
    virtual const SSHBuffer& GetSessionIdentifier() = 0;
    // The connection's lock (the session's re-entrant lock): held between the two calls.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    // The same lock, with a reference.
    virtual ISynchObject* GetLock() = 0;
    // The sink the transport was started with; no reference is added.
    virtual ITransportSink* GetTransportSink() = 0;
    // While the peer's bytes are being handled: how many of them follow the packet being handled, come but not
    // yet read; 0 between receives. A pump that receives nothing itself answers 0.
    virtual std::size_t BytesStillToRead() { return 0; }

protected:
    virtual ~IPacketPump() = default;
};
}
