#include "IO/VListenSocket.h"

#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"
#include "IO/InterfaceIds.h"
#include "IO/ProcessHooks.h"

#include <algorithm>

namespace
{
constexpr LONG64 kFailureBackoff = VListenSocket::kFailureBackoffMilliseconds * 10000LL; // in 100-ns units
}

VListenSocket::VListenSocket(IListenSocketSink* receiver, IInternetAddress* localAddress)
    : VListenSocket(receiver, localAddress, CreateCompletionPortSocket(), true)
{
}

VListenSocket::VListenSocket(IListenSocketSink* receiver, IInternetAddress* localAddress, ISocket* socket)
    : VListenSocket(receiver, localAddress, socket, false)
{
}

VListenSocket::VListenSocket(IListenSocketSink* receiver, IInternetAddress* localAddress, ISocket* socket,
                             bool adopt)
    : m_receiver(receiver), m_socket(socket), m_localAddress(localAddress), m_context(nullptr),
      m_timerQueue(GetProcessTimerQueue())
{
    if (m_socket != nullptr && !adopt)
        m_socket->AddRef();
    m_receiver->AddRef();
    m_localAddress->AddRef();
    if (m_socket != nullptr)
        m_socket->SetAcceptSink(this);
}

VListenSocket::~VListenSocket()
{
    Close();
}

HRESULT VListenSocket::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid == IID_IListenSocketSink)
        *object = static_cast<IListenSocketSink*>(this);
    else if (iid == IID_ITimer)
        *object = static_cast<ITimer*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG VListenSocket::AddRef()
{
    return VUnknown<IListenSocketSink>::AddRef();
}

ULONG VListenSocket::Release()
{
    return VUnknown<IListenSocketSink>::Release();
}

void VListenSocket::SetContext(void* context)
{
    m_context = context;
}

bool VListenSocket::Listen(bool exclusive)
{
    // This system has no version below 6, so the backlog is always the system's largest.
    const int backlog = SOMAXCONN;
    VSynchLock lock(&m_lock);
    if (m_socket == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    DWORD error = m_socket->Create(m_localAddress);
    if (error == 0)
    {
        // Without SO_REUSEADDR Linux keeps a listener off an address whose last connections wait out TIME-WAIT,
        // for a minute after a forward ended; it never lets a second listener share the address.
        const int one = 1;
        m_socket->SetSockOpt(exclusive ? SO_EXCLUSIVEADDRUSE : SO_REUSEADDR, &one, sizeof one, SOL_SOCKET);
    }
    if (error == 0)
        error = m_socket->Bind(m_context, m_localAddress);
    if (error == 0)
        error = m_socket->Listen(backlog);
    if (error != 0)
    {
        m_socket->SetAcceptSink(nullptr);
        m_socket->Release();
        m_socket = nullptr;
        SetLastError(error);
        return false;
    }
    const int accepts = std::max(1, std::min(backlog, kOutstandingAccepts));
    for (int i = 0; i < accepts; ++i)
        m_socket->Accept(m_context);
    return true;
}

void VListenSocket::Close()
{
    ISocket* socket;
    IListenSocketSink* receiver;
    IInternetAddress* address;
    {
        VSynchLock lock(&m_lock);
        socket = m_socket;
        receiver = m_receiver;
        address = m_localAddress;
        m_socket = nullptr;
        m_receiver = nullptr;
        m_localAddress = nullptr;
    }
    if (socket != nullptr)
    {
        socket->Close();
        // The socket's accept sink is this object; the outstanding accepts hold the socket, and their answers
        // find no receiver here any more.
        socket->Release();
    }
    if (receiver != nullptr)
        receiver->Release();
    if (address != nullptr)
        address->Release();
}

DWORD VListenSocket::DisableInheritance()
{
    VSynchLock lock(&m_lock);
    return m_socket != nullptr ? m_socket->EnableInheritance(false) : static_cast<DWORD>(WSAENOTSOCK);
}

DWORD VListenSocket::SetKeepAlive(bool on)
{
    VSynchLock lock(&m_lock);
    const int value = on ? 1 : 0;
    return m_socket != nullptr ? m_socket->SetSockOpt(SO_KEEPALIVE, &value, sizeof value, SOL_SOCKET)
                               : static_cast<DWORD>(WSAENOTSOCK);
}

bool VListenSocket::GetSockName(IInternetAddress*& address)
{
    address = nullptr;
    VSynchLock lock(&m_lock);
    return m_socket != nullptr && m_socket->GetSockName(address) == 0;
}

bool VListenSocket::GetSocket(ISocket*& socket)
{
    VSynchLock lock(&m_lock);
    socket = m_socket;
    if (socket != nullptr)
        socket->AddRef();
    return socket != nullptr;
}

void VListenSocket::OnAccept(void* context, DWORD error, ISocket* accepted, IInternetAddress* local,
                             IInternetAddress* remote)
{
    IListenSocketSink* receiver;
    {
        VSynchLock lock(&m_lock);
        if (m_receiver == nullptr)
        {
            if (error == 0 && accepted != nullptr)
                accepted->Close();
            return;
        }
        if (error == 0 && accepted != nullptr)
            accepted->EnableInheritance(false);
        AddRef();
        receiver = m_receiver;
        receiver->AddRef();
    }
    receiver->OnAccept(context, error, accepted, local, remote);
    // Every answer is replaced while the listener is open, so it never runs out of accepts. After a failure
    // other than a client that left early, the timer queue arms the new accept a moment later: a shortage of
    // descriptors or a broken listener then becomes neither a busy loop on the pool nor a pool thread asleep
    // while established connections wait for it. The timer's entry holds this object until it fires.
    const bool backOff = error != 0 && error != ERROR_NETNAME_DELETED && error != ERROR_SEM_TIMEOUT;
    if (!backOff || m_timerQueue == nullptr ||
        m_timerQueue->AddTimer(-kFailureBackoff, static_cast<ITimer*>(this), nullptr) == nullptr)
        ArmAccept();
    receiver->Release();
    Release();
}

void VListenSocket::OnTimer(IUnknown* entry, void*)
{
    m_timerQueue->CancelTimer(&entry);
    ArmAccept();
}

void VListenSocket::ArmAccept()
{
    VSynchLock lock(&m_lock);
    if (m_socket != nullptr)
        m_socket->Accept(m_context);
}
