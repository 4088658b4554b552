#pragma once
// An SSH service (RFC 4253 section 10) running over a connection's packet pump: "ssh-userauth" is created from a
// registered factory when the client asks for it; "ssh-connection" is started by the authentication service.

#include "Win32/Types.h"
#include "Win32/Unknown.h"

namespace SSH2
{
class IPacketPump;
class SSHPacket;

class Service : public IUnknown
{
public:
    using Factory = Service* (*)(IPacketPump* pump);

    // Registered once at start, before any connection; a null factory removes the name.
    static void RegisterFactory(const char* name, Factory factory);
    static Factory FindFactory(const char* name);

    Service();

    // Answers for no further interface.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    virtual void Start() = 0;
    virtual bool IsActive() { return true; }
    virtual void Stop() = 0;
    // Every received message of the service; the service reads the type byte itself.
    virtual bool ProcessPacket(SSHPacket* packet) = 0;

protected:
    virtual ~Service() = default;

private:
    LONG m_refs = 1;
};
}
