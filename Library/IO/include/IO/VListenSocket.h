#pragma once
// Listens on one local address with a fixed number of accepts outstanding, hands every accepted connection to
// its receiver and arms a new accept for each one answered.

#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"
#include "IO/ISocket.h"

struct IInternetAddress;

class VListenSocket : public VUnknown<IListenSocketSink>
{
public:
    VListenSocket(IListenSocketSink* receiver, IInternetAddress* localAddress);

    void OnAccept(void* context, DWORD error, ISocket* accepted, IInternetAddress* local,
                  IInternetAddress* remote) override;

    ~VListenSocket() override;

    void SetContext(void* context);
    // False with the error value as the thread's last error; the object then has no socket.
    bool Listen(bool exclusive);
    void Close();
    DWORD DisableInheritance();
    DWORD SetKeepAlive(bool on);
    bool GetSockName(IInternetAddress*& address);

private:
    VCriticalSection m_lock;
    IListenSocketSink* m_receiver;
    ISocket* m_socket;
    IInternetAddress* m_localAddress;
    void* m_context;
};
