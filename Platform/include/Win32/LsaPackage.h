#pragma once
// The interface between the Local Security Authority and an authentication package: the dispatch table the
// authority lends the package and the package's entry points, by the names the authority finds them under.
//
// The authority here is the layer's logon-process interface (Win32/Logon.h): it loads the package "zelpka10"
// from the file "zelpka10.so" beside the program, once, calls LsaApInitializePackage once, and answers that
// package's presence requests and logons through the entry points below. Its heap and the client's buffers are
// both the layer's own memory; a profile buffer the package places is the one LsaFreeReturnBuffer frees.

#include "Win32/Logon.h"
#include "Win32/Security.h"
#include "Win32/Types.h"

using PLSA_CLIENT_REQUEST = PVOID*;

struct TOKEN_DEFAULT_DACL
{
    PACL DefaultDacl;
};

// The record a package returns for a token of TokenInformationType 2. The record and every part it points to
// are separate blocks of the authority's heap: the authority frees the record once the token is made; the parts
// stay the package's until LsaApLogonTerminated.
struct LSA_TOKEN_INFORMATION_V2
{
    LARGE_INTEGER ExpirationTime;
    TOKEN_USER User;
    PTOKEN_GROUPS Groups;
    TOKEN_PRIMARY_GROUP PrimaryGroup;
    PTOKEN_PRIVILEGES Privileges;
    TOKEN_OWNER Owner;
    TOKEN_DEFAULT_DACL DefaultDacl;
};
using PLSA_TOKEN_INFORMATION_V2 = LSA_TOKEN_INFORMATION_V2*;

enum LSA_TOKEN_INFORMATION_TYPE
{
    LsaTokenInformationNull = 0,
    LsaTokenInformationV1 = 1,
    LsaTokenInformationV2 = 2,
};
using PLSA_TOKEN_INFORMATION_TYPE = LSA_TOKEN_INFORMATION_TYPE*;

using PLSA_CREATE_LOGON_SESSION = NTSTATUS (*)(PLUID logonId);
using PLSA_DELETE_LOGON_SESSION = NTSTATUS (*)(PLUID logonId);
using PLSA_ADD_CREDENTIAL = NTSTATUS (*)(PLUID logonId, ULONG package, PLSA_STRING primaryKey, PLSA_STRING credentials);
using PLSA_GET_CREDENTIALS = NTSTATUS (*)(PLUID logonId, ULONG package, PULONG queryContext, BOOLEAN retrieveAll,
                                          PLSA_STRING primaryKey, PULONG primaryKeyLength, PLSA_STRING credentials);
using PLSA_DELETE_CREDENTIAL = NTSTATUS (*)(PLUID logonId, ULONG package, PLSA_STRING primaryKey);
using PLSA_ALLOCATE_LSA_HEAP = PVOID (*)(ULONG length);
using PLSA_FREE_LSA_HEAP = void (*)(PVOID base);
using PLSA_ALLOCATE_CLIENT_BUFFER = NTSTATUS (*)(PLSA_CLIENT_REQUEST request, ULONG length, PVOID* clientBase);
using PLSA_FREE_CLIENT_BUFFER = NTSTATUS (*)(PLSA_CLIENT_REQUEST request, PVOID clientBase);
using PLSA_COPY_TO_CLIENT_BUFFER = NTSTATUS (*)(PLSA_CLIENT_REQUEST request, ULONG length, PVOID clientBase,
                                                PVOID buffer);
using PLSA_COPY_FROM_CLIENT_BUFFER = NTSTATUS (*)(PLSA_CLIENT_REQUEST request, ULONG length, PVOID buffer,
                                                  PVOID clientBase);

struct LSA_DISPATCH_TABLE
{
    PLSA_CREATE_LOGON_SESSION CreateLogonSession;
    PLSA_DELETE_LOGON_SESSION DeleteLogonSession;
    PLSA_ADD_CREDENTIAL AddCredential;
    PLSA_GET_CREDENTIALS GetCredentials;
    PLSA_DELETE_CREDENTIAL DeleteCredential;
    PLSA_ALLOCATE_LSA_HEAP AllocateLsaHeap;
    PLSA_FREE_LSA_HEAP FreeLsaHeap;
    PLSA_ALLOCATE_CLIENT_BUFFER AllocateClientBuffer;
    PLSA_FREE_CLIENT_BUFFER FreeClientBuffer;
    PLSA_COPY_TO_CLIENT_BUFFER CopyToClientBuffer;
    PLSA_COPY_FROM_CLIENT_BUFFER CopyFromClientBuffer;
};
using PLSA_DISPATCH_TABLE = LSA_DISPATCH_TABLE*;

// The package's entry points.
using PLSA_AP_INITIALIZE_PACKAGE = NTSTATUS (*)(ULONG packageId, PLSA_DISPATCH_TABLE dispatch, PLSA_STRING database,
                                                PLSA_STRING confidentiality, PLSA_STRING* packageName);
using PLSA_AP_CALL_PACKAGE = NTSTATUS (*)(PLSA_CLIENT_REQUEST request, PVOID submitBuffer, PVOID clientBufferBase,
                                          ULONG submitBufferLength, PVOID* returnBuffer, PULONG returnBufferLength,
                                          PNTSTATUS protocolStatus);
using PLSA_AP_LOGON_USER_EX = NTSTATUS (*)(PLSA_CLIENT_REQUEST request, SECURITY_LOGON_TYPE logonType,
                                           PVOID submitBuffer, PVOID clientBufferBase, ULONG submitBufferSize,
                                           PVOID* profileBuffer, PULONG profileBufferSize, PLUID logonId,
                                           PNTSTATUS subStatus, PLSA_TOKEN_INFORMATION_TYPE tokenInformationType,
                                           PVOID* tokenInformation, PUNICODE_STRING* accountName,
                                           PUNICODE_STRING* authenticatingAuthority, PUNICODE_STRING* machineName);
using PLSA_AP_LOGON_TERMINATED = void (*)(PLUID logonId);
