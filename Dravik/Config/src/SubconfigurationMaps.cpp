#include "Config/SubconfigurationMaps.h"

#include "Config/ConfigLog.h"
#include "Config/FormatFilterRule.h"
#include "Config/InstallConfig.h"
#include "ConfigSettingsMessages.h"

#include "Core/VSettingText.h"

#include <memory>

namespace
{
constexpr WCHAR kUserMapBase[] = u"Subconfig";

// "type,address,file" into an item; exactly three fields.
bool ParseMapString(const VUnicodeString& text, NetmaskConfigItem& item)
{
    const int first = text.Find(u',');
    if (first < 0)
        return false;
    const int second = text.Find(u',', static_cast<size_t>(first) + 1);
    if (second < 0 || text.Find(u',', static_cast<size_t>(second) + 1) >= 0)
        return false;
    return item.Set(text.Left(static_cast<size_t>(first)),
                    text.Mid(static_cast<size_t>(first) + 1, static_cast<size_t>(second - first - 1)),
                    text.Mid(static_cast<size_t>(second) + 1));
}

VUnicodeString FormatMapString(const NetmaskConfigItem& item)
{
    VUnicodeString text = item.GetType();
    text += u',';
    text += item.GetAddress();
    text += u',';
    text += item.GetSubconfiguration();
    return text;
}
} // namespace

NetmaskConfigItem::NetmaskConfigItem() : m_entry(nullptr)
{
}

NetmaskConfigItem::NetmaskConfigItem(const NetmaskConfigItem& other) : m_entry(nullptr)
{
    *this = other;
}

NetmaskConfigItem& NetmaskConfigItem::operator=(const NetmaskConfigItem& other)
{
    if (this == &other)
        return *this;
    if (other.m_entry == nullptr)
    {
        delete m_entry;
        m_entry = nullptr;
    }
    else
        Set(other.GetType(), other.GetAddress(), other.GetSubconfiguration());
    return *this;
}

NetmaskConfigItem::~NetmaskConfigItem()
{
    delete m_entry;
}

bool NetmaskConfigItem::Set(const WCHAR* type, const WCHAR* address, const WCHAR* file)
{
    delete m_entry;
    m_entry = nullptr;
    const VUnicodeString kind(type);
    if (kind.IsEmpty() || VUnicodeString(address).IsEmpty() || VUnicodeString(file).IsEmpty())
        return false;
    if (kind.CompareNoCase(u"I") != 0 && kind.CompareNoCase(u"N") != 0)
        return false;
    VUnicodeString rule;
    FormatFilterRule(rule, type, u"allow", address, u"0", file);
    ConnectionFilterListEntry* entry = ConnectionFilterListEntry::Create(rule);
    if (entry == nullptr)
        return false;
    if (!entry->IsValid())
    {
        delete entry;
        return false;
    }
    m_entry = entry;
    return true;
}

VUnicodeString NetmaskConfigItem::GetType() const
{
    return m_entry != nullptr ? m_entry->GetType() : VUnicodeString();
}

VUnicodeString NetmaskConfigItem::GetAddress() const
{
    return m_entry != nullptr ? m_entry->GetAddress() : VUnicodeString();
}

VUnicodeString NetmaskConfigItem::GetSubconfiguration() const
{
    return m_entry != nullptr ? m_entry->GetComment() : VUnicodeString();
}

bool NetmaskConfigItem::operator!=(const NetmaskConfigItem& other) const
{
    return GetType().CompareNoCase(other.GetType()) != 0 || GetAddress().CompareNoCase(other.GetAddress()) != 0 ||
           !(GetSubconfiguration() == other.GetSubconfiguration());
}

NetmaskConfigArray::NetmaskConfigArray() : VArray<NetmaskConfigItem>(3)
{
}

NetmaskConfigArray::NetmaskConfigArray(const NetmaskConfigArray& other) : VArray<NetmaskConfigItem>(3)
{
    CopyElementsFrom(other);
}

NetmaskConfigArray& NetmaskConfigArray::operator=(const NetmaskConfigArray& other)
{
    CopyElementsFrom(other);
    return *this;
}

