#include "CompletionPort.h"
#include "Descriptor.h"
#include "KernelObject.h"
#include "NamedPipeObject.h"
#include "Token.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/NamedPipe.h"
#include "Win32/Paths.h"
#include "Win32/Security.h"
#include "Win32/Text.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform
{
namespace
{
const std::u16string kPipePrefix = u"\\\\.\\pipe\\";
// What a client needs of a pipe's descriptor: to read and to write it.
constexpr DWORD kClientAccess = FILE_READ_DATA | FILE_WRITE_DATA;

// Creates each missing folder of the path (not the last component).
bool MakeParents(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// A socket address for the path. Paths longer than sun_path go through the folder's descriptor
// ("/proc/self/fd/N/name"), which the caller closes after bind or connect.
bool MakeAddress(const std::string& path, sockaddr_un& address, int& folderFd)
{
    folderFd = -1;
    address = {};
    address.sun_family = AF_UNIX;
    std::string target = path;
    if (path.size() >= sizeof address.sun_path)
    {
        const size_t slash = path.rfind('/');
        folderFd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0)
            return false;
        target = "/proc/self/fd/" + std::to_string(folderFd) + path.substr(slash);
        if (target.size() >= sizeof address.sun_path)
        {
            close(folderFd);
            folderFd = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    memcpy(address.sun_path, target.c_str(), target.size() + 1);
    return true;
}

// Takes the lock file of a pipe's socket: the descriptor that holds it, else -1 with errno (EWOULDBLOCK while
// another process holds it). A holder removes the file before it lets go, so a lock taken on a file that is no
// longer the one at the path counts for nothing: it is taken again on the new file (made when create is set).
int TakePipeLock(const std::string& lockPath, bool create)
{
    for (;;)
    {
        const int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        struct stat held {};
        struct stat current {};
        if (fstat(fd, &held) == 0 && stat(lockPath.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
            held.st_ino == current.st_ino)
            return fd;
        close(fd);
        if (!create)
        {
            errno = ENOENT;
            return -1;
        }
    }
}

// A process that ended without closing its pipes (a crash, a kill) left their sockets and lock files behind. The
// first pipe a process creates clears every such pair that no process holds any more.
void ClearStalePipes()
{
    const std::string folder = SystemRoot() + "/pipe";
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr)
        return;
    const std::string suffix = ".lock";
    while (const dirent* entry = readdir(entries))
    {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size() || !name.ends_with(suffix))
            continue;
        const std::string lockPath = folder + "/" + name;
        const int fd = TakePipeLock(lockPath, false);
        if (fd < 0)
            continue;
        unlink(lockPath.substr(0, lockPath.size() - suffix.size()).c_str());
        unlink(lockPath.c_str());
        close(fd);
    }
    closedir(entries);
}

// The listening socket of one name in this process, shared by its instances, with the pipe's descriptor.
class Listener
{
public:
    Listener(std::string path, int fd, int lockFd, DWORD maxInstances, std::vector<BYTE> descriptor)
        : m_path(std::move(path)), m_fd(fd), m_lockFd(lockFd), m_maxInstances(maxInstances),
          m_descriptor(std::move(descriptor))
    {
    }
    ~Listener()
    {
        // The socket goes before the lock is given up, so that a successor never loses its own socket to us; the
        // lock file goes while it is still held (a process that opened it meanwhile takes the lock again).
        unlink(m_path.c_str());
        unlink((m_path + ".lock").c_str());
        close(m_fd);
        close(m_lockFd);
    }
    int Fd() const { return m_fd; }
    DWORD MaxInstances() const { return m_maxInstances; }
    unsigned instances = 0;

    // The client on a new connection may use the pipe: its account passes the descriptor's access check.
    // Without a descriptor the socket's mode has already kept every other account out.
    bool Admits(int connection) const
    {
        std::vector<BYTE> descriptor;
        {
            std::lock_guard<std::mutex> lock(m_descriptorLock);
            descriptor = m_descriptor;
        }
        if (descriptor.empty())
            return true;
        ucred peer {};
        socklen_t length = sizeof peer;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            return false;
        Token* token = AccountToken(peer.uid, peer.gid);
        // A pipe is a file object: generic rights in its entries (GENERIC_ALL for a session's user) stand for the
        // file rights, as Windows maps them.
        GENERIC_MAPPING mapping {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
        DWORD granted = 0;
        DWORD error = 0;
        const bool allowed = CheckAccess(descriptor.data(), *token, kClientAccess, mapping,
                                         granted, error) &&
                             (granted & kClientAccess) == kClientAccess;
        token->Release();
        return allowed;
    }

    std::vector<BYTE> Descriptor() const
    {
        std::lock_guard<std::mutex> lock(m_descriptorLock);
        return m_descriptor;
    }

    // The descriptor the next clients meet. Once there is one, every account may reach the socket and the
    // descriptor decides.
    DWORD SetDescriptor(std::vector<BYTE> descriptor)
    {
        std::lock_guard<std::mutex> lock(m_descriptorLock);
        if (chmod(m_path.c_str(), 0666) != 0)
            return Win32ErrorFromErrno(errno);
        m_descriptor = std::move(descriptor);
        return ERROR_SUCCESS;
    }

private:
    const std::string m_path;
    const int m_fd;
    const int m_lockFd;
    const DWORD m_maxInstances;
    mutable std::mutex m_descriptorLock;
    std::vector<BYTE> m_descriptor;
};

std::mutex g_listenersLock;
std::map<std::string, std::weak_ptr<Listener>>& Listeners()
{
    static auto* listeners = new std::map<std::string, std::weak_ptr<Listener>>;
    return *listeners;
}

DWORD OpenListener(const std::string& path, DWORD maxInstances, std::vector<BYTE> descriptor,
                   std::shared_ptr<Listener>& listener)
{
    if (!MakeParents(path))
        return Win32ErrorFromErrno(errno);
    static std::once_flag cleared;
    std::call_once(cleared, ClearStalePipes);
    const int lockFd = TakePipeLock(path + ".lock", true);
    if (lockFd < 0)
        return errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
    // Holding the lock, any socket of that name was left by a process that is gone.
    unlink(path.c_str());
    // Without a descriptor only the creating account (and root) may connect; with one, every account may reach
    // the socket and the descriptor decides.
    const mode_t mode = descriptor.empty() ? 0600 : 0666;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address;
    int folderFd = -1;
    DWORD error = ERROR_SUCCESS;
    if (fd < 0 || !MakeAddress(path, address, folderFd) ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        error = Win32ErrorFromErrno(errno);
    // No client can connect before listen, so the mode is in place before anyone may use the socket.
    else if (chmod(path.c_str(), mode) != 0 || listen(fd, SOMAXCONN) != 0)
    {
        error = Win32ErrorFromErrno(errno);
        unlink(path.c_str());
    }
    if (folderFd >= 0)
        close(folderFd);
    if (error != ERROR_SUCCESS)
    {
        if (fd >= 0)
            close(fd);
        close(lockFd);
        return error;
    }
    listener = std::make_shared<Listener>(path, fd, lockFd, maxInstances, std::move(descriptor));
    return ERROR_SUCCESS;
}

// A self-relative copy of the caller's descriptor; empty for none. As when Windows creates an object, an owner
// or group the descriptor leaves out is the creator's own user or primary group.
DWORD CopyDescriptor(LPSECURITY_ATTRIBUTES attributes, std::vector<BYTE>& copy)
{
    copy.clear();
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr)
        return ERROR_SUCCESS;
    PSECURITY_DESCRIPTOR source = attributes->lpSecurityDescriptor;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!IsValidSecurityDescriptor(source) || !GetSecurityDescriptorOwner(source, &owner, &defaulted) ||
        !GetSecurityDescriptorGroup(source, &group, &defaulted) ||
        !GetSecurityDescriptorDacl(source, &present, &dacl, &defaulted))
        return ERROR_INVALID_SECURITY_DESCR;
    Token* creator = CallerToken();
    SECURITY_DESCRIPTOR complete;
    InitializeSecurityDescriptor(&complete, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&complete, owner != nullptr ? owner : SidPtr(creator->UserSid()), FALSE);
    SetSecurityDescriptorGroup(&complete, group != nullptr ? group : SidPtr(creator->PrimaryGroupSid()), FALSE);
    SetSecurityDescriptorDacl(&complete, present, dacl, FALSE);
    DWORD length = 0;
    MakeSelfRelativeSD(&complete, nullptr, &length);
    copy.resize(length);
    const DWORD error = MakeSelfRelativeSD(&complete, copy.data(), &length) ? ERROR_SUCCESS : GetLastError();
    creator->Release();
    return error;
}

// --- Overlapped operations ----------------------------------------------------------------------------------

enum class OpKind
{
    Accept,
    Read,
    Write,
};

struct Op
{
    OpKind kind;
    OVERLAPPED* overlapped;
    char* buffer;
    DWORD length;
    DWORD done;
};

// The state of one instance that the reactor thread and the callers share.
struct PipeState
{
    explicit PipeState(std::shared_ptr<Listener> listener)
        : listener(std::move(listener)), acceptFd(fcntl(this->listener->Fd(), F_DUPFD_CLOEXEC, 0))
    {
    }
    ~PipeState()
    {
        if (acceptFd >= 0)
            close(acceptFd);
        if (port != nullptr)
            port->Release();
    }

    std::mutex lock;
    std::shared_ptr<Listener> listener;
    const int acceptFd; // the listener's socket, under a descriptor of this instance's own for epoll
    int connection = -1;
    CompletionPort* port = nullptr;
    ULONG_PTR key = 0;
    std::unique_ptr<Op> accept;
    std::deque<Op> reads;
    std::deque<Op> writes;
    std::uint64_t id = 0;
    std::uint32_t acceptEvents = 0; // what epoll watches now
    std::uint32_t connectionEvents = 0;

    void Finish(std::vector<DeferredCompletion>& out, const Op& op, DWORD error, DWORD bytes)
    {
        if (port != nullptr)
            port->AddRef();
        out.push_back({port, key, op.overlapped, error, bytes});
    }

    // Takes the next client when the descriptor admits it; false when none is waiting.
    bool TakeClient(DWORD& error)
    {
        for (;;)
        {
            const int client = accept4(acceptFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0)
            {
                if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR)
                    return false;
                error = Win32ErrorFromErrno(errno);
                return true;
            }
            if (listener->Admits(client))
            {
                connection = client;
                error = ERROR_SUCCESS;
                return true;
            }
            // A refused client sees its connection closed; the instance waits on for the next one.
            close(client);
        }
    }

    // Cancels every operation (their completions go to out) and drops the connection.
    void Abort(std::vector<DeferredCompletion>& out, DWORD error)
    {
        if (accept)
            Finish(out, *accept, error, 0);
        accept.reset();
        for (const Op& op : reads)
            Finish(out, op, error, op.done);
        for (const Op& op : writes)
            Finish(out, op, error, op.done);
        reads.clear();
        writes.clear();
    }
};

// One epoll thread serves the overlapped operations of every pipe instance of the process.
class PipeReactor
{
public:
    static PipeReactor& Instance()
    {
        static auto* reactor = new PipeReactor;
        return *reactor;
    }

    std::uint64_t Add(const std::shared_ptr<PipeState>& state)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::uint64_t id = ++m_nextId;
        m_states[id] = state;
        return id;
    }

    void Remove(PipeState& state)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_states.erase(state.id);
        }
        std::lock_guard<std::mutex> lock(state.lock);
        Rearm(state, 0, 0);
    }

    // Makes epoll watch what the state's pending operations wait for; the caller holds the state's lock.
    void Update(PipeState& state)
    {
        const std::uint32_t acceptEvents = state.accept ? std::uint32_t {EPOLLIN} : 0u;
        std::uint32_t connectionEvents = 0;
        if (state.connection >= 0)
            connectionEvents = (state.reads.empty() ? 0u : std::uint32_t {EPOLLIN}) |
                               (state.writes.empty() ? 0u : std::uint32_t {EPOLLOUT});
        Rearm(state, acceptEvents, connectionEvents);
    }

