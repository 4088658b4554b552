#include "IO/VCompletionPortSocket.h"

#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"
#include "IO/InterfaceIds.h"
#include "IO/ProcessHooks.h"
#include "IO/SocketErrors.h"
#include "IO/VBasicBuffer.h"
#include "IO/VReportMessageParams.h"
#include "SocketsMessages.h"

#include <cstring>

namespace
{
constexpr DWORD kAcceptAddressLength = 144;
constexpr DWORD kAcceptBufferSize = 288;

// The context of a CreateAndConnect that waits for its name lookup.
class VResolveRequest
{
public:
    VResolveRequest(void* context, IHostnameResolverSink* sink) : context(context), sink(sink)
    {
        if (sink != nullptr)
            sink->AddRef();
    }
    virtual ~VResolveRequest()
    {
        if (sink != nullptr)
            sink->Release();
    }

    void* context;
    IHostnameResolverSink* sink;
};

// ConnectEx, fetched once for the process; a process whose sockets lack it keeps the flag false.
LPFN_CONNECTEX g_connectEx = nullptr;
bool g_connectExAvailable = true;

LPFN_CONNECTEX GetConnectExFunction(SOCKET s)
{
    if (!g_connectExAvailable || g_connectEx != nullptr)
        return g_connectEx;
    LPFN_CONNECTEX function = nullptr;
    GUID id = WSAID_CONNECTEX;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &bytes, nullptr,
                 nullptr) != 0)
    {
        g_connectExAvailable = false;
        return nullptr;
    }
    g_connectEx = function;
    return function;
}

template <class T>
T* Query(IUnknown* object, REFIID iid)
{
    void* result = nullptr;
    if (object == nullptr || FAILED(object->QueryInterface(iid, &result)))
        return nullptr;
    return static_cast<T*>(result);
}

// The write and connect answers carry the Winsock meaning of the port's generic codes.
DWORD WinsockError(DWORD error)
{
    if (error == ERROR_SEM_TIMEOUT)
        return WSAETIMEDOUT;
    if (error == ERROR_NETNAME_DELETED)
        return WSAECONNRESET;
    return error;
}
}

SocketIoRequest::SocketIoRequest(VCompletionPortSocket* socket, Routine routine, void* context, IBuffer* buffer)
    : overlapped {}, socket(socket), routine(routine), context(context), accepted(nullptr), buffer(buffer),
      presetError(0), from {}, fromLength(sizeof from)
{
    socket->AddRef();
    if (buffer != nullptr)
        buffer->AddRef();
}

SocketIoRequest::~SocketIoRequest()
{
    if (buffer != nullptr)
        buffer->Release();
    if (accepted != nullptr)
        accepted->Release();
    socket->Release();
}

void SocketRequestCompleted(DWORD error, DWORD bytes, OVERLAPPED* overlapped)
{
    auto* request = reinterpret_cast<SocketIoRequest*>(overlapped);
    const DWORD result = request->presetError != 0 ? request->presetError : error;
    (request->socket->*request->routine)(result, bytes, request);
    delete request;
}

VCompletionPortSocket::VCompletionPortSocket(HANDLE completionPort)
    : m_sink(nullptr), m_acceptSink(nullptr), m_port(completionPort), m_socket(INVALID_SOCKET), m_bound(false),
      m_oobInline(false)
{
}

VCompletionPortSocket::~VCompletionPortSocket()
{
    if (m_sink != nullptr)
        m_sink->Release();
    if (m_acceptSink != nullptr)
        m_acceptSink->Release();
    const SOCKET s = m_socket.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET)
        closesocket(s);
}

HRESULT VCompletionPortSocket::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid == IID_ISocket || iid == IID_IInputOutput)
        *object = static_cast<ISocket*>(this);
    else if (iid == IID_IHostnameResolverSink)
        *object = static_cast<IHostnameResolverSink*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG VCompletionPortSocket::AddRef()
{
    return VUnknown<ISocket>::AddRef();
}

ULONG VCompletionPortSocket::Release()
{
    return VUnknown<ISocket>::Release();
}

void VCompletionPortSocket::PostFailure(SocketIoRequest* request, DWORD error)
{
    request->presetError = error;
    if (!PostQueuedCompletionStatus(m_port, 0, reinterpret_cast<ULONG_PTR>(&SocketRequestCompleted),
                                    &request->overlapped))
        delete request; // without a port nothing could ever answer it
}

