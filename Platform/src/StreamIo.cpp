#include "StreamIo.h"

#include "Descriptor.h"
#include "FileObject.h"
#include "ReadHint.h"
#include "Win32/CompletionModes.h"
#include "Win32/Errors.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Platform
{
namespace
{
struct StreamOp
{
    OVERLAPPED* overlapped;
    char* buffer;
    DWORD length;
    DWORD done;
};

struct StreamState
{
    // The descriptor the reactor reads and writes: for a pipe a non-blocking open file description of its own,
    // so that the program sharing the caller's (a child's inherited standard stream) never sees O_NONBLOCK (the
    // caller's, made non-blocking, for a pipe another account made); for a socket the caller's, with
    // non-blocking calls.
    int ioFd = -1;
    bool socket = false;
    CompletionPort* port = nullptr; // counted
    ULONG_PTR key = 0;
    std::deque<StreamOp> reads;
    std::deque<StreamOp> writes;
    // What the descriptor is on its epoll instance for (see StreamReactor::Watch); 0 while it is not on it.
    std::uint32_t watched = 0;
    // Whether a read of a pipe may find something: while it may not, a read is queued without trying its call. A
    // socket's read can end short with more behind it (at a message from another sender), so it is always tried.
    ReadHint readHint;
    // FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: an operation that completes at once is told by its call alone.
    bool skipOnSuccess = false;
    // The epoll instance that watches it: the reactor's, or its port's (see CompletionPort::ReadinessDescriptor).
    int epoll = -1;
};

// The data word of a stream's descriptor on either epoll instance: the stream's descriptor under a tag that no
// other kind of descriptor's word on a port's instance has.
constexpr std::uint64_t kStreamTag = std::uint64_t {1} << 63;

// How an operation ended.
struct Outcome
{
    DWORD error;
    DWORD bytes;
};

// Every stream descriptor of the process that has operations outstanding is watched: one with a completion port on
// that port's own epoll instance, by the threads waiting on the port, the others by the reactor's epoll thread.
class StreamReactor
{
public:
    static StreamReactor& Instance()
    {
        static auto* reactor = new StreamReactor;
        return *reactor;
    }

    void Associate(int fd, CompletionPort* port, ULONG_PTR key)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        StreamState& state = m_streams[fd];
        port->AddRef();
        if (state.port != nullptr)
            state.port->Release();
        state.port = port;
        state.key = key;
        const int epoll = port->ReadinessDescriptor(&StreamReactor::OnPortReady);
        const int watcher = epoll >= 0 ? epoll : m_epoll;
        // A stream already watched moves to the port's instance, which reports at once what it is ready for.
        const bool moving = state.watched != 0 && watcher != state.epoll;
        if (moving)
        {
            epoll_ctl(state.epoll, EPOLL_CTL_DEL, state.ioFd, nullptr);
            state.watched = 0;
        }
        state.epoll = watcher;
        if (moving)
            Watch(fd, state);
    }

    BOOL Queue(int fd, bool write, char* buffer, DWORD length, DWORD* bytes, OVERLAPPED* overlapped)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        StreamState& state = m_streams[fd];
        if (state.ioFd < 0)
            if (const DWORD error = Prepare(fd, state); error != ERROR_SUCCESS)
            {
                SetLastError(error);
                return FALSE;
            }
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING), __ATOMIC_RELEASE);
        overlapped->InternalHigh = 0;
        std::deque<StreamOp>& queue = write ? state.writes : state.reads;
        queue.push_back({overlapped, buffer, length, 0});
        // The first of its kind is tried here: a stream that is ready (the usual case between a program and the
        // service) then costs no hand-off to the epoll thread and back. Completions are queued under the lock,
        // so that one the epoll thread found for this stream is never overtaken.
        Outcome outcome {};
        const bool first = queue.size() == 1;
        if (first && (write ? TryWrite(state, outcome) : state.readHint.MayRead() && TryRead(state, outcome)))
        {
            if (outcome.error == ERROR_SUCCESS && state.skipOnSuccess)
            {
                overlapped->InternalHigh = outcome.bytes;
                __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(ERROR_SUCCESS), __ATOMIC_RELEASE);
                queue.pop_front();
            }
            else
                Complete(state, queue, outcome);
            if (outcome.error == ERROR_SUCCESS)
            {
                if (bytes != nullptr)
                    *bytes = outcome.bytes;
                return TRUE;
            }
        }
        Watch(fd, state);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    void SkipOnSuccess(int fd)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_streams[fd].skipOnSuccess = true;
    }

    void Forget(int fd)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_streams.find(fd);
        if (it == m_streams.end())
            return;
        StreamState& state = it->second;
        while (!state.reads.empty())
            Complete(state, state.reads, {ERROR_OPERATION_ABORTED, state.reads.front().done});
        while (!state.writes.empty())
            Complete(state, state.writes, {ERROR_OPERATION_ABORTED, state.writes.front().done});
        if (state.watched != 0)
            epoll_ctl(state.epoll, EPOLL_CTL_DEL, state.ioFd, nullptr);
        if (state.ioFd >= 0 && state.ioFd != fd)
            close(state.ioFd);
        if (state.port != nullptr)
            state.port->Release();
        m_streams.erase(it);
    }

