#include "KernelObject.h"
#include "Token.h"
#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace Platform
{
namespace
{
std::mutex g_handlesLock;
std::unordered_set<KernelObject*>& LiveObjects()
{
    static auto* objects = new std::unordered_set<KernelObject*>;
    return *objects;
}

// Pseudo handles, as on Windows: they need no closing and name the caller's own process and thread.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

ULONGLONG MonotonicMilliseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

// An eventfd used as a level: readable while its counter is non-zero.
class EventDescriptor
{
public:
    explicit EventDescriptor(bool semaphore = false)
        : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | (semaphore ? EFD_SEMAPHORE : 0)))
    {
    }
    ~EventDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int Fd() const { return m_fd; }
    void Add(uint64_t n) const
    {
        while (write(m_fd, &n, sizeof n) < 0 && errno == EINTR)
        {
        }
    }
    // Takes the whole counter (or one unit for a semaphore descriptor); false when it was zero.
    bool Take() const
    {
        uint64_t value;
        return read(m_fd, &value, sizeof value) == sizeof value;
    }

private:
    int m_fd;
};

class Event : public KernelObject
{
public:
    Event(bool manualReset, bool initialState) : m_manualReset(manualReset)
    {
        if (initialState)
            Set();
    }
    int WaitDescriptor() const override { return m_fd.Fd(); }
    bool TryAcquire() override
    {
        if (m_manualReset)
        {
            std::lock_guard<std::mutex> lock(m_lock);
            return m_signalled;
        }
        return m_fd.Take();
    }
    void Set()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_manualReset)
        {
            if (!m_signalled)
                m_fd.Add(1);
            m_signalled = true;
        }
        else
        {
            // An auto-reset event holds at most one signal.
            m_fd.Take();
            m_fd.Add(1);
        }
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_signalled = false;
        m_fd.Take();
    }

private:
    const bool m_manualReset;
    bool m_signalled = false;
    std::mutex m_lock;
    EventDescriptor m_fd;
};

// The machine-wide side of a named mutex: a lock file in the system root's "mutex" folder that every process
// opening the name shares. Byte 1 of the file is locked shared by each process that has the name open, so a creator
// learns whether the object already existed; byte 0 is locked exclusively by the process whose thread owns the
// mutex. The kernel drops both locks when a process ends. The first byte of the content is '1' while the mutex is
// owned: an owner that ended without releasing leaves it behind, and the next owner learns of the abandonment.
class MutexFile
{
public:
    ~MutexFile() { close(m_fd); }

    // Opens the lock file of the name, creating it unless onlyExisting; nullptr with the last error set when that
    // fails. With onlyExisting a name that no process has open fails with ERROR_FILE_NOT_FOUND.
    static std::unique_ptr<MutexFile> Open(std::u16string_view name, bool& existed, bool onlyExisting = false)
    {
        const bool local = IsLocalName(name);
        const std::string folder =
            local ? AccountStateFolder("mutex") + "/user-" + std::to_string(geteuid()) : SystemRoot() + "/mutex";
        if (!onlyExisting)
        {
            MakeParentFolders(folder);
            // An account's own folder is for its processes only.
            mkdir(folder.c_str(), local ? 0700 : 0755);
        }
        const std::string path = folder + "/" + FileName(local ? name.substr(kLocalPrefix.size()) : name);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (onlyExisting ? 0 : O_CREAT), 0600);
        if (fd < 0)
        {
            if (onlyExisting && errno == ENOENT)
                SetLastError(ERROR_FILE_NOT_FOUND);
            else
                SetLastErrorFromErrno();
            return nullptr;
        }
        std::unique_ptr<MutexFile> file(new MutexFile(fd));
        if (onlyExisting)
        {
            // A lock file that a dead process left behind names no mutex; asked without taking the lock, so a
            // creator racing this call is not told that its name existed.
            struct flock probe = Range(1, F_WRLCK);
            if (fcntl(fd, F_OFD_GETLK, &probe) < 0)
            {
                SetLastErrorFromErrno();
                return nullptr;
            }
            if (probe.l_type == F_UNLCK)
            {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            existed = true;
        }
        else
        {
            existed = !file->Lock(1, F_WRLCK);
            if (existed && errno != EAGAIN)
            {
                SetLastErrorFromErrno();
                return nullptr;
            }
        }
        // A name nobody has open is a new object, whatever mark a dead owner left in the file.
        if (!existed)
            file->Mark('0');
        // Waits at most for a creator that is between its two calls.
        struct flock shared = Range(1, F_RDLCK);
        while (fcntl(fd, F_OFD_SETLKW, &shared) < 0)
            if (errno != EINTR)
            {
                SetLastErrorFromErrno();
                return nullptr;
            }
        return file;
    }

