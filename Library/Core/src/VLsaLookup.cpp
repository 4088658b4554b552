/*
 * Translates SIDs to account names and names to SIDs in batches through the Local Security
 * Authority. A caller fills VLsaSidLookup or VLsaNameLookup, calls Lookup, then steps through the
 * answers with GetNext; GetDomain and GetAccountName describe the entry that GetNext gave last.
 * Inputs and results are parallel lists addressed by m_cursor, so the inputs must stay unchanged
 * between Lookup and reading. FreeResults gives the LSA memory back and so ends the life of domain
 * SIDs handed out earlier.
 */
#include "Core/VLsaLookup.h"

#include "Core/VSid.h"

#include "Win32/Errors.h"

// Closes the handle without hiding an earlier error: the status of the close is reported only if
// the last error was ERROR_SUCCESS. Both Lookup methods therefore reset the last error before
// their LSA call.
void VCloseLsaPolicy(LSA_HANDLE policy)
{
    const DWORD earlier = GetLastError();
    const NTSTATUS status = LsaClose(policy);
    SetLastError(earlier != ERROR_SUCCESS ? earlier : LsaNtStatusToWinError(status));
}

namespace
{
bool OpenPolicy(LSA_HANDLE& policy)
{
    LSA_OBJECT_ATTRIBUTES attributes {};
    const NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_VIEW_LOCAL_INFORMATION,
                                          &policy);
    if (status != STATUS_SUCCESS)
    {
        SetLastError(LsaNtStatusToWinError(status));
        return false;
    }
    return true;
}

VUnicodeString FromCounted(const LSA_UNICODE_STRING& text)
{
    // Length counts bytes and the text need not end in a null, so 10 bytes are taken as 5
    // characters.
    return text.Buffer != nullptr ? VUnicodeString(text.Buffer, text.Length / sizeof(WCHAR)) : VUnicodeString();
}
}

VLsaSidLookup::VLsaSidLookup() : m_sids(5), m_domains(nullptr), m_names(nullptr), m_cursor(0), m_error(0)
{
}

VLsaSidLookup::~VLsaSidLookup()
{
    Clear();
}

void VLsaSidLookup::FreeResults()
{
    if (m_domains != nullptr)
        LsaFreeMemory(m_domains);
    if (m_names != nullptr)
        LsaFreeMemory(m_names);
    m_domains = nullptr;
    m_names = nullptr;
    m_cursor = 0;
}

// The SIDs that were added are not freed here, unlike in the name lookup, which frees the copies
// it made.
void VLsaSidLookup::Clear()
{
    FreeResults();
    m_sids.RemoveAll();
}

bool VLsaSidLookup::Lookup()
{
    FreeResults();
    LSA_HANDLE policy = nullptr;
    if (!OpenPolicy(policy))
        return false;
    SetLastError(ERROR_SUCCESS);
    const NTSTATUS status = LsaLookupSids(policy, static_cast<ULONG>(m_sids.GetCount()),
                                          m_sids.GetCount() != 0 ? &m_sids[0] : nullptr, &m_domains, &m_names);
    bool ok = true;
    // A partly mapped result is success; none mapped is a failure.
    if (status != STATUS_SUCCESS && status != STATUS_SOME_NOT_MAPPED)
    {
        m_error = LsaNtStatusToWinError(status);
        SetLastError(m_error);
        ok = false;
    }
    VCloseLsaPolicy(policy);
    return ok;
}

