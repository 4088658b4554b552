/*
 * Translates virtual root permissions between access masks and named flags, edits single entries
 * of a permission list, and keeps an index of each account's home root. The home bit in the roots'
 * permissions is the source, and the index is a map derived from it by Rebuild. SetHome and
 * ClearHome change bit and map together, so permissions changed by other means need a Rebuild. The
 * map holds one home per account; giving an account another one first asks the sink and then takes
 * the old one away.
 */
#include "Config/VirtualRootAccess.h"

#include "Core/VAcl.h"
#include "Core/VSid.h"
#include "Win32/Security.h"

namespace
{
struct RightBits
{
    bool VirtualRootRights::*flag;
    ACCESS_MASK bits;
};

// In the order the mask is built.
constexpr RightBits kRightBits[] = {
    {&VirtualRootRights::read, 0x1812},        {&VirtualRootRights::write, 0x202C},
    {&VirtualRootRights::list, 0x8240},        {&VirtualRootRights::create, 0x80},
    {&VirtualRootRights::deleteFolder, 0x100}, {&VirtualRootRights::deleteFile, 0x400},
};

// The map is keyed by the SID's text, since a PSID is only a pointer and equal accounts can lie at
// different addresses.
std::u16string SidKey(PSID sid)
{
    return std::u16string(static_cast<const WCHAR*>(VSidToString(sid)));
}
}

ACCESS_MASK EncodeVirtualRootAccessMask(const VirtualRootRights& rights)
{
    ACCESS_MASK mask = 0;
    for (const auto& right : kRightBits)
        if (rights.*right.flag)
            mask |= right.bits;
    // Any of the six rights brings in the shared bits, so read alone is 0x1812 | 0x5810 = 0x5812.
    // Home is added after this test, so a home mark alone does not gain them.
    if (mask != 0)
        mask |= 0x5810;
    if (rights.home)
        mask |= kVirtualRootHomeBit;
    return mask;
}

VirtualRootRights DecodeVirtualRootAccessMask(ACCESS_MASK mask)
{
    VirtualRootRights rights;
    // All bits of a right must be present. The shared 0x5810 overlaps read's 0x1812 in 0x1810, so
    // testing for just some bits would show read on an entry that only has write.
    for (const auto& right : kRightBits)
        rights.*right.flag = (mask & right.bits) == right.bits;
    rights.home = (mask & kVirtualRootHomeBit) != 0;
    return rights;
}

// Takes the first entry of the account, allowed or denied. The index counts both kinds and fits
// the list only until entries are added or removed; the outputs are untouched when nothing is
// found.
bool FindAceBySid(const VSecurityDescriptor& descriptor, PSID sid, int& index, VirtualRootRights& rights, bool& denied)
{
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID entrySid = nullptr;
    ACCESS_MASK mask = 0;
    for (int i = 0; entries.Next(type, entrySid, mask); ++i)
        if (EqualSid(entrySid, sid))
        {
            index = i;
            rights = DecodeVirtualRootAccessMask(mask);
            denied = type == ACCESS_DENIED_ACE_TYPE;
            return true;
        }
    return false;
}

VSid GetAceSid(const VSecurityDescriptor& descriptor, int index)
{
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    VSid copy;
    for (int i = 0; entries.Next(type, sid, mask); ++i)
        if (i == index)
        {
            // The SID is copied out because the iterator's pointer belongs to the list. An index
            // out of range returns the VSid as constructed.
            copy.Set(sid);
            break;
        }
    return copy;
}

bool GetAceAccessMask(const VSecurityDescriptor& descriptor, int index, VirtualRootRights& rights, bool& denied)
{
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    for (int i = 0; entries.Next(type, sid, mask); ++i)
        if (i == index)
        {
            rights = DecodeVirtualRootAccessMask(mask);
            denied = type == ACCESS_DENIED_ACE_TYPE;
            return true;
        }
    return false;
}

bool SetAceAccessMask(VSecurityDescriptor& descriptor, int index, const VirtualRootRights& rights)
{
    // The change is made in a copy of the list, which is put back only once the entry is found, so
    // a bad index leaves the descriptor as it was.
    VAcl acl(descriptor.GetDacl());
    VAclIterator entries(acl);
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK* mask = nullptr;
    // The mask is replaced as a whole and the use bit 0x1 is kept on: read gives 0x5813, and no
    // rights at all still gives 0x1. The entry stays allowed or denied as before.
    for (int i = 0; entries.NextMutable(type, sid, mask); ++i)
        if (i == index)
        {
            *mask = EncodeVirtualRootAccessMask(rights) | 0x1;
            descriptor.SetDacl(acl.Get());
            return true;
        }
    return false;
}

VirtualRootHomeIndex::VirtualRootHomeIndex(IVirtualRootHomesSink& sink, VirtualRootArray& roots)
    : m_sink(sink), m_roots(roots)
{
    Rebuild();
}