    bool TryLock(bool& abandoned)
    {
        if (!Lock(0, F_WRLCK))
            return false;
        char mark = 0;
        abandoned = pread(m_fd, &mark, 1, 0) == 1 && mark == '1';
        Mark('1');
        return true;
    }

    void Unlock()
    {
        Mark('0');
        Lock(0, F_UNLCK);
    }

private:
    explicit MutexFile(int fd) : m_fd(fd) {}

    static struct flock Range(off_t start, short type)
    {
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = start;
        range.l_len = 1;
        return range;
    }

    bool Lock(off_t start, short type) const
    {
        struct flock range = Range(start, type);
        return fcntl(m_fd, F_OFD_SETLK, &range) == 0;
    }

    void Mark(char mark) const
    {
        while (pwrite(m_fd, &mark, 1, 0) < 0 && errno == EINTR)
        {
        }
    }

    // A "Local\" name is the account's own, as a session's names are: its file lies where the account may write,
    // and another account's same name is another mutex.
    static constexpr std::u16string_view kLocalPrefix = u"Local\\";
    static bool IsLocalName(std::u16string_view name)
    {
        return name.size() > kLocalPrefix.size() && Utf16CompareNoCase(name.substr(0, kLocalPrefix.size()), kLocalPrefix) == 0;
    }

    // Object names are case-insensitive: the name upper-cased, in UTF-8, every byte other than letters, digits
    // and . _ - { } written as %XX.
    static std::string FileName(std::u16string_view name)
    {
        std::u16string upper(name);
        for (WCHAR& c : upper)
            c = Utf16ToUpper(c);
        static const char digits[] = "0123456789ABCDEF";
        std::string file;
        for (unsigned char c : Utf16ToUtf8(upper))
        {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-' || c == '{' || c == '}')
                file += static_cast<char>(c);
            else
            {
                file += '%';
                file += digits[c >> 4];
                file += digits[c & 15];
            }
        }
        return file + ".lock";
    }

    int m_fd;
};

// Ownership is per thread and recursive. An unnamed mutex lives in this process only: its descriptor holds 1
// while the mutex is free, an owner takes it and gives it back on the last release. A named one is owned through
// its lock file as well; another process's release raises no descriptor here, so waiters poll it on a short
// periodic timer.
class Mutex : public KernelObject
{
public:
    explicit Mutex(bool initialOwner)
    {
        if (initialOwner)
        {
            m_owner = GetCurrentThreadId();
            m_count = 1;
        }
        else
            m_fd.Add(1);
    }
    Mutex(std::unique_ptr<MutexFile> file, int timer) : m_file(std::move(file)), m_timer(timer) {}
    ~Mutex() override
    {
        if (m_timer >= 0)
            close(m_timer);
    }

    int WaitDescriptor() const override { return m_file ? m_timer : m_fd.Fd(); }
    bool TryAcquire() override
    {
        if (m_file)
        {
            uint64_t expirations;
            while (read(m_timer, &expirations, sizeof expirations) < 0 && errno == EINTR)
            {
            }
        }
        std::lock_guard<std::mutex> lock(m_lock);
        const DWORD self = GetCurrentThreadId();
        if (m_owner == self)
        {
            ++m_count;
            return true;
        }
        if (m_owner != 0)
            return false;
        if (m_file ? !m_file->TryLock(m_abandoned) : !m_fd.Take())
            return false;
        m_owner = self;
        m_count = 1;
        return true;
    }
    bool TakeAbandoned() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const bool abandoned = m_abandoned;
        m_abandoned = false;
        return abandoned;
    }
    bool Unlock()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_owner != GetCurrentThreadId())
            return false;
        if (--m_count == 0)
        {
            m_owner = 0;
            if (m_file)
                m_file->Unlock();
            else
                m_fd.Add(1);
        }
        return true;
    }

private:
    std::mutex m_lock;
    DWORD m_owner = 0;
    unsigned m_count = 0;
    bool m_abandoned = false;
    EventDescriptor m_fd;
    std::unique_ptr<MutexFile> m_file;
    int m_timer = -1;
};