void VCompletionPortSocket::Issued(SocketIoRequest* request, bool ok)
{
    if (ok)
        return;
    const DWORD error = static_cast<DWORD>(WSAGetLastError());
    if (error != WSA_IO_PENDING)
        PostFailure(request, error);
}

bool VCompletionPortSocket::Associate()
{
    const SOCKET s = m_socket.load();
    return CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), m_port,
                                  reinterpret_cast<ULONG_PTR>(&SocketRequestCompleted), 0) != nullptr;
}

ISocketSink* VCompletionPortSocket::TakeSink()
{
    VSynchLock lock(&m_lock);
    if (m_sink != nullptr)
        m_sink->AddRef();
    return m_sink;
}

void VCompletionPortSocket::SetSink(ISocketSink* sink)
{
    VSynchLock lock(&m_lock);
    if (sink != nullptr)
        sink->AddRef();
    if (m_sink != nullptr)
        m_sink->Release();
    m_sink = sink;
}

void VCompletionPortSocket::SetAcceptSink(IListenSocketSink* sink)
{
    VSynchLock lock(&m_lock);
    if (sink != nullptr)
        sink->AddRef();
    if (m_acceptSink != nullptr)
        m_acceptSink->Release();
    m_acceptSink = sink;
}

DWORD VCompletionPortSocket::Create(IInternetAddress* address)
{
    const SOCKET s = WSASocketW(address->GetFamily(), address->GetSocketType(), address->GetProtocol(), nullptr, 0,
                                WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET)
        return static_cast<DWORD>(WSAGetLastError());
    if (m_oobInline)
    {
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&one), sizeof one);
    }
    // The kernel's own buffer sizes stay: on this system a size of 0 would shrink them to the minimum instead of
    // letting data go straight between the callers' buffers and the network.
    m_socket.store(s);
    if (address->GetSocketType() != SOCK_STREAM)
        Associate();
    return 0;
}

DWORD VCompletionPortSocket::Bind(void* context, IInternetAddress* address)
{
    const sockaddr* name = nullptr;
    int length = 0;
    address->GetSockaddr(&name, &length);
    DWORD result = 0;
    if (bind(m_socket.load(), name, length) != 0)
        result = static_cast<DWORD>(WSAGetLastError());
    else
        m_bound = true;
    IBindSocketSink* bindSink;
    {
        VSynchLock lock(&m_lock);
        bindSink = Query<IBindSocketSink>(m_acceptSink, IID_IBindSocketSink);
        if (bindSink == nullptr)
            bindSink = Query<IBindSocketSink>(m_sink, IID_IBindSocketSink);
    }
    if (bindSink == nullptr)
        return result;
    bindSink->Release();
    auto* request = new SocketIoRequest(this, &VCompletionPortSocket::BindDone, context, nullptr);
    PostFailure(request, result);
    return WSA_IO_PENDING;
}

DWORD VCompletionPortSocket::Listen(int backlog)
{
    Associate();
    if (listen(m_socket.load(), backlog) != 0)
        return static_cast<DWORD>(WSAGetLastError());
    return 0;
}

void VCompletionPortSocket::Accept(void* context)
{
    auto* buffer = new VBasicBuffer(kAcceptBufferSize, false);
    auto* request = new SocketIoRequest(this, &VCompletionPortSocket::AcceptDone, context, buffer);
    buffer->Release();
    request->accepted = new VCompletionPortSocket(m_port);
    IInternetAddress* local = nullptr;
    DWORD error = GetSockName(local);
    if (error == 0)
    {
        error = request->accepted->Create(local);
        local->Release();
    }
    if (error != 0)
    {
        PostFailure(request, error);
        return;
    }
    request->accepted->EnableInheritance(false);
    request->accepted->Associate();
    DWORD received = 0;
    const BOOL ok = AcceptEx(m_socket.load(), request->accepted->m_socket.load(), request->buffer->GetData(), 0,
                             kAcceptAddressLength, kAcceptAddressLength, &received, &request->overlapped);
    Issued(request, ok != FALSE);
}

void VCompletionPortSocket::ConnectFailed(void* context, DWORD error)
{
    PostFailure(new SocketIoRequest(this, &VCompletionPortSocket::ConnectDone, context, nullptr), error);
}

