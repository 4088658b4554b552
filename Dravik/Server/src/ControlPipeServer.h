#pragma once
// One instance of the service's control pipe: lists the logged-on sessions, describes one, or disconnects one for
// an administrator; any other request goes to the auxiliary handler.

#include "IO/VControlPipeServer.h"

#include "Core/VUnknown.h"

struct IClientSession;
class DravikServerWin32;
class VPacket;

// Requests whose opcode the control pipe does not know.
struct IAuxControlServer : IUnknown
{
    // The request positioned after its opcode; false ends the connection. A reply, when made, is the caller's.
    virtual bool HandleRequest(IPacket* request, IPacket** reply) = 0;
    virtual ~IAuxControlServer() = default;
};

// The server's auxiliary handler, which knows no further request.
class AuxControlServer final : public VUnknown<IAuxControlServer>
{
public:
    explicit AuxControlServer(DravikServerWin32* server);
    bool HandleRequest(IPacket* request, IPacket** reply) override;

private:
    ~AuxControlServer() override;

    DravikServerWin32* m_server;
};

class ControlPipeServer final : public VControlPipeServer
{
public:
    ControlPipeServer(HANDLE completionPort, DravikServerWin32* server, IAuxControlServer* aux);

    void Shutdown() override;
    bool OnRequest(IPacket* request) override;
    void OnConnected() override;
    void OnError(DWORD error) override;

private:
    ~ControlPipeServer() override;

    DravikServerWin32* TakeServer();
    // The server with a reference, or null after the status reply that says it is unavailable.
    DravikServerWin32* TakeServerOrSayUnavailable();
    bool GetSession(IPacket* request);
    bool ListSessions(IPacket* request);
    bool DisconnectSession(IPacket* request);
    bool HandleOtherRequest(IPacket* request);
    // A logged-on connection with its address and connect time: the only kind the pipe's clients see.
    static bool IsListable(IClientSession* session);
    static bool WriteSessionRecord(VPacket* reply, IClientSession* session);
    void SendNoSuchSession(DWORD id);
    VPacket* BeginSessionList(DravikServerWin32* server);

    DravikServerWin32* m_server;
    IAuxControlServer* m_aux;
};
