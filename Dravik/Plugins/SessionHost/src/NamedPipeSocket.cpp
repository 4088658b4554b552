/*
 * Runs byte streams over Windows named pipes behind the program's socket interface, with
 * overlapped I/O on a completion port. Every started operation is an object that holds its
 * OVERLAPPED and counted references; its result reaches OnCompletion through the port, whether the
 * system queued it or Post did, and a handler there passes it to the sink and the operation is
 * deleted. A listening socket has no pipe of its own: each Accept makes another socket, the
 * instance, which waits for one client and stands in the listener's m_pendingAccepts until it is
 * answered or the listener closes. Bind and SetAcceptSink must come before Listen, which only
 * checks for them.
 */
#include "NamedPipeSocket.h"

#include "Core/VSynchLock.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/IoCompletion.h"
#include "Win32/NamedPipe.h"
#include "Win32/Winsock.h"

#include <vector>

namespace
{
const WCHAR kPipePrefix[] = u"\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = 9;
}

// One outstanding operation of a pipe socket, from its start until its answer has been delivered.
struct PipeSocketOperation
{
    using Handler = void (VNamedPipeSocket::*)(ISocketSink* sink, DWORD error, DWORD bytes,
                                               PipeSocketOperation* operation);

    OVERLAPPED overlapped {}; // first, so that the completion finds its operation
    VNamedPipeSocket* socket; // counted
    Handler handler;
    // Handed back to the sink as it was given; nothing here looks into it.
    void* context;
    IBuffer* buffer = nullptr; // counted; reads and writes
    VNamedPipeSocket* listening = nullptr; // counted; accepts
    IBindSocketSink* bindSink = nullptr; // counted; binds
    // Set by Post for a result the system does not report through the port; any value but 0 takes
    // the place of the port's own status in OnCompletion.
    DWORD error = 0;

    PipeSocketOperation(VNamedPipeSocket* socket, Handler handler, void* context)
        : socket(socket), handler(handler), context(context)
    {
        // Keeps the socket alive until the answer is delivered, even if its user lets go of it
        // while the operation runs.
        socket->AddRef();
    }
    ~PipeSocketOperation()
    {
        if (buffer != nullptr)
            buffer->Release();
        if (listening != nullptr)
            listening->Release();
        if (bindSink != nullptr)
            bindSink->Release();
        // Can be the socket's last reference, so its destructor may run here; nothing may use the
        // socket afterwards.
        socket->Release();
    }
    PipeSocketOperation(const PipeSocketOperation&) = delete;
    PipeSocketOperation& operator=(const PipeSocketOperation&) = delete;
};

// --- VAddressNamedPipe ---------------------------------------------------------------------------------------

VAddressNamedPipe::VAddressNamedPipe()
    : m_valid(false), m_clientAccess(GENERIC_READ | GENERIC_WRITE), m_openMode(PIPE_ACCESS_DUPLEX),
      m_pipeMode(PIPE_TYPE_BYTE | PIPE_WAIT), m_maxInstances(PIPE_UNLIMITED_INSTANCES), m_outBufferSize(0),
      m_inBufferSize(0), m_defaultTimeOut(5000), m_securityAttributes {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE}
{
}

VAddressNamedPipe::~VAddressNamedPipe() = default;

bool VAddressNamedPipe::IsValid()
{
    return m_valid;
}

bool VAddressNamedPipe::IsInSubnet(IInternetAddress*, unsigned)
{
    return false;
}

// An address that is not valid equals nothing, itself included. Beyond the name, every setting a
// pipe is created with must match too.
bool VAddressNamedPipe::Equals(IInternetAddress* other)
{
    auto* pipe = dynamic_cast<VAddressNamedPipe*>(other);
    return pipe != nullptr && m_valid && pipe->m_valid && m_name == pipe->m_name &&
           m_clientAccess == pipe->m_clientAccess && m_openMode == pipe->m_openMode &&
           m_pipeMode == pipe->m_pipeMode && m_maxInstances == pipe->m_maxInstances &&
           m_outBufferSize == pipe->m_outBufferSize && m_inBufferSize == pipe->m_inBufferSize &&
           m_defaultTimeOut == pipe->m_defaultTimeOut && m_securityDescriptor == pipe->m_securityDescriptor &&
           m_securityAttributes.bInheritHandle == pipe->m_securityAttributes.bInheritHandle;
}