void VCompletionPortSocket::Connect(void* context, IInternetAddress* address)
{
    const SOCKET s = m_socket.load();
    const LPFN_CONNECTEX connectEx = GetConnectExFunction(s);
    if (connectEx == nullptr)
    {
        ConnectFailed(context, static_cast<DWORD>(WSAGetLastError()));
        return;
    }
    if (!m_bound)
    {
        // ConnectEx wants a bound socket; the connect goes ahead even when this bind fails.
        if (IInternetAddress* any = CreateInternetAddressForFamily(address->GetFamily()))
        {
            const sockaddr* name;
            int length;
            if (any->GetSockaddr(&name, &length) && bind(s, name, length) == 0)
                m_bound = true;
            any->Release();
        }
    }
    auto* request = new SocketIoRequest(this, &VCompletionPortSocket::ConnectDone, context, nullptr);
    Associate();
    const sockaddr* name = nullptr;
    int length = 0;
    address->GetSockaddr(&name, &length);
    const BOOL ok = connectEx(s, name, length, nullptr, 0, nullptr, &request->overlapped);
    Issued(request, ok != FALSE);
}

void VCompletionPortSocket::Connect(void* context, const char* host, USHORT port, IHostnameResolverSink* resolverSink)
{
    CreateAndConnect(context, host, port, resolverSink);
}

void VCompletionPortSocket::CreateAndConnect(void* context, const char* host, USHORT port,
                                             IHostnameResolverSink* resolverSink)
{
    if (IInternetAddress* address = CreateInternetAddressFromHost(host, port))
    {
        DWORD error = 0;
        if (m_socket.load() == INVALID_SOCKET)
            error = Create(address);
        if (error != 0)
            ConnectFailed(context, error);
        else
            Connect(context, address);
        address->Release();
        return;
    }
    IHostnameResolver* resolver = GetHostnameResolver();
    if (resolver == nullptr)
    {
        ConnectFailed(context, WSAHOST_NOT_FOUND);
        return;
    }
    resolver->Resolve(this, new VResolveRequest(context, resolverSink), host, port, 0, IPPROTO_TCP);
}

void VCompletionPortSocket::OnHostname(void* context, IReportMessageParams* error, const Result& result)
{
    auto* request = static_cast<VResolveRequest*>(context);
    if (request->sink != nullptr)
        request->sink->OnHostname(request->context, error, result);
    IInternetAddress* first = nullptr;
    if (error != nullptr && error->GetMessageId() != 0)
        ConnectFailed(request->context, SocketErrorFromMessage(error));
    else if (!result.addresses.GetHead(first))
        ConnectFailed(request->context, WSAHOST_NOT_FOUND); // a lookup without addresses must still answer
    else
    {
        DWORD failure = 0;
        if (m_socket.load() == INVALID_SOCKET)
            failure = Create(first);
        if (failure != 0)
            ConnectFailed(request->context, failure);
        else
            Connect(request->context, first);
    }
    delete request;
}

void VCompletionPortSocket::IssueReceive(SocketIoRequest* request, DWORD flags, bool withSender)
{
    WSABUF buffer {request->buffer->GetCapacity(), reinterpret_cast<CHAR*>(request->buffer->GetData())};
    DWORD receiveFlags = flags;
    const int result =
        withSender ? WSARecvFrom(m_socket.load(), &buffer, 1, nullptr, &receiveFlags,
                                 reinterpret_cast<sockaddr*>(&request->from), &request->fromLength,
                                 &request->overlapped, nullptr)
                   : WSARecv(m_socket.load(), &buffer, 1, nullptr, &receiveFlags, &request->overlapped, nullptr);
    Issued(request, result == 0);
}

void VCompletionPortSocket::IssueSend(SocketIoRequest* request, DWORD flags, IInternetAddress* destination)
{
    WSABUF buffer {request->buffer->GetLength(), reinterpret_cast<CHAR*>(request->buffer->GetData())};
    int result;
    if (destination != nullptr)
    {
        const sockaddr* name = nullptr;
        int length = 0;
        destination->GetSockaddr(&name, &length);
        result = WSASendTo(m_socket.load(), &buffer, 1, nullptr, flags, name, length, &request->overlapped, nullptr);
    }
    else
        result = WSASend(m_socket.load(), &buffer, 1, nullptr, flags, &request->overlapped, nullptr);
    Issued(request, result == 0);
}

void VCompletionPortSocket::Read(void* context, IBuffer* buffer)
{
    IssueReceive(new SocketIoRequest(this, &VCompletionPortSocket::ReadDone, context, buffer), 0, false);
}

