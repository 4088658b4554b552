/*
 * Builds the token information for a logon from the user's Authz context, in memory from the
 * allocation functions the builder was given. Build reads the groups, copies the user and primary
 * group SIDs, keeps the groups for which GroupDiscardRule returns 0 and appends the logon SID.
 * Each SID is a heap block of its own, which is why Release frees the record piece by piece. A
 * failed Build leaves the partly filled record in place for Release, while Detach hands a finished
 * one to the caller.
 */
#include "TokenInformationBuilder.h"

#include "PackageLog.h"

#include "zelpka10Messages.h"

#include "Core/VSid.h"

#include "Win32/Win32.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace
{
constexpr DWORD kLogonSidAttributes = SE_GROUP_LOGON_ID | SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT |
                                      SE_GROUP_MANDATORY;

// Compares the whole six-byte authority, whose value sits in the last byte for the ones used here:
// 5 for S-1-5 and 16 for S-1-16.
bool HasAuthority(PSID sid, BYTE last)
{
    const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
    return authority->Value[0] == 0 && authority->Value[1] == 0 && authority->Value[2] == 0 &&
           authority->Value[3] == 0 && authority->Value[4] == 0 && authority->Value[5] == last;
}

// This machine's account domain, read once; null when it cannot be read (then no group counts as local).
PSID AccountDomainSid()
{
    static VSid domain;
    static std::once_flag once;
    // A failed read counts as done as well: the callback returns normally, so the policy is not
    // asked again while the library stays loaded.
    std::call_once(once, [] {
        LSA_OBJECT_ATTRIBUTES attributes {};
        LSA_HANDLE policy = nullptr;
        if (LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy) != STATUS_SUCCESS)
            return;
        PVOID account = nullptr;
        if (LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &account) == STATUS_SUCCESS)
        {
            domain.Set(static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(account)->DomainSid);
            LsaFreeMemory(account);
        }
        LsaClose(policy);
    });
    return domain.Get();
}

// A SID of the domain: one sub-authority more, the same ones before it.
bool InDomain(PSID sid, PSID domain)
{
    if (domain == nullptr || !HasAuthority(sid, 5) || !HasAuthority(domain, 5))
        return false;
    const BYTE count = *GetSidSubAuthorityCount(domain);
    // With the domain S-1-5-21-1-2-3, which has four sub-authorities, S-1-5-21-1-2-3-1001 has five
    // and matches. The domain's own SID fails this count, and S-1-5-21-1-2-4-1001 fails in the
    // loop below.
    if (*GetSidSubAuthorityCount(sid) != count + 1)
        return false;
    for (DWORD i = 0; i < count; ++i)
        if (*GetSidSubAuthority(sid, i) != *GetSidSubAuthority(domain, i))
            return false;
    return true;
}

VUnicodeString GroupName(PSID sid)
{
    WCHAR name[256], domain[256];
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use;
    // A SID without a resolvable name still gets its log line, under a placeholder.
    if (!LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use))
        return VUnicodeString(u"<UnknownGroup>");
    return VUnicodeString(name);
}
}

// The result is both the decision and its explanation: 0 keeps the group, anything else is the id
// of the message that Build logs for the discarded group.
DWORD GroupDiscardRule(PSID sid, PSID primaryGroup)
{
    static VSid everyone(SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID);
    if (EqualSid(sid, everyone) || (primaryGroup != nullptr && EqualSid(sid, primaryGroup)))
        return MSG_LSA_GROUP_DISCARDED;
    // S-1-5-32-544 has two sub-authorities, the first being the built-in domain's 32. The count is
    // tested before the sub-authority is read, so index 0 exists.
    const BYTE count = *GetSidSubAuthorityCount(sid);
    if (HasAuthority(sid, 5) && count == 2 && *GetSidSubAuthority(sid, 0) == SECURITY_BUILTIN_DOMAIN_RID)
        return MSG_LSA_GROUP_DISCARDED;
    if (InDomain(sid, AccountDomainSid()))
        return MSG_LSA_LOCAL_GROUP_DISCARDED;
    // A single sub-authority under S-1-5, such as S-1-5-11.
    if (HasAuthority(sid, 5) && count == 1)
        return MSG_LSA_NT_GROUP_DISCARDED;
    // Integrity labels, such as S-1-16-12288, are listed among the groups but are no groups.
    if (HasAuthority(sid, 16))
        return MSG_LSA_LABEL_DISCARDED;
    return 0;
}