// Hands out entries in the order they were added. If LSA gave no names at all, each SID still
// comes back as text with SidTypeUnknown.
bool VLsaSidLookup::GetNext(VUnicodeString& name, PSID& sid, SID_NAME_USE& use)
{
    if (m_cursor >= m_sids.GetCount())
        return false;
    const size_t index = m_cursor++;
    sid = m_sids[index];
    if (m_names == nullptr)
    {
        use = SidTypeUnknown;
        name = VSidToDisplayString(sid);
        return true;
    }
    const LSA_TRANSLATED_NAME& result = m_names[index];
    use = result.Use;
    // An entry without a domain has a negative index, so both ends are checked before it is used
    // on Domains.
    const bool hasDomain = m_domains != nullptr && result.DomainIndex >= 0 &&
                           static_cast<ULONG>(result.DomainIndex) < m_domains->Entries;
    const VUnicodeString domain = hasDomain ? FromCounted(m_domains->Domains[result.DomainIndex].Name) : VUnicodeString();
    switch (use)
    {
    case SidTypeInvalid:
    case SidTypeDeletedAccount:
    case SidTypeUnknown:
        name = VSidToDisplayString(sid);
        break;
    // A domain has no account part, so its name comes from the domain list alone.
    case SidTypeDomain:
        name = domain;
        break;
    // Well-known groups such as Everyone are shown without a domain.
    case SidTypeWellKnownGroup:
        name = FromCounted(result.Name);
        break;
    default:
        name = VJoinAccountName(domain, FromCounted(result.Name));
        break;
    }
    return true;
}

// m_cursor already stands past the entry GetNext returned, so that entry is m_cursor - 1. Null
// means that nothing was read yet or that the entry has no real name.
const LSA_TRANSLATED_NAME* VLsaSidLookup::LastNamed() const
{
    if (m_cursor == 0 || m_names == nullptr)
        return nullptr;
    const LSA_TRANSLATED_NAME& result = m_names[m_cursor - 1];
    const bool named = result.Use != SidTypeInvalid && result.Use != SidTypeDeletedAccount && result.Use != SidTypeUnknown;
    return named ? &result : nullptr;
}

// An unnamed entry gives false with the SID as text, and a call before the first GetNext gives
// false with an empty name. A domain entry succeeds with an empty name.
bool VLsaSidLookup::GetAccountName(VUnicodeString& name) const
{
    const LSA_TRANSLATED_NAME* result = LastNamed();
    if (result == nullptr)
    {
        name = m_cursor != 0 ? VSidToDisplayString(m_sids[m_cursor - 1]) : VUnicodeString();
        return false;
    }
    name = result->Use == SidTypeDomain ? VUnicodeString() : FromCounted(result->Name);
    return true;
}

bool VLsaSidLookup::GetDomain(VUnicodeString& name, PSID& sid) const
{
    const LSA_TRANSLATED_NAME* result = LastNamed();
    if (result == nullptr || result->Use == SidTypeWellKnownGroup || m_domains == nullptr || result->DomainIndex < 0 ||
        static_cast<ULONG>(result->DomainIndex) >= m_domains->Entries)
        return false;
    name = FromCounted(m_domains->Domains[result->DomainIndex].Name);
    // Points into LSA memory, which lasts until the next Lookup or Clear.
    sid = m_domains->Domains[result->DomainIndex].Sid;
    return true;
}

bool VLsaSidLookup::LookupSid(PSID sid, VUnicodeString& name, SID_NAME_USE& use)
{
    Clear();
    m_sids.Add(sid);
    if (!Lookup())
        return false;
    PSID same;
    return GetNext(name, same, use);
}

VLsaNameLookup::VLsaNameLookup() : m_names(5), m_sids(5), m_domains(nullptr), m_translated(nullptr), m_cursor(0)
{
}

VLsaNameLookup::~VLsaNameLookup()
{
    Clear();
}

void VLsaNameLookup::AddName(const WCHAR* name)
{
    m_names.Add(VUnicodeString(name != nullptr ? name : u""));
}

// m_sids holds the copies made by Lookup, so they are released one by one; entries without a SID
// are null.
void VLsaNameLookup::FreeResults()
{
    if (m_domains != nullptr)
        LsaFreeMemory(m_domains);
    if (m_translated != nullptr)
        LsaFreeMemory(m_translated);
    m_domains = nullptr;
    m_translated = nullptr;
    for (size_t i = 0; i < m_sids.GetCount(); ++i)
        if (m_sids[i] != nullptr)
            FreeSid(m_sids[i]);
    m_sids.RemoveAll();
    m_cursor = 0;
}