void VCompletionPortSocket::ReadOOB(void* context, IBuffer* buffer)
{
    IssueReceive(new SocketIoRequest(this, &VCompletionPortSocket::ReadOOBDone, context, buffer), MSG_OOB, false);
}

void VCompletionPortSocket::ReadFrom(void* context, IBuffer* buffer)
{
    IssueReceive(new SocketIoRequest(this, &VCompletionPortSocket::ReadFromDone, context, buffer), 0, true);
}

void VCompletionPortSocket::Write(void* context, IBuffer* buffer)
{
    IssueSend(new SocketIoRequest(this, &VCompletionPortSocket::WriteDone, context, buffer), 0, nullptr);
}

void VCompletionPortSocket::WriteOOB(void* context, IBuffer* buffer)
{
    IssueSend(new SocketIoRequest(this, &VCompletionPortSocket::WriteOOBDone, context, buffer), MSG_OOB, nullptr);
}

void VCompletionPortSocket::WriteTo(void* context, IInternetAddress* destination, IBuffer* buffer)
{
    IssueSend(new SocketIoRequest(this, &VCompletionPortSocket::WriteDone, context, buffer), 0, destination);
}

void VCompletionPortSocket::Close()
{
    SOCKET s;
    {
        VSynchLock lock(&m_lock);
        s = m_socket.exchange(INVALID_SOCKET);
    }
    if (s != INVALID_SOCKET)
        closesocket(s);
}

DWORD VCompletionPortSocket::Shutdown(int how)
{
    return shutdown(m_socket.load(), how) == 0 ? 0 : static_cast<DWORD>(WSAGetLastError());
}

DWORD VCompletionPortSocket::EnableInheritance(bool inherit)
{
    return SetHandleInformation(reinterpret_cast<HANDLE>(m_socket.load()), HANDLE_FLAG_INHERIT,
                                inherit ? HANDLE_FLAG_INHERIT : 0)
               ? 0
               : GetLastError();
}

DWORD VCompletionPortSocket::SetSockOpt(int option, const void* value, int length, int level)
{
    const SOCKET s = m_socket.load();
    if (s == INVALID_SOCKET && option == SO_OOBINLINE && level == SOL_SOCKET && value != nullptr && length >= 4)
    {
        int on;
        std::memcpy(&on, value, sizeof on);
        m_oobInline = on != 0;
        return 0;
    }
    return setsockopt(s, level, option, static_cast<const char*>(value), length) == 0
               ? 0
               : static_cast<DWORD>(WSAGetLastError());
}

DWORD VCompletionPortSocket::Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                                   DWORD* returned)
{
    return WSAIoctl(m_socket.load(), code, const_cast<void*>(in), inLength, out, outLength, returned, nullptr,
                    nullptr) == 0
               ? 0
               : static_cast<DWORD>(WSAGetLastError());
}

DWORD VCompletionPortSocket::GetSockOpt(int option, void* value, int* length, int level)
{
    return getsockopt(m_socket.load(), level, option, static_cast<char*>(value), length) == 0
               ? 0
               : static_cast<DWORD>(WSAGetLastError());
}

DWORD VCompletionPortSocket::AddressOf(bool peer, IInternetAddress*& address)
{
    address = nullptr;
    sockaddr_storage storage {};
    int length = sizeof storage;
    const SOCKET s = m_socket.load();
    const int result = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&storage), &length)
                            : getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length);
    if (result != 0)
        return static_cast<DWORD>(WSAGetLastError());
    address = CreateInternetAddressFromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    return address != nullptr ? 0 : MSG_ADDRESS_TYPE_NOT_SUPPORTED;
}

DWORD VCompletionPortSocket::GetPeerName(IInternetAddress*& address)
{
    return AddressOf(true, address);
}

DWORD VCompletionPortSocket::GetSockName(IInternetAddress*& address)
{
    return AddressOf(false, address);
}

void VCompletionPortSocket::ReadDone(DWORD error, DWORD bytes, SocketIoRequest* request)
{
    request->buffer->SetLength(error == 0 ? bytes : 0);
    if (ISocketSink* sink = TakeSink())
    {
        sink->OnRead(request->context, error, request->buffer);
        sink->Release();
    }
}

void VCompletionPortSocket::ReadOOBDone(DWORD error, DWORD bytes, SocketIoRequest* request)
{
    request->buffer->SetLength(error == 0 ? bytes : 0);
    if (ISocketSink* sink = TakeSink())
    {
        sink->OnReadOOB(request->context, error, request->buffer);
        sink->Release();
    }
}

