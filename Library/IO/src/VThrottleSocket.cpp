/*
 * Limits the transfer rate of a wrapped socket by standing on both sides of it: callers use it as
 * the socket, and the wrapped socket reports to it as its sink. Reads and writes pass through a
 * send queue that holds back only writes, and their answers through a receive queue that holds
 * back only successful reads. A refusal by the limiter leaves entries queued until a timer runs
 * that queue again. m_sendLock covers the send queue and the wrapped socket, m_receiveLock the
 * receive queue and the sink. Wrap has to come first, because without a wrapped socket operations
 * have nowhere to go.
 */
#include "IO/VThrottleSocket.h"

#include "IO/IInternetAddress.h"
#include "IO/InterfaceIds.h"
#include "IO/ProcessHooks.h"
#include "Win32/Time.h"

namespace
{
// These values travel through the timer queue as the context pointer, and OnTimer compares them to
// tell which of the two queues to run.
constexpr ULONG_PTR kSendTimer = 1;
constexpr ULONG_PTR kReceiveTimer = 2;

// Null is accepted because several of the pointers held here are optional, such as the destination
// of a plain write.
template <class T>
void Hold(T* object)
{
    if (object != nullptr)
        object->AddRef();
}

template <class T>
void Drop(T* object)
{
    if (object != nullptr)
        object->Release();
}
}

VThrottleSocketSink::VThrottleSocketSink() = default;

// False means the bytes must wait, and result->delay then says for how many milliseconds.
// Receiving and sending have separate locks and limiters, so neither direction waits for the
// other, and sockets given the same sink draw on the same two limiters.
bool VThrottleSocketSink::ConsumeReceived(DWORD limit, ULONG64 bytes, VTransferRateResult* result)
{
    VSynchLock lock(&m_receiveLock);
    return m_receiveLimiter.Consume(limit, bytes, *result);
}

bool VThrottleSocketSink::ConsumeSent(DWORD limit, ULONG64 bytes, VTransferRateResult* result)
{
    VSynchLock lock(&m_sendLock);
    return m_sendLimiter.Consume(limit, bytes, *result);
}

// Counts bytes without asking for permission. The queues use it for data that goes through
// although the limiter refused it, so that later requests still see the traffic.
void VThrottleSocketSink::AddReceived(ULONG64 bytes)
{
    VSynchLock lock(&m_receiveLock);
    m_receiveLimiter.Add(bytes);
}

void VThrottleSocketSink::AddSent(ULONG64 bytes)
{
    VSynchLock lock(&m_sendLock);
    m_sendLimiter.Add(bytes);
}

// The timer queue may be null; ScheduleRetry then reports failure and the queues let the data
// through instead of holding it.
VThrottleSocket::VThrottleSocket(IThrottleSocketSink* limiterSink, DWORD limit)
    : m_limiterSink(limiterSink), m_wrapped(nullptr), m_sink(nullptr), m_timerQueue(GetProcessTimerQueue()),
      m_limit(limit), m_sendRunning(false), m_sendRepeat(false), m_receiveRunning(false), m_receiveRepeat(false),
      m_sendTimerArmed(false), m_receiveTimerArmed(false)
{
    Hold(m_limiterSink);
    Hold(m_timerQueue);
}

VThrottleSocket::~VThrottleSocket()
{
    // Empty by now: while anything waits, an armed timer's entry holds this socket.
    for (ThrottleOperation* operation : m_sendQueue)
    {
        Drop(operation->buffer);
        Drop(operation->destination);
        delete operation;
    }
    for (ThrottleCompletion* completion : m_receiveQueue)
    {
        Drop(completion->buffer);
        delete completion;
    }
    Drop(m_timerQueue);
    Drop(m_sink);
    Drop(m_wrapped);
    Drop(m_limiterSink);
}

// The wrapped socket answers for its interfaces. After Close there is none to ask, so the call
// fails and clears the caller's pointer.
HRESULT VThrottleSocket::QueryInterface(REFIID iid, void** object)
{
    ISocket* wrapped = TakeWrapped();
    if (wrapped == nullptr)
    {
        if (object != nullptr)
            *object = nullptr;
        return E_NOINTERFACE;
    }
    const HRESULT result = wrapped->QueryInterface(iid, object);
    wrapped->Release();
    return result;
}

// Overriding AddRef and Release here gives the socket, sink and timer faces of this object one
// shared count.
ULONG VThrottleSocket::AddRef()
{
    return VUnknown<ISocket>::AddRef();
}

ULONG VThrottleSocket::Release()
{
    return VUnknown<ISocket>::Release();
}

