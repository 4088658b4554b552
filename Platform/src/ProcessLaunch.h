#pragma once
// Process creation inside the layer: the account a child runs as, and the launch shared by CreateProcessW and
// CreateProcessAsUserW.

#include "Win32/Process.h"

#include <sys/types.h>
#include <vector>

namespace Platform
{
struct LaunchIdentity
{
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    // The folder of the control group the child starts in (LogonGroupJoinDescriptor), or -1.
    int controlGroup = -1;
};

// identity null: the caller's own account.
BOOL LaunchProcess(const LaunchIdentity* identity, LPCWSTR applicationName, LPWSTR commandLine,
                   DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                   LPPROCESS_INFORMATION processInformation);
}