class Semaphore : public KernelObject
{
public:
    Semaphore(LONG initial, LONG maximum) : m_count(initial), m_maximum(maximum), m_fd(true)
    {
        if (initial > 0)
            m_fd.Add(static_cast<uint64_t>(initial));
    }
    int WaitDescriptor() const override { return m_fd.Fd(); }
    bool TryAcquire() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_fd.Take())
            return false;
        --m_count;
        return true;
    }
    bool Post(LONG n, LONG* previous)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (n <= 0 || m_count + n > m_maximum)
            return false;
        if (previous != nullptr)
            *previous = m_count;
        m_count += n;
        m_fd.Add(static_cast<uint64_t>(n));
        return true;
    }

private:
    std::mutex m_lock;
    LONG m_count;
    const LONG m_maximum;
    EventDescriptor m_fd;
};

class Thread : public KernelObject
{
public:
    Thread(LPTHREAD_START_ROUTINE start, LPVOID parameter) : m_start(start), m_parameter(parameter) {}
    int WaitDescriptor() const override { return m_done.Fd(); }
    bool TryAcquire() override { return m_finished.load(); }

    bool Start(DWORD* threadId)
    {
        AddRef(); // held by the running thread
        std::unique_lock<std::mutex> lock(m_startLock);
        try
        {
            std::thread([this] { Run(); }).detach();
        }
        catch (const std::system_error&)
        {
            KernelObject::Release();
            return false;
        }
        m_started.wait(lock, [this] { return m_id != 0; });
        if (threadId != nullptr)
            *threadId = m_id;
        return true;
    }
    void Resume()
    {
        std::lock_guard<std::mutex> lock(m_startLock);
        m_suspended = false;
        m_resumed.notify_all();
    }
    void SetSuspended() { m_suspended = true; }
    DWORD ExitCode() const { return m_finished.load() ? m_exitCode : STILL_ACTIVE; }

private:
    void Run()
    {
        DropInheritedThreadIdentity();
        {
            std::unique_lock<std::mutex> lock(m_startLock);
            m_id = GetCurrentThreadId();
            m_started.notify_all();
            m_resumed.wait(lock, [this] { return !m_suspended; });
        }
        m_exitCode = m_start(m_parameter);
        // The handle is signalled only after the thread's crypto state is released, as a thread's libraries are
        // detached before its handle is: a waiter may end the process (and the library's clean-up) at once.
        OPENSSL_thread_stop();
        m_finished.store(true);
        m_done.Add(1);
        KernelObject::Release();
    }

    LPTHREAD_START_ROUTINE m_start;
    LPVOID m_parameter;
    std::mutex m_startLock;
    std::condition_variable m_started;
    std::condition_variable m_resumed;
    DWORD m_id = 0;
    bool m_suspended = false;
    DWORD m_exitCode = 0;
    std::atomic<bool> m_finished {false};
    EventDescriptor m_done;
};

// Named objects of this process, by case-insensitive name.
struct NameLess
{
    bool operator()(const std::u16string& a, const std::u16string& b) const { return Utf16CompareNoCase(a, b) < 0; }
};
std::map<std::u16string, KernelObject*, NameLess>& NamedObjects()
{
    static auto* names = new std::map<std::u16string, KernelObject*, NameLess>;
    return *names;
}

// make(existed) builds the object of a name this process has not open; it sets existed when another process has,
// and answers nullptr (with the last error) when it cannot build it.
// The named mutex of this process over the name's lock file (see MutexFile::Open); nullptr with the last error.
Mutex* OpenNamedMutex(std::u16string_view name, bool& existed, bool onlyExisting)
{
    std::unique_ptr<MutexFile> file = MutexFile::Open(name, existed, onlyExisting);
    if (!file)
        return nullptr;
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // Short enough that a wait notices another process's release at once, long enough to cost nothing.
    const itimerspec period {{0, 10 * 1000000}, {0, 10 * 1000000}};
    if (timer < 0 || timerfd_settime(timer, 0, &period, nullptr) < 0)
    {
        SetLastErrorFromErrno();
        if (timer >= 0)
            close(timer);
        return nullptr;
    }
    return new Mutex(std::move(file), timer);
}

template <typename T, typename Make>
HANDLE CreateNamed(LPCWSTR name, Make make)
{
    if (name == nullptr || *name == 0)
    {
        bool existed = false;
        SetLastError(ERROR_SUCCESS);
        return KernelObject::MakeHandle(make(existed));
    }
    std::lock_guard<std::mutex> lock(g_handlesLock);
    auto it = NamedObjects().find(name);
    if (it != NamedObjects().end())
    {
        if (dynamic_cast<T*>(it->second) == nullptr)
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (!it->second->TryAddRef())
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        SetLastError(ERROR_ALREADY_EXISTS);
        return it->second;
    }
    bool existed = false;
    T* object = make(existed);
    if (object == nullptr)
        return nullptr;
    LiveObjects().insert(object);
    NamedObjects().emplace(name, object);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return object;
}
}