// Returns the wrapped socket with a reference the caller must release, or null before Wrap and
// after Close. The reference is taken under the lock because Close on another thread could
// otherwise release the socket between the read and the AddRef.
ISocket* VThrottleSocket::TakeWrapped()
{
    VSynchLock lock(&m_sendLock);
    Hold(m_wrapped);
    return m_wrapped;
}

// Replaces the caller's socket pointer with this wrapper. The caller's reference to the real
// socket is used up, and it gets a reference to the wrapper in exchange, so its count of releases
// stays the same.
void VThrottleSocket::Wrap(ISocket*& socket, ISocketSink* sink)
{
    ISocket* real = socket;
    {
        VSynchLock lock(&m_sendLock);
        // The new socket is held before the old one is dropped, so wrapping the same socket again
        // cannot destroy it in between.
        Hold(real);
        Drop(m_wrapped);
        m_wrapped = real;
    }
    Drop(real); // the caller's reference; the wrapper now holds the socket
    real->SetSink(static_cast<ISocketSink*>(this));
    AddRef();
    socket = static_cast<ISocket*>(this);
    SetSink(sink);
}

void VThrottleSocket::SetSink(ISocketSink* sink)
{
    if (ISocket* wrapped = TakeWrapped())
    {
        // The wrapped socket always reports to this object, not to the caller's sink; a null sink
        // detaches this object from it as well.
        wrapped->SetSink(sink != nullptr ? static_cast<ISocketSink*>(this) : nullptr);
        wrapped->Release();
    }
    // TakeWrapped has already let go of m_sendLock, so the two locks are not nested here.
    VSynchLock lock(&m_receiveLock);
    Hold(sink);
    Drop(m_sink);
    m_sink = sink;
}

// The pointer is taken out under the lock and closed outside it, so a second Close finds null and
// does nothing. Calls already under way keep the socket alive through their own references.
void VThrottleSocket::Close()
{
    ISocket* wrapped;
    {
        VSynchLock lock(&m_sendLock);
        wrapped = m_wrapped;
        m_wrapped = nullptr;
    }
    if (wrapped != nullptr)
    {
        wrapped->Close();
        wrapped->Release();
    }
}

// Expands to a whole function body, including the return, so nothing may follow it. The reference
// from TakeWrapped keeps the socket alive during the call even if Close runs meanwhile; with no
// socket, the given failure code is returned.
#define THROTTLE_PASS_THROUGH(call, failure)                                                                          \
    ISocket* wrapped = TakeWrapped();                                                                                 \
    if (wrapped == nullptr)                                                                                           \
        return failure;                                                                                               \
    auto result = wrapped->call;                                                                                      \
    wrapped->Release();                                                                                               \
    return result;

// The same for calls without a result: with no wrapped socket the call does nothing.
#define THROTTLE_PASS_THROUGH_VOID(call)                                                                              \
    if (ISocket* wrapped = TakeWrapped())                                                                             \
    {                                                                                                                 \
        wrapped->call;                                                                                                \
        wrapped->Release();                                                                                           \
    }

void VThrottleSocket::SetAcceptSink(IListenSocketSink* sink)
{
    THROTTLE_PASS_THROUGH_VOID(SetAcceptSink(sink))
}

DWORD VThrottleSocket::Create(IInternetAddress* address)
{
    THROTTLE_PASS_THROUGH(Create(address), static_cast<DWORD>(WSAENOTSOCK))
}

DWORD VThrottleSocket::Bind(void* context, IInternetAddress* address)
{
    THROTTLE_PASS_THROUGH(Bind(context, address), static_cast<DWORD>(WSAENOTSOCK))
}

DWORD VThrottleSocket::Listen(int backlog)
{
    THROTTLE_PASS_THROUGH(Listen(backlog), static_cast<DWORD>(WSAENOTSOCK))
}

void VThrottleSocket::Accept(void* context)
{
    THROTTLE_PASS_THROUGH_VOID(Accept(context))
}

void VThrottleSocket::Connect(void* context, const char* host, USHORT port, IHostnameResolverSink* resolverSink)
{
    THROTTLE_PASS_THROUGH_VOID(Connect(context, host, port, resolverSink))
}

void VThrottleSocket::Connect(void* context, IInternetAddress* address)
{
    THROTTLE_PASS_THROUGH_VOID(Connect(context, address))
}

void VThrottleSocket::CreateAndConnect(void* context, const char* host, USHORT port,
                                       IHostnameResolverSink* resolverSink)
{
    THROTTLE_PASS_THROUGH_VOID(CreateAndConnect(context, host, port, resolverSink))
}

