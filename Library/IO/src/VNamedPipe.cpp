/*
 * Runs a named pipe's connects, reads and writes asynchronously through a completion port and
 * reports the results to a sink. Create or Attach comes first and ties the handle to the port;
 * Accept, Read and Write then allocate a PipeRequest that travels with the operation as its
 * OVERLAPPED. Issue settles who finishes the request: the port, a posted completion, or the
 * calling thread itself. All three ways end in RequestCompleted, which calls the sink and deletes
 * the request.
 */
#include "IO/VNamedPipe.h"

#include "Core/VSynchLock.h"
#include "IO/InterfaceIds.h"
#include "IO/VThreadPool.h"

#include "Win32/CompletionModes.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/IoCompletion.h"
#include "Win32/NamedPipe.h"

#include <string>

// One pending operation. It holds references to the pipe and the buffer, so both outlive the
// operation and the pipe is not destroyed while a request is outstanding.
struct VNamedPipe::PipeRequest
{
    enum class Kind
    {
        Accept,
        Read,
        Write,
    };

    // First, so that the completion finds its request from the OVERLAPPED.
    OVERLAPPED overlapped {};
    VNamedPipe* pipe;
    Kind kind;
    void* context;
    IBuffer* buffer;
    DWORD error = 0;

    PipeRequest(VNamedPipe* pipe, Kind kind, void* context, IBuffer* buffer)
        : pipe(pipe), kind(kind), context(context), buffer(buffer)
    {
        pipe->AddRef();
        if (buffer != nullptr)
            buffer->AddRef();
    }
    ~PipeRequest()
    {
        if (buffer != nullptr)
            buffer->Release();
        pipe->Release();
    }
};

VNamedPipe::VNamedPipe(HANDLE completionPort) : m_sink(nullptr), m_port(completionPort), m_pipe(INVALID_HANDLE_VALUE)
{
}

VNamedPipe::~VNamedPipe()
{
    SetSink(nullptr);
    if (m_pipe != INVALID_HANDLE_VALUE)
        CloseHandle(m_pipe);
}

void VNamedPipe::DeleteThis()
{
    delete this;
}