private:
    StreamReactor() : m_epoll(epoll_create1(EPOLL_CLOEXEC))
    {
        std::thread([this] { Run(); }).detach();
    }

    static DWORD Prepare(int fd, StreamState& state)
    {
        struct stat st {};
        if (fstat(fd, &st) != 0)
            return ERROR_INVALID_HANDLE;
        if (S_ISSOCK(st.st_mode))
        {
            state.ioFd = fd;
            state.socket = true;
            return ERROR_SUCCESS;
        }
        const int flags = fcntl(fd, F_GETFL);
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        state.ioFd = flags < 0 ? -1 : open(self.c_str(), (flags & O_ACCMODE) | O_NONBLOCK | O_CLOEXEC);
        if (state.ioFd < 0 && flags >= 0 && (errno == EACCES || errno == EPERM))
        {
            // A pipe that another account made (a stream handed to a program started as a user) cannot be opened
            // again by this one: its own description becomes non-blocking, as a program sharing it would see.
            if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
                return Win32ErrorFromErrno(errno);
            state.ioFd = fd;
        }
        return state.ioFd >= 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
    }

    // Queues the completion of the queue's head and takes it off; the caller holds the lock.
    static void Complete(const StreamState& state, std::deque<StreamOp>& queue, const Outcome& outcome)
    {
        CompleteOverlapped(state.port, state.key, queue.front().overlapped, outcome.error, outcome.bytes);
        queue.pop_front();
    }

    // Puts the descriptor on its epoll instance once something waits on it, edge-triggered, so that each arrival
    // of data or room is reported once, to the one thread waiting on the instance, and the registration stays as it
    // is for the waits that follow: changing it for each would cost a system call more per wait. Readiness that
    // nothing waits for is passed over (Serve). A socket watches for room only while a write waits: it reports
    // room each time its peer takes data, where a pipe does only after it was full. The caller holds the lock.
    void Watch(int fd, StreamState& state)
    {
        if (state.reads.empty() && state.writes.empty() && (state.watched == 0 || !state.socket))
            return;
        std::uint32_t wanted = EPOLLET | EPOLLIN;
        if (state.socket)
            wanted |= EPOLLRDHUP;
        if (!state.socket || !state.writes.empty())
            wanted |= EPOLLOUT;
        if (wanted == state.watched)
            return;
        if (state.epoll < 0)
            state.epoll = m_epoll;
        epoll_event event {};
        event.events = wanted;
        event.data.u64 = kStreamTag | std::uint32_t(fd);
        epoll_ctl(state.epoll, state.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, state.ioFd, &event);
        state.watched = wanted;
    }

    // Serves the stream's outstanding operations that what became ready allows; the caller holds the lock.
    void Serve(int fd, std::uint32_t events)
    {
        auto it = m_streams.find(fd);
        if (it == m_streams.end())
            return;
        StreamState& state = it->second;
        state.readHint.OnEvents(events);
        Outcome outcome {};
        while (!state.reads.empty() && state.readHint.MayRead() && TryRead(state, outcome))
            Complete(state, state.reads, outcome);
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            while (!state.writes.empty() && TryWrite(state, outcome))
                Complete(state, state.writes, outcome);
        Watch(fd, state);
    }

    static bool OnPortReady(std::uint64_t data, std::uint32_t events)
    {
        if ((data & kStreamTag) == 0)
            return false;
        StreamReactor& reactor = Instance();
        std::lock_guard<std::mutex> lock(reactor.m_lock);
        reactor.Serve(static_cast<int>(data & 0xFFFFFFFFu), events);
        return true;
    }

    void Run()
    {
        epoll_event events[64];
        for (;;)
        {
            const int count = epoll_wait(m_epoll, events, 64, -1);
            std::lock_guard<std::mutex> lock(m_lock);
            for (int i = 0; i < count; ++i)
                Serve(static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu), events[i].events);
        }
    }

    // One read for the head read: false while the stream has nothing to give.
    static bool TryRead(StreamState& state, Outcome& outcome)
    {
        const StreamOp& op = state.reads.front();
        const ssize_t got = state.socket ? recv(state.ioFd, op.buffer, op.length, MSG_DONTWAIT)
                                         : read(state.ioFd, op.buffer, op.length);
        if (!state.socket)
            state.readHint.AfterRead(got, op.length);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        if (got > 0 || (got == 0 && op.length == 0))
            outcome = {ERROR_SUCCESS, static_cast<DWORD>(got)};
        else
            outcome = {got == 0 || errno == ECONNRESET ? DWORD {ERROR_BROKEN_PIPE} : Win32ErrorFromErrno(errno), 0};
        return true;
    }

    // Writes what is left of the head write: false while the stream takes no more and bytes remain.
    static bool TryWrite(StreamState& state, Outcome& outcome)
    {
        StreamOp& op = state.writes.front();
        while (op.done < op.length)
        {
            const size_t left = op.length - op.done;
            const ssize_t sent = state.socket
                                     ? send(state.ioFd, op.buffer + op.done, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                                     : WriteWithoutSigpipe(state.ioFd, op.buffer + op.done, left);
            if (sent >= 0)
            {
                op.done += static_cast<DWORD>(sent);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return false;
            outcome = {errno == EPIPE || errno == ECONNRESET ? DWORD {ERROR_NO_DATA} : Win32ErrorFromErrno(errno),
                       op.done};
            return true;
        }
        outcome = {ERROR_SUCCESS, op.done};
        return true;
    }

    const int m_epoll;
    std::mutex m_lock;
    std::map<int, StreamState> m_streams;
};

// Anonymous pipe ends, and standard streams that are pipes, join a completion port here.
bool AssociateStreamHandle(HANDLE handle, CompletionPort* port, ULONG_PTR key)
{
    const DWORD error = GetLastError();
    ObjectRef<KernelObject> object(KernelObject::FromHandle(handle));
    SetLastError(error);
    if (!object || (dynamic_cast<DescriptorObject*>(object.get()) == nullptr &&
                    dynamic_cast<FileObject*>(object.get()) == nullptr))
        return false;
    const int fd = object->IoDescriptor();
    if (!IsStreamDescriptor(fd))
        return false;
    AssociateStream(fd, port, key);
    return true;
}

const bool g_associatorRegistered = (RegisterPortAssociator(AssociateStreamHandle), true);
}

