#include "Config/ProfileTriggers.h"

#include "Config/ConfigLog.h"
#include "ConfigSettingsMessages.h"

#include "Core/VBlowfishString.h"

#include <algorithm>
#include <memory>

namespace
{
VUnicodeString EventBase(const WCHAR* event)
{
    VUnicodeString base(event);
    base += u" Trigger";
    return base;
}

// The names a save keeps under a base: the group's, and those of definitions that could not be read.
class KeptSubkeys : public ISubkeyArray
{
public:
    KeptSubkeys(const ISubkeyArray* group, const VStringArray& unreadable) : m_group(group), m_unreadable(unreadable)
    {
    }
    std::uint32_t GetCount() const override
    {
        return (m_group != nullptr ? m_group->GetCount() : 0) + static_cast<std::uint32_t>(m_unreadable.GetCount());
    }
    VUnicodeString GetSubkeyName(std::uint32_t index) const override
    {
        const std::uint32_t own = m_group != nullptr ? m_group->GetCount() : 0;
        return index < own ? m_group->GetSubkeyName(index) : m_unreadable[index - own];
    }

private:
    const ISubkeyArray* m_group;
    const VStringArray& m_unreadable;
};

class ElementNames : public ISubkeyArray
{
public:
    explicit ElementNames(std::vector<VUnicodeString> names) : m_names(std::move(names))
    {
    }
    std::uint32_t GetCount() const override
    {
        return static_cast<std::uint32_t>(m_names.size());
    }
    VUnicodeString GetSubkeyName(std::uint32_t index) const override
    {
        return m_names.at(index);
    }

private:
    std::vector<VUnicodeString> m_names;
};

TriggerCondition* ReadCondition(VProfileKey& key, const VUnicodeString& subkeyName, ILookupEntity* resolver)
{
    auto condition = std::make_unique<TriggerCondition>(resolver);
    DWORD allRoots = 0;
    DWORD allUsers = 0;
    if (!key.GetString(u"Virtual Root", condition->m_virtualRoot) ||
        !key.GetDword(u"Fire Trigger For All Virtual Roots", allRoots) ||
        !key.GetSecurity(u"Users", condition->m_users) || !key.GetDword(u"Fire Trigger For All Users", allUsers))
        return nullptr;
    condition->m_subkeyName = subkeyName;
    condition->m_fireForAllVirtualRoots = allRoots != 0;
    condition->m_fireForAllUsers = allUsers != 0;
    return condition.release();
}
} // namespace

ProfileTriggerData::ProfileTriggerData() : m_credentials(1), m_random(nullptr), m_resolver(nullptr)
{
}

ProfileTriggerData::ProfileTriggerData(const ProfileTriggerData& other)
    : VProfileData(other), m_credentials(other.m_credentials), m_random(other.m_random),
      m_resolver(other.m_resolver), m_unreadable(other.m_unreadable)
{
    if (m_random != nullptr)
        m_random->AddRef();
}

ProfileTriggerData::~ProfileTriggerData()
{
    if (m_random != nullptr)
        m_random->Release();
}

void ProfileTriggerData::SetRandomSource(IRandomSource* random)
{
    if (random != nullptr)
        random->AddRef();
    if (m_random != nullptr)
        m_random->Release();
    m_random = random;
}

TriggerInfo* ProfileTriggerData::ReadDefinition(VProfileKey& key, const VUnicodeString& subkeyName,
                                                ILookupEntity* resolver, bool credentials)
{
    auto definition = std::make_unique<TriggerInfo>(resolver);
    definition->m_subkeyName = subkeyName;
    DWORD enabled = 0;
    DWORD fireForAll = 0;
    if (!key.GetDword(u"Enabled", enabled) || !key.GetDword(u"Fire Trigger For All", fireForAll))
        return nullptr;
    definition->m_enabled = enabled != 0 ? 1 : 0;
    definition->m_fireForAll = fireForAll != 0 ? 1 : 0;
    key.GetString(u"Comment", definition->m_comment);

    // Actions with a position run in its order (equal positions in the order read), those without one last.
    std::vector<std::pair<LONG, ActionInfo*>> ordered;
    std::vector<ActionInfo*> unordered;
    bool readable = true;
    for (const VUnicodeString& name : ListSubkeyArrayElements(key, u"Action"))
    {
        VUnicodeString elementName = name;
        const std::unique_ptr<VProfileKey> element{
            OpenSubkeyArrayElement(key, u"Action", elementName, definition->m_nextAction)};
        LONG sequence = -1;
        ActionInfo* action = ActionInfo::Read(*element, elementName, credentials, sequence);
        if (action == nullptr)
        {
            readable = false;
            break;
        }
        if (sequence >= 0)
            ordered.emplace_back(sequence, action);
        else
            unordered.push_back(action);
    }
    if (readable)
        for (const VUnicodeString& name : ListSubkeyArrayElements(key, u"Condition"))
        {
            VUnicodeString elementName = name;
            const std::unique_ptr<VProfileKey> condition{
                OpenSubkeyArrayElement(key, u"Condition", elementName, definition->m_nextCondition)};
            TriggerCondition* read = ReadCondition(*condition, elementName, resolver);
            if (read == nullptr)
            {
                readable = false;
                break;
            }
            definition->AddCondition(read);
        }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [sequence, action] : ordered)
        definition->AddAction(action);
    for (ActionInfo* action : unordered)
        definition->AddAction(action);
    if (!readable)
        return nullptr;
    return definition.release();
}