bool NetmaskConfigArray::operator!=(const NetmaskConfigArray& other) const
{
    return ElementsDiffer(other);
}

void NetmaskConfigArray::CollectSubconfigurations(std::set<std::u16string>& files) const
{
    for (size_t i = 0; i < GetCount(); ++i)
    {
        const VUnicodeString file = GetAt(i).GetSubconfiguration();
        files.emplace(static_cast<const WCHAR*>(file), file.GetLength());
    }
}

void NetmaskConfigArray::RemapPaths(const VUnicodeString& source, const VUnicodeString& target)
{
    for (size_t i = 0; i < GetCount(); ++i)
    {
        NetmaskConfigItem copy(GetAt(i));
        VUnicodeString file = copy.GetSubconfiguration();
        if (source.IsEmpty() && target.IsEmpty())
            VMakeLongPathName(file);
        else
            RemapPath(source, target, file);
        if (!copy.Set(copy.GetType(), copy.GetAddress(), file))
        {
            LogConfigMessage(ConfigTopicValidation, MSG_CONFIG_BAD_LOCATION_SUBCONFIG, FormatMapString(GetAt(i)));
            continue;
        }
        GetAt(i) = copy;
    }
}

bool ProfileNetmaskConfigData::ReadKeyValue(VProfileKey* key, const WCHAR* name, NetmaskConfigArray& items)
{
    VStringArray strings;
    if (key == nullptr || !key->GetMultiString(name, strings))
        return false;
    items.RemoveAll();
    for (size_t i = 0; i < strings.GetCount(); ++i)
    {
        NetmaskConfigItem item;
        if (ParseMapString(strings[i], item))
            items.Add(item);
        else
            LogConfigMessage(ConfigTopicWarning, MSG_CONFIG_BAD_LOCATION_SUBCONFIG, strings[i]);
    }
    return true;
}

bool ProfileNetmaskConfigData::WriteKeyValue(VProfileKey* key, const WCHAR* name, const NetmaskConfigArray& items)
{
    if (key == nullptr)
        return false;
    VStringArray strings;
    for (size_t i = 0; i < items.GetCount(); ++i)
        strings.Add(FormatMapString(items[i]));
    return key->SetMultiString(name, strings);
}

bool ProfileNetmaskConfig::ParseTextValue(const VString& text, IProfileTextReader* reader,
                                          IReportMessageParams* error)
{
    VStringArray lines;
    if (reader == nullptr || !reader->ReadList(lines, text, error))
        return false;
    m_value.RemoveAll();
    for (size_t i = 0; i < lines.GetCount(); ++i)
    {
        VUnicodeString line = lines[i];
        const int blank = line.Find(u' ');
        if (blank >= 0)
            line[blank] = u',';
        NetmaskConfigItem item;
        if (!ParseMapString(line, item))
        {
            VReportMessageParams problem(MSG_CONFIG_BAD_LOCATION_SUBCONFIG);
            problem.AddString(line);
            error->Reset(MSG_CONFIG_ERROR_ON_LINE);
            error->AddFormatted(u"%1!d!", static_cast<DWORD>(reader->GetLineNumber()));
            error->AddString(reader->GetFileName());
            error->AddString(problem.FormatText(FORMAT_MESSAGE_MAX_WIDTH_MASK));
            return false;
        }
        m_value.Add(item);
    }
    m_saved = m_value;
    SetModified(false);
    return true;
}

VUnicodeString ProfileNetmaskConfig::FindSubconfiguration(IInternetAddress* client) const
{
    for (size_t i = 0; i < m_value.GetCount(); ++i)
    {
        const ConnectionFilterListEntry* entry = m_value[i].GetEntry();
        if (entry != nullptr && entry->MatchesAddress(client, 0))
            return entry->GetComment();
    }
    return VUnicodeString();
}

UserConfigEntry::UserConfigEntry() : m_users(g_useRights)
{
    m_users.SetName(u"Users");
}

UserConfigArray::UserConfigArray() : m_resolver(nullptr)
{
}

UserConfigArray::UserConfigArray(const UserConfigArray& other) : ISubkeyArray(), m_resolver(other.m_resolver)
{
    for (const UserConfigEntry* entry : other.m_entries)
        m_entries.push_back(new UserConfigEntry(*entry));
}

