/*
 * Runs an asynchronous socket through queues of requests and tells sinks the results. A request
 * enters a pending queue, is tried at once or when a socket event arrives, and its outcome moves
 * to a completed queue that a Deliver method empties into the sink. Reads, writes and accepts that
 * finish inside the caller's own request are posted to the socket's window, while those that
 * finish in a socket event are delivered directly. The event and message handlers hold a reference
 * while sinks run, since a sink may drop the last one. Releases from other threads are passed to
 * the thread that made the window.
 */
#include "PanelKit/VIoSocket.h"

#include "IO/IInternetAddress.h"
#include "IO/InterfaceIds.h"
#include "IO/SocketErrors.h"
#include "PanelKit/PanelKit.h"
#include "Win32/Errors.h"
#include "Win32/Interlocked.h"
#include "Win32/Synch.h"
#include "Win32/Winsock.h"

namespace
{
// Messages the socket posts to its own window. OnMessage answers them by emptying the matching
// completed queue, or, for kReleaseHere, by dropping one reference on the owner thread.
enum : UINT
{
    kDeliverReads = WM_USER + 1,
    kDeliverWrites = WM_USER + 2,
    kDeliverConnects = WM_USER + 3,
    kDeliverAccepts = WM_USER + 4,
    kDeliverBinds = WM_USER + 5,
    kReleaseHere = WM_USER + 6,
};

// The kind picks both the socket call that serves a request and the sink method that hears its
// result.
enum Kind
{
    kPlain = 0,
    kOutOfBand = 1,
    kDatagram = 2,
};

// "The address type is not supported."
constexpr DWORD kAddressTypeNotSupported = 0xE1040041;
constexpr int kAddressBufferSize = 128;

// A non-null result carries its own reference, which the caller has to release. A null object or a
// refused interface gives null.
template <class T>
T* Query(IUnknown* object, REFIID iid)
{
    void* result = nullptr;
    if (object == nullptr || FAILED(object->QueryInterface(iid, &result)))
        return nullptr;
    return static_cast<T*>(result);
}

// Takes the pointer by reference so that it ends up null, which makes a second Drop of the same
// variable do nothing.
template <class T>
void Drop(T*& object)
{
    if (object != nullptr)
        object->Release();
    object = nullptr;
}

DWORD LastSocketError()
{
    return static_cast<DWORD>(CAsyncSocket::GetLastError());
}

// An address object made from a Winsock socket address, or null with the error to report.
DWORD AddressFromBuffer(const char* buffer, int length, IInternetAddress*& address)
{
    address = CreateInternetAddressFromSockaddr(reinterpret_cast<const sockaddr*>(buffer), length);
    return address != nullptr ? 0 : kAddressTypeNotSupported;
}
}

// Refuses every interface, and clears the caller's pointer so that it never holds a stale value.
HRESULT VIoSocket::QueryInterface(REFIID, void** object)
{
    if (object != nullptr)
        *object = nullptr;
    return E_NOINTERFACE;
}

ULONG VIoSocket::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_references));
}

ULONG VIoSocket::Release()
{
    // The destructor still calls sinks, and their paired AddRef and Release would bring the count
    // back to zero and delete the object a second time.
    if (m_destroying)
        return 0;
    if (GetWindow() != nullptr && GetCurrentThreadId() != m_ownerThread)
    {
        // Another thread must not run the destructor, which closes the socket and destroys the
        // window. The count is left as it is until OnMessage releases on the owner thread, so the
        // value returned here still includes this reference.
        PostMessageW(GetWindow(), kReleaseHere, 0, 0);
        return static_cast<ULONG>(m_references);
    }
    const LONG references = InterlockedDecrement(&m_references);
    if (references == 0)
        DeleteThis();
    return static_cast<ULONG>(references);
}

void VIoSocket::DeleteThis()
{
    delete this;
}

VIoSocket::~VIoSocket()
{
    // Sinks told about the close may take and drop references; the object is already on its way out.
    m_destroying = true;
    // Must come before the sinks are dropped, because it reports finished and aborted requests to
    // them. It leaves the connect queue alone, so the resolver sinks held there are released
    // below.
    InternalClose();
    VNotificationSink::Destroy();
    Drop(m_sink);
    Drop(m_acceptSink);
    m_bindSink = nullptr;
    for (Request& request : m_pendingConnects)
        Drop(request.resolverSink);
}