private:
    PipeReactor() : m_epoll(epoll_create1(EPOLL_CLOEXEC))
    {
        std::thread([this] { Run(); }).detach();
    }

    void Rearm(PipeState& state, std::uint32_t acceptEvents, std::uint32_t connectionEvents)
    {
        Watch(state.acceptFd, state.id * 2, state.acceptEvents, acceptEvents);
        if (state.connection >= 0)
            Watch(state.connection, state.id * 2 + 1, state.connectionEvents, connectionEvents);
        else
            state.connectionEvents = 0;
    }

    void Watch(int fd, std::uint64_t tag, std::uint32_t& current, std::uint32_t wanted)
    {
        if (current == wanted)
            return;
        epoll_event event {};
        event.events = wanted;
        event.data.u64 = tag;
        const int operation = current == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
        epoll_ctl(m_epoll, operation, fd, &event);
        current = wanted;
    }

    void Run()
    {
        epoll_event events[64];
        for (;;)
        {
            const int count = epoll_wait(m_epoll, events, 64, -1);
            for (int i = 0; i < count; ++i)
            {
                std::shared_ptr<PipeState> state;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    auto it = m_states.find(events[i].data.u64 / 2);
                    if (it != m_states.end())
                        state = it->second.lock();
                }
                if (state)
                    Serve(*state, events[i].data.u64 % 2 == 0);
            }
        }
    }

    void Serve(PipeState& state, bool onListener)
    {
        std::vector<DeferredCompletion> done;
        {
            std::lock_guard<std::mutex> lock(state.lock);
            if (onListener)
            {
                DWORD error = ERROR_SUCCESS;
                if (state.accept && state.connection < 0 && state.TakeClient(error))
                {
                    state.Finish(done, *state.accept, error, 0);
                    state.accept.reset();
                }
            }
            else if (state.connection >= 0)
            {
                ServeReads(state, done);
                ServeWrites(state, done);
            }
            Update(state);
        }
        DeliverCompletions(done);
    }

    static void ServeReads(PipeState& state, std::vector<DeferredCompletion>& done)
    {
        while (!state.reads.empty())
        {
            Op& op = state.reads.front();
            const ssize_t got = recv(state.connection, op.buffer, op.length, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (got > 0 || (got == 0 && op.length == 0))
                state.Finish(done, op, ERROR_SUCCESS, static_cast<DWORD>(got));
            else
                state.Finish(done, op, got == 0 || errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno),
                             0);
            state.reads.pop_front();
        }
    }

    static void ServeWrites(PipeState& state, std::vector<DeferredCompletion>& done)
    {
        while (!state.writes.empty())
        {
            Op& op = state.writes.front();
            while (op.done < op.length)
            {
                const ssize_t sent = send(state.connection, op.buffer + op.done, op.length - op.done, MSG_NOSIGNAL);
                if (sent < 0)
                {
                    if (errno == EAGAIN || errno == EINTR)
                        return;
                    state.Finish(done, op, errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA
                                                                                   : Win32ErrorFromErrno(errno),
                                 op.done);
                    break;
                }
                op.done += static_cast<DWORD>(sent);
                if (op.done == op.length)
                    state.Finish(done, op, ERROR_SUCCESS, op.done);
            }
            if (op.length == 0)
                state.Finish(done, op, ERROR_SUCCESS, 0);
            state.writes.pop_front();
        }
    }

    const int m_epoll;
    std::mutex m_lock;
    std::uint64_t m_nextId = 0;
    std::map<std::uint64_t, std::weak_ptr<PipeState>> m_states;
};

