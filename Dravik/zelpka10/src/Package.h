#pragma once
// The package's entry points: initialization under its two names, the presence call and the logon of an
// account the caller has already authenticated, and the end of a logon session. Exported under the authority's
// names by the package library; the unit tests call them here.

#include "UserInfo.h"

#include "Win32/LsaPackage.h"

// The library's attach (settings applied, the load message) and detach (watcher stopped, the unload message,
// destinations removed).
void PackageAttach();
void PackageDetach();

NTSTATUS InitializePackage(ULONG packageId, PLSA_DISPATCH_TABLE dispatch, PLSA_STRING database,
                           PLSA_STRING confidentiality, PLSA_STRING* packageName);
NTSTATUS CallPackage(PLSA_CLIENT_REQUEST request, PVOID submitBuffer, PVOID clientBufferBase, ULONG submitLength,
                     PVOID* returnBuffer, PULONG returnLength, PNTSTATUS protocolStatus);
NTSTATUS CallPackagePassthrough(PLSA_CLIENT_REQUEST request, PVOID submitBuffer, PVOID clientBufferBase,
                                ULONG submitLength, PVOID* returnBuffer, PULONG returnLength,
                                PNTSTATUS protocolStatus);
NTSTATUS CallPackageUntrusted(PLSA_CLIENT_REQUEST request, PVOID submitBuffer, PVOID clientBufferBase,
                              ULONG submitLength, PVOID* returnBuffer, PULONG returnLength, PNTSTATUS protocolStatus);
NTSTATUS LogonUserEx(PLSA_CLIENT_REQUEST request, SECURITY_LOGON_TYPE logonType, PVOID submitBuffer,
                     PVOID clientBufferBase, ULONG submitSize, PVOID* profileBuffer, PULONG profileSize,
                     PLUID logonId, PNTSTATUS subStatus, PLSA_TOKEN_INFORMATION_TYPE tokenInformationType,
                     PVOID* tokenInformation, PUNICODE_STRING* accountName, PUNICODE_STRING* authenticatingAuthority,
                     PUNICODE_STRING* machineName);
void LogonTerminated(PLUID logonId);

// The account restrictions a password logon would apply, first match wins: 0 when the account may log on now
// (UTC) on the computer, else the NTSTATUS of the refusal (computerError, when the computer's name could not be
// read, after the disabled and locked-out tests).
NTSTATUS AccountRestriction(const IUserInfo& user, const SYSTEMTIME& now, const VUnicodeString& computerName,
                            DWORD computerError);