// Creates the window on first use and makes the calling thread the owner that Release compares
// against. Posted results need the window, so the methods that start work call this first.
bool VIoSocket::EnsureWindow()
{
    if (GetWindow() != nullptr)
        return true;
    if (!VNotificationSink::Create())
        return false;
    m_ownerThread = GetCurrentThreadId();
    return true;
}

void VIoSocket::Post(UINT message)
{
    PostMessageW(GetWindow(), message, 0, 0);
}

// The first sink found to offer the bind interface stays in use; once one is set, later calls
// change nothing.
void VIoSocket::AdoptBindSink(IUnknown* sink)
{
    if (m_bindSink != nullptr)
        return;
    m_bindSink = Query<IBindSocketSink>(sink, IID_IBindSocketSink);
    // The sink's own reference keeps it; the bind sink is only another view of it.
    if (m_bindSink != nullptr)
        m_bindSink->Release();
}

void VIoSocket::SetSink(ISocketSink* sink)
{
    // The new reference is taken before the old one is dropped, so setting the same sink again
    // cannot free it in between.
    if (sink != nullptr)
        sink->AddRef();
    Drop(m_sink);
    m_sink = sink;
    AdoptBindSink(sink);
}

void VIoSocket::SetAcceptSink(IListenSocketSink* sink)
{
    if (sink != nullptr)
        sink->AddRef();
    Drop(m_acceptSink);
    m_acceptSink = sink;
    AdoptBindSink(sink);
}

// Opens the socket with the type, protocol and family of the address, and returns 0 or an error
// code. Options that SetSockOpt remembered before there was a socket are applied here.
DWORD VIoSocket::Create(IInternetAddress* address)
{
    if (!EnsureWindow())
        return ERROR_OUTOFMEMORY;
    if (!Socket(address->GetSocketType(), 0, address->GetProtocol(), address->GetFamily()))
        return LastSocketError();
    const int on = 1;
    if (m_outOfBandInline)
        CAsyncSocket::SetSockOpt(SO_OOBINLINE, &on, sizeof on, SOL_SOCKET);
    if (m_noDelay)
        CAsyncSocket::SetSockOpt(TCP_NODELAY, &on, sizeof on, IPPROTO_TCP);
    return 0;
}

// Binds at once, but the way of reporting depends on the sink. Without a bind sink the error is
// returned directly; with one, success and failure alike go to OnBind through a posted message,
// and the return value is ERROR_IO_PENDING.
DWORD VIoSocket::Bind(void* context, IInternetAddress* address)
{
    const sockaddr* name = nullptr;
    int length = 0;
    DWORD error = 0;
    if (!address->GetSockaddr(&name, &length))
        error = WSAEFAULT;
    else if (!CAsyncSocket::Bind(name, length))
        error = LastSocketError();
    if (m_bindSink == nullptr)
        return error;
    RequestResult result;
    result.context = context;
    result.error = error;
    m_completedBinds.push_back(result);
    Post(kDeliverBinds);
    return ERROR_IO_PENDING;
}

DWORD VIoSocket::Listen(int backlog)
{
    if (!AsyncSelect(FD_ACCEPT | FD_CLOSE) || !CAsyncSocket::Listen(backlog))
        return LastSocketError();
    return 0;
}

// Takes a reference on the buffer and the address for as long as the request lives. The buffer's
// reference passes on to the result and is dropped after delivery; the address's is dropped in
// CompleteWrite.
void VIoSocket::QueueRequest(std::deque<Request>& queue, void* context, int kind, IBuffer* buffer,
                             IInternetAddress* address)
{
    Request request;
    request.context = context;
    request.kind = kind;
    request.buffer = buffer;
    request.address = address;
    if (buffer != nullptr)
        buffer->AddRef();
    if (address != nullptr)
        address->AddRef();
    queue.push_back(request);
}