void VLsaNameLookup::Clear()
{
    FreeResults();
    m_names.RemoveAll();
}

bool VLsaNameLookup::Lookup()
{
    LSA_HANDLE policy = nullptr;
    if (!OpenPolicy(policy))
        return false;
    FreeResults();
    const size_t count = m_names.GetCount();
    VArray<LSA_UNICODE_STRING> names(count != 0 ? count : 1);
    for (size_t i = 0; i < count; ++i)
    {
        const size_t bytes = m_names[i].GetLength() * sizeof(WCHAR);
        // The LSA length field is 16 bits wide, so a longer name is clipped; without that, 70000
        // bytes would wrap to 4464.
        const auto length = static_cast<USHORT>(bytes > 65535 ? 65535 : bytes);
        // Borrows the character buffer inside m_names, which must not change until the LSA call
        // has returned.
        LSA_UNICODE_STRING text {length, length, const_cast<WCHAR*>(static_cast<const WCHAR*>(m_names[i]))};
        names.Add(text);
    }
    SetLastError(ERROR_SUCCESS);
    const NTSTATUS status =
        LsaLookupNames2(policy, 0, static_cast<ULONG>(count), count != 0 ? &names[0] : nullptr, &m_domains, &m_translated);
    bool ok = status == STATUS_SUCCESS || status == STATUS_SOME_NOT_MAPPED;
    if (!ok)
        SetLastError(LsaNtStatusToWinError(status));
    for (size_t i = 0; ok && i < count; ++i)
    {
        const LSA_TRANSLATED_SID2& result = m_translated[i];
        if (result.Use == SidTypeDeletedAccount || result.Use == SidTypeUnknown || result.Sid == nullptr)
        {
            // A null placeholder keeps m_sids in step with m_names and m_translated, which GetNext
            // reads at the same index.
            m_sids.Add(nullptr);
            continue;
        }
        PSID copy = VDuplicateSid(result.Sid);
        if (copy == nullptr)
            ok = false;
        m_sids.Add(copy);
    }
    VCloseLsaPolicy(policy);
    return ok;
}

bool VLsaNameLookup::GetNext(VUnicodeString& name, PSID& sid, SID_NAME_USE& use)
{
    if (m_translated == nullptr || m_cursor >= m_sids.GetCount())
        return false;
    const size_t index = m_cursor++;
    name = m_names[index];
    sid = m_sids[index];
    use = m_translated[index].Use;
    return true;
}

bool VLsaNameLookup::GetDomain(VUnicodeString& name, PSID& sid)
{
    name.Empty();
    sid = nullptr;
    if (m_cursor == 0 || m_translated == nullptr || m_domains == nullptr)
        return false;
    const LSA_TRANSLATED_SID2& result = m_translated[m_cursor - 1];
    if (result.Use == SidTypeWellKnownGroup || result.Use == SidTypeDeletedAccount || result.Use == SidTypeUnknown ||
        result.DomainIndex < 0 || static_cast<ULONG>(result.DomainIndex) >= m_domains->Entries)
        return false;
    name = FromCounted(m_domains->Domains[result.DomainIndex].Name);
    sid = m_domains->Domains[result.DomainIndex].Sid;
    return true;
}

// The SID stays owned by this object and is freed by its next Lookup, Clear or destructor. An
// entry without a SID gives false even when the lookup itself succeeded.
bool VLsaNameLookup::LookupName(const WCHAR* name, PSID& sid, SID_NAME_USE& use)
{
    Clear();
    AddName(name);
    sid = nullptr;
    if (!Lookup())
        return false;
    VUnicodeString same;
    return GetNext(same, sid, use) && sid != nullptr;
}
