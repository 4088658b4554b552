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
    if (mask != 0)
        mask |= 0x5810;
    if (rights.home)
        mask |= kVirtualRootHomeBit;
    return mask;
}

VirtualRootRights DecodeVirtualRootAccessMask(ACCESS_MASK mask)
{
    VirtualRootRights rights;
    for (const auto& right : kRightBits)
        rights.*right.flag = (mask & right.bits) == right.bits;
    rights.home = (mask & kVirtualRootHomeBit) != 0;
    return rights;
}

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

void SetAceAccessMask(VSecurityDescriptor& descriptor, int index, const VirtualRootRights& rights)
{
    VAcl acl(descriptor.GetDacl());
    VAclIterator entries(acl);
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK* mask = nullptr;
    for (int i = 0; entries.NextMutable(type, sid, mask); ++i)
        if (i == index)
        {
            *mask = EncodeVirtualRootAccessMask(rights) | 0x1;
            break;
        }
    descriptor.SetDacl(acl.Get());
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
        while (entries.Next(type, sid, mask))
            if (type == ACCESS_ALLOWED_ACE_TYPE && (mask & kVirtualRootHomeBit) != 0)
                m_homes.emplace(SidKey(sid), root.m_alias);
    }
}

VUnicodeString VirtualRootHomeIndex::GetHome(PSID account) const
{
    const auto found = m_homes.find(SidKey(account));
    return found == m_homes.end() ? VUnicodeString() : found->second;
}

bool VirtualRootHomeIndex::ClearHomeFlag(PSID account, size_t rootIndex)
{
    VSecurityDescriptor& users = m_roots[rootIndex].m_users.GetValue();
    int index = 0;
    VirtualRootRights rights;
    bool denied = false;
    if (!FindAceBySid(users, account, index, rights, denied))
        return false;
    rights.home = false;
    SetAceAccessMask(users, index, rights);
    return true;
}

bool VirtualRootHomeIndex::SetHome(PSID account, size_t rootIndex)
{
    VirtualRoot& root = m_roots[rootIndex];
    VSecurityDescriptor& users = root.m_users.GetValue();
    int index = 0;
    VirtualRootRights rights;
    bool denied = false;
    if (!FindAceBySid(users, account, index, rights, denied) || denied)
        return false;
    const std::u16string key = SidKey(account);
    const auto home = m_homes.find(key);
    if (rights.home)
    {
        rights.home = false;
        SetAceAccessMask(users, index, rights);
        if (home != m_homes.end() && home->second.CompareNoCase(root.m_alias) == 0)
            m_homes.erase(home);
        return true;
    }
    if (home != m_homes.end())
    {
        if (!m_sink.OnHomeConflict(account, home->second, root.m_alias))
            return false;
        size_t oldIndex = 0;
        if (m_roots.Find(home->second.IsEmpty() ? u"*" : static_cast<const WCHAR*>(home->second), oldIndex))
            ClearHomeFlag(account, oldIndex);
    }
    rights.home = true;
    SetAceAccessMask(users, index, rights);
    m_homes[key] = root.m_alias;
    return true;
}

bool VirtualRootHomeIndex::ToggleHome(PSID account, const WCHAR* alias)
{
    size_t index = 0;
    return m_roots.Find(alias, index) && SetHome(account, index);
}

bool VirtualRootHomeIndex::MoveHome(PSID account, const WCHAR* alias)
{
    const auto home = m_homes.find(SidKey(account));
    size_t index = 0;
    if (!m_roots.Find(alias, index))
    {
        if (home != m_homes.end())
            m_homes.erase(home);
        return false;
    }
    if (home == m_homes.end() || home->second.CompareNoCase(m_roots[index].m_alias) != 0)
        return false;
    m_homes.erase(home);
    return ClearHomeFlag(account, index);
}