DWORD VThrottleSocket::Shutdown(int how)
{
    THROTTLE_PASS_THROUGH(Shutdown(how), static_cast<DWORD>(WSAENOTSOCK))
}

DWORD VThrottleSocket::EnableInheritance(bool inherit)
{
    THROTTLE_PASS_THROUGH(EnableInheritance(inherit), static_cast<DWORD>(WSAENOTSOCK))
}

DWORD VThrottleSocket::SetSockOpt(int option, const void* value, int length, int level)
{
    THROTTLE_PASS_THROUGH(SetSockOpt(option, value, length, level), static_cast<DWORD>(WSAENOTSOCK))
}

DWORD VThrottleSocket::GetSockOpt(int option, void* value, int* length, int level)
{
    THROTTLE_PASS_THROUGH(GetSockOpt(option, value, length, level), static_cast<DWORD>(WSAENOTSOCK))
}

DWORD VThrottleSocket::Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned)
{
    THROTTLE_PASS_THROUGH(Ioctl(code, in, inLength, out, outLength, returned), static_cast<DWORD>(WSAENOTSOCK))
}

DWORD VThrottleSocket::GetPeerName(IInternetAddress*& address)
{
    // Cleared first so that the caller also gets null when there is no wrapped socket to fill it
    // in.
    address = nullptr;
    THROTTLE_PASS_THROUGH(GetPeerName(address), static_cast<DWORD>(WSAENOTSOCK))
}

DWORD VThrottleSocket::GetSockName(IInternetAddress*& address)
{
    address = nullptr;
    THROTTLE_PASS_THROUGH(GetSockName(address), static_cast<DWORD>(WSAENOTSOCK))
}

// The queued operation may outlive this call, so it takes its own references to the buffer and
// destination; PassOn gives them back.
void VThrottleSocket::Submit(OperationKind kind, void* context, IBuffer* buffer, IInternetAddress* destination)
{
    Hold(buffer);
    Hold(destination);
    ProcessSendQueue(new ThrottleOperation {kind, context, buffer, destination});
}

void VThrottleSocket::Read(void* context, IBuffer* buffer)
{
    Submit(KindRead, context, buffer, nullptr);
}

void VThrottleSocket::ReadOOB(void* context, IBuffer* buffer)
{
    Submit(KindReadOOB, context, buffer, nullptr);
}

void VThrottleSocket::ReadFrom(void* context, IBuffer* buffer)
{
    Submit(KindReadFrom, context, buffer, nullptr);
}

void VThrottleSocket::Write(void* context, IBuffer* buffer)
{
    Submit(KindWrite, context, buffer, nullptr);
}

void VThrottleSocket::WriteOOB(void* context, IBuffer* buffer)
{
    Submit(KindWriteOOB, context, buffer, nullptr);
}

void VThrottleSocket::WriteTo(void* context, IInternetAddress* destination, IBuffer* buffer)
{
    Submit(KindWriteTo, context, buffer, destination);
}

// Holds the buffer until Deliver has passed the answer on. Reads give 0 for bytes, since their
// size is taken from the buffer.
void VThrottleSocket::Answer(CompletionKind kind, void* context, DWORD error, IBuffer* buffer, DWORD bytes)
{
    Hold(buffer);
    ProcessReceiveQueue(new ThrottleCompletion {kind, context, error, buffer, bytes});
}

void VThrottleSocket::OnRead(void* context, DWORD error, IBuffer* buffer)
{
    Answer(AnswerRead, context, error, buffer, 0);
}

void VThrottleSocket::OnReadOOB(void* context, DWORD error, IBuffer* buffer)
{
    Answer(AnswerReadOOB, context, error, buffer, 0);
}

void VThrottleSocket::OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes)
{
    Answer(AnswerWrite, context, error, buffer, bytes);
}

void VThrottleSocket::OnWriteOOB(void* context, DWORD error, IBuffer* buffer, DWORD bytes)
{
    Answer(AnswerWriteOOB, context, error, buffer, bytes);
}

// Goes straight to the sink, bypassing the receive queue. The sink is held under the lock and
// called outside it, so it may call back into this socket or be replaced meanwhile.
void VThrottleSocket::OnConnect(void* context, DWORD error)
{
    ISocketSink* sink;
    {
        VSynchLock lock(&m_receiveLock);
        sink = m_sink;
        Hold(sink);
    }
    if (sink != nullptr)
    {
        sink->OnConnect(context, error);
        sink->Release();
    }
}

