/*
 * Keeps the list of virtual roots, each a path with an alias, a comment and user permissions, and
 * moves it between the configuration store and memory. Reading takes one subkey per root or, where
 * the list's subkey is missing, the older layout, which is then written straight back in the
 * current one. Permission masks are brought up to date while reading, and writing marks them so
 * that this is not repeated. m_nextIndex is shared by both directions: reading restarts it, and
 * writing hands it on when subkeys are created.
 */
#include "Config/VirtualRoot.h"

#include "Config/ConfigLog.h"
#include "ConfigSettingsMessages.h"

#include "Core/VAcl.h"

#include <algorithm>
#include <memory>

// The rights from read to deletedir each contain 0x5810, the bits EncodeVirtualRootAccessMask adds
// to its own smaller values: write is 0x202C | 0x5810 = 0x783C. The two tables have to change
// together.
const VSecurityRight g_virtualRootRights[] = {{0x1, u"use"},      {0x5812, u"read"},      {0x783C, u"write"},
                                              {0x5C10, u"deletefile"}, {0xDA50, u"list"}, {0x5890, u"create"},
                                              {0x5910, u"deletedir"},  {0x10000, u"home"}, {0, nullptr}};

namespace
{
constexpr WCHAR kBase[] = u"Virtual Root";

// Every entry rebuilt through the merges with its mask changed: allowed entries granted, denied ones denied,
// others dropped.
void RebuildMasks(VSecurityDescriptor& descriptor, ACCESS_MASK orBits, ACCESS_MASK andBits)
{
    VAcl rebuilt;
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
    {
        // Bits are added before the mask is cut, so andBits has the last word on what an entry
        // keeps.
        const ACCESS_MASK changed = (mask | orBits) & andBits;
        if (type == ACCESS_ALLOWED_ACE_TYPE)
            rebuilt.GrantSid(sid, changed, 0);
        else if (type == ACCESS_DENIED_ACE_TYPE)
            rebuilt.DenySid(sid, changed);
    }
    // The new list goes in only after the walk, because the iterator is still reading the
    // descriptor's own DACL until then.
    descriptor.SetDacl(rebuilt.Get());
}

// An unknown column gives every root the same empty key, so the stable sort then leaves the
// restricted roots in their present order.
const WCHAR* SortKey(const VirtualRoot& root, std::uint32_t column)
{
    switch (column)
    {
    case 0:
        return root.m_path;
    case 1:
        return root.m_alias;
    case 2:
        return root.m_comment;
    default:
        return u"";
    }
}
} // namespace

VirtualRoot::VirtualRoot() : m_users(g_virtualRootRights)
{
    m_users.SetName(u"Users");
}

VirtualRoot::VirtualRoot(const VirtualRoot& other) = default;

// Members are copied by name, so a new one has to be added here by hand; the defaulted copy
// constructor picks it up by itself.
VirtualRoot& VirtualRoot::operator=(const VirtualRoot& other)
{
    if (this != &other)
    {
        m_alias = other.m_alias;
        m_path = other.m_path;
        m_comment = other.m_comment;
        m_users = other.m_users;
        m_subkeyName = other.m_subkeyName;
    }
    return *this;
}

bool VirtualRoot::IsUnrestricted() const
{
    return m_path.IsEmpty() || m_path.CompareNoCase(u"<Unrestricted>") == 0;
}

VUnicodeString VirtualRoot::GetAlias() const
{
    return m_alias;
}

// The subkey name is left out: a root stored under another number is still the same root.
bool VirtualRoot::operator==(const VirtualRoot& other) const
{
    return m_alias == other.m_alias && m_path == other.m_path && m_comment == other.m_comment &&
           m_users.GetValue() == other.m_users.GetValue();
}

VirtualRootArray::VirtualRootArray() : m_sortColumn(0), m_descending(0)
{
}

// The order of the roots does not count, but the chosen sort column and direction do.
bool VirtualRootArray::operator==(const VirtualRootArray& other) const
{
    if (size() != other.size() || m_sortColumn != other.m_sortColumn || m_descending != other.m_descending)
        return false;
    for (const VirtualRoot& root : *this)
        if (std::find(other.begin(), other.end(), root) == other.end())
            return false;
    return true;
}

// Only the elements are replaced. The sort column and direction of this array stay, since the
// vector's assignment does not reach them.
void VirtualRootArray::AssignRoots(const VirtualRootArray& other)
{
    std::vector<VirtualRoot>::operator=(other);
}

