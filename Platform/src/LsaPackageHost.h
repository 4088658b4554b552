#pragma once
// The layer's side of the password-less logon package: it loads "zelpka10.so" from beside the program once,
// lends it the dispatch table and runs the package's presence requests and logons.

#include "Accounts.h"

#include "Win32/Logon.h"

#include <vector>

namespace Platform
{
class LsaPackageHost
{
public:
    // The loaded package, or null when it is not installed (or not loadable, or did not initialize as
    // "zelpka10"). Loaded on the first call; the answer stays for the life of the process.
    static LsaPackageHost* Get();

    // LsaApCallPackage, the return buffer (if any) the layer's own memory.
    NTSTATUS Call(PVOID submitBuffer, ULONG submitLength, PVOID* returnBuffer, PULONG returnLength,
                  PNTSTATUS protocolStatus);

    // The package's logon, then the token from its answer and PAM's account, credential and (on the first
    // profile load) session steps, without authentication. A refusal by PAM answers STATUS_LOGON_FAILURE with
    // STATUS_ACCOUNT_EXPIRED (an expired account) or STATUS_ACCOUNT_RESTRICTION (hours, origins, nologin...)
    // as sub-status; a password PAM wants changed does not stop it. The logon's end (its last token closed)
    // reaches the package as LsaApLogonTerminated.
    NTSTATUS Logon(SECURITY_LOGON_TYPE logonType, PVOID submitBuffer, ULONG submitLength, const std::vector<SidBytes>& localGroups,
                   const TOKEN_SOURCE& source, PVOID* profileBuffer, PULONG profileLength, PLUID logonId,
                   PHANDLE token, PNTSTATUS subStatus);
};
}