void VIoSocket::Accept(void* context)
{
    // Queued before the check below because AcceptIncomingSocket takes its request from the front
    // of this queue.
    QueueRequest(m_pendingAccepts, context, kPlain, nullptr, nullptr);
    // Counts connections that OnAccept announced while no accept was pending. One of them can
    // serve this request now, with its result posted instead of delivered inside this call.
    if (m_waitingConnections > 0)
    {
        --m_waitingConnections;
        AcceptIncomingSocket(false);
    }
}

// Reports a connect that never got under way. The result is posted, so the sink is not called from
// inside the connect call.
void VIoSocket::ConnectFailed(void* context, DWORD error)
{
    RequestResult result;
    result.context = context;
    result.error = error;
    m_completedConnects.push_back(result);
    Post(kDeliverConnects);
}

void VIoSocket::Connect(void* context, IInternetAddress* address)
{
    // One connect runs at a time, and a host name still being looked up counts as one, since it
    // waits in the same queue.
    if (!m_pendingConnects.empty())
        return;
    QueueRequest(m_pendingConnects, context, kPlain, nullptr, nullptr);
    const sockaddr* name = nullptr;
    int length = 0;
    DWORD error = 0;
    if (!AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CONNECT | FD_CLOSE))
        error = LastSocketError();
    else if (!address->GetSockaddr(&name, &length))
        error = WSAEFAULT;
    else if (!CAsyncSocket::Connect(name, length))
        error = LastSocketError();
    // WSAEWOULDBLOCK means the connect is under way. The request stays queued until OnConnect
    // takes it.
    if (error == 0 || error == WSAEWOULDBLOCK)
        return;
    // The queue was empty on entry, so the last entry is the one pushed above.
    m_pendingConnects.pop_back();
    ConnectFailed(context, error);
}

void VIoSocket::ConnectToAddress(void* context, IInternetAddress* address)
{
    // A negative handle means there is no socket yet; it is created here because its family comes
    // from the address.
    const DWORD error = m_hSocket < 0 ? Create(address) : 0;
    if (error != 0)
        ConnectFailed(context, error);
    else
        Connect(context, address);
}

// When the host turns directly into an address, the connect starts without a lookup. Otherwise a
// resolver is asked, and the work goes on in OnHostname.
void VIoSocket::CreateAndConnect(void* context, const char* host, USHORT port, IHostnameResolverSink* resolverSink)
{
    if (IInternetAddress* address = CreateInternetAddressFromHost(host, port))
    {
        if (!EnsureWindow())
            ConnectFailed(context, ERROR_OUTOFMEMORY);
        else
            ConnectToAddress(context, address);
        address->Release();
        return;
    }
    if (!EnsureWindow())
        return;
    const HostnameResolverFactory factory = GetPanelKitHostnameResolver();
    IHostnameResolver* resolver = factory != nullptr ? factory() : nullptr;
    if (resolver == nullptr)
    {
        ConnectFailed(context, WSAHOST_NOT_FOUND);
        return;
    }
    Request request;
    request.context = context;
    request.resolverSink = resolverSink;
    if (resolverSink != nullptr)
        resolverSink->AddRef();
    // Queued before Resolve is called, so that OnHostname finds the request even if the answer
    // comes during the call.
    m_pendingConnects.push_back(request);
    resolver->Resolve(this, nullptr, host, port, 0, IPPROTO_TCP);
}

void VIoSocket::Connect(void* context, const char* host, USHORT port, IHostnameResolverSink* resolverSink)
{
    CreateAndConnect(context, host, port, resolverSink);
}

// Takes up the connect that CreateAndConnect left waiting. The resolver sink hears the answer
// first, then the first address found is tried; further addresses are not used.
void VIoSocket::OnHostname(void*, IReportMessageParams* error, const Result& result)
{
    if (m_pendingConnects.empty())
        return;
    Request request = m_pendingConnects.front();
    // The request must leave the queue before ConnectToAddress, because Connect returns without
    // doing anything while the queue has an entry.
    m_pendingConnects.pop_front();
    AddRef();
    if (request.resolverSink != nullptr)
    {
        request.resolverSink->OnHostname(request.context, error, result);
        Drop(request.resolverSink);
    }
    IInternetAddress* first = nullptr;
    if (error->GetMessageId() == 0 && result.addresses.GetHead(first))
        ConnectToAddress(request.context, first);
    else
        ConnectFailed(request.context, SocketErrorFromMessage(error));
    Release();
}