bool VAddressNamedPipe::IsAny()
{
    return false;
}

bool VAddressNamedPipe::IsLoopback()
{
    return false;
}

// The setters that take internet addresses, host entries or ports refuse and leave the address as
// it was; a name gets in through Parse alone.
bool VAddressNamedPipe::SetSockaddr(const sockaddr*, int)
{
    return false;
}

bool VAddressNamedPipe::SetFromAddrinfo(const addrinfo*)
{
    return false;
}

bool VAddressNamedPipe::SetFromHostent(const hostent*, int, USHORT)
{
    return false;
}

bool VAddressNamedPipe::SetFromText(const WCHAR*, USHORT)
{
    return false;
}

bool VAddressNamedPipe::SetFromText(const char*, USHORT)
{
    return false;
}

bool VAddressNamedPipe::Parse(const WCHAR* text)
{
    const VUnicodeString given(text != nullptr ? text : u"");
    if (!given.IsEmpty() && given[0] == u'\\')
    {
        m_name = given;
        m_valid = given.Left(kPipePrefixLength) == kPipePrefix;
        return m_valid;
    }
    m_name = kPipePrefix;
    m_name += given;
    m_valid = true;
    return true;
}

bool VAddressNamedPipe::Parse(const char* text)
{
    return Parse(VUnicodeString(text != nullptr ? text : ""));
}

void VAddressNamedPipe::SetPort(USHORT)
{
}

void VAddressNamedPipe::SetSocketType(int)
{
}

void VAddressNamedPipe::SetProtocol(int)
{
}

bool VAddressNamedPipe::SetAddressBytes(const void*, int)
{
    return false;
}

void VAddressNamedPipe::GetTextA(VString* text, bool)
{
    *text = m_valid ? VString(m_name) : VString();
}

// An invalid address reads as empty text, although m_name still holds what Parse refused.
void VAddressNamedPipe::GetText(VUnicodeString* text, bool)
{
    *text = m_valid ? m_name : VUnicodeString();
}

bool VAddressNamedPipe::GetAddressBytes(const void**, int*)
{
    return false;
}

USHORT VAddressNamedPipe::GetPort()
{
    return 0;
}

bool VAddressNamedPipe::GetSockaddr(const sockaddr**, int*)
{
    return false;
}

int VAddressNamedPipe::GetFamily()
{
    return 0;
}

int VAddressNamedPipe::GetSocketType()
{
    return SOCK_STREAM;
}

int VAddressNamedPipe::GetProtocol()
{
    return 0;
}

bool VAddressNamedPipe::Increment()
{
    return false;
}

bool VAddressNamedPipe::IsLessThan(IInternetAddress*)
{
    return false;
}

// Counts for pipes created from now on. Instances already waiting for a client keep their DACL
// until VNamedPipeSocket::SetInstancesDacl is called.
void VAddressNamedPipe::SetSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    m_securityDescriptor = descriptor;
}

SECURITY_ATTRIBUTES VAddressNamedPipe::MakeSecurityAttributes(bool inherit)
{
    // A descriptor with nothing set leaves the pipe the creator's default security, which on this platform keeps
    // every other account out; handing it over as it is would read as "no DACL", open to everybody.
    BOOL present = FALSE;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorDacl(m_securityDescriptor.GetDescriptor(), &present, &dacl, &defaulted);
    const bool empty = !present && m_securityDescriptor.GetOwner() == nullptr;
    // The attributes carry a pointer to the descriptor and no copy, so they may be used only while
    // this address lives and its descriptor stays unchanged.
    return {sizeof(SECURITY_ATTRIBUTES), empty ? nullptr : m_securityDescriptor.GetDescriptor(),
            inherit ? TRUE : FALSE};
}

