#pragma once
// The UDP transport to the one RADIUS server: resolves it, hands out packet Identifiers, sends each dialogue's
// Access-Request, sends it again while no answer comes in time, gives up after the configured number of sends, and
// routes every genuine answer to the dialogue that owns its Identifier.
//
// Each socket (a source port of its own) has its 256 Identifiers. The first socket is made when the server's name
// resolves; when every Identifier of every socket is in use, another socket is opened, up to kMaximumSockets, and a
// socket other than the first is closed once it has had no request for kIdleSeconds. The requests of one source (an
// IPv4 address, an IPv6 /64) hold kRequestsPerSource Identifiers at most, as its password checks run one at a time:
// a source's many wrong answers wait behind each other and every other source's requests pass them. A request that
// cannot have an Identifier yet waits for one in order of arrival, for kMostWaitSeconds at most.
//
// The client never calls a dialogue while it holds its lock: a dialogue calls its authenticator, which may hold its
// own lock while it asks the client to send.

#include "Server/ConnectionSource.h"
#include "Server/Logon/PasswordChecks.h"

#include "Core/VCriticalSection.h"
#include "Core/VString.h"
#include "Core/VUnknown.h"
#include "IO/IHostnameResolver.h"
#include "IO/ISocket.h"
#include "IO/VTimerQueue.h"

#include "Win32/Types.h"

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class RadiusQuery;
struct IDravik;

namespace Interface
{
struct RadiusClient : IReadFromSocketSink, IHostnameResolverSink, ITimer
{
protected:
    ~RadiusClient() = default;
};
}

// Where a request is: the serial number of its socket and its Identifier there.
struct RadiusRequestId
{
    DWORD socket = 0;
    BYTE identifier = 0;
};

class RadiusClient final : public VUnknown<Interface::RadiusClient>
{
public:
    // 16 sockets hold 4,096 requests, more than there are connections under the usual limit of descriptors.
    static constexpr size_t kMaximumSockets = 16;
    // As many as the password checks of a source that run at once.
    static constexpr DWORD kRequestsPerSource = kPasswordChecksPerSource;
    // Time for the few requests of a person's address before his to be answered, and less than he waits at a prompt.
    static constexpr LONG64 kMostWaitSeconds = 30;
    static constexpr LONG64 kIdleSeconds = 30;

    explicit RadiusClient(IDravik* dravik);

    HRESULT QueryInterface(REFIID iid, void** object) override;

    // Resolves "Radius Server Address" and "Radius Server Port" again when they changed since the last call, or
    // when the last resolution or the socket made for it failed.
    void Start();
    // Closes the sockets, cancels the timer and fails the dialogues still waiting for an Identifier or an answer.
    void Stop();

    // Asks for an Identifier for the dialogue's request from the source: false when there is no socket. Otherwise
    // the dialogue is told, on this thread or later on another, either its Identifier (OnIdentifier), or that the
    // request is not going to be sent (OnNotSent) when none came in time or the client stopped.
    bool Register(RadiusQuery* query, const ConnectionSource& source);
    // Gives back an Identifier whose request is not going to be sent.
    void Unregister(const RadiusRequestId& id);
    // Sends the request of the Identifier; false (the Identifier is released) when it cannot go.
    bool Send(const RadiusRequestId& id, const BYTE* bytes, DWORD length);

    void OnRead(void*, DWORD, IBuffer*) override {}
    void OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override;
    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}
    void OnConnect(void*, DWORD) override {}
    void OnReadFrom(void* context, DWORD error, IBuffer* buffer, IInternetAddress* sender, DWORD flags) override;
    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override;
    void OnTimer(IUnknown* entry, void* context) override;

private:
    ~RadiusClient() override;

    struct Slot
    {
        RadiusQuery* query = nullptr;
        ConnectionSource source;
        IBuffer* bytes = nullptr;
        LONG64 deadline = 0;
        DWORD sends = 0;
        bool sending = false;
        // Tells a slot that was released and taken again since an answer for it was looked up.
        DWORD generation = 0;
    };

    // One source port with its Identifiers: a ring of the 256 values whose take and put positions start at 128, so
    // that the first Identifiers handed out are 128, 129, ... and a released one is used again only after all others
    // that were free before it.
    struct Socket
    {
        explicit Socket(DWORD serial);
        ~Socket();

        const DWORD serial;
        ISocket* socket = nullptr;
        IBuffer* receiveBuffer = nullptr;
        BYTE pool[256];
        unsigned take = 128;
        unsigned put = 128;
        unsigned free = 256;
        Slot slots[256];
        // When its last request was released.
        LONG64 idleSince = 0;
    };

    struct Waiting
    {
        RadiusQuery* query;
        ConnectionSource source;
        LONG64 since;
    };

    // What the client tells its dialogues once it has let go of its lock.
    using Calls = std::vector<std::function<void()>>;

    // Under the lock: a socket bound for the server, posting its first receive; null (logged) when it cannot be
    // made.
    std::unique_ptr<Socket> OpenSocket();
    // Under the lock: a socket with a free Identifier, opened when none has one and there is room for another.
    Socket* SocketWithRoom();
    Socket* FindSocket(DWORD serial);
    Slot* FindSlot(const RadiusRequestId& id);
    // Under the lock: hands Identifiers to the waiting requests whose source has room, in order of arrival, while
    // there are Identifiers. With only, to that request alone, and only when no other goes before it: a dialogue
    // registers and sends while its authenticator holds its lock, and is not to call another's, which may be doing
    // the same (the others go at the next answer or the next tick of the timer).
    void GrantWaiting(Calls& calls, const RadiusQuery* only = nullptr);
    // Under the lock: drops the slot's dialogue (handed to the caller's reference) and gives the Identifier back;
    // the caller lets the waiting requests in (GrantWaiting) once it is done with the sockets.
    RadiusQuery* ReleaseSlot(Socket& socket, BYTE identifier);
    void PostReceive(Socket& socket);
    void CloseSocket(Socket& socket);
    void SendSlot(Socket& socket, BYTE identifier);
    // Under the lock: the timer runs while a request is held or waits, or a socket other than the first is open.
    void UpdateTimer();
    static void Run(Calls& calls);

    IDravik* m_dravik;
    VCriticalSection m_lock;
    // The first is made on resolution; the others as the load needs.
    std::vector<std::unique_ptr<Socket>> m_sockets;
    DWORD m_nextSerial = 1;
    LONG64 m_openFailedAt = 0;
    DWORD m_held = 0;
    std::unordered_map<ConnectionSource, DWORD, ConnectionSourceHash> m_heldBySource;
    std::deque<Waiting> m_waiting;
    IInternetAddress* m_server = nullptr;
    IUnknown* m_timer = nullptr;
    VString m_host;
    int m_port = -1;
    // Set while a resolution runs and once it gave a working socket.
    bool m_resolved = false;
};