void SetInvalidHandleError()
{
    SetLastError(ERROR_INVALID_HANDLE);
}

KernelObject::KernelObject() = default;
KernelObject::~KernelObject() = default;

void KernelObject::AddRef()
{
    m_refs.fetch_add(1);
}

void KernelObject::Release()
{
    if (m_refs.fetch_sub(1) != 1)
        return;
    {
        std::lock_guard<std::mutex> lock(g_handlesLock);
        LiveObjects().erase(this);
        for (auto it = NamedObjects().begin(); it != NamedObjects().end(); ++it)
            if (it->second == this)
            {
                NamedObjects().erase(it);
                break;
            }
    }
    delete this;
}

bool KernelObject::TryAddRef()
{
    // An object whose last reference is going away stays in the table until its destructor runs.
    long refs = m_refs.load();
    while (refs > 0)
        if (m_refs.compare_exchange_weak(refs, refs + 1))
            return true;
    return false;
}

int KernelObject::WaitDescriptor() const
{
    return -1;
}

bool KernelObject::TryAcquire()
{
    return false;
}

bool KernelObject::TakeAbandoned()
{
    return false;
}

int KernelObject::IoDescriptor() const
{
    return -1;
}

KernelObject* KernelObject::FromHandle(HANDLE handle)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    auto* object = static_cast<KernelObject*>(handle);
    if (handle == nullptr || LiveObjects().count(object) == 0 || !object->TryAddRef())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

HANDLE KernelObject::MakeHandle(KernelObject* object)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    LiveObjects().insert(object);
    return object;
}