void VThrottleSocket::OnShutdown(DWORD value)
{
    IShutdownSocketSink* sink = nullptr;
    {
        VSynchLock lock(&m_receiveLock);
        // Shutdown notice is optional for a sink. A successful QueryInterface has already added
        // the reference that is released after the call.
        void* face = nullptr;
        if (m_sink != nullptr && SUCCEEDED(m_sink->QueryInterface(IID_IShutdownSocketSink, &face)))
            sink = static_cast<IShutdownSocketSink*>(face);
    }
    if (sink != nullptr)
    {
        sink->OnShutdown(value);
        sink->Release();
    }
}

void VThrottleSocket::OnTimer(IUnknown*, void* context)
{
    // A null entry tells the queue function that its timer has fired, which clears the armed flag
    // before the queue is scanned.
    if (reinterpret_cast<ULONG_PTR>(context) == kSendTimer)
        ProcessSendQueue(nullptr);
    else
        ProcessReceiveQueue(nullptr);
}

// Entered with the queue's lock held and returns with it held, on failure too. The lock is
// released only around AddTimer, so the caller must expect new entries and a changed armed flag
// afterwards.
bool VThrottleSocket::ScheduleRetry(DWORD delay, ULONG_PTR context, bool& armed, VSynchLock& lock)
{
    if (m_timerQueue == nullptr)
        return false;
    // Set before the lock is released: a short delay may fire before AddTimer returns, and
    // OnTimer's clearing of the flag must come after this, not be overwritten by it.
    armed = true;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Due time is absolute, in FILETIME units of 100 ns, so milliseconds are multiplied by 10000:
    // a delay of 250 adds 2,500,000.
    const LONG64 due = static_cast<LONG64>((static_cast<ULONG64>(now.dwHighDateTime) << 32) | now.dwLowDateTime) +
                       static_cast<LONG64>(delay) * 10000;
    ITimerQueue* queue = m_timerQueue;
    queue->AddRef();
    lock.Unlock();
    IUnknown* entry = queue->AddTimer(due, static_cast<ITimer*>(this), reinterpret_cast<void*>(context));
    // The queue's own reference keeps the timer, and with it this socket, until it fires or the queue stops; a
    // handle kept here would hold both past a stop that comes first.
    if (entry != nullptr)
        entry->Release();
    lock.Lock();
    queue->Release();
    if (entry == nullptr)
    {
        // With no timer coming, a flag left set would stop later attempts to arm one, and held
        // entries would stay queued.
        armed = false;
        return false;
    }
    return true;
}

// Takes over the operation, already out of the queue, and frees it. The lock is released during
// the call because the wrapped socket may answer at once, and the sink may then submit more work.
// With no wrapped socket the operation is only freed.
void VThrottleSocket::PassOn(ThrottleOperation* operation, VSynchLock& lock)
{
    ISocket* wrapped = m_wrapped;
    if (wrapped != nullptr)
    {
        wrapped->AddRef();
        lock.Unlock();
        switch (operation->kind)
        {
        case KindRead: wrapped->Read(operation->context, operation->buffer); break;
        case KindReadOOB: wrapped->ReadOOB(operation->context, operation->buffer); break;
        case KindReadFrom: wrapped->ReadFrom(operation->context, operation->buffer); break;
        case KindWrite: wrapped->Write(operation->context, operation->buffer); break;
        case KindWriteOOB: wrapped->WriteOOB(operation->context, operation->buffer); break;
        case KindWriteTo: wrapped->WriteTo(operation->context, operation->destination, operation->buffer); break;
        }
        wrapped->Release();
        lock.Lock();
    }
    Drop(operation->buffer);
    Drop(operation->destination);
    delete operation;
}

