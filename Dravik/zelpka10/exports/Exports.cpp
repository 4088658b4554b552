// The package library's exports under the authority's names, and its attach and detach.

#include "Package.h"

namespace
{
// Attach when the library is loaded, detach before the program's own objects go at exit: the library is never
// unloaded earlier.
struct LibraryLifetime
{
    // Runs while the library's static objects are built, so before the authority can call an
    // export and before there is a dispatch table.
    LibraryLifetime() { PackageAttach(); }
    // Also frees what is still kept for logon sessions that haven't ended.
    ~LibraryLifetime() { PackageDetach(); }
} g_lifetime;
}

extern "C" {
// The authority looks these functions up by name, hence the C linkage. It may call this one once
// for each name the library is registered under, and the count of calls decides which name is
// answered.
NTSTATUS LsaApInitializePackage(ULONG packageId, PLSA_DISPATCH_TABLE dispatch, PLSA_STRING database,
                                PLSA_STRING confidentiality, PLSA_STRING* packageName)
{
    return InitializePackage(packageId, dispatch, database, confidentiality, packageName);
}

// Only the first byte of the submitted buffer is looked at, and no reply buffer is ever returned.
NTSTATUS LsaApCallPackage(PLSA_CLIENT_REQUEST request, PVOID submitBuffer, PVOID clientBufferBase,
                          ULONG submitLength, PVOID* returnBuffer, PULONG returnLength, PNTSTATUS protocolStatus)
{
    return CallPackage(request, submitBuffer, clientBufferBase, submitLength, returnBuffer, returnLength,
                       protocolStatus);
}

// Answers each request with "not implemented" and an empty reply, whatever was submitted.
NTSTATUS LsaApCallPackagePassthrough(PLSA_CLIENT_REQUEST request, PVOID submitBuffer, PVOID clientBufferBase,
                                     ULONG submitLength, PVOID* returnBuffer, PULONG returnLength,
                                     PNTSTATUS protocolStatus)
{
    return CallPackagePassthrough(request, submitBuffer, clientBufferBase, submitLength, returnBuffer, returnLength,
                                  protocolStatus);
}

NTSTATUS LsaApCallPackageUntrusted(PLSA_CLIENT_REQUEST request, PVOID submitBuffer, PVOID clientBufferBase,
                                   ULONG submitLength, PVOID* returnBuffer, PULONG returnLength,
                                   PNTSTATUS protocolStatus)
{
    return CallPackageUntrusted(request, submitBuffer, clientBufferBase, submitLength, returnBuffer, returnLength,
                                protocolStatus);
}

// logonType and clientBufferBase have no influence on the result. accountName may be set on a
// refused logon too, while the token information is set only on success.
NTSTATUS LsaApLogonUserEx(PLSA_CLIENT_REQUEST request, SECURITY_LOGON_TYPE logonType, PVOID submitBuffer,
                          PVOID clientBufferBase, ULONG submitSize, PVOID* profileBuffer, PULONG profileSize,
                          PLUID logonId, PNTSTATUS subStatus, PLSA_TOKEN_INFORMATION_TYPE tokenInformationType,
                          PVOID* tokenInformation, PUNICODE_STRING* accountName,
                          PUNICODE_STRING* authenticatingAuthority, PUNICODE_STRING* machineName)
{
    return LogonUserEx(request, logonType, submitBuffer, clientBufferBase, submitSize, profileBuffer, profileSize,
                       logonId, subStatus, tokenInformationType, tokenInformation, accountName,
                       authenticatingAuthority, machineName);
}

// There is no status to return, so an id that was never recorded is passed over silently.
void LsaApLogonTerminated(PLUID logonId)
{
    LogonTerminated(logonId);
}
}
