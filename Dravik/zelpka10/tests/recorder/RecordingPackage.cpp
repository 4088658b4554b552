// The package built for the service behind a recorder: the layer's tests load this library from beside their
// program as the layer loads the package, and it hands each entry point the layer calls on to the real one,
// keeping the logon ids whose end the layer reported.

#include "Win32/Errors.h"
#include "Win32/LsaPackage.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

namespace
{
template <typename T>
T RealEntry(const char* name)
{
    static void* const real = dlopen(ZELPKA10_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return real != nullptr ? reinterpret_cast<T>(dlsym(real, name)) : nullptr;
}

std::mutex g_lock;
std::vector<LUID> g_ended;
}

extern "C" {
NTSTATUS LsaApInitializePackage(ULONG packageId, PLSA_DISPATCH_TABLE dispatch, PLSA_STRING database,
                                PLSA_STRING confidentiality, PLSA_STRING* packageName)
{
    const auto real = RealEntry<PLSA_AP_INITIALIZE_PACKAGE>("LsaApInitializePackage");
    return real != nullptr ? real(packageId, dispatch, database, confidentiality, packageName) : STATUS_NO_SUCH_PACKAGE;
}

NTSTATUS LsaApCallPackage(PLSA_CLIENT_REQUEST request, PVOID submitBuffer, PVOID clientBufferBase,
                          ULONG submitLength, PVOID* returnBuffer, PULONG returnLength, PNTSTATUS protocolStatus)
{
    return RealEntry<PLSA_AP_CALL_PACKAGE>("LsaApCallPackage")(request, submitBuffer, clientBufferBase, submitLength,
                                                               returnBuffer, returnLength, protocolStatus);
}

NTSTATUS LsaApLogonUserEx(PLSA_CLIENT_REQUEST request, SECURITY_LOGON_TYPE logonType, PVOID submitBuffer,
                          PVOID clientBufferBase, ULONG submitSize, PVOID* profileBuffer, PULONG profileSize,
                          PLUID logonId, PNTSTATUS subStatus, PLSA_TOKEN_INFORMATION_TYPE tokenInformationType,
                          PVOID* tokenInformation, PUNICODE_STRING* accountName,
                          PUNICODE_STRING* authenticatingAuthority, PUNICODE_STRING* machineName)
{
    return RealEntry<PLSA_AP_LOGON_USER_EX>("LsaApLogonUserEx")(
        request, logonType, submitBuffer, clientBufferBase, submitSize, profileBuffer, profileSize, logonId,
        subStatus, tokenInformationType, tokenInformation, accountName, authenticatingAuthority, machineName);
}

void LsaApLogonTerminated(PLUID logonId)
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_ended.push_back(*logonId);
    }
    RealEntry<PLSA_AP_LOGON_TERMINATED>("LsaApLogonTerminated")(logonId);
}

// How many times the layer reported the end of this logon.
int RecordedLogonEnds(const LUID* logonId)
{
    std::lock_guard<std::mutex> hold(g_lock);
    int count = 0;
    for (const LUID& ended : g_ended)
        count += ended.LowPart == logonId->LowPart && ended.HighPart == logonId->HighPart ? 1 : 0;
    return count;
}
}
