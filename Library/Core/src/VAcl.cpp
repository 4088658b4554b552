/*
 * Owns an access control list in a BYTE buffer and edits its allow and deny entries. Grant and
 * Deny resolve an account name to a SID; GrantSid and DenySid then walk the list with
 * VAclIterator, merge the mask into matching entries of the wanted type and clear it from those of
 * the opposite type. When no entry took the mask, Insert adds one, first asking the owning VAcl to
 * reserve room, which can replace the buffer. Pointers handed out by the iterator therefore hold
 * only until the next insertion or deletion.
 */
#include "Core/VAcl.h"

#include "Core/VLsaLookup.h"

#include <cstring>
#include <vector>

namespace
{
constexpr DWORD kEmptyAcl = sizeof(ACL);
}

VAcl::VAcl() : m_acl(reinterpret_cast<PACL>(new BYTE[kEmptyAcl]))
{
    InitializeAcl(m_acl, kEmptyAcl, ACL_REVISION);
}

VAcl::VAcl(PACL acl)
{
    // A null ACL, or one whose AclSize is smaller than the ACL header, becomes an empty list.
    // Otherwise all of AclSize is copied, unused room included.
    const DWORD size = acl != nullptr && acl->AclSize >= kEmptyAcl ? acl->AclSize : kEmptyAcl;
    m_acl = reinterpret_cast<PACL>(new BYTE[size]);
    if (acl != nullptr && acl->AclSize >= kEmptyAcl)
        std::memcpy(m_acl, acl, size);
    else
        InitializeAcl(m_acl, kEmptyAcl, ACL_REVISION);
}

VAcl::~VAcl()
{
    delete[] reinterpret_cast<BYTE*>(m_acl);
}

// Ensures this many free bytes. A list that lacks them moves to a buffer of exactly the used size
// plus the request: 64 bytes in use and 36 wanted give 100. Pointers into the old buffer die here.
void VAcl::Reserve(DWORD bytes)
{
    ACL_SIZE_INFORMATION info {};
    GetAclInformation(m_acl, &info, sizeof info, AclSizeInformation);
    if (bytes <= info.AclBytesFree)
        return;
    const DWORD size = info.AclBytesInUse + bytes;
    auto* grown = reinterpret_cast<PACL>(new BYTE[size]);
    InitializeAcl(grown, size, ACL_REVISION);
    if (info.AceCount != 0)
    {
        void* first = nullptr;
        GetAce(m_acl, 0, &first);
        // AddAce accepts a run of consecutive entries, so one call moves them all. The length
        // excludes the ACL header, which the new buffer already has.
        AddAce(grown, m_acl->AclRevision, 0, first, info.AclBytesInUse - kEmptyAcl);
    }
    delete[] reinterpret_cast<BYTE*>(m_acl);
    m_acl = grown;
}

bool VAcl::Grant(const WCHAR* account, ACCESS_MASK mask)
{
    VLsaNameLookup lookup;
    PSID sid = nullptr;
    SID_NAME_USE use;
    if (!lookup.LookupName(account, sid, use) || sid == nullptr)
        return false;
    return GrantSid(sid, mask, 0);
}

bool VAcl::Deny(const WCHAR* account, ACCESS_MASK mask)
{
    VLsaNameLookup lookup;
    PSID sid = nullptr;
    SID_NAME_USE use;
    if (!lookup.LookupName(account, sid, use) || sid == nullptr)
        return false;
    return DenySid(sid, mask);
}

// Entries whose flags differ from the given ones are left alone, so a call with flags 0 does not
// alter inheritable entries.
bool VAcl::GrantSid(PSID sid, ACCESS_MASK mask, BYTE flags)
{
    bool granted = false;
    VAclIterator it(*this);
    BYTE type;
    PSID entrySid;
    ACCESS_MASK* entryMask;
    while (it.NextMutable(type, entrySid, entryMask))
    {
        if (!EqualSid(entrySid, sid) || *it.GetAceFlags() != flags)
            continue;
        if (type == ACCESS_ALLOWED_ACE_TYPE)
        {
            *entryMask |= mask;
            granted = true;
        }
        else if (type == ACCESS_DENIED_ACE_TYPE)
        {
            *entryMask &= ~mask;
            if (*entryMask == 0)
            {
                it.DeleteCurrent();
                // Deletion moves the following entry into this slot. After entry 2 is deleted the
                // index becomes 1, so the next step reads slot 2 again instead of skipping its new
                // occupant.
                it.SetIndex(it.GetIndex() - 1);
            }
        }
    }
    if (!granted)
    {
        it.SetIndex(static_cast<int>(it.GetCount()));
        it.Insert(ACCESS_ALLOWED_ACE_TYPE, sid, mask, flags);
    }
    return true;
}