bool IsStreamDescriptor(int fd)
{
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void AssociateStream(int fd, CompletionPort* port, ULONG_PTR key)
{
    StreamReactor::Instance().Associate(fd, port, key);
}

BOOL QueueStreamRead(int fd, LPVOID buffer, DWORD length, LPDWORD bytes, LPOVERLAPPED overlapped)
{
    return StreamReactor::Instance().Queue(fd, false, static_cast<char*>(buffer), length, bytes, overlapped);
}

BOOL QueueStreamWrite(int fd, LPCVOID buffer, DWORD length, LPDWORD bytes, LPOVERLAPPED overlapped)
{
    return StreamReactor::Instance().Queue(fd, true, static_cast<char*>(const_cast<void*>(buffer)), length, bytes,
                                           overlapped);
}

void SkipCompletionOnSuccess(int fd)
{
    StreamReactor::Instance().SkipOnSuccess(fd);
}

// The thread keeps SIGPIPE held from its first such write on: a stream into a program writes a piece of every
// packet, and two more system calls around each write would cost more than the write. The programs the layer
// starts begin with no signal held (RunChild), so none of them inherits it.
ssize_t WriteWithoutSigpipe(int fd, const char* bytes, size_t count)
{
    static thread_local bool held = false;
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    if (!held)
    {
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        held = true;
    }
    const ssize_t written = write(fd, bytes, count);
    const int err = errno;
    if (written < 0 && err == EPIPE)
    {
        // The signal the failed write raised, taken here so that it never waits for the thread.
        const timespec none {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR)
        {
        }
    }
    errno = err;
    return written;
}

void ForgetStream(int fd)
{
    StreamReactor::Instance().Forget(fd);
}
}

BOOL SetFileCompletionNotificationModes(HANDLE handle, UCHAR flags)
{
    using namespace Platform;
    ObjectRef<KernelObject> object(KernelObject::FromHandle(handle));
    if (!object)
        return FALSE;
    const int fd = object->IoDescriptor();
    // Only the streams' own overlapped service knows the mode; other handles keep queueing every completion.
    if ((flags & ~UCHAR {FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE}) != 0 ||
        (dynamic_cast<DescriptorObject*>(object.get()) == nullptr && dynamic_cast<FileObject*>(object.get()) == nullptr) ||
        !IsStreamDescriptor(fd))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((flags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0)
        SkipCompletionOnSuccess(fd);
    return TRUE;
}
