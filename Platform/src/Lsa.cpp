// Account lookups and the Local Security Authority's policy and translation calls, answered from the
// machine's accounts. There is no domain: the DNS domain query answers as a workgroup machine does.

#include "Accounts.h"
#include "Directory.h"

#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace Platform;

namespace
{
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// A null or empty system name means the local machine. Callers turn any other name that is not the
// accounts' domain into an error, since no remote machine is asked.
bool IsThisMachine(LPCWSTR systemName)
{
    return systemName == nullptr || *systemName == 0 ||
           Utf16CompareNoCase(systemName, Accounts::DomainName()) == 0;
}

// Copies text with its terminator into a caller buffer of length characters; length becomes the characters
// written (without the terminator) or, when short, the characters needed (with it).
bool CopyOut(const std::u16string& text, LPWSTR buffer, LPDWORD length)
{
    // A null buffer makes this a size query. For "ABC" a length of 3 is too short and becomes 4;
    // with 4 the text is written and the length becomes 3. The length pointer itself must not be
    // null.
    if (buffer == nullptr || *length <= text.size())
    {
        *length = static_cast<DWORD>(text.size() + 1);
        return false;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *length = static_cast<DWORD>(text.size());
    return true;
}

// One block that LsaFreeMemory releases: a fixed head followed by strings and SIDs.
class Block
{
public:
    // Gives out an offset dressed as a pointer, not an address: the vector may move when it grows,
    // so real addresses exist only after Finish. The first reservation is at offset 0, which is
    // why the callers ignore its result.
    void* Reserve(size_t bytes)
    {
        const size_t offset = m_data.size();
        // Rounds up to a multiple of 8, so that the next piece starts aligned: 13 bytes take 16,
        // and 8 stay 8. The new bytes are zero.
        m_data.resize(offset + ((bytes + 7) & ~size_t(7)));
        return reinterpret_cast<void*>(offset);
    }
    size_t Add(const void* data, size_t bytes)
    {
        const size_t offset = reinterpret_cast<size_t>(Reserve(bytes));
        std::memcpy(m_data.data() + offset, data, bytes);
        return offset;
    }
    size_t AddText(const std::u16string& text)
    {
        // The terminator is stored too; Counted relies on it when it sets MaximumLength.
        return Add(text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    }
    // The finished block; offsets become addresses through At.
    BYTE* Finish()
    {
        // The memory comes from malloc because LsaFreeMemory releases it with free. An empty block
        // still asks for one byte, so a null result means lack of memory and nothing else.
        m_base = static_cast<BYTE*>(std::malloc(m_data.empty() ? 1 : m_data.size()));
        if (m_base != nullptr)
            std::memcpy(m_base, m_data.data(), m_data.size());
        // From here the block is the caller's to free: this class has no destructor that would
        // release it.
        return m_base;
    }
    // Valid only once Finish has returned a non-null block.
    BYTE* At(size_t offset) const { return m_base + offset; }

private:
    // Collects the content while its size is still unknown; Finish copies it out in one piece.
    std::vector<BYTE> m_data;
    BYTE* m_base = nullptr;
};

// Points at the text without copying it. The count leaves out the terminator, which must still
// follow in memory: 9 characters give a Length of 18 and a MaximumLength of 20 bytes.
LSA_UNICODE_STRING Counted(WCHAR* text, size_t characters)
{
    LSA_UNICODE_STRING s;
    s.Length = static_cast<USHORT>(characters * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>((characters + 1) * sizeof(WCHAR));
    s.Buffer = text;
    return s;
}

constexpr ULONG kPolicyMagic = 0x4C534150; // "LSAP"

// A policy handle is a pointer to one of these. It holds no settings or rights; the magic only
// marks it as made by LsaOpenPolicy.
struct Policy
{
    ULONG magic = kPolicyMagic;
};

// The magic is read through the handle, so a handle that is not null must point at readable
// memory.
bool IsPolicy(LSA_HANDLE handle)
{
    return handle != nullptr && static_cast<Policy*>(handle)->magic == kPolicyMagic;
}

// The referenced-domain list shared by the translations: each distinct domain once.
struct DomainTable
{
    // The position in this list is the DomainIndex handed to callers, so entries are only appended
    // and not reordered.
    std::vector<std::pair<std::u16string, SidBytes>> entries;
    LONG Index(const Accounts::Account& account)
    {
        // A domain looked up by itself is its own referenced domain, so its name and SID go into
        // the list directly.
        if (account.use == SidTypeDomain)
            return Find(account.name, account.sid);
        // An index of -1 tells the caller that the name belongs to no domain.
        if (account.domain.empty())
            return -1;
        SidBytes sid;
        // Only these three domains get a SID: the machine's own, S-1-5-32 for BUILTIN and S-1-5
        // for NT AUTHORITY. With another name the SID stays empty, and Build turns that into a
        // null pointer.
        if (account.domain == Accounts::DomainName())
            sid = Accounts::DomainSid();
        else if (account.domain == u"BUILTIN")
            sid = MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID});
        else if (account.domain == u"NT AUTHORITY")
            sid = MakeSid(5, {});
        return Find(account.domain, sid);
    }
    LONG Find(const std::u16string& name, const SidBytes& sid)
    {
        // Entries match by name alone, in exact case, and the SID given first is kept. Three
        // accounts from BUILTIN, BUILTIN and NT AUTHORITY get the indexes 0, 0 and 1.
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].first == name)
                return static_cast<LONG>(i);
        entries.emplace_back(name, sid);
        return static_cast<LONG>(entries.size() - 1);
    }
    PLSA_REFERENCED_DOMAIN_LIST Build() const
    {
        Block block;
        // The list head must be reserved first, because it is read back at offset 0; the array and
        // the texts follow it.
        block.Reserve(sizeof(LSA_REFERENCED_DOMAIN_LIST));
        const size_t array = reinterpret_cast<size_t>(block.Reserve(sizeof(LSA_TRUST_INFORMATION) * entries.size()));
        std::vector<std::pair<size_t, size_t>> offsets;
        // Offset 0 can stand for "no SID" because the head lies there, so no SID ever starts at
        // it.
        for (const auto& [name, sid] : entries)
            offsets.emplace_back(block.AddText(name), sid.empty() ? 0 : block.Add(sid.data(), sid.size()));
        if (block.Finish() == nullptr)
            return nullptr;
        auto* list = reinterpret_cast<LSA_REFERENCED_DOMAIN_LIST*>(block.At(0));
        list->Entries = static_cast<ULONG>(entries.size());
        list->Domains = reinterpret_cast<LSA_TRUST_INFORMATION*>(block.At(array));
        // Only now are there addresses, so the pointers inside the block are set in this second
        // pass. They lead back into the same allocation, and one LsaFreeMemory releases the whole
        // list.
        for (size_t i = 0; i < entries.size(); ++i)
        {
            list->Domains[i].Name = Counted(reinterpret_cast<WCHAR*>(block.At(offsets[i].first)), entries[i].first.size());
            list->Domains[i].Sid = offsets[i].second != 0 ? block.At(offsets[i].second) : nullptr;
        }
        return list;
    }
};
}

BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidLength,
                        LPWSTR referencedDomainName, LPDWORD domainLength, PSID_NAME_USE use)
{
    // The SID and domain buffers may be null, which asks for their sizes; the two lengths and the
    // use are always needed.
    if (accountName == nullptr || sidLength == nullptr || domainLength == nullptr || use == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!IsThisMachine(systemName))
        return Fail(ERROR_NONE_MAPPED);
    Accounts::Account account;
    if (!Accounts::FindByName(accountName, account))
        return Fail(ERROR_NONE_MAPPED);
    // Both buffers are judged before either is written, so a failed call leaves their contents
    // alone. The SID must just fit, while the domain needs one more character for its terminator.
    const bool sidFits = sid != nullptr && *sidLength >= account.sid.size();
    DWORD domainNeed = *domainLength;
    const bool domainFits = referencedDomainName != nullptr && *domainLength > account.domain.size();
    if (!sidFits || !domainFits)
    {
        *sidLength = static_cast<DWORD>(account.sid.size());
        // With a null buffer CopyOut only reports the size. A domain of 7 characters gives 8, and
        // both needed sizes come back from the same failed call.
        CopyOut(account.domain, nullptr, &domainNeed);
        *domainLength = domainNeed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, account.sid.data(), account.sid.size());
    *sidLength = static_cast<DWORD>(account.sid.size());
    // On success the domain length becomes the characters written without the terminator, one less
    // than the size reported on failure.
    CopyOut(account.domain, referencedDomainName, domainLength);
    *use = account.use;
    return TRUE;
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameLength, LPWSTR referencedDomainName,
                       LPDWORD domainLength, PSID_NAME_USE use)
{
    if (!IsValidSid(sid) || nameLength == nullptr || domainLength == nullptr || use == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!IsThisMachine(systemName))
        return Fail(ERROR_NONE_MAPPED);
    Accounts::Account account;
    if (!Accounts::FindBySid(sid, account))
        return Fail(ERROR_NONE_MAPPED);
    // Both texts must fit, each with its terminator, or neither is written. A null for one of them
    // is enough to make the call a size query for both.
    const bool fits = name != nullptr && referencedDomainName != nullptr && *nameLength > account.name.size() &&
                      *domainLength > account.domain.size();
    if (!fits)
    {
        *nameLength = static_cast<DWORD>(account.name.size() + 1);
        *domainLength = static_cast<DWORD>(account.domain.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    CopyOut(account.name, name, nameLength);
    CopyOut(account.domain, referencedDomainName, domainLength);
    *use = account.use;
    return TRUE;
}

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES, ACCESS_MASK, PLSA_HANDLE policy)
{
    if (policy == nullptr)
        return STATUS_INVALID_PARAMETER;
    // An empty counted name means the local machine, like a null one.
    if (systemName != nullptr && systemName->Length != 0)
    {
        // Counted text need not end in a terminator, so it is copied into a string before
        // IsThisMachine reads it as one. Length is in bytes, hence the division.
        const std::u16string name(systemName->Buffer, systemName->Length / sizeof(WCHAR));
        if (!IsThisMachine(name.c_str()))
            return STATUS_NOT_SUPPORTED;
    }
    *policy = new (std::nothrow) Policy;
    // The non-throwing new lets a lack of memory come back as a status, with the handle left null.
    return *policy != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

NTSTATUS LsaClose(LSA_HANDLE handle)
{
    if (!IsPolicy(handle))
        return STATUS_INVALID_HANDLE;
    static_cast<Policy*>(handle)->magic = 0;
    delete static_cast<Policy*>(handle);
    return STATUS_SUCCESS;
}

NTSTATUS LsaFreeMemory(PVOID buffer)
{
    // Matches the malloc in Block::Finish. Each result is one block, so the strings and SIDs
    // within it must not be freed on their own.
    std::free(buffer);
    return STATUS_SUCCESS;
}

NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policy, POLICY_INFORMATION_CLASS informationClass, PVOID* buffer)
{
    if (!IsPolicy(policy))
        return STATUS_INVALID_HANDLE;
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    Block block;
    if (informationClass == PolicyAccountDomainInformation)
    {
        // The fixed record is reserved before any text so that it lies at offset 0, where it is
        // read back; the other two queries keep the same order.
        block.Reserve(sizeof(POLICY_ACCOUNT_DOMAIN_INFO));
        const std::u16string& name = Accounts::DomainName();
        // The SID is copied into the block, so the answer does not depend on the accounts' own
        // storage.
        const SidBytes& sid = Accounts::DomainSid();
        const size_t nameAt = block.AddText(name);
        const size_t sidAt = block.Add(sid.data(), sid.size());
        if (block.Finish() == nullptr)
            return STATUS_NO_MEMORY;
        auto* info = reinterpret_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(block.At(0));
        info->DomainName = Counted(reinterpret_cast<WCHAR*>(block.At(nameAt)), name.size());
        info->DomainSid = block.At(sidAt);
        *buffer = info;
        return STATUS_SUCCESS;
    }
    if (informationClass == PolicyPrimaryDomainInformation)
    {
        Directory::Membership membership;
        // A joined machine answers with its domain's flat name and SID. Otherwise the name is
        // WORKGROUP and the SID null, which is how a caller tells the two apart.
        const bool joined = Directory::Joined(membership);
        const std::u16string name = joined ? membership.flatName : u"WORKGROUP";
        block.Reserve(sizeof(POLICY_PRIMARY_DOMAIN_INFO));
        const size_t nameAt = block.AddText(name);
        // The 0 is only a filler: the offset is used again only when the machine is joined.
        const size_t sidAt = joined ? block.Add(membership.sid.data(), membership.sid.size()) : 0;
        if (block.Finish() == nullptr)
            return STATUS_NO_MEMORY;
        auto* info = reinterpret_cast<POLICY_PRIMARY_DOMAIN_INFO*>(block.At(0));
        info->Name = Counted(reinterpret_cast<WCHAR*>(block.At(nameAt)), name.size());
        info->Sid = joined ? block.At(sidAt) : nullptr;
        *buffer = info;
        return STATUS_SUCCESS;
    }
    if (informationClass == PolicyDnsDomainInformation)
    {
        // A workgroup machine: the workgroup's name and nothing else.
        const std::u16string workgroup = u"WORKGROUP";
        block.Reserve(sizeof(POLICY_DNS_DOMAIN_INFO));
        const size_t nameAt = block.AddText(workgroup);
        if (block.Finish() == nullptr)
            return STATUS_NO_MEMORY;
        auto* info = reinterpret_cast<POLICY_DNS_DOMAIN_INFO*>(block.At(0));
        std::memset(info, 0, sizeof *info);
        info->Name = Counted(reinterpret_cast<WCHAR*>(block.At(nameAt)), workgroup.size());
        *buffer = info;
        return STATUS_SUCCESS;
    }
    // Other information classes are refused, and the caller's buffer pointer is left as it was.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS LsaLookupSids(LSA_HANDLE policy, ULONG count, PSID* sids, PLSA_REFERENCED_DOMAIN_LIST* domains,
                       PLSA_TRANSLATED_NAME* names)
{
    if (!IsPolicy(policy))
        return STATUS_INVALID_HANDLE;
    if (sids == nullptr || domains == nullptr || names == nullptr || count == 0)
        return STATUS_INVALID_PARAMETER;
    *domains = nullptr;
    *names = nullptr;
    DomainTable table;
    // Results and indexes run parallel to the input, so each answer stands at the position of its
    // SID, duplicates included. The index is -1 until a domain is found.
    std::vector<Accounts::Account> results(count);
    std::vector<LONG> indexes(count, -1);
    ULONG mapped = 0;
    for (ULONG i = 0; i < count; ++i)
    {
        // A malformed SID fails the whole call, whereas a valid but unknown one is only counted as
        // not mapped.
        if (!IsValidSid(sids[i]))
            return STATUS_INVALID_SID;
        if (Accounts::FindBySid(sids[i], results[i]))
        {
            ++mapped;
            indexes[i] = table.Index(results[i]);
            continue;
        }
        // An unknown SID is named by its string form.
        LPWSTR text = nullptr;
        // If the conversion fails too, the name stays empty and the entry is still returned.
        if (ConvertSidToStringSidW(sids[i], &text))
        {
            results[i].name = text;
            std::free(text);
        }
        results[i].use = SidTypeUnknown;
    }
    Block block;
    block.Reserve(sizeof(LSA_TRANSLATED_NAME) * count);
    std::vector<size_t> textAt;
    // Each entry gets a text, even an empty one, so the offsets keep the order of the results.
    for (const Accounts::Account& r : results)
        textAt.push_back(block.AddText(r.name));
    if (block.Finish() == nullptr)
        return STATUS_NO_MEMORY;
    auto* list = reinterpret_cast<LSA_TRANSLATED_NAME*>(block.At(0));
    for (ULONG i = 0; i < count; ++i)
    {
        list[i].Use = results[i].use;
        list[i].Name = Counted(reinterpret_cast<WCHAR*>(block.At(textAt[i])), results[i].name.size());
        list[i].DomainIndex = indexes[i];
    }
    *domains = table.Build();
    if (*domains == nullptr)
    {
        // The caller gets both lists or neither, so the finished name list is released when the
        // domain list cannot be built.
        std::free(list);
        return STATUS_NO_MEMORY;
    }
    *names = list;
    // Both lists are handed out even when nothing was mapped, and the caller must free them then
    // too. With two of three SIDs known the status is STATUS_SOME_NOT_MAPPED.
    return mapped == count ? STATUS_SUCCESS : mapped == 0 ? STATUS_NONE_MAPPED : STATUS_SOME_NOT_MAPPED;
}

NTSTATUS LsaLookupNames2(LSA_HANDLE policy, ULONG, ULONG count, PLSA_UNICODE_STRING names,
                         PLSA_REFERENCED_DOMAIN_LIST* domains, PLSA_TRANSLATED_SID2* sids)
{
    if (!IsPolicy(policy))
        return STATUS_INVALID_HANDLE;
    if (names == nullptr || domains == nullptr || sids == nullptr || count == 0)
        return STATUS_INVALID_PARAMETER;
    *domains = nullptr;
    *sids = nullptr;
    DomainTable table;
    std::vector<Accounts::Account> results(count);
    // Kept apart from the results, because an unmapped entry must not lend its SID or use to the
    // answer.
    std::vector<bool> found(count, false);
    std::vector<LONG> indexes(count, -1);
    ULONG mapped = 0;
    for (ULONG i = 0; i < count; ++i)
    {
        const std::u16string name(names[i].Buffer != nullptr ? names[i].Buffer : u"", names[i].Length / sizeof(WCHAR));
        if (Accounts::FindByName(name, results[i]))
        {
            found[i] = true;
            ++mapped;
            indexes[i] = table.Index(results[i]);
        }
    }
    Block block;
    block.Reserve(sizeof(LSA_TRANSLATED_SID2) * count);
    std::vector<size_t> sidAt(count, 0);
    // Only names that were found add a SID. The 0 left for the others is not turned into an
    // address below.
    for (ULONG i = 0; i < count; ++i)
        if (found[i])
            sidAt[i] = block.Add(results[i].sid.data(), results[i].sid.size());
    if (block.Finish() == nullptr)
        return STATUS_NO_MEMORY;
    auto* list = reinterpret_cast<LSA_TRANSLATED_SID2*>(block.At(0));
    for (ULONG i = 0; i < count; ++i)
    {
        // An unmapped name keeps its place in the answer as SidTypeUnknown with a null SID and the
        // index -1.
        list[i].Use = found[i] ? results[i].use : SidTypeUnknown;
        list[i].Sid = found[i] ? block.At(sidAt[i]) : nullptr;
        list[i].DomainIndex = indexes[i];
        list[i].Flags = 0;
    }
    *domains = table.Build();
    if (*domains == nullptr)
    {
        // As in LsaLookupSids, the first list is released so that a failure hands out nothing.
        std::free(list);
        return STATUS_NO_MEMORY;
    }
    *sids = list;
    return mapped == count ? STATUS_SUCCESS : mapped == 0 ? STATUS_NONE_MAPPED : STATUS_SOME_NOT_MAPPED;
}

// Covers the statuses listed here; any other gives ERROR_MR_MID_NOT_FOUND, so a new status
// returned by these calls needs its own case.
ULONG LsaNtStatusToWinError(NTSTATUS status)
{
    switch (status)
    {
    case STATUS_SUCCESS:
        return ERROR_SUCCESS;
    case STATUS_SOME_NOT_MAPPED:
        return ERROR_SOME_NOT_MAPPED;
    case STATUS_NONE_MAPPED:
        return ERROR_NONE_MAPPED;
    case STATUS_ACCESS_DENIED:
        return ERROR_ACCESS_DENIED;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
        return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_INVALID_PARAMETER:
        return ERROR_INVALID_PARAMETER;
    case STATUS_INVALID_HANDLE:
        return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_SID:
        return ERROR_INVALID_SID;
    case STATUS_NO_SUCH_DOMAIN:
        return ERROR_NO_SUCH_DOMAIN;
    case STATUS_NOT_SUPPORTED:
        return ERROR_NOT_SUPPORTED;
    // A wrong password and a general logon failure become the same error.
    case STATUS_LOGON_FAILURE:
    case STATUS_WRONG_PASSWORD:
        return ERROR_LOGON_FAILURE;
    case STATUS_NO_SUCH_USER:
        return ERROR_NO_SUCH_USER;
    // LsaLogonUser returns this status for several account states and puts the reason in the
    // sub-status. Converting the status alone gives the general error; the cases that follow apply
    // when the sub-status is converted.
    case STATUS_ACCOUNT_RESTRICTION:
        return ERROR_ACCOUNT_RESTRICTION;
    case STATUS_PASSWORD_EXPIRED:
        return ERROR_PASSWORD_EXPIRED;
    case STATUS_ACCOUNT_DISABLED:
        return ERROR_ACCOUNT_DISABLED;
    case STATUS_ACCOUNT_EXPIRED:
        return ERROR_ACCOUNT_EXPIRED;
    case STATUS_PASSWORD_MUST_CHANGE:
        return ERROR_PASSWORD_MUST_CHANGE;
    case STATUS_PRIVILEGE_NOT_HELD:
        return ERROR_PRIVILEGE_NOT_HELD;
    case STATUS_NO_SUCH_PACKAGE:
        return ERROR_NO_SUCH_PACKAGE;
    case STATUS_LOGON_TYPE_NOT_GRANTED:
        return ERROR_LOGON_TYPE_NOT_GRANTED;
    default:
        return ERROR_MR_MID_NOT_FOUND;
    }
}