// One server instance: it takes one client at a time from its name's listening socket.
class PipeInstance : public IoObject
{
public:
    explicit PipeInstance(std::shared_ptr<Listener> listener) : m_state(std::make_shared<PipeState>(std::move(listener)))
    {
        m_state->id = PipeReactor::Instance().Add(m_state);
    }

    int IoDescriptor() const override
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        return m_state->connection;
    }
    DWORD FileType() const override { return FILE_TYPE_PIPE; }

    std::shared_ptr<Listener> GetListener() const
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        return m_state->listener;
    }

    void Associate(CompletionPort* port, ULONG_PTR key)
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        port->AddRef();
        if (m_state->port != nullptr)
            m_state->port->Release();
        m_state->port = port;
        m_state->key = key;
    }

    BOOL Connect(OVERLAPPED* overlapped)
    {
        std::unique_lock<std::mutex> lock(m_state->lock);
        if (m_state->connection >= 0)
            return Fail(ERROR_PIPE_CONNECTED);
        if (overlapped != nullptr)
        {
            if (m_state->accept)
                return Fail(ERROR_INVALID_PARAMETER);
            return Queue(Op {OpKind::Accept, overlapped, nullptr, 0, 0});
        }
        for (;;)
        {
            DWORD error = ERROR_SUCCESS;
            if (m_state->TakeClient(error))
            {
                SetLastError(error);
                return error == ERROR_SUCCESS ? TRUE : FALSE;
            }
            lock.unlock();
            pollfd ready {m_state->acceptFd, POLLIN, 0};
            poll(&ready, 1, -1);
            lock.lock();
            if (m_state->connection >= 0)
                return Fail(ERROR_PIPE_CONNECTED);
        }
    }

    BOOL Read(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) override
    {
        std::unique_lock<std::mutex> lock(m_state->lock);
        if (m_state->connection < 0)
            return Fail(ERROR_PIPE_LISTENING);
        if (overlapped != nullptr)
        {
            if (bytesRead != nullptr)
                *bytesRead = 0;
            return Queue(Op {OpKind::Read, overlapped, static_cast<char*>(buffer), bytesToRead, 0});
        }
        const int fd = m_state->connection;
        lock.unlock();
        return StreamRead(fd, buffer, bytesToRead, bytesRead);
    }

    BOOL Write(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override
    {
        std::unique_lock<std::mutex> lock(m_state->lock);
        if (m_state->connection < 0)
            return Fail(ERROR_PIPE_LISTENING);
        if (overlapped != nullptr)
        {
            if (bytesWritten != nullptr)
                *bytesWritten = 0;
            return Queue(Op {OpKind::Write, overlapped, static_cast<char*>(const_cast<void*>(buffer)), bytesToWrite, 0});
        }
        const int fd = m_state->connection;
        lock.unlock();
        return StreamWrite(fd, buffer, bytesToWrite, bytesWritten);
    }

    // Ends the connection; its outstanding operations complete with ERROR_OPERATION_ABORTED (the accept
    // included only when the instance closes).
    bool Disconnect(bool closing)
    {
        std::vector<DeferredCompletion> done;
        bool connected;
        {
            std::lock_guard<std::mutex> lock(m_state->lock);
            connected = m_state->connection >= 0;
            // A disconnect keeps the instance's wait for its next client; a close answers it too.
            std::unique_ptr<Op> accept = closing ? nullptr : std::move(m_state->accept);
            m_state->Abort(done, ERROR_OPERATION_ABORTED);
            m_state->accept = std::move(accept);
            // epoll must stop watching the connection before it is closed.
            PipeReactor::Instance().Update(*m_state);
            if (connected)
            {
                shutdown(m_state->connection, SHUT_RDWR);
                close(m_state->connection);
                m_state->connection = -1;
                m_state->connectionEvents = 0;
            }
        }
        DeliverCompletions(done);
        return connected;
    }

protected:
    ~PipeInstance() override
    {
        Disconnect(true);
        PipeReactor::Instance().Remove(*m_state);
        // The name is free again the moment its last instance is gone, for this process and every other.
        std::lock_guard<std::mutex> lock(g_listenersLock);
        std::lock_guard<std::mutex> stateLock(m_state->lock);
        --m_state->listener->instances;
        m_state->listener.reset();
    }

private:
    static BOOL Fail(DWORD error)
    {
        SetLastError(error);
        return FALSE;
    }

    // The caller holds the state's lock. The reactor finishes the operation; it never completes in the call.
    BOOL Queue(const Op& op)
    {
        __atomic_store_n(&op.overlapped->Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING), __ATOMIC_RELEASE);
        op.overlapped->InternalHigh = 0;
        switch (op.kind)
        {
        case OpKind::Accept:
            m_state->accept = std::make_unique<Op>(op);
            break;
        case OpKind::Read:
            m_state->reads.push_back(op);
            break;
        case OpKind::Write:
            m_state->writes.push_back(op);
            break;
        }
        PipeReactor::Instance().Update(*m_state);
        return Fail(ERROR_IO_PENDING);
    }

    std::shared_ptr<PipeState> m_state;
};

