#pragma once
// The server end of a local named pipe, driven by a completion port: every completion reaches the sink on a
// worker of the pool that owns the port, failures at issue time included.

#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"
#include "IO/ISocket.h"

#include "Win32/Overlapped.h"
#include "Win32/Synch.h"
#include "Win32/Types.h"

struct INamedPipeSink : IInputOutputSink
{
    virtual void OnAccept(void* context, DWORD error) = 0;

protected:
    ~INamedPipeSink() = default;
};

class VNamedPipe : public VUnknown<IInputOutput>
{
public:
    // The port of the pool whose workers deliver the completions.
    explicit VNamedPipe(HANDLE completionPort);

    HRESULT QueryInterface(REFIID iid, void** object) override;

    // Reads into the buffer from its start, up to its capacity.
    void Read(void* context, IBuffer* buffer) override;
    // Writes the buffer's used bytes.
    void Write(void* context, IBuffer* buffer) override;
    // Outstanding operations then complete with an error; the owner may Create again.
    void Close() override;

    ~VNamedPipe() override;
    void DeleteThis() override;

    void SetSink(INamedPipeSink* sink);
    // The name goes under "\\.\pipe\". 0, or the system error (the pipe then stays closed).
    DWORD Create(const WCHAR* name, DWORD openMode, DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                 SECURITY_ATTRIBUTES* securityAttributes);
    // Takes over an anonymous pipe end (CreatePipe) in place of a named instance: its reads and writes complete
    // through the port as a named pipe's do, and its peer is there from the start. 0, or the system error (the
    // end is then closed).
    DWORD Attach(HANDLE end);
    // From now on a read or write that completes at once reaches the sink on the calling thread, before Read or
    // Write returns, instead of through the port: the caller learns of it at the earliest moment and no worker
    // is woken for it. The caller's sink must take such a call inside its own call to Read or Write. False when
    // the handle does not support it (completions then keep coming through the port).
    bool SkipCompletionOnSuccess();
    // Waits for a client; OnAccept answers, with ERROR_PIPE_CONNECTED for one that came before the call. On an
    // attached end it answers 0 at once.
    void Accept(void* context);
    // The calling thread takes the connected client's identity until RevertToSelf; false with the system error.
    bool ImpersonateClient();

    struct PipeRequest;

private:
    DWORD Adopt(HANDLE pipe, bool attached);
    void Issue(PipeRequest* request, BOOL issued, DWORD bytes);
    static void RequestCompleted(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

    VCriticalSection m_lock;
    INamedPipeSink* m_sink;
    HANDLE m_port;
    HANDLE m_pipe;
    bool m_attached = false;
    bool m_skipOnSuccess = false;
};