// --- VNamedPipeSocket ----------------------------------------------------------------------------------------

VNamedPipeSocket::VNamedPipeSocket(HANDLE completionPort)
    : m_sink(nullptr), m_acceptSink(nullptr), m_address(nullptr), m_port(completionPort),
      m_pipe(INVALID_HANDLE_VALUE), m_inherit(false)
{
}

// Cannot run while an operation is outstanding, since each one holds a reference to its socket.
VNamedPipeSocket::~VNamedPipeSocket()
{
    Close();
    SetSink(nullptr);
    SetAcceptSink(nullptr);
    if (m_address != nullptr)
        m_address->Release();
}

// Queues a result by hand, with the same key as real I/O, so that the sink hears of it from the
// port and not from inside the call that started the operation. A posted packet has no status of
// its own, hence the error travels in the operation.
void VNamedPipeSocket::Post(PipeSocketOperation* operation, DWORD error)
{
    operation->error = error;
    PostQueuedCompletionStatus(m_port, 0, reinterpret_cast<ULONG_PTR>(&VNamedPipeSocket::OnCompletion),
                               &operation->overlapped);
}

void VNamedPipeSocket::Issued(PipeSocketOperation* operation, BOOL issued)
{
    if (issued)
        return; // the port delivers even an operation that finished at once
    // Read before anything else can overwrite the thread's last error.
    const DWORD error = GetLastError();
    // A pending operation gets its packet from the system; posting one as well would deliver the
    // answer twice and delete the operation twice. For a call that failed at once the system
    // queues nothing, so it is posted here.
    if (error != ERROR_IO_PENDING)
        Post(operation, error);
}

// The completion key is the address of OnCompletion, which tells whoever takes packets off the
// port what to call. Post uses the same key.
bool VNamedPipeSocket::Associate(HANDLE handle)
{
    return CreateIoCompletionPort(handle, m_port, reinterpret_cast<ULONG_PTR>(&VNamedPipeSocket::OnCompletion), 0) !=
           nullptr;
}

void VNamedPipeSocket::Read(void* context, IBuffer* buffer)
{
    auto* operation = new PipeSocketOperation(this, &VNamedPipeSocket::ReadDone, context);
    operation->buffer = buffer;
    // The system writes into the buffer after this call has returned, so the operation holds it
    // until the answer is delivered.
    buffer->AddRef();
    // Held over the call so that Close cannot close the handle between its use here and the start
    // of the read. After Close the handle is INVALID_HANDLE_VALUE, and the failure reaches the
    // sink as an ordinary OnRead error.
    VSynchLock lock(&m_lock);
    Issued(operation, ReadFile(m_pipe, buffer->GetData(), buffer->GetCapacity(), nullptr, &operation->overlapped));
}

// Sends the buffer's filled length, where Read offers its whole capacity. The bytes must stay
// unchanged until OnWrite, as the system may still be reading them.
void VNamedPipeSocket::Write(void* context, IBuffer* buffer)
{
    auto* operation = new PipeSocketOperation(this, &VNamedPipeSocket::WriteDone, context);
    operation->buffer = buffer;
    buffer->AddRef();
    VSynchLock lock(&m_lock);
    Issued(operation, WriteFile(m_pipe, buffer->GetData(), buffer->GetLength(), nullptr, &operation->overlapped));
}