HRESULT VNamedPipe::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid == IID_IInputOutput)
    {
        *object = static_cast<IInputOutput*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

void VNamedPipe::SetSink(INamedPipeSink* sink)
{
    // RequestCompleted takes its own reference to the sink under the same lock, so a sink replaced
    // here stays alive for a call already under way. The new sink is referenced before the old one
    // is released, which keeps a sink alive when it is set again.
    VSynchLock lock(&m_lock);
    if (sink != nullptr)
        sink->AddRef();
    if (m_sink != nullptr)
        m_sink->Release();
    m_sink = sink;
}

DWORD VNamedPipe::Create(const WCHAR* name, DWORD openMode, DWORD outBufferSize, DWORD inBufferSize,
                         DWORD defaultTimeOut, SECURITY_ATTRIBUTES* securityAttributes)
{
    const std::u16string fullName = std::u16string(u"\\\\.\\pipe\\") + name;
    HANDLE pipe = CreateNamedPipeW(fullName.c_str(), openMode | FILE_FLAG_OVERLAPPED, 0, PIPE_UNLIMITED_INSTANCES,
                                   outBufferSize, inBufferSize, defaultTimeOut, securityAttributes);
    if (pipe == INVALID_HANDLE_VALUE)
        return GetLastError();
    return Adopt(pipe, false);
}

DWORD VNamedPipe::Attach(HANDLE end)
{
    return Adopt(end, true);
}

// Takes over the handle in either case: it becomes m_pipe, or it is closed when it cannot be tied
// to the port. The completion key is the address of RequestCompleted.
DWORD VNamedPipe::Adopt(HANDLE pipe, bool attached)
{
    if (CreateIoCompletionPort(pipe, m_port, reinterpret_cast<ULONG_PTR>(&VNamedPipe::RequestCompleted), 0) == nullptr)
    {
        // The error is read before CloseHandle, which may change it.
        const DWORD error = GetLastError();
        CloseHandle(pipe);
        return error;
    }
    m_pipe = pipe;
    m_attached = attached;
    return ERROR_SUCCESS;
}

// Once this mode is on, an operation that succeeds at once queues no completion, and Issue has to
// finish it. The flag is set only if the system accepted the mode; otherwise requests would be
// finished twice.
bool VNamedPipe::SkipCompletionOnSuccess()
{
    m_skipOnSuccess = SetFileCompletionNotificationModes(m_pipe, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
    return m_skipOnSuccess;
}

void VNamedPipe::Issue(PipeRequest* request, BOOL issued, DWORD bytes)
{
    if (issued && m_skipOnSuccess)
    {
        // The sink runs on the issuing thread here, before Accept, Read or Write returns to its
        // caller.
        RequestCompleted(ERROR_SUCCESS, bytes, &request->overlapped);
        return;
    }
    if (issued)
        return; // the port delivers even an operation that completed at once
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING)
        return;
    // Failures at issue time reach the sink on a worker too.
    request->error = error;
    PostQueuedCompletionStatus(m_port, 0, reinterpret_cast<ULONG_PTR>(&VNamedPipe::RequestCompleted),
                               &request->overlapped);
}

bool VNamedPipe::ImpersonateClient()
{
    VSynchLock lock(&m_lock);
    return ImpersonateNamedPipeClient(m_pipe) != FALSE;
}

void VNamedPipe::Accept(void* context)
{
    auto* request = new PipeRequest(this, PipeRequest::Kind::Accept, context, nullptr);
    // An attached handle is not connected again: the posted completion reports success to the sink
    // by the same path as a real connect.
    if (m_attached)
        PostQueuedCompletionStatus(m_port, 0, reinterpret_cast<ULONG_PTR>(&VNamedPipe::RequestCompleted),
                                   &request->overlapped);
    else
        Issue(request, ConnectNamedPipe(m_pipe, &request->overlapped), 0);
}

void VNamedPipe::Read(void* context, IBuffer* buffer)
{
    auto* request = new PipeRequest(this, PipeRequest::Kind::Read, context, buffer);
    DWORD bytes = 0;
    const BOOL issued = ReadFile(m_pipe, buffer->GetData(), buffer->GetCapacity(), &bytes, &request->overlapped);
    Issue(request, issued, bytes);
}

void VNamedPipe::Write(void* context, IBuffer* buffer)
{
    auto* request = new PipeRequest(this, PipeRequest::Kind::Write, context, buffer);
    DWORD bytes = 0;
    const BOOL issued = WriteFile(m_pipe, buffer->GetData(), buffer->GetLength(), &bytes, &request->overlapped);
    Issue(request, issued, bytes);
}

void VNamedPipe::Close()
{
    if (m_pipe != INVALID_HANDLE_VALUE)
    {
        HANDLE pipe = m_pipe;
        m_pipe = INVALID_HANDLE_VALUE;
        CloseHandle(pipe);
    }
}

void VNamedPipe::RequestCompleted(DWORD error, DWORD bytes, OVERLAPPED* overlapped)
{
    auto* request = reinterpret_cast<PipeRequest*>(overlapped);
    // A failure posted by Issue arrives as a successful completion, so the stored code replaces
    // the port's.
    if (request->error != 0)
        error = request->error;
    VNamedPipe* pipe = request->pipe;
    INamedPipeSink* sink;
    {
        VSynchLock lock(&pipe->m_lock);
        sink = pipe->m_sink;
        if (sink != nullptr)
            sink->AddRef();
    }
    if (sink != nullptr)
    {
        switch (request->kind)
        {
        case PipeRequest::Kind::Accept:
            sink->OnAccept(request->context, error);
            break;
        case PipeRequest::Kind::Read:
            request->buffer->SetLength(bytes);
            sink->OnRead(request->context, error, request->buffer);
            break;
        case PipeRequest::Kind::Write:
            sink->OnWrite(request->context, error, request->buffer, bytes);
            break;
        }
        sink->Release();
    }
    // This comes last, because deleting the request drops its references and may destroy the pipe.
    delete request;
}