UserConfigArray& UserConfigArray::operator=(const UserConfigArray& other)
{
    if (this != &other)
    {
        RemoveAll();
        m_resolver = other.m_resolver;
        for (const UserConfigEntry* entry : other.m_entries)
            m_entries.push_back(new UserConfigEntry(*entry));
    }
    return *this;
}

UserConfigArray::~UserConfigArray()
{
    RemoveAll();
}

void UserConfigArray::SetLookupEntity(ILookupEntity* resolver)
{
    m_resolver = resolver;
    for (UserConfigEntry* entry : m_entries)
        entry->m_users.SetLookupEntity(resolver);
}

size_t UserConfigArray::Add(UserConfigEntry* entry)
{
    entry->m_users.SetLookupEntity(m_resolver);
    m_entries.push_back(entry);
    return m_entries.size() - 1;
}

UserConfigEntry* UserConfigArray::GetAt(size_t index) const
{
    return m_entries.at(index);
}

void UserConfigArray::RemoveAt(size_t index)
{
    delete m_entries.at(index);
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
}

void UserConfigArray::RemoveAll()
{
    for (UserConfigEntry* entry : m_entries)
        delete entry;
    m_entries.clear();
}

bool UserConfigArray::operator!=(const UserConfigArray& other) const
{
    if (m_entries.size() != other.m_entries.size())
        return true;
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (!(m_entries[i]->m_path == other.m_entries[i]->m_path) ||
            m_entries[i]->m_users.GetValue() != other.m_entries[i]->m_users.GetValue())
            return true;
    return false;
}

std::uint32_t UserConfigArray::GetCount() const
{
    return static_cast<std::uint32_t>(m_entries.size());
}

VUnicodeString UserConfigArray::GetSubkeyName(std::uint32_t index) const
{
    return m_entries.at(index)->m_subkeyName;
}

ProfileUserConfig::ProfileUserConfig() : m_nextIndex(0)
{
}

bool ProfileUserConfig::ReadKeyValue(VProfileKey* key, const WCHAR* name, UserConfigArray& entries)
{
    if (key == nullptr || !key->SubkeyExists(name))
        return false;
    entries.RemoveAll();
    m_nextIndex = 0;
    VProfileKey map(*key, name);
    // The first entry that admits a user decides, so the list's order is its meaning.
    for (const VUnicodeString& storedName : ListSubkeyArrayElements(map, kUserMapBase))
    {
        VUnicodeString subkeyName = storedName;
        const std::unique_ptr<VProfileKey> element(
            OpenSubkeyArrayElement(map, kUserMapBase, subkeyName, m_nextIndex));
        auto entry = std::make_unique<UserConfigEntry>();
        entry->m_subkeyName = subkeyName;
        entry->m_users.SetLookupEntity(entries.GetLookupEntity());
        if (!element->GetString(u"Path", entry->m_path))
        {
            LogConfigMessage(ConfigTopicWarning, MSG_CONFIG_BAD_USER_SUBCONFIG, storedName);
            continue;
        }
        entry->m_users.LoadOrDefault(element.get(), u"Users", VSecurityDescriptor());
        entries.Add(entry.release());
    }
    return true;
}

bool ProfileUserConfig::WriteKeyValue(VProfileKey* key, const WCHAR* name, UserConfigArray& entries)
{
    if (key == nullptr)
        return false;
    const VSecurityDescriptor inherited;
    VProfileKey map(*key, name, &inherited);
    DeleteSurplusSubkeys(map, kUserMapBase, &entries, m_nextIndex);
    bool written = true;
    for (std::uint32_t i = 0; i < entries.GetCount(); ++i)
    {
        UserConfigEntry* entry = entries.GetAt(i);
        const std::unique_ptr<VProfileKey> element(
            CreateSubkeyArrayElement(map, &inherited, entry->m_subkeyName, kUserMapBase, m_nextIndex));
        const bool path = element->SetString(u"Path", entry->m_path);
        const bool users = entry->m_users.Save(element.get(), true);
        if (!path || !users)
            written = false;
    }
    return written;
}
