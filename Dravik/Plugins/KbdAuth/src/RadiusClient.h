#pragma once
// The UDP transport to the one RADIUS server: resolves it, keeps one socket, hands out packet Identifiers, sends
// each dialogue's Access-Request, sends it again while no answer comes in time, gives up after the configured
// number of sends, and routes every genuine answer to the dialogue that owns its Identifier.
//
// The client never calls a dialogue while it holds its lock: a dialogue calls its authenticator, which may hold its
// own lock while it asks the client to send.

#include "Core/VCriticalSection.h"
#include "Core/VString.h"
#include "Core/VUnknown.h"
#include "IO/IHostnameResolver.h"
#include "IO/ISocket.h"
#include "IO/VTimerQueue.h"

#include "Win32/Types.h"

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

class RadiusClient final : public VUnknown<Interface::RadiusClient>
{
public:
    explicit RadiusClient(IDravik* dravik);

    HRESULT QueryInterface(REFIID iid, void** object) override;

    // Resolves "Radius Server Address" and "Radius Server Port" again when they changed since the last call, or
    // when the last resolution or the socket made for it failed.
    void Start();
    // Closes the socket, cancels the timer and fails the dialogues still waiting for an answer.
    void Stop();

    // A free Identifier for the dialogue; false when there is no socket or none is free.
    bool Register(RadiusQuery* query, BYTE* identifier);
    // Gives back an Identifier whose request is not going to be sent.
    void Unregister(BYTE identifier);
    // Sends the request of the Identifier; false (the Identifier is released) when it cannot go.
    bool Send(BYTE identifier, const BYTE* bytes, DWORD length);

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
        IBuffer* bytes = nullptr;
        LONG64 deadline = 0;
        DWORD sends = 0;
        bool sending = false;
        // Tells a slot that was released and taken again since an answer for it was looked up.
        DWORD generation = 0;
    };

    // Under the lock: drops the slot's dialogue (handed to the caller's reference) and gives the Identifier back;
    // the timer stops when no Identifier is in use.
    RadiusQuery* ReleaseSlot(BYTE identifier);
    void PostReceive();
    void CloseSocket();

    IDravik* m_dravik;
    VCriticalSection m_lock;
    BYTE m_pool[256];
    unsigned m_take = 128;
    unsigned m_put = 128;
    unsigned m_free = 256;
    Slot m_slots[256];
    IInternetAddress* m_server = nullptr;
    ISocket* m_socket = nullptr;
    IBuffer* m_receiveBuffer = nullptr;
    IUnknown* m_timer = nullptr;
    VString m_host;
    int m_port = -1;
    // Set while a resolution runs and once it gave a working socket.
    bool m_resolved = false;
};
