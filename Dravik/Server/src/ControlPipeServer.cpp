#include "ControlPipeServer.h"

#include "ClientSession.h"
#include "CommonClientSession.h"
#include "DravikServerWin32.h"
#include "ServerMessages.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"
#include "Server/ServiceFileSecurity.h"
#include "Server/SessionManager.h"

#include "Core/VSecurityDescriptor.h"
#include "Core/VSynchLock.h"
#include "IO/VPacket.h"
#include "Win32/Errors.h"
#include "Win32/Security.h"

namespace
{
enum ControlPipeOpcode : BYTE
{
    GetSessionOpcode = 1,
    ListSessionsOpcode = 2,
    DisconnectSessionOpcode = 3,
};

enum ControlPipeStatus : DWORD
{
    StatusDone = 0,
    StatusNoSuchSession = 1,
    StatusAccessFailure = 2,
    StatusServerUnavailable = 3,
};

constexpr BYTE kSessionListReply = 0x81;

// The caller is in the Administrators group: checked on the client's identity, then back to the service's own.
DWORD CheckCallerIsAdministrator(VControlPipeServer* pipe)
{
    if (!pipe->ImpersonateClient())
        return GetLastError();
    VSecurityDescriptor descriptor;
    BuildAdministratorsOnlySecurity(descriptor);
    DWORD granted = 0;
    const bool allowed = descriptor.CheckThreadAccess(1, granted);
    RevertToSelf();
    return allowed ? 0 : ERROR_ACCESS_DENIED;
}

// Reads the session id and insists that nothing follows it.
bool ReadSessionId(IPacket* request, DWORD& id)
{
    ULONG value = 0;
    if (!request->GetUInt32(&value))
        return false;
    id = value;
    return request->GetRemaining() == 0;
}
}

AuxControlServer::AuxControlServer(DravikServerWin32* server) : m_server(server)
{
    m_server->AddRef();
}

AuxControlServer::~AuxControlServer()
{
    m_server->Release();
}

bool AuxControlServer::HandleRequest(IPacket*, IPacket**)
{
    return false;
}

ControlPipeServer::ControlPipeServer(HANDLE completionPort, DravikServerWin32* server, IAuxControlServer* aux)
    : VControlPipeServer(completionPort), m_server(server), m_aux(aux)
{
    m_server->AddRef();
}

ControlPipeServer::~ControlPipeServer()
{
    if (m_aux != nullptr)
        m_aux->Release();
    if (m_server != nullptr)
        m_server->Release();
}

void ControlPipeServer::Shutdown()
{
    DravikServerWin32* server = nullptr;
    {
        VSynchLock lock(GetInstanceLock());
        server = m_server;
        m_server = nullptr;
    }
    if (server != nullptr)
        server->Release();
    VControlPipeServer::Shutdown();
}

DravikServerWin32* ControlPipeServer::TakeServer()
{
    VSynchLock lock(GetInstanceLock());
    if (m_server != nullptr)
        m_server->AddRef();
    return m_server;
}

DravikServerWin32* ControlPipeServer::TakeServerOrSayUnavailable()
{
    DravikServerWin32* server = TakeServer();
    if (server == nullptr)
    {
        VReportMessageParams message(MSG_SERVER_UNAVAILABLE);
        SendStatus(&message, StatusServerUnavailable);
    }
    return server;
}

void ControlPipeServer::OnConnected()
{
    if (DravikServerWin32* server = TakeServer())
    {
        server->StartControlPipeInstance(true);
        server->Release();
    }
}

void ControlPipeServer::OnError(DWORD)
{
    if (DravikServerWin32* server = TakeServer())
    {
        server->RemoveControlPipeInstance(this);
        server->Release();
    }
}

bool ControlPipeServer::OnRequest(IPacket* request)
{
    BYTE opcode = 0;
    if (!request->GetByte(&opcode))
        return false;
    switch (opcode)
    {
    case GetSessionOpcode:
        return GetSession(request);
    case ListSessionsOpcode:
        return ListSessions(request);
    case DisconnectSessionOpcode:
        return DisconnectSession(request);
    default:
        return HandleOtherRequest(request);
    }
}

void ControlPipeServer::SendNoSuchSession(DWORD id)
{
    VReportMessageParams message(MSG_SERVER_NO_SUCH_SESSION);
    message.AddFormatted(u"%1!05d!", id);
    SendStatus(&message, StatusNoSuchSession);
}

VPacket* ControlPipeServer::BeginSessionList(DravikServerWin32* server)
{
    auto* reply = new VPacket;
    reply->PutUInt32(0);
    reply->PutByte(kSessionListReply);
    reply->PutVString(VUnicodeString(server->GetServiceName()), PacketLength32);
    reply->PutVString(server->GetDisplayName(), PacketLength32);
    return reply;
}