bool VAcl::DenySid(PSID sid, ACCESS_MASK mask)
{
    bool denied = false;
    VAclIterator it(*this);
    BYTE type;
    PSID entrySid;
    ACCESS_MASK* entryMask;
    while (it.NextMutable(type, entrySid, entryMask))
    {
        if (!EqualSid(entrySid, sid) || *it.GetAceFlags() != 0)
            continue;
        if (type == ACCESS_DENIED_ACE_TYPE)
        {
            *entryMask |= mask;
            denied = true;
        }
        else if (type == ACCESS_ALLOWED_ACE_TYPE)
        {
            *entryMask &= ~mask;
            if (*entryMask == 0)
            {
                it.DeleteCurrent();
                it.SetIndex(it.GetIndex() - 1);
            }
        }
    }
    if (!denied)
    {
        // Windows evaluates entries in order, so the deny entry must precede the allow entries.
        // Without any allow entry the index equals the count and the new entry goes last.
        it.SeekFirstAllowed();
        it.Insert(ACCESS_DENIED_ACE_TYPE, sid, mask, 0);
    }
    return true;
}

VAclIterator::VAclIterator(VAcl& acl) : m_acl(acl.Get()), m_owner(&acl), m_index(-1)
{
}

VAclIterator::VAclIterator(PACL acl) : m_acl(acl), m_owner(nullptr), m_index(-1)
{
}

DWORD VAclIterator::GetCount() const
{
    if (Acl() == nullptr)
        return 0;
    ACL_SIZE_INFORMATION info {};
    GetAclInformation(Acl(), &info, sizeof info, AclSizeInformation);
    return info.AceCount;
}

// Views the entry as ACCESS_ALLOWED_ACE; a deny entry has the same layout. Returns null before the
// first entry and past the last.
ACCESS_ALLOWED_ACE* VAclIterator::Current() const
{
    void* ace = nullptr;
    if (Acl() == nullptr || m_index < 0 || !GetAce(Acl(), static_cast<DWORD>(m_index), &ace))
        return nullptr;
    return static_cast<ACCESS_ALLOWED_ACE*>(ace);
}

bool VAclIterator::Next(BYTE& type, PSID& sid, ACCESS_MASK& mask)
{
    ACCESS_MASK* pointer = nullptr;
    if (!NextMutable(type, sid, pointer))
        return false;
    mask = *pointer;
    return true;
}

bool VAclIterator::NextMutable(BYTE& type, PSID& sid, ACCESS_MASK*& mask)
{
    // The index starts at -1, before the first entry. At the end it rests at the count, so further
    // calls keep returning false.
    if (static_cast<DWORD>(m_index + 1) >= GetCount())
    {
        m_index = static_cast<int>(GetCount());
        return false;
    }
    ++m_index;
    ACCESS_ALLOWED_ACE* ace = Current();
    type = ace->Header.AceType;
    sid = &ace->SidStart;
    mask = &ace->Mask;
    return true;
}

BYTE* VAclIterator::GetAceFlags() const
{
    ACCESS_ALLOWED_ACE* ace = Current();
    return ace != nullptr ? &ace->Header.AceFlags : nullptr;
}

void VAclIterator::DeleteCurrent()
{
    if (Acl() != nullptr && m_index >= 0 && static_cast<DWORD>(m_index) < GetCount())
        DeleteAce(Acl(), static_cast<DWORD>(m_index));
}

int VAclIterator::Insert(BYTE type, PSID sid, ACCESS_MASK mask, BYTE flags)
{
    // Only a VAcl can enlarge its buffer, so an iterator made from a bare PACL cannot insert.
    if (m_owner == nullptr)
        return -1;
    const DWORD sidLength = GetLengthSid(sid);
    // Four header bytes and a four-byte mask precede the SID, so a 28-byte SID makes a 36-byte
    // entry.
    const DWORD size = 8 + sidLength;
    m_owner->Reserve(size);
    // Reserve may have replaced the buffer, so the cached pointer must be fetched again before
    // AddAce.
    m_acl = m_owner->Get();
    std::vector<BYTE> entry(size);
    entry[0] = type;
    entry[1] = flags;
    const WORD aceSize = static_cast<WORD>(size);
    std::memcpy(entry.data() + 2, &aceSize, 2);
    std::memcpy(entry.data() + 4, &mask, 4);
    std::memcpy(entry.data() + 8, sid, sidLength);
    const int index = m_index < 0 ? 0 : m_index;
    AddAce(m_acl, ACL_REVISION, static_cast<DWORD>(index), entry.data(), size);
    return index;
}

void VAclIterator::SeekFirstAllowed()
{
    const DWORD count = GetCount();
    m_index = 0;
    for (; static_cast<DWORD>(m_index) < count; ++m_index)
        if (Current()->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
            return;
}