bool AssociatePipe(HANDLE handle, CompletionPort* port, ULONG_PTR key)
{
    const DWORD error = GetLastError();
    ObjectRef<PipeInstance> instance(KernelObject::FromHandleAs<PipeInstance>(handle));
    SetLastError(error);
    if (!instance)
        return false;
    instance->Associate(port, key);
    return true;
}

const bool g_associatorRegistered = (RegisterPortAssociator(AssociatePipe), true);
}

DWORD PipeSocketPath(const std::u16string& name, std::string& path)
{
    if (name.size() <= kPipePrefix.size() || Utf16CompareNoCase(name.substr(0, kPipePrefix.size()), kPipePrefix) != 0)
        return ERROR_INVALID_NAME;
    std::string relative;
    const std::u16string rest = name.substr(kPipePrefix.size());
    size_t start = 0;
    while (start <= rest.size())
    {
        size_t end = rest.find_first_of(u"\\/", start);
        if (end == std::u16string::npos)
            end = rest.size();
        const std::u16string part = rest.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..")
            return ERROR_INVALID_NAME;
        relative += "/" + Utf16ToUtf8(part);
        start = end + 1;
    }
    path = SystemRoot() + "/pipe" + relative;
    return ERROR_SUCCESS;
}

bool GetPipePeer(HANDLE pipe, PipePeer& peer)
{
    ObjectRef<PipeInstance> instance(KernelObject::FromHandleAs<PipeInstance>(pipe));
    if (!instance)
        return false;
    const int fd = instance->IoDescriptor();
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return false;
    }
    peer = {credentials.pid, credentials.uid, credentials.gid};
    return true;
}