DWORD VIoSocket::Shutdown(int how)
{
    return ShutDown(how) ? 0 : LastSocketError();
}

DWORD VIoSocket::EnableInheritance(bool inherit)
{
    return SetInheritable(inherit) ? 0 : LastSocketError();
}

DWORD VIoSocket::SetSockOpt(int option, const void* value, int length, int level)
{
    // A send buffer size must be a 4-byte value. Zero is reported as a success but not passed on,
    // so the buffer keeps its size; 8192, for example, goes through to the socket.
    if (option == SO_SNDBUF)
    {
        if (length != 4)
            return WSAEFAULT;
        if (*static_cast<const int*>(value) == 0)
            return 0;
    }
    // Without a socket these two options can only be remembered; Create applies them once it has
    // opened one.
    if (m_hSocket < 0 && (option == SO_OOBINLINE || option == TCP_NODELAY))
    {
        const bool on = *static_cast<const int*>(value) != 0;
        (option == SO_OOBINLINE ? m_outOfBandInline : m_noDelay) = on;
        return 0;
    }
    return CAsyncSocket::SetSockOpt(option, value, length, level) ? 0 : LastSocketError();
}

DWORD VIoSocket::GetSockOpt(int option, void* value, int* length, int level)
{
    return CAsyncSocket::GetSockOpt(option, value, length, level) ? 0 : LastSocketError();
}

DWORD VIoSocket::Ioctl(DWORD, const void*, DWORD, void*, DWORD, DWORD*)
{
    return WSAEOPNOTSUPP;
}

// On success the caller owns a reference to the address; on failure the pointer is null and the
// error is returned.
DWORD VIoSocket::GetPeerName(IInternetAddress*& address)
{
    address = nullptr;
    char buffer[kAddressBufferSize];
    int length = sizeof buffer;
    if (!CAsyncSocket::GetPeerName(buffer, &length))
        return LastSocketError();
    return AddressFromBuffer(buffer, length, address);
}

DWORD VIoSocket::GetSockName(IInternetAddress*& address)
{
    address = nullptr;
    char buffer[kAddressBufferSize];
    int length = sizeof buffer;
    if (!CAsyncSocket::GetSockName(buffer, &length))
        return LastSocketError();
    return AddressFromBuffer(buffer, length, address);
}

// Tries at once if data was announced while no read was waiting, or if the connection has closed
// and no further event may come. Otherwise the request waits for OnReceive.
void VIoSocket::Read(void* context, IBuffer* buffer)
{
    QueueRequest(m_pendingReads, context, kPlain, buffer, nullptr);
    if (m_readable || m_closed)
        ReadData(false, false);
}

void VIoSocket::ReadFrom(void* context, IBuffer* buffer)
{
    QueueRequest(m_pendingReads, context, kDatagram, buffer, nullptr);
    if (m_readable || m_closed)
        ReadData(false, false);
}

void VIoSocket::ReadOOB(void*, IBuffer*) {}

// While sending is blocked the request only joins the queue, and OnSend takes it up. Otherwise
// sending starts from the front of the queue, so earlier writes go out first.
void VIoSocket::Write(void* context, IBuffer* buffer)
{
    QueueRequest(m_pendingWrites, context, kPlain, buffer, nullptr);
    if (!m_sendBlocked)
        SendData(false);
}

void VIoSocket::WriteOOB(void* context, IBuffer* buffer)
{
    QueueRequest(m_pendingWrites, context, kOutOfBand, buffer, nullptr);
    if (!m_sendBlocked)
        SendData(false);
}

void VIoSocket::WriteTo(void* context, IInternetAddress* destination, IBuffer* buffer)
{
    QueueRequest(m_pendingWrites, context, kDatagram, buffer, destination);
    if (!m_sendBlocked)
        SendData(false);
}