// With ownsRecord false, Release frees what the record points to but leaves the record's own block
// alone.
TokenInformationBuilder::TokenInformationBuilder(PLSA_ALLOCATE_LSA_HEAP allocate, PLSA_FREE_LSA_HEAP free,
                                                 bool ownsRecord, LSA_TOKEN_INFORMATION_V2* record)
    : m_allocate(allocate), m_free(free), m_ownsRecord(ownsRecord), m_record(record)
{
}

// The zeroing is relied on: GroupCount starts at 0, and a pointer not yet filled is null, which is
// how Release knows what to skip.
PVOID TokenInformationBuilder::Allocate(size_t length)
{
    PVOID block = m_allocate(static_cast<ULONG>(length));
    if (block != nullptr)
        std::memset(block, 0, length);
    return block;
}

PSID TokenInformationBuilder::CopySidToHeap(PSID sid)
{
    const DWORD length = GetLengthSid(sid);
    PSID copy = Allocate(length);
    if (copy != nullptr)
        CopySid(length, copy, sid);
    return copy;
}

DWORD TokenInformationBuilder::OutOfMemory(const IUserInfo& user, const WCHAR* what)
{
    PackageMessage(MSG_LSA_OUT_OF_MEMORY).Session(user.GetSessionNumber()).Text(what).Log(kTopicErr);
    return static_cast<DWORD>(STATUS_INSUFFICIENT_RESOURCES);
}

