#pragma once
// The window framework's asynchronous socket over a Linux socket descriptor. The network events chosen with
// AsyncSelect arrive as calls of the On... handlers on the thread that made the socket's events (its Qt event
// loop), never from inside a call of the socket. As with Winsock, a read, accept or out-of-band event is not
// repeated until the program receives or accepts, the close event comes once when the peer has ended the stream
// and all data was read, and a write event comes once after a connect, once when events are chosen on a connected
// socket, and then only after a send that would have blocked. Addresses are Winsock's layout, options Winsock's
// numbers, errors Winsock's codes (the thread's last error after a failed call).

#include "Mfc/CString.h"
#include "Win32/Types.h"

#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20

class QSocketNotifier;

class CAsyncSocket
{
public:
    CAsyncSocket() = default;
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;
    virtual ~CAsyncSocket();

    // A new non-blocking socket of Winsock's family, type and protocol, not handed to child processes.
    BOOL Socket(int type, long events, int protocol, int family);
    BOOL AsyncSelect(long events);
    // Closes any descriptor `connected` still has, then takes the next waiting connection.
    virtual BOOL Accept(CAsyncSocket& connected, void* address = nullptr, int* length = nullptr);
    virtual void Close();
    BOOL Bind(const void* address, int length);
    // FALSE with WSAEWOULDBLOCK while the connection is being made; OnConnect tells the outcome.
    BOOL Connect(const void* address, int length);
    BOOL Listen(int backlog);
    BOOL ShutDown(int how);
    int Receive(void* buffer, int length, int flags = 0);
    int ReceiveFrom(void* buffer, int length, void* address, int* addressLength, int flags = 0);
    int Send(const void* buffer, int length, int flags = 0);
    int SendTo(const void* buffer, int length, const void* address, int addressLength, int flags = 0);
    BOOL SetSockOpt(int option, const void* value, int length, int level);
    BOOL GetSockOpt(int option, void* value, int* length, int level);
    BOOL GetPeerName(void* address, int* length);
    BOOL GetSockName(void* address, int* length);
    BOOL GetSockName(CStringW& host, UINT& port);
    BOOL SetInheritable(bool inherit);

    static int GetLastError();

    // The Linux descriptor; -1 when there is none.
    int m_hSocket = -1;

protected:
    virtual void OnReceive(int error);
    virtual void OnSend(int error);
    virtual void OnOutOfBandData(int error);
    virtual void OnAccept(int error);
    virtual void OnConnect(int error);
    virtual void OnClose(int error);

private:
    enum class State
    {
        Unconnected,
        Connecting,
        Connected,
        Listening,
        Closed
    };

    void Attach(int descriptor, State state);
    void ReadReady();
    void WriteReady();
    void ExceptionReady();
    void ArmRead();
    void DropNotifiers();

    State m_state = State::Unconnected;
    bool m_datagram = false;
    long m_events = 0;
    QSocketNotifier* m_read = nullptr;
    QSocketNotifier* m_write = nullptr;
    QSocketNotifier* m_exception = nullptr;
};
