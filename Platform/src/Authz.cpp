// Authorization client contexts: an account's groups as its token would carry them, made from its SID alone.

#include "Accounts.h"
#include "Directory.h"
#include "Token.h"

#include "Win32/Authz.h"
#include "Win32/Errors.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace Platform;

// Carries no state: it only gives callers a non-null handle to pass on. Contexts keep no reference
// to it, so a manager may be freed before the contexts made with it.
struct AuthzResourceManager
{
};

// A snapshot taken when the context is made. Later changes to the account's groups do not show in
// it; a new context has to be made to see them.
struct AuthzClientContext
{
    SidBytes user;
    std::vector<TokenGroup> groups;
};

namespace
{
// Sets the last error and gives FALSE, so that a failing check is a single return statement.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// One block: the record of count SID_AND_ATTRIBUTES entries (at least one), then the SIDs.
size_t BlockSize(size_t header, const std::vector<const SidBytes*>& sids)
{
    // The header, TOKEN_USER or TOKEN_GROUPS, already contains one entry, so only the entries
    // beyond the first are added: three groups add two. The test for more than one keeps the
    // unsigned subtraction from wrapping when there are no groups.
    size_t size = header + (sids.size() > 1 ? sids.size() - 1 : 0) * sizeof(SID_AND_ATTRIBUTES);
    for (const SidBytes* sid : sids)
        size += sid->size();
    return size;
}
}

BOOL AuthzInitializeResourceManager(DWORD, PVOID accessCheck, PVOID computeDynamicGroups, PVOID freeDynamicGroups,
                                    LPCWSTR, PAUTHZ_RESOURCE_MANAGER_HANDLE manager)
{
    // Callbacks are refused rather than ignored, since nothing here would ever call them. The
    // flags and the name are accepted and have no effect.
    if (manager == nullptr || accessCheck != nullptr || computeDynamicGroups != nullptr ||
        freeDynamicGroups != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *manager = new AuthzResourceManager;
    return TRUE;
}

BOOL AuthzFreeResourceManager(AUTHZ_RESOURCE_MANAGER_HANDLE manager)
{
    if (manager == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    delete manager;
    return TRUE;
}

BOOL AuthzInitializeContextFromSid(DWORD, PSID userSid, AUTHZ_RESOURCE_MANAGER_HANDLE manager, LARGE_INTEGER*, LUID,
                                   PVOID, PAUTHZ_CLIENT_CONTEXT_HANDLE context)
{
    if (manager == nullptr || context == nullptr || !IsValidSid(userSid))
        return Fail(ERROR_INVALID_PARAMETER);
    // A domain account's groups are the directory's (its tokenGroups, read as the caller).
    if (DWORD id; Directory::IdOfSid(userSid, id))
    {
        // The id found above only tells that the account is the directory's; the groups are asked
        // for by SID. A directory error goes to the caller as it is, with *context untouched.
        std::vector<SidBytes> domainGroups;
        if (const DWORD error = Directory::TokenGroups(userSid, domainGroups); error != ERROR_SUCCESS)
            return Fail(error);
        constexpr DWORD enabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
        auto made = std::make_unique<AuthzClientContext>();
        made->user.assign(static_cast<BYTE*>(userSid), static_cast<BYTE*>(userSid) + GetLengthSid(userSid));
        // These two are put in front of the groups the directory returned, with the same
        // attributes as those.
        made->groups.push_back({Accounts::EveryoneSid(), enabled});
        made->groups.push_back({Accounts::AuthenticatedUsersSid(), enabled});
        for (SidBytes& group : domainGroups)
            made->groups.push_back({std::move(group), enabled});
        *context = made.release();
        return TRUE;
    }
    // Any other account must map to a uid that has a passwd entry. If either step fails, the
    // caller gets ERROR_NONE_MAPPED.
    uid_t uid;
    Accounts::PasswdEntry entry;
    if (!Accounts::UidOfSid(userSid, uid) || !Accounts::FindPasswd(uid, entry))
        return Fail(ERROR_NONE_MAPPED);
    // The token is needed only while its user SID and groups are taken over; the reference is
    // dropped on return.
    ObjectRef<Token> token(AccountToken(entry.uid, entry.gid));
    auto made = std::make_unique<AuthzClientContext>();
    made->user = token->UserSid();
    made->groups = token->GroupList();
    *context = made.release();
    return TRUE;
}

BOOL AuthzGetInformationFromContext(AUTHZ_CLIENT_CONTEXT_HANDLE context, AUTHZ_CONTEXT_INFORMATION_CLASS infoClass,
                                    DWORD bufferSize, PDWORD sizeRequired, PVOID buffer)
{
    if (context == nullptr || sizeRequired == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Points into the context's own SIDs, so the context must not be freed while this call runs.
    // Both vectors run in parallel, one element per entry to write.
    std::vector<const SidBytes*> sids;
    std::vector<DWORD> attributes;
    size_t header;
    if (infoClass == AuthzContextInfoUserSid)
    {
        header = sizeof(TOKEN_USER);
        sids.push_back(&context->user);
        attributes.push_back(0);
    }
    else if (infoClass == AuthzContextInfoGroupsSids)
    {
        header = sizeof(TOKEN_GROUPS);
        for (const TokenGroup& group : context->groups)
        {
            sids.push_back(&group.sid);
            attributes.push_back(group.attributes);
        }
    }
    else
        return Fail(ERROR_INVALID_PARAMETER);
    // The size is reported before the buffer is checked, so a caller can ask with a null buffer,
    // allocate that many bytes and call again.
    const size_t size = BlockSize(header, sids);
    *sizeRequired = static_cast<DWORD>(size);
    if (buffer == nullptr || bufferSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    SID_AND_ATTRIBUTES* entries;
    if (infoClass == AuthzContextInfoUserSid)
        entries = &static_cast<TOKEN_USER*>(buffer)->User;
    else
    {
        auto* groups = static_cast<TOKEN_GROUPS*>(buffer);
        groups->GroupCount = static_cast<DWORD>(sids.size());
        entries = groups->Groups;
    }
    // The SIDs start right behind the last entry. This offset must agree with the arithmetic in
    // BlockSize, or the copies would run past the size reported.
    BYTE* at = static_cast<BYTE*>(buffer) + header + (sids.size() > 1 ? sids.size() - 1 : 0) * sizeof(SID_AND_ATTRIBUTES);
    for (size_t i = 0; i < sids.size(); ++i)
    {
        std::memcpy(at, sids[i]->data(), sids[i]->size());
        // The entry points into the caller's own buffer, so the block cannot be moved bytewise to
        // another address and needs only one release.
        entries[i].Sid = at;
        entries[i].Attributes = attributes[i];
        at += sids[i]->size();
    }
    return TRUE;
}

BOOL AuthzFreeContext(AUTHZ_CLIENT_CONTEXT_HANDLE context)
{
    if (context == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    delete context;
    return TRUE;
}