// Serves the read at the front of the queue. A failed read is completed with its error and the
// next one is tried, a successful one ends the call, and one that would block stays queued for the
// next event.
void VIoSocket::ReadData(bool immediate, bool outOfBand)
{
    while (!m_pendingReads.empty())
    {
        // Cleared by each attempt; the next receive event sets it again.
        m_readable = false;
        Request& request = m_pendingReads.front();
        if (outOfBand)
            request.kind = kOutOfBand;
        IBuffer* buffer = request.buffer;
        const int capacity = static_cast<int>(buffer->GetCapacity());
        char sender[kAddressBufferSize];
        int senderLength = sizeof sender;
        const int n = request.kind == kDatagram
                          ? ReceiveFrom(buffer->GetData(), capacity, sender, &senderLength)
                          : Receive(buffer->GetData(), capacity, request.kind == kOutOfBand ? MSG_OOB : 0);
        RequestResult result;
        // What the result needs is copied out here, since the reference to the request is no
        // longer valid after pop_front. The buffer's reference moves along without a new AddRef.
        result.context = request.context;
        result.kind = request.kind;
        result.buffer = buffer;
        if (n < 0)
        {
            const DWORD error = LastSocketError();
            if (error == WSAEWOULDBLOCK)
                return;
            result.error = error;
            m_pendingReads.pop_front();
            CompleteRead(result, immediate);
            continue;
        }
        // Zero bytes after the close mean the end of the stream. The first read to meet it
        // succeeds with 0 bytes, and later ones get ERROR_OPERATION_ABORTED.
        if (n == 0 && m_closed)
        {
            result.error = m_endReported ? ERROR_OPERATION_ABORTED : 0;
            m_endReported = true;
        }
        result.bytes = static_cast<DWORD>(n);
        if (request.kind == kDatagram && n > 0)
            AddressFromBuffer(sender, senderLength, result.sender);
        m_pendingReads.pop_front();
        CompleteRead(result, immediate);
        // One read event finishes one read.
        return;
    }
}

void VIoSocket::CompleteRead(RequestResult result, bool immediate)
{
    // The sink learns how much was read from the buffer's length, as OnRead has no byte count of
    // its own.
    result.buffer->SetLength(result.bytes);
    m_completedReads.push_back(result);
    if (immediate)
        DeliverReads();
    else if (!m_readsPosted)
    {
        // One message serves all results queued before it is handled, because DeliverReads empties
        // the whole queue.
        m_readsPosted = true;
        Post(kDeliverReads);
    }
}

// Sends queued writes in order until the queue is empty or the socket would block. For a 10-byte
// buffer of which the first send takes 4, m_sent becomes 4 and the next send offers 6; when those
// are taken, the write completes with 10 bytes.
void VIoSocket::SendData(bool immediate)
{
    while (!m_pendingWrites.empty() && !m_sendBlocked)
    {
        const Request& request = m_pendingWrites.front();
        const DWORD length = request.buffer->GetLength();
        const BYTE* data = request.buffer->GetData() + m_sent;
        const int left = static_cast<int>(length - m_sent);
        int n;
        if (request.kind == kDatagram)
        {
            const sockaddr* to = nullptr;
            int toLength = 0;
            request.address->GetSockaddr(&to, &toLength);
            n = SendTo(data, left, to, toLength);
        }
        else
            n = Send(data, left, request.kind == kOutOfBand ? MSG_OOB : 0);
        if (n < 0)
        {
            const DWORD error = LastSocketError();
            // Ends the loop but keeps the request and m_sent, so that OnSend resumes at the same
            // byte.
            if (error == WSAEWOULDBLOCK)
                m_sendBlocked = true;
            else
                CompleteWrite(error, 0, immediate);
            continue;
        }
        m_sent += static_cast<DWORD>(n);
        // The answer tells the whole write's bytes, however many sends it took.
        if (n >= left)
            CompleteWrite(0, length, immediate);
    }
}

// Moves the front write to the completed queue. It is popped and m_sent is reset before any
// delivery, so a sink that writes again from its callback finds the queue in order.
void VIoSocket::CompleteWrite(DWORD error, DWORD bytes, bool immediate)
{
    Request request = m_pendingWrites.front();
    m_pendingWrites.pop_front();
    m_sent = 0;
    Drop(request.address);
    RequestResult result;
    result.context = request.context;
    result.kind = request.kind;
    result.buffer = request.buffer;
    result.error = error;
    result.bytes = bytes;
    m_completedWrites.push_back(result);
    if (immediate)
        DeliverWrites();
    else if (!m_writesPosted)
    {
        m_writesPosted = true;
        Post(kDeliverWrites);
    }
}