// Outstanding operations are still answered through the port after this, so a sink must expect
// calls once Close has returned. A second Close finds neither handle nor instances and does
// nothing.
void VNamedPipeSocket::Close()
{
    std::list<VNamedPipeSocket*> pending;
    {
        VSynchLock lock(&m_lock);
        if (m_pipe != INVALID_HANDLE_VALUE)
        {
            CloseHandle(m_pipe);
            m_pipe = INVALID_HANDLE_VALUE;
        }
        // Taking the whole list under the lock settles who drops each instance's reference: an
        // instance no longer found there by AcceptDone is released here. The instances are then
        // closed with this lock free.
        pending.swap(m_pendingAccepts);
    }
    // Each instance's wait for a client ends with ERROR_OPERATION_ABORTED, which still reaches the accept sink.
    for (VNamedPipeSocket* instance : pending)
    {
        instance->Close();
        instance->Release();
    }
}

// The new sink is counted before the old one is released, so setting the same sink again cannot
// destroy it. The old one is released outside the lock, because its destructor may call back into
// this socket.
void VNamedPipeSocket::SetSink(ISocketSink* sink)
{
    if (sink != nullptr)
        sink->AddRef();
    ISocketSink* previous;
    {
        VSynchLock lock(&m_lock);
        previous = m_sink;
        m_sink = sink;
    }
    if (previous != nullptr)
        previous->Release();
}

void VNamedPipeSocket::SetAcceptSink(IListenSocketSink* sink)
{
    if (sink != nullptr)
        sink->AddRef();
    IListenSocketSink* previous;
    {
        VSynchLock lock(&m_lock);
        previous = m_acceptSink;
        m_acceptSink = sink;
    }
    if (previous != nullptr)
        previous->Release();
}

// Makes no handle yet: StartAccept creates the server's end of a pipe, Connect opens the client's.
DWORD VNamedPipeSocket::Create(IInternetAddress*)
{
    return ERROR_SUCCESS;
}

// Returns ERROR_IO_PENDING when a sink that takes bind results will get the answer through OnBind;
// with no such sink the result itself is returned, for example ERROR_INVALID_PARAMETER for an
// address that is not a valid pipe's.
DWORD VNamedPipeSocket::Bind(void* context, IInternetAddress* address)
{
    auto* pipeAddress = dynamic_cast<VAddressNamedPipe*>(address);
    const DWORD error = pipeAddress != nullptr && pipeAddress->IsValid() ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    IBindSocketSink* bindSink = nullptr;
    {
        VSynchLock lock(&m_lock);
        if (error == ERROR_SUCCESS)
        {
            // Counted before the old address is released, so that binding the same address again
            // keeps it alive.
            pipeAddress->AddRef();
            if (m_address != nullptr)
                m_address->Release();
            m_address = pipeAddress;
        }
        // The ordinary sink is asked first, the accept sink only if that one is absent or takes no
        // bind results.
        bindSink = dynamic_cast<IBindSocketSink*>(m_sink);
        if (bindSink == nullptr)
            bindSink = dynamic_cast<IBindSocketSink*>(m_acceptSink);
        if (bindSink != nullptr)
            bindSink->AddRef();
    }
    if (bindSink == nullptr)
        return error;
    auto* operation = new PipeSocketOperation(this, &VNamedPipeSocket::BindDone, context);
    operation->bindSink = bindSink;
    Post(operation, error);
    return ERROR_IO_PENDING;
}