void VirtualRootHomeIndex::Rebuild()
{
    m_homes.clear();
    for (const auto& root : m_roots)
    {
        VAclIterator entries(root.m_users.GetValue().GetDacl());
        BYTE type = 0;
        PSID sid = nullptr;
        ACCESS_MASK mask = 0;
        // Denied entries do not make a home. If several roots carry the mark for one account, the
        // last root in the array wins.
        while (entries.Next(type, sid, mask))
            if (type == ACCESS_ALLOWED_ACE_TYPE && (mask & kVirtualRootHomeBit) != 0)
                m_homes[SidKey(sid)] = root.m_alias;
    }
}

void VirtualRootHomeIndex::Reset(const VirtualRootArray& roots)
{
    m_roots.AssignRoots(roots);
    Rebuild();
}

// A null or empty alias means the unrestricted root, which Find knows as "*".
bool VirtualRootHomeIndex::FindRoot(const WCHAR* alias, size_t& index) const
{
    return m_roots.Find(alias == nullptr || *alias == 0 ? u"*" : alias, index);
}

// The result has to be checked, not the alias: an empty alias with true means the unrestricted
// root is the home, and with false that there is none.
bool VirtualRootHomeIndex::HasHome(PSID account, VUnicodeString& alias) const
{
    const auto found = m_homes.find(SidKey(account));
    alias = found == m_homes.end() ? VUnicodeString() : found->second;
    return found != m_homes.end();
}

VUnicodeString VirtualRootHomeIndex::GetHome(PSID account) const
{
    VUnicodeString alias;
    HasHome(account, alias);
    return alias;
}

bool VirtualRootHomeIndex::SetHomeFlag(PSID account, const WCHAR* alias, VSecurityDescriptor& descriptor, bool set)
{
    size_t rootIndex = 0;
    int index = 0;
    VirtualRootRights rights;
    bool denied = false;
    // A denied entry cannot become a home, though a mark on it can still be removed.
    if (!FindRoot(alias, rootIndex) || !FindAceBySid(descriptor, account, index, rights, denied) || (set && denied))
        return false;
    rights.home = set;
    SetAceAccessMask(descriptor, index, rights);
    // The alias is taken from the array, so the map holds the root's own spelling. Nothing is
    // erased here when set is false; ClearHome does that beforehand.
    if (set)
        m_homes[SidKey(account)] = m_roots[rootIndex].m_alias;
    return true;
}

bool VirtualRootHomeIndex::ClearHome(PSID account, const WCHAR* alias, VSecurityDescriptor& descriptor)
{
    const auto home = m_homes.find(SidKey(account));
    // Only the root the index names as home is cleared. The unrestricted root is indexed under an
    // empty alias, so "*" does not match it here.
    if (home == m_homes.end() || home->second.CompareNoCase(alias != nullptr ? alias : u"") != 0)
        return false;
    m_homes.erase(home);
    return SetHomeFlag(account, alias, descriptor, false);
}

bool VirtualRootHomeIndex::SetHome(PSID account, const WCHAR* alias, VSecurityDescriptor& descriptor)
{
    size_t rootIndex = 0;
    int index = 0;
    VirtualRootRights rights;
    bool denied = false;
    // A root not yet in the array is nobody's home: nothing moves for it.
    if (!FindRoot(alias, rootIndex) || !FindAceBySid(descriptor, account, index, rights, denied) || denied)
        return false;
    // Asking for a home that is already marked takes it away, so this method works as a switch.
    if (rights.home)
    {
        // A home mark is always taken away, even one the index does not know of (another root was read later).
        if (!ClearHome(account, alias, descriptor))
        {
            rights.home = false;
            SetAceAccessMask(descriptor, index, rights);
        }
        return true;
    }
    VUnicodeString oldAlias;
    if (HasHome(account, oldAlias))
    {
        // A refusal by the sink returns before anything has changed.
        if (!m_sink.OnHomeConflict(account, oldAlias, alias))
            return false;
        MoveHome(account, oldAlias);
    }
    return SetHomeFlag(account, alias, descriptor, true);
}

// Works on the permissions held in the array itself. The index is not checked and must be below
// the array's size.
bool VirtualRootHomeIndex::SetHome(PSID account, size_t rootIndex)
{
    VirtualRoot& root = m_roots[rootIndex];
    return SetHome(account, root.m_alias, root.m_users.GetValue());
}

bool VirtualRootHomeIndex::ToggleHome(PSID account, const WCHAR* alias)
{
    size_t index = 0;
    return m_roots.Find(alias, index) && SetHome(account, index);
}

bool VirtualRootHomeIndex::MoveHome(PSID account, const WCHAR* alias)
{
    size_t index = 0;
    if (!FindRoot(alias, index))
    {
        // The old root is no longer in the array, so there is no mark to clear and only the index
        // entry goes.
        m_homes.erase(SidKey(account));
        return false;
    }
    return ClearHome(account, m_roots[index].m_alias, m_roots[index].m_users.GetValue());
}