// Needs at least one pending accept, since it takes the front one unchecked. The result goes to
// the sink even on failure, with the new socket object and the error.
void VIoSocket::AcceptIncomingSocket(bool immediate)
{
    const Request request = m_pendingAccepts.front();
    m_pendingAccepts.pop_front();
    RequestResult result;
    result.context = request.context;
    auto* accepted = new VIoSocket;
    result.accepted = accepted;
    char peer[kAddressBufferSize];
    int peerLength = sizeof peer;
    // The new socket gets its window before the accept, which also makes the current thread its
    // owner.
    if (!accepted->EnsureWindow())
        result.error = ERROR_OUTOFMEMORY;
    else if (!CAsyncSocket::Accept(*accepted, peer, &peerLength))
        result.error = LastSocketError();
    else
    {
        if (!accepted->AsyncSelect(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE))
            result.error = LastSocketError();
        // A peer address of an unsupported type leaves the remote address null but does not fail
        // the accept.
        AddressFromBuffer(peer, peerLength, result.remote);
        const DWORD localError = accepted->GetSockName(result.local);
        if (localError != 0)
            result.error = localError;
    }
    m_completedAccepts.push_back(result);
    if (immediate)
        DeliverAccepts();
    else
        Post(kDeliverAccepts);
}

// Each result is popped before the sink is called, because the sink may start another read or
// close the socket and so come back here. Without a sink the results are discarded, but their
// references are still dropped.
void VIoSocket::DeliverReads()
{
    while (!m_completedReads.empty())
    {
        RequestResult result = m_completedReads.front();
        m_completedReads.pop_front();
        if (m_sink != nullptr)
        {
            if (result.kind == kPlain)
                m_sink->OnRead(result.context, result.error, result.buffer);
            else if (result.kind == kOutOfBand)
                m_sink->OnReadOOB(result.context, result.error, result.buffer);
            else if (auto* sink = Query<IReadFromSocketSink>(m_sink, IID_IReadFromSocketSink))
            {
                sink->OnReadFrom(result.context, result.error, result.buffer, result.sender, 0);
                sink->Release();
            }
        }
        Drop(result.buffer);
        Drop(result.sender);
    }
}

void VIoSocket::DeliverWrites()
{
    while (!m_completedWrites.empty())
    {
        RequestResult result = m_completedWrites.front();
        m_completedWrites.pop_front();
        if (m_sink != nullptr)
        {
            // Datagram writes are reported through OnWrite, just like plain ones.
            if (result.kind == kOutOfBand)
                m_sink->OnWriteOOB(result.context, result.error, result.buffer, result.bytes);
            else
                m_sink->OnWrite(result.context, result.error, result.buffer, result.bytes);
        }
        Drop(result.buffer);
    }
}

// This queue holds only connects that ConnectFailed reported; the outcome of a connect under way
// goes straight to the sink from OnConnect.
void VIoSocket::DeliverConnects()
{
    while (!m_completedConnects.empty())
    {
        const RequestResult result = m_completedConnects.front();
        m_completedConnects.pop_front();
        if (m_sink != nullptr)
            m_sink->OnConnect(result.context, result.error);
    }
}

void VIoSocket::DeliverAccepts()
{
    while (!m_completedAccepts.empty())
    {
        RequestResult result = m_completedAccepts.front();
        m_completedAccepts.pop_front();
        if (m_acceptSink != nullptr)
            m_acceptSink->OnAccept(result.context, result.error, result.accepted, result.local, result.remote);
        // The sink took its own references on what it keeps.
        Drop(result.accepted);
        Drop(result.local);
        Drop(result.remote);
    }
}

void VIoSocket::DeliverBinds()
{
    while (!m_completedBinds.empty())
    {
        const RequestResult result = m_completedBinds.front();
        m_completedBinds.pop_front();
        if (m_bindSink != nullptr)
            m_bindSink->OnBind(result.context, result.error);
    }
}

