#include "Win32/SystemInfo.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
std::atomic<UINT> g_errorMode {0};

DWORD ProcessorCount()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<DWORD>(CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<DWORD>(online) : 1;
}
}

void GetSystemInfo(LPSYSTEM_INFO systemInfo)
{
    std::memset(systemInfo, 0, sizeof *systemInfo);
#if defined(__x86_64__)
    systemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
    systemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
    systemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
    const long page = sysconf(_SC_PAGESIZE);
    systemInfo->dwPageSize = static_cast<DWORD>(page);
    systemInfo->dwAllocationGranularity = static_cast<DWORD>(page);
    systemInfo->dwNumberOfProcessors = ProcessorCount();
    const DWORD bits = systemInfo->dwNumberOfProcessors >= 64 ? 64 : systemInfo->dwNumberOfProcessors;
    systemInfo->dwActiveProcessorMask = bits >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << bits) - 1;
}

UINT SetErrorMode(UINT mode)
{
    return g_errorMode.exchange(mode);
}

UINT GetErrorMode()
{
    return g_errorMode.load();
}

unsigned long Platform::RaiseOpenHandleLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned long Platform::GetOpenHandleLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ~0UL;
    return static_cast<unsigned long>(limit.rlim_cur);
}

void Platform::ShareOneHeapArena()
{
    mallopt(M_ARENA_MAX, 1);
}

namespace
{
constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kStoreSize = "glibc.malloc.tcache_count";
constexpr const char* kStoreLargest = "glibc.malloc.tcache_max";
// Set for the restarted program: "=" and the value the program was given, or "-" when it had none.
constexpr const char* kGivenTunables = "DRAVIK_GIVEN_TUNABLES";

// Puts back the library's settings as the program was given them (GIVEN as in kGivenTunables), copied before the
// variable that holds it goes.
void PutBackGivenTunables(const char* given)
{
    if (given[0] == '=')
        setenv(kTunables, given + 1, 1);
    else
        unsetenv(kTunables);
    unsetenv(kGivenTunables);
}

// The restarted program, executed through /proc/self/exe, would be named "exe": it takes its program file's name,
// by which it is seen and found, as it had before.
void TakeProgramsName()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return;
    std::string name(path, static_cast<size_t>(length));
    constexpr std::string_view kRemoved = " (deleted)";
    if (name.ends_with(kRemoved))
        name.resize(name.size() - kRemoved.size());
    prctl(PR_SET_NAME, name.substr(name.rfind('/') + 1).c_str());
}
}

void Platform::StartWithSmallThreadBlockStores(char** argv)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator takes the place of the library's, stores and all.
    (void)argv;
    return;
#else
    if (const char* given = getenv(kGivenTunables))
    {
        PutBackGivenTunables(given);
        TakeProgramsName();
        return;
    }
    const char* tunables = getenv(kTunables);
    // Each setting of the stores the environment gives is kept; the ones it leaves out are added.
    std::string small = tunables != nullptr ? tunables : "";
    const auto add = [&small, tunables](const char* name, int value) {
        if (tunables != nullptr && strstr(tunables, name) != nullptr)
            return;
        small += (small.empty() ? "" : ":") + std::string(name) + "=" + std::to_string(value);
    };
    add(kStoreSize, kThreadBlockStoreSize);
    add(kStoreLargest, kThreadBlockStoreLargest);
    if (tunables != nullptr && small == tunables)
        return;
    const std::string given = tunables != nullptr ? std::string("=") + tunables : std::string("-");
    setenv(kGivenTunables, given.c_str(), 1);
    setenv(kTunables, small.c_str(), 1);
    // The program's file as it started, even when it was replaced or removed since.
    execv("/proc/self/exe", argv);
    // Not executed again: the program goes on as it started, with its environment as it was given.
    PutBackGivenTunables(given.c_str());
#endif
}

void Platform::GiveBackFreeHeapPages()
{
    malloc_trim(0);
}

void Platform::GiveBackStackBelowCaller()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    void* lowest = nullptr;
    size_t size = 0;
    const int found = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (found != 0)
        return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto bottom = (reinterpret_cast<std::uintptr_t>(lowest) + page - 1) & ~(page - 1);
    // This function's own frame lies below its caller's, and the call below it deeper still: a whole page under
    // the frame's address stays, far more than either takes.
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto end = (frame - page) & ~(page - 1);
    if (end > bottom)
        madvise(reinterpret_cast<void*>(bottom), end - bottom, MADV_DONTNEED);
}