// Names are matched without regard to case and the first match wins. "*" and "<Unrestricted>"
// stand for the root with an empty alias. When nothing matches, index keeps its old value.
bool VirtualRootArray::Find(const WCHAR* name, size_t& index) const
{
    const VUnicodeString wanted(name);
    const bool unrestricted = wanted == u"*" || wanted.CompareNoCase(u"<Unrestricted>") == 0;
    for (size_t i = 0; i < size(); ++i)
    {
        const VUnicodeString& alias = (*this)[i].m_alias;
        if (unrestricted ? alias.IsEmpty() : alias.CompareNoCase(wanted) == 0)
        {
            index = i;
            return true;
        }
    }
    return false;
}

void VirtualRootArray::Sort()
{
    const std::uint32_t column = m_sortColumn;
    const bool descending = m_descending != 0;
    // Roots of equal keys keep the list's order.
    std::stable_sort(begin(), end(), [column, descending](const VirtualRoot& a, const VirtualRoot& b) {
        // Unrestricted roots come first in both directions, which is why this is decided before
        // the order is reversed. Two of them count as equal, as a strict ordering requires.
        if (a.IsUnrestricted() || b.IsUnrestricted())
            return a.IsUnrestricted() && !b.IsUnrestricted();
        int order = VUnicodeString(SortKey(a, column)).CompareNoCase(SortKey(b, column));
        if (descending)
            order = -order;
        return order < 0;
    });
}

std::uint32_t VirtualRootArray::GetCount() const
{
    return static_cast<std::uint32_t>(size());
}

VUnicodeString VirtualRootArray::GetSubkeyName(std::uint32_t index) const
{
    return at(index).m_subkeyName;
}

ProfileVirtualRootsData::ProfileVirtualRootsData() : m_resolver(nullptr), m_persist(1), m_nextIndex(0)
{
}

// Each entry is "alias,path", split at the first comma so that a path may hold commas itself:
// "docs,C:\a,b" gives the alias "docs" and the path "C:\a,b". An entry without a comma is a path
// with no alias.
bool ProfileVirtualRootsData::ReadOlderLayout(VProfileKey* key, VirtualRootArray& roots)
{
    VStringArray entries;
    if (!key->GetMultiString(u"Sftp Roots", entries))
        return false;
    roots.clear();
    VProfileKey lists(*key, u"Sftp Roots");
    for (size_t i = 0; i < entries.GetCount(); ++i)
    {
        VirtualRoot root;
        // Characters that the ANSI code page cannot hold were lost in the older layout as well.
        const VUnicodeString entry(VString(entries[i]));
        const int comma = entry.Find(u',');
        if (comma >= 0)
        {
            root.m_alias = entry.Left(static_cast<size_t>(comma));
            root.m_path = entry.Mid(static_cast<size_t>(comma) + 1);
        }
        else
            root.m_path = entry;
        root.m_users.SetLookupEntity(m_resolver);
        // The permissions lie under the entry's position in the list, "0" for the first, so the
        // counter must follow the list exactly. The setting is then named "Users" again, as the
        // current layout expects.
        root.m_users.LoadOrDefault(&lists, VUnicodeString(std::to_string(i).c_str()),
                                   VSecurityDescriptor(g_virtualRootRights));
        root.m_users.SetName(u"Users");
        roots.push_back(root);
    }
    return true;
}

