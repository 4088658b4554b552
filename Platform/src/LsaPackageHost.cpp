/*
 * Hosts a logon package, a shared library beside the program, inside the process itself. The first
 * Get loads it, resolves its four entry points, initializes it with a dispatch table of local
 * callbacks and publishes the host if every step succeeds. Call and Logon then go through the
 * shared g_package record, so a caller must have obtained a host from Get first. Logon turns the
 * package's answer into a token: SIDs become a uid and gid, PAM is consulted, and the token is
 * tied to the PAM logon, whose end handler reports back to the package.
 */
#include "LsaPackageHost.h"

#include "KernelObject.h"
#include "PamLogon.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/LibraryLoader.h"
#include "Win32/LsaPackage.h"
#include "Win32/Text.h"

#include <cstdlib>
#include <cstring>
#include <linux/limits.h>
#include <mutex>
#include <unistd.h>

namespace Platform
{
namespace
{
constexpr char kPackageName[] = "zelpka10";
constexpr ULONG kPackageId = 2;

// The authority's heap and the client's buffers are the layer's own memory: a client buffer is handed to the
// caller as it is and freed by LsaFreeReturnBuffer.
PVOID AllocateHeap(ULONG length)
{
    // The block comes back zeroed, or null when memory runs out.
    return calloc(1, length);
}

void FreeHeap(PVOID base)
{
    free(base);
}

NTSTATUS AllocateClientBuffer(PLSA_CLIENT_REQUEST, ULONG length, PVOID* clientBase)
{
    *clientBase = calloc(1, length);
    return *clientBase != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

NTSTATUS FreeClientBuffer(PLSA_CLIENT_REQUEST, PVOID clientBase)
{
    free(clientBase);
    return STATUS_SUCCESS;
}

NTSTATUS CopyToClientBuffer(PLSA_CLIENT_REQUEST, ULONG length, PVOID clientBase, PVOID buffer)
{
    // Both sides live in one address space, so a plain copy will do. The client side is the
    // destination here and the source in CopyFromClientBuffer, and the parameter order differs to
    // match.
    std::memcpy(clientBase, buffer, length);
    return STATUS_SUCCESS;
}

NTSTATUS CopyFromClientBuffer(PLSA_CLIENT_REQUEST, ULONG length, PVOID buffer, PVOID clientBase)
{
    std::memcpy(buffer, clientBase, length);
    return STATUS_SUCCESS;
}

// A logon session is the token's logon id; nothing is kept for it here.
NTSTATUS CreateLogonSession(PLUID)
{
    return STATUS_SUCCESS;
}

NTSTATUS DeleteLogonSession(PLUID)
{
    return STATUS_SUCCESS;
}

// Credentials are PAM's: none are stored for a package.
NTSTATUS AddCredential(PLUID, ULONG, PLSA_STRING, PLSA_STRING)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS GetCredentials(PLUID, ULONG, PULONG, BOOLEAN, PLSA_STRING, PULONG, PLSA_STRING)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DeleteCredential(PLUID, ULONG, PLSA_STRING)
{
    return STATUS_NOT_SUPPORTED;
}

// Filled by position, so the order must follow the members of LSA_DISPATCH_TABLE.
// CreateLogonSession and DeleteLogonSession have the same signature, and the compiler would accept
// them swapped.
LSA_DISPATCH_TABLE g_dispatch {CreateLogonSession, DeleteLogonSession, AddCredential,    GetCredentials,
                                DeleteCredential,   AllocateHeap,       FreeHeap,         AllocateClientBuffer,
                                FreeClientBuffer,   CopyToClientBuffer, CopyFromClientBuffer};

struct Package
{
    PLSA_AP_INITIALIZE_PACKAGE initialize = nullptr;
    PLSA_AP_CALL_PACKAGE call = nullptr;
    PLSA_AP_LOGON_USER_EX logon = nullptr;
    PLSA_AP_LOGON_TERMINATED terminated = nullptr;
};

Package g_package;
LsaPackageHost g_host;
// Stays null until Load has succeeded in full; this pointer is what Get answers with.
LsaPackageHost* g_loaded = nullptr;
std::once_flag g_loadOnce;

// For a program at "/opt/app/tool" the last slash is at index 8, so the first 9 characters,
// "/opt/app/", are kept and "zelpka10.so" is appended. readlink writes no terminator, hence the
// explicit length.
std::u16string PackagePath()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string program = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
    return Utf8ToUtf16(program.substr(0, program.find_last_of('/') + 1) + kPackageName + ".so");
}

// T is deduced from the field passed in, so each entry point gets its own function type. The field
// is left null when the export is missing.
template <typename T>
bool Entry(HMODULE module, const char* name, T& into)
{
    into = reinterpret_cast<T>(GetProcAddress(module, name));
    return into != nullptr;
}

void FreeName(PUNICODE_STRING name)
{
    // The package may leave a name unset. The buffer goes first because its address is stored in
    // the structure freed after it.
    if (name == nullptr)
        return;
    FreeHeap(name->Buffer);
    FreeHeap(name);
}

// Every early return leaves g_loaded null, and since call_once counts a normal return as done, a
// failed load is not tried again.
void Load()
{
    HMODULE module = LoadLibraryW(PackagePath().c_str());
    if (module == nullptr)
        return;
    Package package;
    if (!Entry(module, "LsaApInitializePackage", package.initialize) ||
        !Entry(module, "LsaApCallPackage", package.call) || !Entry(module, "LsaApLogonUserEx", package.logon) ||
        !Entry(module, "LsaApLogonTerminated", package.terminated))
        return;
    PLSA_STRING name = nullptr;
    if (package.initialize(kPackageId, &g_dispatch, nullptr, nullptr, &name) != STATUS_SUCCESS || name == nullptr)
        return;
    // Compared by Length rather than as a terminated string, and before the name is freed. The
    // result is kept in a flag so that the name is released whether or not it matches.
    const bool named = std::string_view(name->Buffer, name->Length) == kPackageName;
    FreeHeap(name->Buffer);
    FreeHeap(name);
    if (!named)
        return;
    g_package = package;
    g_loaded = &g_host;
}

// The sub-status of a logon PAM refused.
NTSTATUS PamRefusal(DWORD error)
{
    switch (error)
    {
    case ERROR_ACCOUNT_EXPIRED:
        return STATUS_ACCOUNT_EXPIRED;
    case ERROR_ACCOUNT_DISABLED:
        return STATUS_ACCOUNT_DISABLED;
    default:
        return STATUS_ACCOUNT_RESTRICTION;
    }
}
}

LsaPackageHost* LsaPackageHost::Get()
{
    // Threads that arrive during the first call wait here until Load has returned, so they see
    // g_package filled whenever the host is not null.
    std::call_once(g_loadOnce, Load);
    return g_loaded;
}

NTSTATUS LsaPackageHost::Call(PVOID submitBuffer, ULONG submitLength, PVOID* returnBuffer, PULONG returnLength,
                              PNTSTATUS protocolStatus)
{
    PVOID request = nullptr;
    PVOID answer = nullptr;
    ULONG answerLength = 0;
    // The submit buffer is passed twice, as the data and as the client's address of it, because
    // both are the same memory here.
    const NTSTATUS status =
        g_package.call(&request, submitBuffer, submitBuffer, submitLength, &answer, &answerLength, protocolStatus);
    // The answer belongs to the caller if it asked for one; otherwise it is freed here, matching
    // the calloc in AllocateClientBuffer.
    if (returnBuffer != nullptr)
        *returnBuffer = answer;
    else
        free(answer);
    if (returnLength != nullptr)
        *returnLength = answerLength;
    return status;
}

NTSTATUS LsaPackageHost::Logon(SECURITY_LOGON_TYPE logonType, PVOID submitBuffer, ULONG submitLength,
                               const std::vector<SidBytes>& localGroups, const TOKEN_SOURCE& source,
                               PVOID* profileBuffer, PULONG profileLength, PLUID logonId, PHANDLE token,
                               PNTSTATUS subStatus)
{
    PVOID request = nullptr;
    LSA_TOKEN_INFORMATION_TYPE type = LsaTokenInformationNull;
    PVOID information = nullptr;
    PUNICODE_STRING accountName = nullptr, authority = nullptr, machine = nullptr;
    const NTSTATUS status =
        g_package.logon(&request, logonType, submitBuffer, submitBuffer, submitLength, profileBuffer, profileLength,
                        logonId, subStatus, &type, &information, &accountName, &authority, &machine);
    // The names are not used for the token, so they are released before the status is looked at,
    // on success and failure alike.
    FreeName(accountName);
    FreeName(authority);
    FreeName(machine);
    if (status != STATUS_SUCCESS)
        return status;

    // The authority's part: the token from the record, which it then frees (its parts stay the package's until
    // the logon ends).
    auto* record = static_cast<LSA_TOKEN_INFORMATION_V2*>(information);
    const LUID id = *logonId;
    // Undoes a logon the package has already granted: drops the profile, ends the session and
    // tells the package, then reports the reason as sub-status. It works on a copy of the id
    // because the callbacks take a non-const pointer.
    auto refuse = [&](NTSTATUS reason) {
        free(*profileBuffer);
        *profileBuffer = nullptr;
        *profileLength = 0;
        LUID ended = id;
        DeleteLogonSession(&ended);
        g_package.terminated(&ended);
        *subStatus = reason;
        return STATUS_LOGON_FAILURE;
    };
    uid_t uid;
    gid_t gid;
    Accounts::PasswdEntry entry;
    // The order of the tests matters: the type and the null check come before any field of the
    // record is read. uid, gid and entry are used further down only if all of it held.
    const bool known = type == LsaTokenInformationV2 && record != nullptr &&
                       Accounts::UidOfSid(record->User.User.Sid, uid) &&
                       Accounts::GidOfSid(record->PrimaryGroup.PrimaryGroup, gid) && Accounts::FindPasswd(uid, entry);
    std::vector<SidBytes> groups;
    for (DWORD i = 0; known && record->Groups != nullptr && i < record->Groups->GroupCount; ++i)
    {
        // Copies the SID's bytes, so the group list does not depend on the package's memory.
        auto* sid = static_cast<BYTE*>(record->Groups->Groups[i].Sid);
        groups.emplace_back(sid, sid + GetLengthSid(sid));
    }
    // Freed before the check so that the refusal path releases it too.
    FreeHeap(record);
    if (!known)
        return refuse(STATUS_NO_SUCH_USER);
    groups.insert(groups.end(), localGroups.begin(), localGroups.end());

    std::shared_ptr<PamLogon> logon;
    if (const DWORD error = PamLogon::Start(entry.name, nullptr, logon); error != ERROR_SUCCESS)
        return refuse(PamRefusal(error));
    // Captures the id by value, since the handler runs after this call has returned and the
    // caller's logonId may be gone by then.
    logon->SetEndHandler([id] {
        LUID ended = id;
        DeleteLogonSession(&ended);
        g_package.terminated(&ended);
    });
    Token* made = AccountToken(uid, gid, groups);
    // The logon is attached before a handle exists, so the caller cannot receive a token without
    // one.
    made->SetLogon(id, source, logon);
    *token = KernelObject::MakeHandle(made);
    return STATUS_SUCCESS;
}
}