void VCompletionPortSocket::ReadFromDone(DWORD error, DWORD bytes, SocketIoRequest* request)
{
    IReadFromSocketSink* sink;
    {
        VSynchLock lock(&m_lock);
        sink = Query<IReadFromSocketSink>(m_sink, IID_IReadFromSocketSink);
    }
    if (sink == nullptr)
        return;
    request->buffer->SetLength(error == 0 ? bytes : 0);
    IInternetAddress* sender = nullptr;
    if (error == 0)
        sender = CreateInternetAddressFromSockaddr(reinterpret_cast<sockaddr*>(&request->from), request->fromLength);
    sink->OnReadFrom(request->context, error, request->buffer, sender, request->overlapped.Offset);
    if (sender != nullptr)
        sender->Release();
    sink->Release();
}

void VCompletionPortSocket::WriteDone(DWORD error, DWORD bytes, SocketIoRequest* request)
{
    if (ISocketSink* sink = TakeSink())
    {
        sink->OnWrite(request->context, WinsockError(error), request->buffer, bytes);
        sink->Release();
    }
}

void VCompletionPortSocket::WriteOOBDone(DWORD error, DWORD bytes, SocketIoRequest* request)
{
    if (ISocketSink* sink = TakeSink())
    {
        sink->OnWriteOOB(request->context, error, request->buffer, bytes);
        sink->Release();
    }
}

void VCompletionPortSocket::AcceptDone(DWORD error, DWORD, SocketIoRequest* request)
{
    IInternetAddress* local = nullptr;
    IInternetAddress* remote = nullptr;
    IListenSocketSink* sink;
    {
        VSynchLock lock(&m_lock);
        if (error == 0)
        {
            sockaddr* localName = nullptr;
            sockaddr* remoteName = nullptr;
            int localLength = 0;
            int remoteLength = 0;
            GetAcceptExSockaddrs(request->buffer->GetData(), 0, kAcceptAddressLength, kAcceptAddressLength,
                                 &localName, &localLength, &remoteName, &remoteLength);
            const SOCKET listener = m_socket.load();
            if (listener != INVALID_SOCKET)
                setsockopt(request->accepted->m_socket.load(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                           reinterpret_cast<const char*>(&listener), sizeof listener);
            local = CreateInternetAddressFromSockaddr(localName, localLength);
            remote = CreateInternetAddressFromSockaddr(remoteName, remoteLength);
            if (local == nullptr || remote == nullptr)
            {
                // A connection without its addresses (the client left at once) is answered as one that went
                // away before the accept finished, so the listener arms a new accept in its place.
                if (local != nullptr)
                    local->Release();
                if (remote != nullptr)
                    remote->Release();
                local = remote = nullptr;
                request->accepted->Close();
                error = ERROR_NETNAME_DELETED;
            }
        }
        sink = m_acceptSink;
        if (sink != nullptr)
            sink->AddRef();
    }
    if (sink != nullptr)
    {
        sink->OnAccept(request->context, error, request->accepted, local, remote);
        sink->Release();
    }
    if (local != nullptr)
        local->Release();
    if (remote != nullptr)
        remote->Release();
}

void VCompletionPortSocket::ConnectDone(DWORD error, DWORD, SocketIoRequest* request)
{
    if (error == ERROR_SEM_TIMEOUT)
        error = WSAETIMEDOUT;
    ISocketSink* sink;
    {
        VSynchLock lock(&m_lock);
        const SOCKET s = m_socket.load();
        if (error == 0 && s != INVALID_SOCKET)
            setsockopt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
        sink = m_sink;
        if (sink != nullptr)
            sink->AddRef();
    }
    if (sink != nullptr)
    {
        sink->OnConnect(request->context, error);
        sink->Release();
    }
}

void VCompletionPortSocket::BindDone(DWORD error, DWORD, SocketIoRequest* request)
{
    IBindSocketSink* sink;
    {
        VSynchLock lock(&m_lock);
        sink = Query<IBindSocketSink>(m_acceptSink, IID_IBindSocketSink);
        if (sink == nullptr)
            sink = Query<IBindSocketSink>(m_sink, IID_IBindSocketSink);
    }
    if (sink != nullptr)
    {
        sink->OnBind(request->context, error);
        sink->Release();
    }
}
