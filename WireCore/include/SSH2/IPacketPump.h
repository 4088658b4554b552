#pragma once
// What a service sees of its connection: sending, disconnecting, the next service, the end of authentication,
// the session identifier and the connection's lock.

#include "SSH2/SSHBuffer.h"
#include "Win32/Types.h"

#include <string>

namespace SSH2
{
class Service;
class SSHPacket;

class IPacketPump
{
public:
    // Takes the caller's reference; the packet is sent as it is, in call order, from any thread.
    virtual void SendPacket(SSHPacket* packet) = 0;
    // SSH_MSG_DISCONNECT with the reason and text, then the connection closes.
    virtual void Disconnect(DWORD reason, const std::string& message, const std::string& language, bool flag) = 0;
    // Installs the service that runs once authentication is complete; takes its own reference.
    virtual void StartService(Service* service) = 0;
    virtual void AuthenticationComplete() = 0;
    virtual Service* GetConnectionService() = 0;
    // The exchange hash of the first key exchange.
    virtual const SSHBuffer& GetSessionIdentifier() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    virtual ~IPacketPump() = default;
};
}