DWORD VNamedPipeSocket::Listen(int)
{
    VSynchLock lock(&m_lock);
    return m_address != nullptr && m_acceptSink != nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// Serves one client: each further one needs another Accept, which creates a further instance of
// the same pipe name.
void VNamedPipeSocket::Accept(void* context)
{
    auto* instance = new VNamedPipeSocket(m_port);
    instance->EnableInheritance(false);
    VAddressNamedPipe* address;
    {
        VSynchLock lock(&m_lock);
        // The list's own reference. The instance is listed before its wait starts, because the
        // answer may arrive on another thread before this method returns, and AcceptDone must find
        // it.
        instance->AddRef();
        m_pendingAccepts.push_back(instance);
        // Counted under the lock, since a Bind on another thread may replace and release the
        // address.
        address = m_address;
        if (address != nullptr)
            address->AddRef();
    }
    instance->StartAccept(context, this, address);
    if (address != nullptr)
        address->Release();
    // Drops the reference from creation; the list's and the operation's keep the instance alive.
    instance->Release();
}

// Runs on the instance, not on the listener. Every failure is posted, so it arrives at the
// listener's accept sink as OnAccept with an error.
void VNamedPipeSocket::StartAccept(void* context, VNamedPipeSocket* listening, IInternetAddress* address)
{
    auto* operation = new PipeSocketOperation(this, &VNamedPipeSocket::AcceptDone, context);
    operation->listening = listening;
    listening->AddRef();
    auto* pipeAddress = dynamic_cast<VAddressNamedPipe*>(address);
    if (pipeAddress == nullptr)
    {
        Post(operation, ERROR_INVALID_PARAMETER);
        return;
    }
    bool inherit;
    {
        // The listener's lock is let go again before this socket's own is taken; SetInstancesDacl
        // nests the two the other way round, listener first.
        VSynchLock lock(&listening->m_lock);
        inherit = listening->m_inherit;
    }
    SECURITY_ATTRIBUTES attributes = pipeAddress->MakeSecurityAttributes(inherit);
    // FILE_FLAG_OVERLAPPED is added here whatever open mode the address holds, as the completion
    // port needs it.
    const HANDLE pipe = CreateNamedPipeW(pipeAddress->GetName(), pipeAddress->GetOpenMode() | FILE_FLAG_OVERLAPPED,
                                         pipeAddress->GetPipeMode(), pipeAddress->GetMaxInstances(),
                                         pipeAddress->GetOutBufferSize(), pipeAddress->GetInBufferSize(),
                                         pipeAddress->GetDefaultTimeOut(), &attributes);
    if (pipe == INVALID_HANDLE_VALUE)
    {
        Post(operation, GetLastError());
        return;
    }
    // Held until the wait has begun, so that Close cannot close the handle between the steps.
    VSynchLock lock(&m_lock);
    m_pipe = pipe;
    // The pipe stays in m_pipe on failure; AcceptDone closes it when the posted error arrives.
    if (!Associate(pipe))
    {
        Post(operation, GetLastError());
        return;
    }
    if (ConnectNamedPipe(pipe, &operation->overlapped))
        return;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING)
        return;
    // A client that opened the instance before the wait began is a connection like any other; the system posts
    // nothing for it, so the answer is posted here.
    Post(operation, error == ERROR_PIPE_CONNECTED ? ERROR_SUCCESS : error);
}

// The host is taken as the pipe's name, in either form Parse knows; port and resolver sink go
// unused. The address can be released right away, as the other Connect is done with it when it
// returns.
void VNamedPipeSocket::Connect(void* context, const char* host, USHORT, IHostnameResolverSink*)
{
    auto* address = new VAddressNamedPipe;
    address->Parse(host);
    Connect(context, address);
    address->Release();
}