bool ProfileTriggerData::ReadKeyValue(VProfileKey* key, const WCHAR* name, TriggerInfoArray& triggers)
{
    if (key == nullptr || !key->SubkeyExists(name))
        return false;
    ILookupEntity* resolver = m_resolver;
    triggers.RemoveAll();
    triggers.SetLookupEntity(resolver);
    m_unreadable.RemoveAll();
    VProfileKey store(*key, name);
    for (const WCHAR* event : g_triggerEvents)
    {
        const VUnicodeString base = EventBase(event);
        std::uint64_t counter = 0;
        for (const VUnicodeString& storedName : ListSubkeyArrayElements(store, base))
        {
            VUnicodeString subkeyName = storedName;
            const std::unique_ptr<VProfileKey> element(OpenSubkeyArrayElement(store, base, subkeyName, counter));
            TriggerInfo* definition = ReadDefinition(*element, subkeyName, resolver, m_credentials != 0);
            if (definition == nullptr)
            {
                LogConfigMessage(ConfigTopicWarning, MSG_CONFIG_BAD_TRIGGER, storedName);
                m_unreadable.Add(storedName);
                continue;
            }
            triggers.Add(event, definition);
        }
        if (TriggerGroup* group = triggers.Find(event))
            group->m_nextIndex = counter;
    }
    return true;
}

bool ProfileTriggerData::WriteDefinition(VProfileKey& key, TriggerInfo& definition) const
{
    if (!key.SetDword(u"Enabled", definition.m_enabled != 0 ? 1 : 0) ||
        !key.SetDword(u"Fire Trigger For All", definition.m_fireForAll != 0 ? 1 : 0) ||
        !key.SetString(u"Comment", definition.m_comment))
        return false;
    const VSecurityDescriptor inherited;
    std::vector<VUnicodeString> actionNames;
    for (const ActionInfo* action : definition.m_actions)
        actionNames.push_back(action->m_subkeyName);
    const ElementNames actions(actionNames);
    DeleteSurplusSubkeys(key, u"Action", &actions, definition.m_nextAction);
    for (size_t i = 0; i < definition.m_actions.size(); ++i)
    {
        ActionInfo* action = definition.m_actions[i];
        const std::unique_ptr<VProfileKey> element(
            CreateSubkeyArrayElement(key, &inherited, action->m_subkeyName, u"Action", definition.m_nextAction));
        if (!action->Write(*element, static_cast<DWORD>(i), m_random, m_credentials != 0))
            return false;
    }
    std::vector<VUnicodeString> conditionNames;
    for (const TriggerCondition* condition : definition.m_conditions)
        conditionNames.push_back(condition->m_subkeyName);
    const ElementNames conditions(conditionNames);
    DeleteSurplusSubkeys(key, u"Condition", &conditions, definition.m_nextCondition);
    for (TriggerCondition* condition : definition.m_conditions)
    {
        const std::unique_ptr<VProfileKey> element(CreateSubkeyArrayElement(
            key, &inherited, condition->m_subkeyName, u"Condition", definition.m_nextCondition));
        if (!element->SetSecurity(u"Users", condition->m_users) ||
            !element->SetDword(u"Fire Trigger For All Users", condition->m_fireForAllUsers ? 1 : 0) ||
            !element->SetString(u"Virtual Root", condition->m_virtualRoot) ||
            !element->SetDword(u"Fire Trigger For All Virtual Roots", condition->m_fireForAllVirtualRoots ? 1 : 0))
            return false;
    }
    return true;
}

bool ProfileTriggerData::WriteKeyValue(VProfileKey* key, const WCHAR* name, TriggerInfoArray& triggers)
{
    if (key == nullptr)
        return false;
    const VSecurityDescriptor inherited;
    VProfileKey store(*key, name, &inherited);
    bool written = true;
    for (const WCHAR* event : g_triggerEvents)
    {
        const VUnicodeString base = EventBase(event);
        TriggerGroup* group = triggers.Find(event);
        const KeptSubkeys kept(group, m_unreadable);
        if (group == nullptr)
        {
            std::uint64_t unused = 0;
            DeleteSurplusSubkeys(store, base, &kept, unused);
            continue;
        }
        DeleteSurplusSubkeys(store, base, &kept, group->m_nextIndex);
        for (size_t i = 0; i < group->GetCountOfDefinitions(); ++i)
        {
            TriggerInfo* definition = group->GetAt(i);
            const std::unique_ptr<VProfileKey> element(
                CreateSubkeyArrayElement(store, &inherited, definition->m_subkeyName, base, group->m_nextIndex));
            if (!WriteDefinition(*element, *definition))
                written = false;
        }
    }
    return written;
}

void ProfileTriggers::SetLookupEntity(ILookupEntity* resolver)
{
    m_resolver = resolver;
    m_value.SetLookupEntity(resolver);
}
