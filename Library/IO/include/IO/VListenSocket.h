#pragma once
// Listens on one local address with a fixed number of accepts outstanding, hands every accepted connection to
// its receiver and arms a new accept for each one answered. After a failed accept the new one is armed a moment
// later by the program's timer queue (at once in a program without one).

#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"
#include "IO/ISocket.h"
#include "IO/VTimerQueue.h"

struct IInternetAddress;

class VListenSocket : public VUnknown<IListenSocketSink>, public ITimer
{
public:
    // How long after a failed accept its successor is armed, in milliseconds.
    static constexpr DWORD kFailureBackoffMilliseconds = 50;
    // The accepts kept outstanding, each holding the descriptor it will hand over: the descriptors a listener
    // costs beyond its own.
    static constexpr int kOutstandingAccepts = 32;

    // Listens on a TCP socket of its own.
    VListenSocket(IListenSocketSink* receiver, IInternetAddress* localAddress);
    // Listens on the given socket (a reference is taken), for sockets of other kinds than TCP (local pipes).
    VListenSocket(IListenSocketSink* receiver, IInternetAddress* localAddress, ISocket* socket);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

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
    // The listening socket with a reference for the caller; false when there is none.
    bool GetSocket(ISocket*& socket);

    // The delayed accept after a failure.
    void OnTimer(IUnknown* entry, void* context) override;

private:
    // adopt: the socket's reference passes to this object.
    VListenSocket(IListenSocketSink* receiver, IInternetAddress* localAddress, ISocket* socket, bool adopt);
    void ArmAccept();

    VCriticalSection m_lock;
    IListenSocketSink* m_receiver;
    ISocket* m_socket;
    IInternetAddress* m_localAddress;
    void* m_context;
    // The program's timer queue (no reference of ours); null in a program without one.
    ITimerQueue* m_timerQueue;
};