bool ProfileVirtualRootsData::ReadKeyValue(VProfileKey* key, const WCHAR* name, VirtualRootArray& roots)
{
    // With m_persist at 0 both reading and writing report success without touching the key or the
    // roots.
    if (m_persist == 0)
        return true;
    if (key == nullptr)
        return false;
    if (!key->SubkeyExists(name))
    {
        if (!ReadOlderLayout(key, roots))
            return false;
        // The outcome of this write does not affect the result: the roots have been read, even if
        // the key refuses the new layout.
        WriteKeyValue(key, name, roots);
        return true;
    }
    roots.clear();
    m_nextIndex = 0;
    VProfileKey list(*key, name);
    for (const VUnicodeString& storedName : ListSubkeyArrayElements(list, kBase))
    {
        VUnicodeString subkeyName = storedName;
        // The root keeps whatever subkeyName holds after this call, while the warning below uses
        // the name as it was listed.
        const std::unique_ptr<VProfileKey> element(OpenSubkeyArrayElement(list, kBase, subkeyName, m_nextIndex));
        VirtualRoot root;
        root.m_subkeyName = subkeyName;
        root.m_users.SetLookupEntity(m_resolver);
        // Path and alias are required, and a root lacking either is logged and skipped without
        // failing the list. The comment may be missing.
        if (!element->GetString(u"Path", root.m_path) || !element->GetString(u"Alias", root.m_alias))
        {
            LogConfigMessage(ConfigTopicWarning, MSG_CONFIG_BAD_VIRTUAL_ROOT, storedName);
            continue;
        }
        root.m_users.LoadOrDefault(element.get(), u"Users", VSecurityDescriptor(g_virtualRootRights));
        element->GetString(u"Comment", root.m_comment);
        DWORD migrated = 0;
        const bool hasMigrated = element->GetDword(u"Migrated Permissions", migrated);
        VSecurityDescriptor& users = root.m_users.GetValue();
        // No mark, or 0, switches on bits 1 to 15, so 0x1 becomes 0xFFFF. Mark 1 drops everything
        // above bit 15, so 0x15813 becomes 0x5813 and loses the home right. A mark of 2 or more
        // leaves the masks alone.
        if (!hasMigrated || migrated == 0)
            RebuildMasks(users, 0xFFFE, 0xFFFFFFFF);
        else if (migrated == 1)
            RebuildMasks(users, 0, 0xFFFF);
        roots.push_back(root);
    }
    VUnicodeString sortOrder;
    if (list.GetString(u"Sort Order", sortOrder))
    {
        const int comma = sortOrder.Find(u',');
        // Exactly one comma is accepted; otherwise the array keeps the order it had.
        // "Descending,Alias" sets m_descending to 1 and m_sortColumn to 1, and an unknown column
        // falls back to 0, the path.
        if (comma >= 0 && sortOrder.Find(u',', static_cast<size_t>(comma) + 1) < 0)
        {
            const VUnicodeString direction = sortOrder.Left(static_cast<size_t>(comma));
            const VUnicodeString column = sortOrder.Mid(static_cast<size_t>(comma) + 1);
            roots.m_descending = direction == u"Descending" ? 1 : 0;
            roots.m_sortColumn = column == u"Alias" ? 1 : column == u"Comment" ? 2 : 0;
        }
    }
    roots.Sort();
    return true;
}

bool ProfileVirtualRootsData::WriteKeyValue(VProfileKey* key, const WCHAR* name, VirtualRootArray& roots)
{
    if (m_persist == 0)
        return true;
    if (key == nullptr)
        return false;
    const VSecurityDescriptor inherited;
    VProfileKey list(*key, name, &inherited);
    DeleteSurplusSubkeys(list, kBase, &roots, m_nextIndex);
    bool written = true;
    for (VirtualRoot& root : roots)
    {
        const std::unique_ptr<VProfileKey> element(
            CreateSubkeyArrayElement(list, &inherited, root.m_subkeyName, kBase, m_nextIndex));
        // The mark 2 tells ReadKeyValue that these masks need no more changes. It comes last in
        // the chain, so it is not written once an earlier value has failed.
        const bool values = element->SetString(u"Path", root.m_path) && element->SetString(u"Alias", root.m_alias) &&
                            element->SetString(u"Comment", root.m_comment) &&
                            element->SetDword(u"Migrated Permissions", 2);
        const bool users = root.m_users.Save(element.get(), true);
        // A failed root is remembered but does not stop the others from being stored.
        if (!values || !users)
            written = false;
    }
    static const WCHAR* const directions[] = {u"Ascending", u"Descending"};
    static const WCHAR* const columns[] = {u"Root", u"Alias", u"Comment"};
    VUnicodeString sortOrder(roots.m_descending < 2 ? directions[roots.m_descending] : u"");
    sortOrder += u',';
    sortOrder += VUnicodeString(roots.m_sortColumn < 3 ? columns[roots.m_sortColumn] : u"");
    // SetString stands before written so that the sort order is stored even when a root has
    // failed.
    return list.SetString(u"Sort Order", sortOrder) && written;
}

// The resolver is kept as well as passed on, because roots read or assigned later have to be given
// it too.
void ProfileVirtualRoots::SetLookupEntity(ILookupEntity* resolver)
{
    m_resolver = resolver;
    for (VirtualRoot& root : m_value)
        root.m_users.SetLookupEntity(resolver);
}

void ProfileVirtualRoots::AssignRoots(const VirtualRootArray& roots)
{
    m_value.AssignRoots(roots);
    for (VirtualRoot& root : m_value)
        root.m_users.SetLookupEntity(m_resolver);
}

bool ProfileVirtualRoots::Validate(VReportMessageParams& report)
{
    for (VirtualRoot& root : m_value)
    {
        // An empty path means unrestricted and has no folder to check. Otherwise only the part
        // that CutAtVariables returns has to exist.
        if (!root.m_path.IsEmpty() && !IsExistingFolder(CutAtVariables(root.m_path)))
        {
            // The subkey name after the colon tells which root of the list is at fault.
            VUnicodeString key = GetName();
            key += u':';
            key += root.m_subkeyName;
            ReportInvalidPath(report, key, root.m_path);
            return false;
        }
        if (!root.m_users.Validate(report))
            return false;
    }
    return true;
}
