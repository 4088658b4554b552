#include "IO/VControlPipeServer.h"

#include "Core/VAcl.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "Core/VSynchLock.h"
#include "IO/VBasicBuffer.h"
#include "IO/VPacket.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/NamedPipe.h"
#include "Win32/Security.h"

namespace
{
constexpr DWORD kReadSize = 4096;
constexpr DWORD kNoReadLimit = 0xFFFFFFFF;
// Any authenticated account may connect, read and write; only the service's own account may add instances.
constexpr ACCESS_MASK kClientRights = 0x100083;  // SYNCHRONIZE, FILE_READ_ATTRIBUTES, FILE_WRITE_DATA, FILE_READ_DATA
constexpr ACCESS_MASK kServiceRights = 0x10011C; // SYNCHRONIZE, FILE_WRITE_ATTRIBUTES, FILE_WRITE_EA, FILE_READ_EA,
                                                 // FILE_CREATE_PIPE_INSTANCE
}

VControlPipeServer::VControlPipeServer(HANDLE completionPort)
    : m_pipe(new VNamedPipe(completionPort)), m_request(new VPacket), m_replyCode(0x80)
{
}

VControlPipeServer::~VControlPipeServer()
{
    m_request->Release();
    if (m_pipe != nullptr)
        m_pipe->Release();
}

void VControlPipeServer::DeleteThis()
{
    delete this;
}

bool VControlPipeServer::Create(const WCHAR* name, bool firstInstance)
{
    m_pipe->SetSink(this);
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    VSid authenticatedUsers(ntAuthority, 1, SECURITY_AUTHENTICATED_USER_RID);
    VSid service;
    // An access list without the service's own entry would leave no one able to add instances.
    if (authenticatedUsers.IsNull() || !service.SetCurrentUser())
    {
        SetLastError(authenticatedUsers.IsNull() ? authenticatedUsers.GetLastError().GetMessageId()
                                                 : service.GetLastError().GetMessageId());
        return false;
    }
    VAcl acl;
    VSecurityDescriptor descriptor;
    if (!acl.GrantSid(authenticatedUsers, kClientRights, 0) || !acl.GrantSid(service, kServiceRights, 0))
        return false;
    descriptor.SetDacl(acl.Get());
    SECURITY_ATTRIBUTES attributes {sizeof attributes, descriptor.GetDescriptor(), FALSE};
    const DWORD openMode = PIPE_ACCESS_DUPLEX | (firstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD error = m_pipe->Create(name, openMode, 4096, 4096, 1000, &attributes);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return false;
    }
    m_pipe->Accept(nullptr);
    return true;
}

VNamedPipe* VControlPipeServer::TakePipeReference()
{
    VSynchLock lock(&m_lock);
    if (m_pipe != nullptr)
        m_pipe->AddRef();
    return m_pipe;
}

bool VControlPipeServer::ImpersonateClient()
{
    VNamedPipe* pipe = TakePipeReference();
    if (pipe == nullptr)
    {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return false;
    }
    const bool impersonating = pipe->ImpersonateClient();
    pipe->Release();
    return impersonating;
}

void VControlPipeServer::SendPacket(IPacket* reply)
{
    reply->PutUInt32At(reply->GetLength() - 4, 0);
    VNamedPipe* pipe = TakePipeReference();
    if (pipe == nullptr)
        return;
    IBuffer* chunk = nullptr;
    DWORD offset = 0;
    while (reply->GetRemaining() > 0 && reply->GetNextChunk(&chunk, &offset))
    {
        pipe->Write(nullptr, chunk);
        chunk->Release();
    }
    pipe->Release();
}

void VControlPipeServer::SendStatus(IReportMessageParams* message, DWORD status)
{
    VPacket* reply = new VPacket;
    reply->PutUInt32(0);
    reply->PutByte(m_replyCode);
    reply->PutUInt32(status);
    reply->PutStringZ(message->GetTextOneLine(), PacketLength32);
    SendPacket(reply);
    reply->Release();
}

void VControlPipeServer::Shutdown()
{
    VNamedPipe* pipe;
    {
        VSynchLock lock(&m_lock);
        pipe = m_pipe;
        m_pipe = nullptr;
    }
    if (pipe != nullptr)
    {
        pipe->Close();
        pipe->SetSink(nullptr);
        pipe->Release();
    }
}

void VControlPipeServer::End(DWORD error)
{
    OnError(error);
    Shutdown();
}

void VControlPipeServer::OnAccept(void*, DWORD error)
{
    // A client that came before the wait began is ended too (ERROR_PIPE_CONNECTED).
    if (error != ERROR_SUCCESS)
    {
        End(error);
        return;
    }
    OnConnected();
    VNamedPipe* pipe = TakePipeReference();
    if (pipe == nullptr)
        return;
    IBuffer* buffer = new VBasicBuffer(kReadSize, false);
    pipe->Read(nullptr, buffer);
    buffer->Release();
    pipe->Release();
}

void VControlPipeServer::OnWrite(void*, DWORD error, IBuffer*, DWORD)
{
    if (error != ERROR_SUCCESS)
        End(error);
}

void VControlPipeServer::OnRead(void*, DWORD error, IBuffer* buffer)
{
    if (error != ERROR_SUCCESS || buffer->GetLength() == 0)
    {
        End(error);
        return;
    }
    m_request->AppendBuffer(buffer);
    ULONG length = 0;
    while (m_request->GetUInt32(&length))
    {
        if (length > kMaxRequestLength)
        {
            End(ERROR_INVALID_PARAMETER);
            return;
        }
        if (m_request->GetRemaining() < length)
        {
            // The rest of the frame is still on its way: its length word waits unread.
            m_request->UnreadBytes(4);
            break;
        }
        m_request->SetReadLimit(length);
        if (!OnRequest(m_request))
        {
            End(ERROR_INVALID_PARAMETER);
            return;
        }
        m_request->SetReadLimit(kNoReadLimit);
    }
    IBuffer* next = m_request->DiscardConsumedChunks();
    if (next != nullptr)
        for (IBuffer* spare = m_request->DiscardConsumedChunks(); spare != nullptr;
             spare = m_request->DiscardConsumedChunks())
            spare->Release();
    else
        next = new VBasicBuffer(kReadSize, false);
    next->SetLength(0);
    VNamedPipe* pipe = TakePipeReference();
    if (pipe != nullptr)
    {
        pipe->Read(nullptr, next);
        pipe->Release();
    }
    next->Release();
}