// Opens the pipe within the call; only the answer comes later, through OnConnect. It does not wait
// for a free instance: if all are taken, the open fails and the sink gets that error.
void VNamedPipeSocket::Connect(void* context, IInternetAddress* address)
{
    auto* operation = new PipeSocketOperation(this, &VNamedPipeSocket::ConnectDone, context);
    auto* pipeAddress = dynamic_cast<VAddressNamedPipe*>(address);
    if (pipeAddress == nullptr)
    {
        Post(operation, ERROR_INVALID_PARAMETER);
        return;
    }
    VSynchLock lock(&m_lock);
    SECURITY_ATTRIBUTES attributes = pipeAddress->MakeSecurityAttributes(m_inherit);
    const HANDLE pipe = CreateFileW(pipeAddress->GetName(), pipeAddress->GetClientAccess(), 0, &attributes,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    DWORD error = ERROR_SUCCESS;
    if (pipe == INVALID_HANDLE_VALUE)
        error = GetLastError();
    else if (!Associate(pipe))
    {
        // Saved first, because CloseHandle may change the last error.
        error = GetLastError();
        CloseHandle(pipe);
    }
    else
    {
        // An earlier pipe gives way only to one that was opened and tied to the port; after a
        // failed attempt the socket still has the old one.
        if (m_pipe != INVALID_HANDLE_VALUE)
            CloseHandle(m_pipe);
        m_pipe = pipe;
    }
    Post(operation, error);
}

void VNamedPipeSocket::CreateAndConnect(void* context, const char* host, USHORT port,
                                        IHostnameResolverSink* resolverSink)
{
    Connect(context, host, port, resolverSink);
}

// Reports success without touching the pipe: both directions stay open until Close.
DWORD VNamedPipeSocket::Shutdown(int)
{
    return ERROR_SUCCESS;
}

DWORD VNamedPipeSocket::EnableInheritance(bool inherit)
{
    VSynchLock lock(&m_lock);
    // Remembered for pipes made later. A listening socket has no handle to change, so there it
    // only sets what StartAccept reads for new instances.
    m_inherit = inherit;
    if (m_pipe == INVALID_HANDLE_VALUE)
        return ERROR_SUCCESS;
    return SetHandleInformation(m_pipe, HANDLE_FLAG_INHERIT, inherit ? HANDLE_FLAG_INHERIT : 0) ? ERROR_SUCCESS
                                                                                              : GetLastError();
}

DWORD VNamedPipeSocket::SetSockOpt(int, const void*, int, int)
{
    return ERROR_NOT_SUPPORTED;
}

DWORD VNamedPipeSocket::GetSockOpt(int, void*, int*, int)
{
    return ERROR_NOT_SUPPORTED;
}

DWORD VNamedPipeSocket::Ioctl(DWORD, const void*, DWORD, void*, DWORD, DWORD*)
{
    return ERROR_NOT_SUPPORTED;
}

DWORD VNamedPipeSocket::GetPeerName(IInternetAddress*& address)
{
    // Cleared so that a caller who ignores the error holds null and not a stale pointer.
    address = nullptr;
    return ERROR_NOT_SUPPORTED;
}

DWORD VNamedPipeSocket::GetSockName(IInternetAddress*& address)
{
    address = nullptr;
    return ERROR_NOT_SUPPORTED;
}

// The out-of-band and datagram calls start no operation, so no sink call follows and the buffer is
// not kept; a caller must not wait for an answer.
void VNamedPipeSocket::ReadOOB(void*, IBuffer*)
{
}

void VNamedPipeSocket::WriteOOB(void*, IBuffer*)
{
}

void VNamedPipeSocket::WriteTo(void*, IInternetAddress*, IBuffer*)
{
}

void VNamedPipeSocket::ReadFrom(void*, IBuffer*)
{
}

// Gives the waiting instances the DACL the bound address has now, so the address must be changed
// first. Instances that have been answered are off the list and keep theirs. One failure does not
// stop the rest: the first error is returned, and ERROR_SUCCESS when nothing waits.
DWORD VNamedPipeSocket::SetInstancesDacl()
{
    VSynchLock lock(&m_lock);
    if (m_address == nullptr)
        return ERROR_INVALID_PARAMETER;
    PACL dacl = m_address->GetSecurityDescriptor().GetDacl();
    DWORD first = ERROR_SUCCESS;
    for (VNamedPipeSocket* instance : m_pendingAccepts)
    {
        // Taken inside the listener's lock, so no code may take a listener's lock while it holds
        // an instance's.
        VSynchLock instanceLock(&instance->m_lock);
        // SetSecurityInfo returns its error directly; the last error is not used. The handle needs
        // WRITE_DAC, which the agent listener adds to its address's open mode.
        const DWORD error =
            SetSecurityInfo(instance->m_pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr);
        if (first == ERROR_SUCCESS)
            first = error;
    }
    return first;
}

void VNamedPipeSocket::OnCompletion(DWORD error, DWORD bytes, OVERLAPPED* overlapped)
{
    // Valid because overlapped is the operation's first member and so shares its address.
    auto* operation = reinterpret_cast<PipeSocketOperation*>(overlapped);
    if (operation->error != ERROR_SUCCESS)
        error = operation->error;
    VNamedPipeSocket* socket = operation->socket;
    ISocketSink* sink;
    {
        VSynchLock lock(&socket->m_lock);
        // Counted under the lock, then called without it: SetSink may swap the sink meanwhile, and
        // the sink may start its next Read or Write from within the callback.
        sink = socket->m_sink;
        if (sink != nullptr)
            sink->AddRef();
    }
    (socket->*operation->handler)(sink, error, bytes, operation);
    if (sink != nullptr)
        sink->Release();
    // Comes last: it releases the buffer, the listener and the socket, which the handler still
    // used.
    delete operation;
}

void VNamedPipeSocket::ReadDone(ISocketSink* sink, DWORD error, DWORD bytes, PipeSocketOperation* operation)
{
    // After a failure the length is 0, so bytes left in the buffer from earlier cannot pass for
    // data. A read of 512 bytes into a buffer of 4096 sets it to 512.
    operation->buffer->SetLength(error == ERROR_SUCCESS ? bytes : 0);
    if (sink != nullptr)
        sink->OnRead(operation->context, error, operation->buffer);
}

void VNamedPipeSocket::WriteDone(ISocketSink* sink, DWORD error, DWORD bytes, PipeSocketOperation* operation)
{
    if (sink != nullptr)
        sink->OnWrite(operation->context, error, operation->buffer, bytes);
}

void VNamedPipeSocket::ConnectDone(ISocketSink* sink, DWORD error, DWORD, PipeSocketOperation* operation)
{
    if (sink != nullptr)
        sink->OnConnect(operation->context, error);
}

// Answers the sink that Bind picked and counted, even if SetSink has changed the socket's sink
// since. Bind starts this operation only when it found one.
void VNamedPipeSocket::BindDone(ISocketSink*, DWORD error, DWORD, PipeSocketOperation* operation)
{
    operation->bindSink->OnBind(operation->context, error);
}

void VNamedPipeSocket::AcceptDone(ISocketSink*, DWORD error, DWORD, PipeSocketOperation* operation)
{
    // This socket is the instance that waited; the answer belongs to the socket that listens.
    VNamedPipeSocket* listening = operation->listening;
    IListenSocketSink* acceptSink;
    // Whether the listener's list still held this instance, and with it a reference that must be
    // dropped at the end. It stays false when the listener's Close took the list, as Close then
    // releases the instance itself.
    bool pending = false;
    {
        VSynchLock lock(&listening->m_lock);
        for (auto it = listening->m_pendingAccepts.begin(); it != listening->m_pendingAccepts.end(); ++it)
            if (*it == this)
            {
                listening->m_pendingAccepts.erase(it);
                pending = true;
                break;
            }
        // Read from the listener, since Accept gives the instance no sinks of its own.
        acceptSink = listening->m_acceptSink;
        if (acceptSink != nullptr)
            acceptSink->AddRef();
    }
    if (error != ERROR_SUCCESS)
        Close();
    if (acceptSink != nullptr)
    {
        if (error == ERROR_SUCCESS)
        {
            // Both addresses stay unparsed and so invalid: a sink that asks for their text gets an
            // empty one.
            auto* local = new VAddressNamedPipe;
            auto* remote = new VAddressNamedPipe;
            // The sink gets the connected socket without a reference of its own and must take one
            // to keep it; the list's and the operation's are dropped soon after this call. With no
            // accept sink the new connection is closed instead.
            acceptSink->OnAccept(operation->context, error, this, local, remote);
            local->Release();
            remote->Release();
        }
        else
            acceptSink->OnAccept(operation->context, error, nullptr, nullptr, nullptr);
        acceptSink->Release();
    }
    else if (error == ERROR_SUCCESS)
        Close();
    // The reference the listening socket's list held.
    if (pending)
        Release();
}
