#include "Config/LoadedProfileMap.h"

namespace
{
// The lock is a counted object: the process holds the one reference until exit.
struct ProcessLock
{
    ProcessLock() : lock(new VCriticalSection) {}
    ~ProcessLock() { lock->Release(); }
    VCriticalSection* lock;
};

LoadedProfileMapType g_loadedProfiles(25);
ProcessLock g_loadedProfileLock;
}

LoadedProfileMapType& LoadedProfileMap()
{
    return g_loadedProfiles;
}

VCriticalSection& LoadedProfileLock()
{
    return *g_loadedProfileLock.lock;
}
