#pragma once
// One instance and one client connection of the service's control pipe: the library half of the server. It
// creates the instance with the pipe's access list, accepts the client, cuts the byte stream into
// length-prefixed frames and hands each to the subclass as a request record; replies go back the same way.
// Frames in both directions: a 32-bit length, most significant byte first, counting the body that follows.

#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"
#include "IO/IPacket.h"
#include "IO/IReportMessageParams.h"
#include "IO/VNamedPipe.h"

#include "Win32/Types.h"

class VControlPipeServer : public VUnknown<INamedPipeSink>
{
public:
    // The largest request frame served; a longer one ends the connection instead of being buffered.
    static constexpr DWORD kMaxRequestLength = 0xFFFFE;

    explicit VControlPipeServer(HANDLE completionPort);

    void OnRead(void* context, DWORD error, IBuffer* buffer) override;
    void OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override;
    void OnAccept(void* context, DWORD error) override;

    ~VControlPipeServer() override;
    void DeleteThis() override;
    virtual void Shutdown();
    // The request's read limit is its frame: the handler reads the whole frame. False ends the connection.
    virtual bool OnRequest(IPacket* request) = 0;
    virtual void OnConnected() = 0;
    virtual void OnError(DWORD error) = 0;

    // Creates the instance under "\\.\pipe\" and starts waiting for a client. False with the thread's last
    // error set, also when the service's own account cannot be read for the access list.
    bool Create(const WCHAR* name, bool firstInstance);
    // The record starts with a 4-byte placeholder that becomes the frame length. Dropped when the pipe is gone.
    void SendPacket(IPacket* reply);
    // The calling thread takes the identity of the instance's client until RevertToSelf; false with the system
    // error (also when the pipe is gone).
    bool ImpersonateClient();
    // Reply code 0x80, the status, and the message's one-line text.
    void SendStatus(IReportMessageParams* message, DWORD status);

protected:
    // The instance lock, for what a subclass keeps beside the pipe.
    VCriticalSection* GetInstanceLock() { return &m_lock; }

private:
    VNamedPipe* TakePipeReference();
    void End(DWORD error);

    VCriticalSection m_lock;
    VNamedPipe* m_pipe;
    IPacket* m_request;
    BYTE m_replyCode;
};