// Returns 0 on success. A failure is a Win32 code when the groups cannot be read and
// STATUS_INSUFFICIENT_RESOURCES when memory runs out, so a caller must not take every result for
// an NTSTATUS.
DWORD TokenInformationBuilder::Build(const IUserInfo& user, DWORD logonIdLow, LONG logonIdHigh)
{
    const DWORD session = user.GetSessionNumber();
    DWORD size = 0;
    // Stands only if the size query below succeeds without a buffer, which means there are no
    // groups to read; every other outcome overwrites it.
    DWORD error = static_cast<DWORD>(MSG_LSA_AUTHZ_ZERO_LENGTH);
    std::vector<BYTE> groupsBlock;
    if (!AuthzGetInformationFromContext(user.GetAuthzContext(), AuthzContextInfoGroupsSids, 0, &size, nullptr))
    {
        error = GetLastError();
        // The expected answer to the size query. Any other error is final and is reported below.
        if (error == ERROR_INSUFFICIENT_BUFFER)
        {
            groupsBlock.resize(size);
            error = AuthzGetInformationFromContext(user.GetAuthzContext(), AuthzContextInfoGroupsSids, size, &size,
                                                   groupsBlock.data())
                        ? ERROR_SUCCESS
                        : GetLastError();
        }
    }
    if (error != ERROR_SUCCESS)
    {
        PackageMessage(MSG_LSA_GROUPS_FAILED).Session(session).Text(SystemText(error)).Log(kTopicErr);
        return error;
    }
    // The SIDs in this list point into groupsBlock, which ends with this call, so the record must
    // get copies.
    const auto* reported = reinterpret_cast<const TOKEN_GROUPS*>(groupsBlock.data());

    m_record = static_cast<LSA_TOKEN_INFORMATION_V2*>(Allocate(sizeof(LSA_TOKEN_INFORMATION_V2)));
    if (m_record == nullptr)
        return OutOfMemory(user, u"LSA_TOKEN_INFORMATION_V2");
    if ((m_record->User.User.Sid = CopySidToHeap(user.GetUserSid())) == nullptr)
        return OutOfMemory(user, u"LSA_TOKEN_INFORMATION_V2->User.User.Sid");
    if ((m_record->PrimaryGroup.PrimaryGroup = CopySidToHeap(user.GetPrimaryGroupSid())) == nullptr)
        return OutOfMemory(user, u"LSA_TOKEN_INFORMATION_V2->PrimaryGroup.PrimaryGroup");
    // Room for every reported group and the logon SID.
    m_record->Groups = static_cast<PTOKEN_GROUPS>(
        Allocate(sizeof(TOKEN_GROUPS) + (reported->GroupCount + 1) * sizeof(SID_AND_ATTRIBUTES)));
    if (m_record->Groups == nullptr)
        return OutOfMemory(user, u"m_pTokenInformation->Groups");

    // Read once, so a reload cannot switch the group messages on or off halfway through the list.
    // Below level 3 the account lookup for each name is saved as well.
    const bool logGroups = PackageDebugLevel() >= 3;
    for (DWORD i = 0; i < reported->GroupCount; ++i)
    {
        PSID sid = reported->Groups[i].Sid;
        const DWORD rule = GroupDiscardRule(sid, user.GetPrimaryGroupSid());
        if (logGroups)
            PackageMessage(rule != 0 ? rule : MSG_LSA_GROUP_ADDED)
                .Session(session)
                .User(user.GetUserName())
                .Text(GroupName(sid))
                .Text(VSidToString(sid))
                .Log(kTopicDbg);
        if (rule != 0)
            continue;
        // Indexed by the number kept so far, not by i, so discarded groups leave no gaps.
        SID_AND_ATTRIBUTES& entry = m_record->Groups->Groups[m_record->Groups->GroupCount];
        if ((entry.Sid = CopySidToHeap(sid)) == nullptr)
            return OutOfMemory(user, u"m_pTokenInformation->Groups->Groups[dwGroup].Sid");
        entry.Attributes = reported->Groups[i].Attributes;
        // Raised only once the SID is in place: Release walks GroupCount entries and would
        // otherwise pass a null SID to the free function.
        ++m_record->Groups->GroupCount;
    }

    // The logon SID has the form S-1-5-5-high-low. A logon id with high part 0 and low part
    // 0x3E7A1 gives S-1-5-5-0-255905.
    VSid logonSid(SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY, 3, 5, static_cast<DWORD>(logonIdHigh), logonIdLow);
    // The slot after the last kept group: with 12 reported and 5 discarded it is index 7. The
    // extra entry allocated above leaves room even when none is discarded.
    SID_AND_ATTRIBUTES& entry = m_record->Groups->Groups[m_record->Groups->GroupCount];
    if ((entry.Sid = CopySidToHeap(logonSid)) == nullptr)
        return static_cast<DWORD>(STATUS_INSUFFICIENT_RESOURCES);
    entry.Attributes = kLogonSidAttributes;
    ++m_record->Groups->GroupCount;
    return 0;
}

// Ownership passes to the caller, and a later Release finds null and frees nothing.
LSA_TOKEN_INFORMATION_V2* TokenInformationBuilder::Detach()
{
    LSA_TOKEN_INFORMATION_V2* record = m_record;
    m_record = nullptr;
    return record;
}

void TokenInformationBuilder::Release()
{
    if (m_record == nullptr)
        return;
    if (m_record->User.User.Sid != nullptr)
        m_free(m_record->User.User.Sid);
    // The SIDs go before the array that holds their only pointers.
    if (m_record->Groups != nullptr)
    {
        for (DWORD i = 0; i < m_record->Groups->GroupCount; ++i)
            m_free(m_record->Groups->Groups[i].Sid);
        m_free(m_record->Groups);
    }
    if (m_record->PrimaryGroup.PrimaryGroup != nullptr)
        m_free(m_record->PrimaryGroup.PrimaryGroup);
    // Build leaves the privileges, the owner and the default DACL null; a record passed to the
    // constructor may have them.
    if (m_record->Privileges != nullptr)
        m_free(m_record->Privileges);
    if (m_record->Owner.Owner != nullptr)
        m_free(m_record->Owner.Owner);
    if (m_record->DefaultDacl.DefaultDacl != nullptr)
        m_free(m_record->DefaultDacl.DefaultDacl);
    if (m_ownsRecord)
        m_free(m_record);
    // Makes a repeated call harmless.
    m_record = nullptr;
}