bool IsPipeName(const std::u16string& name)
{
    return name.size() > kPipePrefix.size() &&
           Utf16CompareNoCase(name.substr(0, kPipePrefix.size()), kPipePrefix) == 0;
}

HANDLE OpenPipeClient(const std::u16string& name)
{
    std::string path;
    if (const DWORD error = PipeSocketPath(name, path); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Connected without blocking: a server whose backlog is full has no free instance, and the client is told so
    // at once (ERROR_PIPE_BUSY) instead of waiting for it. The handle blocks from then on.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address;
    int folderFd = -1;
    DWORD error = ERROR_SUCCESS;
    if (fd < 0)
        error = Win32ErrorFromErrno(errno);
    else if (!MakeAddress(path, address, folderFd) ||
             connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        switch (errno)
        {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR:
            error = ERROR_FILE_NOT_FOUND;
            break;
        case EAGAIN:
            error = ERROR_PIPE_BUSY;
            break;
        default:
            error = Win32ErrorFromErrno(errno);
        }
    }
    if (folderFd >= 0)
        close(folderFd);
    if (error == ERROR_SUCCESS && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = Win32ErrorFromErrno(errno);
    if (error != ERROR_SUCCESS)
    {
        if (fd >= 0)
            close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return KernelObject::MakeHandle(new DescriptorObject(fd));
}
}

using namespace Platform;

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD, DWORD, DWORD,
                        LPSECURITY_ATTRIBUTES securityAttributes)
{
    if (name == nullptr || maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES ||
        (openMode & PIPE_ACCESS_DUPLEX) == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (pipeMode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT))
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    std::vector<BYTE> descriptor;
    DWORD error = PipeSocketPath(name, path);
    if (error == ERROR_SUCCESS)
        error = CopyDescriptor(securityAttributes, descriptor);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lock(g_listenersLock);
    std::shared_ptr<Listener> listener = Listeners()[path].lock();
    if (listener && ((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) || listener->instances >= listener->MaxInstances()))
    {
        SetLastError((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    if (!listener)
    {
        if (error = OpenListener(path, maxInstances, std::move(descriptor), listener); error != ERROR_SUCCESS)
        {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        // Names that are gone leave their entries: a server that makes a pipe per session would gather them.
        std::erase_if(Listeners(), [](const auto& entry) { return entry.second.expired(); });
        Listeners()[path] = listener;
    }
    ++listener->instances;
    SetLastError(ERROR_SUCCESS);
    return KernelObject::MakeHandle(new PipeInstance(listener));
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped)
{
    ObjectRef<PipeInstance> instance(KernelObject::FromHandleAs<PipeInstance>(pipe));
    return instance ? instance->Connect(overlapped) : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE pipe)
{
    ObjectRef<PipeInstance> instance(KernelObject::FromHandleAs<PipeInstance>(pipe));
    if (!instance)
        return FALSE;
    if (!instance->Disconnect(false))
    {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    return TRUE;
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId)
{
    PipePeer peer {};
    if (clientProcessId == nullptr || !GetPipePeer(pipe, peer))
        return FALSE;
    *clientProcessId = static_cast<ULONG>(peer.pid);
    return TRUE;
}

namespace
{
// The socket of a pipe's client handle (CreateFileW on a pipe name), or -1 with the last error set.
int ClientSocket(HANDLE pipe)
{
    ObjectRef<IoObject> object(KernelObject::FromHandleAs<IoObject>(pipe));
    const int fd = object ? object->IoDescriptor() : -1;
    int type = 0;
    socklen_t length = sizeof type;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return fd;
}
}

BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* serverProcessId)
{
    const int fd = ClientSocket(pipe);
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (serverProcessId == nullptr || fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return FALSE;
    *serverProcessId = static_cast<ULONG>(credentials.pid);
    return TRUE;
}

BOOL SetNamedPipeClientTimeout(HANDLE pipe, DWORD milliseconds)
{
    const int fd = ClientSocket(pipe);
    if (fd < 0)
        return FALSE;
    timeval limit {static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    {
        SetLastError(Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL ImpersonateNamedPipeClient(HANDLE pipe)
{
    PipePeer peer {};
    if (!GetPipePeer(pipe, peer))
        return FALSE;
    HANDLE token = KernelObject::MakeHandle(AccountToken(peer.uid, peer.gid));
    const BOOL impersonating = SetThreadToken(nullptr, token);
    const DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return impersonating;
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION information, PSID, PSID,
                      PACL dacl, PACL)
{
    if (objectType != SE_KERNEL_OBJECT || information != DACL_SECURITY_INFORMATION)
        return ERROR_NOT_SUPPORTED;
    ObjectRef<PipeInstance> instance(KernelObject::FromHandleAs<PipeInstance>(handle));
    if (!instance)
        return ERROR_INVALID_HANDLE;
    const std::shared_ptr<Listener> listener = instance->GetListener();
    // The owner and group stay; a pipe made without a descriptor gets its creator's, as at creation.
    std::vector<BYTE> current = listener->Descriptor();
    SECURITY_DESCRIPTOR changed;
    InitializeSecurityDescriptor(&changed, SECURITY_DESCRIPTOR_REVISION);
    if (!current.empty())
    {
        PSID owner = nullptr;
        PSID group = nullptr;
        BOOL defaulted = FALSE;
        GetSecurityDescriptorOwner(current.data(), &owner, &defaulted);
        GetSecurityDescriptorGroup(current.data(), &group, &defaulted);
        SetSecurityDescriptorOwner(&changed, owner, FALSE);
        SetSecurityDescriptorGroup(&changed, group, FALSE);
    }
    SetSecurityDescriptorDacl(&changed, TRUE, dacl, FALSE);
    SECURITY_ATTRIBUTES attributes {sizeof attributes, &changed, FALSE};
    std::vector<BYTE> descriptor;
    if (const DWORD error = CopyDescriptor(&attributes, descriptor); error != ERROR_SUCCESS)
        return error;
    return listener->SetDescriptor(std::move(descriptor));
}

DWORD GetNamedPipeSocketPath(LPCWSTR name, std::string& path)
{
    return Platform::PipeSocketPath(name, path);
}
