#include "Descriptor.h"
#include "KernelObject.h"
#include "NamedPipeObject.h"
#include "Win32/Errors.h"
#include "Win32/NamedPipe.h"
#include "Win32/Text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Platform
{
namespace
{
const std::u16string kPipePrefix = u"\\\\.\\pipe\\";

std::string PipeFolder()
{
    if (const char* root = getenv("DRAVIK_SYSTEM_ROOT"); root != nullptr && *root != 0)
        return std::string(root) + "/pipe";
    if (geteuid() == 0)
        return "/var/lib/dravik/pipe";
    const char* home = getenv("HOME");
    return std::string(home != nullptr ? home : "/") + "/.local/share/dravik/pipe";
}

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

// The listening socket of one name in this process, shared by its instances.
class Listener
{
public:
    Listener(std::string path, int fd, int lockFd, DWORD maxInstances)
        : m_path(std::move(path)), m_fd(fd), m_lockFd(lockFd), m_maxInstances(maxInstances)
    {
    }
    ~Listener()
    {
        // The socket goes before the lock is given up, so that a successor never loses its own socket to us.
        unlink(m_path.c_str());
        close(m_fd);
        close(m_lockFd);
    }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    DWORD MaxInstances() const { return m_maxInstances; }
    unsigned instances = 0;

private:
    const std::string m_path;
    const int m_fd;
    const int m_lockFd;
    const DWORD m_maxInstances;
};

std::mutex g_listenersLock;
std::map<std::string, std::weak_ptr<Listener>>& Listeners()
{
    static auto* listeners = new std::map<std::string, std::weak_ptr<Listener>>;
    return *listeners;
}

DWORD OpenListener(const std::string& path, DWORD maxInstances, mode_t mode, std::shared_ptr<Listener>& listener)
{
    if (!MakeParents(path))
        return Win32ErrorFromErrno(errno);
    const std::string lockPath = path + ".lock";
    const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return Win32ErrorFromErrno(errno);
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0)
    {
        const int err = errno;
        close(lockFd);
        return err == EWOULDBLOCK ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err);
    }
    // Holding the lock, any socket of that name was left by a process that is gone.
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    listener = std::make_shared<Listener>(path, fd, lockFd, maxInstances);
    return ERROR_SUCCESS;
}

// One server instance: it takes one client at a time from its name's listening socket.
class PipeInstance : public KernelObject
{
public:
    explicit PipeInstance(std::shared_ptr<Listener> listener) : m_listener(std::move(listener)) {}

    int IoDescriptor() const override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_connection;
    }

    DWORD Connect()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_connection >= 0)
                return ERROR_PIPE_CONNECTED;
        }
        for (;;)
        {
            pollfd ready {m_listener->Fd(), POLLIN, 0};
            if (poll(&ready, 1, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return Win32ErrorFromErrno(errno);
            }
            const int connection = accept4(m_listener->Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0)
            {
                // Another instance took the client first, or the client gave up meanwhile.
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                    continue;
                return Win32ErrorFromErrno(errno);
            }
            // Blocking again: the non-blocking accept only keeps competing instances from hanging in accept.
            fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) & ~O_NONBLOCK);
            std::lock_guard<std::mutex> lock(m_lock);
            m_connection = connection;
            return ERROR_SUCCESS;
        }
    }

    bool Disconnect()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_connection < 0)
            return false;
        shutdown(m_connection, SHUT_RDWR);
        close(m_connection);
        m_connection = -1;
        return true;
    }

protected:
    ~PipeInstance() override
    {
        Disconnect();
        // The name is free again the moment its last instance is gone, for this process and every other.
        std::lock_guard<std::mutex> lock(g_listenersLock);
        --m_listener->instances;
        m_listener.reset();
    }

private:
    std::shared_ptr<Listener> m_listener;
    mutable std::mutex m_lock;
    int m_connection = -1;
};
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
    path = PipeFolder() + relative;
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

HANDLE OpenPipeClient(const std::u16string& name)
{
    std::string path;
    if (const DWORD error = PipeSocketPath(name, path); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    if (const DWORD error = PipeSocketPath(name, path); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Without a descriptor only the creating account (and root) may connect; with one, every account may reach
    // the socket and the descriptor decides.
    const mode_t mode = securityAttributes != nullptr && securityAttributes->lpSecurityDescriptor != nullptr ? 0666
                                                                                                           : 0600;
    std::lock_guard<std::mutex> lock(g_listenersLock);
    std::shared_ptr<Listener> listener = Listeners()[path].lock();
    if (listener && ((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) || listener->instances >= listener->MaxInstances()))
    {
        SetLastError((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    if (!listener)
    {
        if (const DWORD error = OpenListener(path, maxInstances, mode, listener); error != ERROR_SUCCESS)
        {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        Listeners()[path] = listener;
    }
    ++listener->instances;
    SetLastError(ERROR_SUCCESS);
    return KernelObject::MakeHandle(new PipeInstance(listener));
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped)
{
    ObjectRef<PipeInstance> instance(KernelObject::FromHandleAs<PipeInstance>(pipe));
    if (!instance)
        return FALSE;
    if (overlapped != nullptr)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const DWORD error = instance->Connect();
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE pipe)
{
    ObjectRef<PipeInstance> instance(KernelObject::FromHandleAs<PipeInstance>(pipe));
    if (!instance)
        return FALSE;
    if (!instance->Disconnect())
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