DWORD WaitForObjects(KernelObject* const* objects, DWORD count, DWORD milliseconds)
{
    const ULONGLONG deadline = milliseconds == INFINITE ? 0 : MonotonicMilliseconds() + milliseconds;
    std::vector<pollfd> fds(count);
    for (DWORD i = 0; i < count; ++i)
        fds[i] = pollfd {objects[i]->WaitDescriptor(), POLLIN, 0};
    for (;;)
    {
        for (DWORD i = 0; i < count; ++i)
            if (objects[i]->TryAcquire())
                return (objects[i]->TakeAbandoned() ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        int timeout = -1;
        if (milliseconds != INFINITE)
        {
            const ULONGLONG now = MonotonicMilliseconds();
            if (now >= deadline)
                return WAIT_TIMEOUT;
            timeout = static_cast<int>(deadline - now);
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        {
            SetLastErrorFromErrno();
            return WAIT_FAILED;
        }
    }
}
}

using namespace Platform;

BOOL CloseHandle(HANDLE handle)
{
    if (handle == kCurrentProcess || handle == kCurrentThread)
        return TRUE;
    KernelObject* object;
    {
        std::lock_guard<std::mutex> lock(g_handlesLock);
        object = static_cast<KernelObject*>(handle);
        if (handle == nullptr || LiveObjects().count(object) == 0)
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    // Several handles may share one object (DuplicateHandle, named objects): it leaves the table with its last
    // reference.
    object->Release();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, PHANDLE target, DWORD, BOOL,
                     DWORD options)
{
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess || target == nullptr)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    KernelObject* object = KernelObject::FromHandle(source);
    if (object == nullptr)
        return FALSE;
    *target = object;
    if (options & DUPLICATE_CLOSE_SOURCE)
        object->Release();
    return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    return CreateNamed<Event>(name, [&](bool&) { return new Event(manualReset != FALSE, initialState != FALSE); });
}

BOOL SetEvent(HANDLE event)
{
    ObjectRef<Event> object(KernelObject::FromHandleAs<Event>(event));
    if (!object)
        return FALSE;
    object->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    ObjectRef<Event> object(KernelObject::FromHandleAs<Event>(event));
    if (!object)
        return FALSE;
    object->Reset();
    return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name)
{
    bool created = false;
    const HANDLE handle = CreateNamed<Mutex>(name, [&](bool& existed) -> Mutex* {
        if (name == nullptr || *name == 0)
            return new Mutex(initialOwner != FALSE);
        Mutex* mutex = OpenNamedMutex(name, existed, false);
        created = mutex != nullptr && !existed;
        return mutex;
    });
    // The creator of a name takes the first ownership it asked for; a mutex that existed ignores the request.
    if (handle != nullptr && created && initialOwner)
    {
        const DWORD error = GetLastError();
        ObjectRef<Mutex> object(KernelObject::FromHandleAs<Mutex>(handle));
        object->TryAcquire();
        object->TakeAbandoned();
        SetLastError(error);
    }
    return handle;
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name)
{
    if (name == nullptr || *name == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const HANDLE handle =
        CreateNamed<Mutex>(name, [&](bool& existed) { return OpenNamedMutex(name, existed, true); });
    if (handle != nullptr)
        SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex)
{
    ObjectRef<Mutex> object(KernelObject::FromHandleAs<Mutex>(mutex));
    if (!object)
        return FALSE;
    if (!object->Unlock())
    {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateNamed<Semaphore>(name, [&](bool&) { return new Semaphore(initialCount, maximumCount); });
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, PLONG previousCount)
{
    ObjectRef<Semaphore> object(KernelObject::FromHandleAs<Semaphore>(semaphore));
    if (!object)
        return FALSE;
    if (!object->Post(releaseCount, previousCount))
    {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<KernelObject*> objects;
    objects.reserve(count);
    DWORD result = WAIT_OBJECT_0;
    for (DWORD i = 0; i < count && result != WAIT_FAILED; ++i)
    {
        KernelObject* object = KernelObject::FromHandle(handles[i]);
        if (object == nullptr || object->WaitDescriptor() < 0)
        {
            if (object != nullptr)
                object->Release();
            SetLastError(ERROR_INVALID_HANDLE);
            result = WAIT_FAILED;
        }
        else
            objects.push_back(object);
    }
    if (result != WAIT_FAILED)
    {
        if (!waitAll)
            result = WaitForObjects(objects.data(), count, milliseconds);
        else
        {
            const ULONGLONG deadline = milliseconds == INFINITE ? 0 : GetTickCount64() + milliseconds;
            DWORD abandoned = count;
            for (DWORD i = 0; i < count && result == WAIT_OBJECT_0; ++i)
            {
                DWORD left = INFINITE;
                if (milliseconds != INFINITE)
                {
                    const ULONGLONG now = GetTickCount64();
                    left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
                }
                const DWORD one = WaitForObjects(&objects[i], 1, left);
                if (one == WAIT_ABANDONED_0)
                    abandoned = i;
                else if (one != WAIT_OBJECT_0)
                    result = one;
            }
            if (result == WAIT_OBJECT_0 && abandoned < count)
                result = WAIT_ABANDONED_0 + abandoned;
        }
    }
    for (KernelObject* object : objects)
        object->Release();
    return result;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD threadId)
{
    if (start == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* thread = new Thread(start, parameter);
    if (flags & CREATE_SUSPENDED)
        thread->SetSuspended();
    HANDLE handle = KernelObject::MakeHandle(thread);
    if (!thread->Start(threadId))
    {
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

DWORD ResumeThread(HANDLE thread)
{
    ObjectRef<Thread> object(KernelObject::FromHandleAs<Thread>(thread));
    if (!object)
        return static_cast<DWORD>(-1);
    object->Resume();
    return 1;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    ObjectRef<Thread> object(KernelObject::FromHandleAs<Thread>(thread));
    if (!object || exitCode == nullptr)
        return FALSE;
    *exitCode = object->ExitCode();
    return TRUE;
}

namespace
{
// Bumped in every forked child, whose one thread has an id of its own: the cached ids of the parent's threads
// must not survive into it.
std::atomic<unsigned> g_forkGeneration {0};
}

DWORD GetCurrentThreadId()
{
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    static thread_local DWORD id = 0;
    static thread_local unsigned generation = 0;
    const unsigned current = g_forkGeneration.load(std::memory_order_relaxed);
    if (id == 0 || generation != current)
    {
        id = static_cast<DWORD>(syscall(SYS_gettid));
        generation = current;
    }
    return id;
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

HANDLE GetCurrentProcess()
{
    return kCurrentProcess;
}

HANDLE GetCurrentThread()
{
    return kCurrentThread;
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == INFINITE)
        for (;;)
            pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount()
{
    return static_cast<DWORD>(MonotonicMilliseconds());
}

ULONGLONG GetTickCount64()
{
    return MonotonicMilliseconds();
}