// Runs the send queue, after adding an operation or, for null, after the timer has fired.
void VThrottleSocket::ProcessSendQueue(ThrottleOperation* operation)
{
    VSynchLock lock(&m_sendLock);
    if (operation != nullptr)
        m_sendQueue.push_back(operation);
    else
        m_sendTimerArmed = false;
    // One thread at a time scans the queue, which keeps writes in order although the lock is
    // released around calls. Another thread, or a nested call from a callback, leaves its entry
    // and asks the running scan to start over.
    if (m_sendRunning)
    {
        m_sendRepeat = true;
        return;
    }
    m_sendRunning = true;
    // Goes false at the first refusal, so later writes in the scan are held without asking and a
    // small one cannot overtake a large one. Take a write of 1000 bytes, a read and a write of 10:
    // if the first is refused, the read still passes and the 10 bytes wait behind the 1000.
    bool check = true;
    DWORD delay = 0;
    size_t index = 0;
    while (index < m_sendQueue.size())
    {
        ThrottleOperation* current = m_sendQueue[index];
        // Depends on the enumeration listing the read kinds before the write kinds.
        bool pass = current->kind <= KindReadFrom; // reads are never held
        if (!pass)
        {
            const DWORD length = current->buffer != nullptr ? current->buffer->GetLength() : 0;
            if (check)
            {
                VTransferRateResult result;
                IThrottleSocketSink* limiter = m_limiterSink;
                limiter->AddRef();
                lock.Unlock();
                check = limiter->ConsumeSent(m_limit, length, &result);
                limiter->Release();
                lock.Lock();
                delay = result.delay;
                pass = check;
            }
            // One timer serves the whole queue, so only the first held write arms it, with the
            // delay from the refusal.
            if (!pass && !m_sendTimerArmed && !ScheduleRetry(delay, kSendTimer, m_sendTimerArmed, lock))
            {
                // Without a timer the limit is lost for this moment, never the data.
                m_limiterSink->AddSent(length);
                pass = true;
            }
        }
        if (pass)
        {
            // Removed before PassOn releases the lock. Other threads only append, so index stays
            // valid and now names the next entry.
            m_sendQueue.erase(m_sendQueue.begin() + static_cast<std::ptrdiff_t>(index));
            PassOn(current, lock);
        }
        else
            ++index;
        // New entries or a fired timer call for a fresh scan from the front, asking the limiter
        // again. The lock stays held from this test to the clearing of m_sendRunning, so no
        // request is lost between them.
        if (m_sendRepeat)
        {
            m_sendRepeat = false;
            check = true;
            index = 0;
        }
    }
    m_sendRunning = false;
    m_sendRepeat = false;
}

// The counterpart of PassOn for answers: the sink is held while the lock is open, since SetSink
// may replace it during the callback. With no sink the answer is discarded.
void VThrottleSocket::Deliver(ThrottleCompletion* completion, VSynchLock& lock)
{
    ISocketSink* sink = m_sink;
    if (sink != nullptr)
    {
        sink->AddRef();
        lock.Unlock();
        switch (completion->kind)
        {
        case AnswerRead: sink->OnRead(completion->context, completion->error, completion->buffer); break;
        case AnswerReadOOB: sink->OnReadOOB(completion->context, completion->error, completion->buffer); break;
        case AnswerWrite:
            sink->OnWrite(completion->context, completion->error, completion->buffer, completion->bytes);
            break;
        case AnswerWriteOOB:
            sink->OnWriteOOB(completion->context, completion->error, completion->buffer, completion->bytes);
            break;
        }
        sink->Release();
        lock.Lock();
    }
    Drop(completion->buffer);
    delete completion;
}

// Works as ProcessSendQueue does, with its own lock, flags and timer. The data has already arrived
// here; holding back its answer delays the sink, not the read itself.
void VThrottleSocket::ProcessReceiveQueue(ThrottleCompletion* completion)
{
    VSynchLock lock(&m_receiveLock);
    if (completion != nullptr)
        m_receiveQueue.push_back(completion);
    else
        m_receiveTimerArmed = false;
    if (m_receiveRunning)
    {
        m_receiveRepeat = true;
        return;
    }
    m_receiveRunning = true;
    bool check = true;
    DWORD delay = 0;
    size_t index = 0;
    while (index < m_receiveQueue.size())
    {
        ThrottleCompletion* current = m_receiveQueue[index];
        // Failures, answers without a buffer and write answers carry no received data to limit, so
        // they may overtake held reads. The last test depends on the write kinds following the
        // read kinds.
        bool deliver = current->error != 0 || current->buffer == nullptr || current->kind >= AnswerWrite;
        if (!deliver)
        {
            const DWORD length = current->buffer->GetLength();
            if (check)
            {
                VTransferRateResult result;
                IThrottleSocketSink* limiter = m_limiterSink;
                limiter->AddRef();
                lock.Unlock();
                check = limiter->ConsumeReceived(m_limit, length, &result);
                limiter->Release();
                lock.Lock();
                delay = result.delay;
                deliver = check;
            }
            if (!deliver && !m_receiveTimerArmed && !ScheduleRetry(delay, kReceiveTimer, m_receiveTimerArmed, lock))
            {
                // No timer could be armed, so the read is delivered now and its bytes are still
                // counted.
                m_limiterSink->AddReceived(length);
                deliver = true;
            }
        }
        if (deliver)
        {
            m_receiveQueue.erase(m_receiveQueue.begin() + static_cast<std::ptrdiff_t>(index));
            Deliver(current, lock);
        }
        else
            ++index;
        if (m_receiveRepeat)
        {
            m_receiveRepeat = false;
            check = true;
            index = 0;
        }
    }
    m_receiveRunning = false;
    m_receiveRepeat = false;
}