void VIoSocket::OnReceive(int)
{
    AddRef();
    // Remembered even when no read is waiting, so that the next Read tries the socket at once.
    m_readable = true;
    if (!m_pendingReads.empty())
        ReadData(true, false);
    Release();
}

void VIoSocket::OnOutOfBandData(int)
{
    AddRef();
    m_readable = true;
    // Makes the front read an out-of-band one, so its result goes to OnReadOOB.
    if (!m_pendingReads.empty())
        ReadData(true, true);
    Release();
}

void VIoSocket::OnSend(int)
{
    AddRef();
    m_sendBlocked = false;
    if (!m_pendingWrites.empty())
        SendData(true);
    Release();
}

void VIoSocket::OnAccept(int)
{
    AddRef();
    // With no accept pending, the connection is only counted, and a later Accept picks it up.
    if (m_pendingAccepts.empty())
        ++m_waitingConnections;
    else
        AcceptIncomingSocket(true);
    Release();
}

void VIoSocket::OnConnect(int error)
{
    AddRef();
    if (!m_pendingConnects.empty())
    {
        const Request request = m_pendingConnects.front();
        // Popped before the sink is told, so that the sink can start a new connect from its
        // callback.
        m_pendingConnects.pop_front();
        if (m_sink != nullptr)
            m_sink->OnConnect(request.context, static_cast<DWORD>(error));
    }
    else
        DeliverConnects();
    Release();
}

void VIoSocket::OnClose(int)
{
    AddRef();
    m_closed = true;
    // Each pass finishes one read (at the end of the stream they finish at once).
    while (!m_pendingReads.empty())
    {
        const size_t before = m_pendingReads.size();
        ReadData(true, false);
        // A read that would block stays in the queue; without this check the loop would spin on
        // it.
        if (m_pendingReads.size() == before)
            break;
    }
    while (!m_pendingAccepts.empty())
        AcceptIncomingSocket(true);
    Release();
}

LRESULT VIoSocket::OnMessage(UINT message, WPARAM, LPARAM)
{
    AddRef();
    switch (message)
    {
    case kDeliverReads:
        // Cleared before delivery, so that a read completed during the callbacks posts a new
        // message.
        m_readsPosted = false;
        DeliverReads();
        break;
    case kDeliverWrites:
        m_writesPosted = false;
        DeliverWrites();
        break;
    case kDeliverConnects:
        DeliverConnects();
        break;
    case kDeliverAccepts:
        DeliverAccepts();
        break;
    case kDeliverBinds:
        DeliverBinds();
        break;
    case kReleaseHere:
        // Cannot free the object, because the reference taken above is still held. With one
        // reference left, the count goes 1, 2, 1 here, and the Release at the end brings it to 0.
        Release();
        break;
    default:
        break;
    }
    Release();
    return 0;
}

void VIoSocket::Close()
{
    AddRef();
    InternalClose();
    Release();
}

// Closes the socket, then delivers what had already finished, and only then aborts what is still
// pending, so sinks hear results in request order. A write that was partly sent is reported as
// aborted with 0 bytes.
void VIoSocket::InternalClose()
{
    if (m_hSocket >= 0)
        CAsyncSocket::Close();
    DeliverReads();
    DeliverWrites();
    DeliverAccepts();
    DeliverConnects();
    DeliverBinds();
    while (!m_pendingReads.empty())
    {
        RequestResult result;
        result.context = m_pendingReads.front().context;
        result.kind = m_pendingReads.front().kind;
        // The buffer's reference passes from the request to the result, and DeliverReads drops it.
        result.buffer = m_pendingReads.front().buffer;
        result.error = ERROR_OPERATION_ABORTED;
        m_pendingReads.pop_front();
        CompleteRead(result, true);
    }
    while (!m_pendingWrites.empty())
        CompleteWrite(ERROR_OPERATION_ABORTED, 0, true);
    while (!m_pendingAccepts.empty())
    {
        RequestResult result;
        result.context = m_pendingAccepts.front().context;
        result.error = ERROR_OPERATION_ABORTED;
        m_pendingAccepts.pop_front();
        m_completedAccepts.push_back(result);
        DeliverAccepts();
    }
}