bool ControlPipeServer::GetSession(IPacket* request)
{
    DWORD id = 0;
    if (!ReadSessionId(request, id))
        return false;
    DravikServerWin32* server = TakeServerOrSayUnavailable();
    if (server == nullptr)
        return true;
    IClientSession* session = nullptr;
    SessionManager* manager = server->GetSessionManager();
    bool sent = false;
    if (manager != nullptr && manager->FindSession(id, &session))
    {
        VPacket* reply = BeginSessionList(server);
        reply->PutUInt32(1);
        if (WriteSessionRecord(reply, session))
        {
            SendPacket(reply);
            sent = true;
        }
        reply->Release();
        session->Release();
    }
    if (!sent)
        SendNoSuchSession(id);
    server->Release();
    return true;
}

bool ControlPipeServer::ListSessions(IPacket* request)
{
    if (request->GetRemaining() != 0)
        return false;
    DravikServerWin32* server = TakeServerOrSayUnavailable();
    if (server == nullptr)
        return true;
    VPacket* reply = BeginSessionList(server);
    const DWORD countAt = reply->GetWriteOffset();
    reply->PutUInt32(0);
    DWORD count = 0;
    if (SessionManager* manager = server->GetSessionManager())
    {
        DWORD index = 0;
        IClientSession* session = nullptr;
        while (manager->GetNextSession(&index, &session))
        {
            if (WriteSessionRecord(reply, session))
                ++count;
            session->Release();
        }
    }
    reply->PutUInt32At(count, countAt);
    SendPacket(reply);
    reply->Release();
    server->Release();
    return true;
}

bool ControlPipeServer::DisconnectSession(IPacket* request)
{
    DWORD id = 0;
    if (!ReadSessionId(request, id))
        return false;
    if (const DWORD refused = CheckCallerIsAdministrator(this); refused != 0)
    {
        VReportMessageParams message(refused);
        SendStatus(&message, StatusAccessFailure);
        return true;
    }
    DravikServerWin32* server = TakeServerOrSayUnavailable();
    if (server == nullptr)
        return true;
    IClientSession* session = nullptr;
    SessionManager* manager = server->GetSessionManager();
    // Only logged-on connections are known to the pipe's clients; the others do not exist for them.
    const bool found = manager != nullptr && manager->FindSession(id, &session) && session != nullptr;
    if (found && IsListable(session))
    {
        if (auto* client = dynamic_cast<ClientSession*>(session))
            client->EndByAdministrator();
        else
            session->Kill();
        VReportMessageParams done(0);
        SendStatus(&done, StatusDone);
    }
    else
        SendNoSuchSession(id);
    if (session != nullptr)
        session->Release();
    server->Release();
    return true;
}

bool ControlPipeServer::HandleOtherRequest(IPacket* request)
{
    IPacket* reply = nullptr;
    if (m_aux == nullptr || !m_aux->HandleRequest(request, &reply))
        return false;
    if (reply != nullptr)
    {
        SendPacket(reply);
        reply->Release();
    }
    return true;
}

bool ControlPipeServer::IsListable(IClientSession* session)
{
    auto* common = dynamic_cast<CommonClientSession*>(session);
    if (common == nullptr)
        return false;
    VSynchLock lock(common->GetLock());
    VString address;
    session->GetRemoteAddressText(address);
    FILETIME connected {};
    session->GetConnectTime(&connected);
    IUser* user = nullptr;
    const bool loggedOn = session->GetUser(&user) && user != nullptr && user->HasToken();
    if (user != nullptr)
        user->Release();
    return !address.IsEmpty() && loggedOn && (connected.dwLowDateTime != 0 || connected.dwHighDateTime != 0);
}

bool ControlPipeServer::WriteSessionRecord(VPacket* reply, IClientSession* session)
{
    if (!IsListable(session))
        return false;
    auto* common = dynamic_cast<CommonClientSession*>(session);
    VSynchLock lock(common->GetLock());
    VString address;
    session->GetRemoteAddressText(address);
    FILETIME connected {};
    session->GetConnectTime(&connected);
    IUser* user = nullptr;
    session->GetUser(&user);
    VUnicodeString account;
    user->GetAccountName(account);
    user->Release();
    VUnicodeString protocols;
    session->GetProtocols(protocols);
    auto* record = new VPacket;
    record->PutUInt32(session->GetSessionId());
    record->PutVString(account, PacketLength32);
    record->PutAnsiString(address, PacketLength32);
    record->PutInt64(static_cast<LONG64>((static_cast<ULONG64>(connected.dwHighDateTime) << 32) |
                                         connected.dwLowDateTime));
    record->PutUInt64(session->GetBytesSent());
    record->PutUInt64(session->GetBytesReceived());
    record->PutVString(protocols, PacketLength32);
    reply->PutPacket(record, PacketLength32);
    record->Release();
    return true;
}
