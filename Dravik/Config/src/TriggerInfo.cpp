#include "Config/TriggerInfo.h"

#include "Config/ProfileValidatedSettings.h"

#include "Core/VBlowfishString.h"

const WCHAR* const g_triggerEvents[10] = {u"Upload",        u"Download",    u"Failed Authentication",
                                          u"Login",         u"Logout",      u"File Rename",
                                          u"File Delete",   u"Folder Create", u"Folder Rename",
                                          u"Folder Delete"};

namespace
{
enum class ValueKind
{
    Text,
    Number,
    // Enciphered in the store, read and written only with the credentials.
    Secret,
    // Plain text read and written only with the credentials.
    CredentialText,
};

struct ActionValue
{
    const WCHAR* name;
    ValueKind kind;
};

struct ActionKind
{
    const WCHAR* type;
    std::vector<ActionValue> values;
};

const std::vector<ActionKind>& ActionKinds()
{
    static const std::vector<ActionKind> kinds = {
        {u"Command", {{u"Action", ValueKind::Text}}},
        {u"Email",
         {{u"From", ValueKind::Text}, {u"To", ValueKind::Text}, {u"Subject", ValueKind::Text}, {u"Body", ValueKind::Text}}},
        {u"FileOp",
         {{u"FileOp", ValueKind::Text},
          {u"Destination Folder", ValueKind::Text},
          {u"Destination Filename", ValueKind::Text},
          {u"Overwrite", ValueKind::Number}}},
        {u"Transfer",
         {{u"Hostname", ValueKind::Text},
          {u"Port", ValueKind::Number},
          {u"Automatically Accept Hostkey", ValueKind::Number},
          {u"Destination Folder", ValueKind::Text},
          {u"Destination Filename", ValueKind::Text},
          {u"Delete Source File on Successful Transfer", ValueKind::Number},
          {u"Log File Transfer Output to a File", ValueKind::Number},
          {u"Log File Name", ValueKind::Text},
          {u"Authentication Methods", ValueKind::Text},
          {u"Publickey Filename", ValueKind::Text},
          {u"Publickey is Passphrase Protected", ValueKind::Number},
          {u"SFTP Transfer Username", ValueKind::CredentialText},
          {u"SFTP Transfer Password", ValueKind::Secret},
          {u"SFTP Transfer Passphrase", ValueKind::Secret}}},
    };
    return kinds;
}

const ActionKind* FindKind(const WCHAR* type)
{
    for (const ActionKind& kind : ActionKinds())
        if (VUnicodeString(type).CompareNoCase(kind.type) == 0)
            return &kind;
    return nullptr;
}

std::u16string Key(const WCHAR* text)
{
    return std::u16string(text);
}
} // namespace

ActionInfo::ActionInfo(const WCHAR* type)
    : m_wait(0), m_type(type), m_hasSequence(false), m_sequence(0), m_runAsDifferentUser(false),
      m_password(u"", Str::Sensitive)
{
}

ActionInfo::~ActionInfo() = default;

ActionInfo* ActionInfo::Load(VProfileKey& key, const VUnicodeString& type, bool credentials)
{
    const ActionKind* kind = FindKind(type);
    if (kind == nullptr)
        return nullptr;
    auto* action = new ActionInfo(type);
    for (const ActionValue& value : kind->values)
    {
        VUnicodeString text;
        DWORD number = 0;
        switch (value.kind)
        {
        case ValueKind::Text:
            if (!key.GetString(value.name, text))
            {
                delete action;
                return nullptr;
            }
            action->SetValue(value.name, text);
            break;
        case ValueKind::Number:
            if (!key.GetDword(value.name, number))
            {
                delete action;
                return nullptr;
            }
            action->SetNumber(value.name, number);
            break;
        case ValueKind::CredentialText:
            if (credentials && key.GetString(value.name, text))
                action->SetValue(value.name, text);
            break;
        case ValueKind::Secret:
            if (credentials && key.GetString(value.name, text))
                action->SetValue(value.name, VUnicodeString(VDecryptBlowfishString(text), Str::Sensitive));
            break;
        }
    }
    return action;
}

bool ActionInfo::SaveValues(VProfileKey& key, IRandomSource* random, bool credentials) const
{
    const ActionKind* kind = FindKind(m_type);
    if (kind == nullptr)
        return false;
    for (const ActionValue& value : kind->values)
    {
        bool written = true;
        switch (value.kind)
        {
        case ValueKind::Text:
            written = key.SetString(value.name, GetValue(value.name));
            break;
        case ValueKind::Number:
            written = key.SetDword(value.name, GetNumber(value.name));
            break;
        case ValueKind::CredentialText:
            written = !credentials || key.SetString(value.name, GetValue(value.name));
            break;
        case ValueKind::Secret:
            written = !credentials || SetProtectedString(key, value.name, GetValue(value.name), random);
            break;
        }
        if (!written)
            return false;
    }
    return true;
}

bool ActionInfo::operator==(const ActionInfo& other) const
{
    return m_wait == other.m_wait && m_type == other.m_type && m_runAsDifferentUser == other.m_runAsDifferentUser &&
           m_username == other.m_username && m_password == other.m_password && m_values == other.m_values &&
           m_numbers == other.m_numbers;
}

VUnicodeString ActionInfo::GetValue(const WCHAR* name) const
{
    const auto found = m_values.find(Key(name));
    return found == m_values.end() ? VUnicodeString() : found->second;
}

void ActionInfo::SetValue(const WCHAR* name, const VUnicodeString& value)
{
    m_values[Key(name)] = value;
}

DWORD ActionInfo::GetNumber(const WCHAR* name) const
{
    const auto found = m_numbers.find(Key(name));
    return found == m_numbers.end() ? 0 : found->second;
}

void ActionInfo::SetNumber(const WCHAR* name, DWORD value)
{
    m_numbers[Key(name)] = value;
}

ActionInfoCommand::ActionInfoCommand(const WCHAR* commandLine, DWORD wait) : ActionInfo(u"Command")
{
    SetValue(u"Action", VUnicodeString(commandLine));
    m_wait = wait;
}

TriggerCondition::TriggerCondition(ILookupEntity* resolver)
    : m_fireForAllVirtualRoots(true), m_fireForAllUsers(true), m_users(g_useRights, resolver)
{
}

bool TriggerCondition::operator==(const TriggerCondition& other) const
{
    return m_fireForAllVirtualRoots == other.m_fireForAllVirtualRoots && m_virtualRoot == other.m_virtualRoot &&
           m_fireForAllUsers == other.m_fireForAllUsers && m_users == other.m_users;
}

TriggerInfo::TriggerInfo(ILookupEntity* resolver)
    : m_enabled(0), m_fireForAll(1), m_nextAction(0), m_nextCondition(0), m_resolver(resolver)
{
}

TriggerInfo::TriggerInfo(const TriggerInfo& other)
    : m_subkeyName(other.m_subkeyName), m_enabled(other.m_enabled), m_fireForAll(other.m_fireForAll),
      m_comment(other.m_comment), m_nextAction(other.m_nextAction), m_nextCondition(other.m_nextCondition),
      m_resolver(other.m_resolver)
{
    for (const ActionInfo* action : other.m_actions)
        m_actions.push_back(new ActionInfo(*action));
    for (const TriggerCondition* condition : other.m_conditions)
        m_conditions.push_back(new TriggerCondition(*condition));
}

TriggerInfo::~TriggerInfo()
{
    for (ActionInfo* action : m_actions)
        delete action;
    for (TriggerCondition* condition : m_conditions)
        delete condition;
}

void TriggerInfo::SetLookupEntity(ILookupEntity* resolver)
{
    m_resolver = resolver;
    for (TriggerCondition* condition : m_conditions)
        condition->m_users.SetNameResolver(resolver);
}

void TriggerInfo::AddAction(ActionInfo* action)
{
    m_actions.push_back(action);
}

void TriggerInfo::AddCondition(TriggerCondition* condition)
{
    condition->m_users.SetNameResolver(m_resolver);
    m_conditions.push_back(condition);
}

bool TriggerInfo::operator==(const TriggerInfo& other) const
{
    if (m_enabled != other.m_enabled || m_fireForAll != other.m_fireForAll || !(m_comment == other.m_comment) ||
        m_actions.size() != other.m_actions.size() || m_conditions.size() != other.m_conditions.size())
        return false;
    for (size_t i = 0; i < m_actions.size(); ++i)
        if (!(*m_actions[i] == *other.m_actions[i]))
            return false;
    for (size_t i = 0; i < m_conditions.size(); ++i)
        if (!(*m_conditions[i] == *other.m_conditions[i]))
            return false;
    return true;
}

TriggerGroup::TriggerGroup(ILookupEntity* resolver) : m_nextIndex(0), m_resolver(resolver)
{
}

TriggerGroup::~TriggerGroup()
{
    RemoveAll();
}

void TriggerGroup::Add(TriggerInfo* definition)
{
    definition->SetLookupEntity(m_resolver);
    m_definitions.push_back(definition);
}

void TriggerGroup::RemoveAll()
{
    for (TriggerInfo* definition : m_definitions)
        delete definition;
    m_definitions.clear();
}

void TriggerGroup::SetLookupEntity(ILookupEntity* resolver)
{
    m_resolver = resolver;
    for (TriggerInfo* definition : m_definitions)
        definition->SetLookupEntity(resolver);
}

std::uint32_t TriggerGroup::GetCount() const
{
    return static_cast<std::uint32_t>(m_definitions.size());
}

VUnicodeString TriggerGroup::GetSubkeyName(std::uint32_t index) const
{
    return m_definitions.at(index)->m_subkeyName;
}

TriggerInfoArray::TriggerInfoArray() : m_resolver(nullptr)
{
}

TriggerInfoArray::TriggerInfoArray(const TriggerInfoArray& other) : m_resolver(nullptr)
{
    *this = other;
}

TriggerInfoArray& TriggerInfoArray::operator=(const TriggerInfoArray& other)
{
    if (this == &other)
        return *this;
    RemoveAll();
    m_resolver = other.m_resolver;
    for (const auto& [event, group] : other.m_groups)
    {
        auto* copy = new TriggerGroup(m_resolver);
        copy->m_nextIndex = group->m_nextIndex;
        for (size_t i = 0; i < group->GetCountOfDefinitions(); ++i)
            copy->Add(new TriggerInfo(*group->GetAt(i)));
        m_groups[event] = copy;
    }
    return *this;
}

TriggerInfoArray::~TriggerInfoArray()
{
    RemoveAll();
}

void TriggerInfoArray::SetLookupEntity(ILookupEntity* resolver)
{
    m_resolver = resolver;
    for (auto& [event, group] : m_groups)
        group->SetLookupEntity(resolver);
}

TriggerGroup* TriggerInfoArray::Find(const WCHAR* event) const
{
    const VUnicodeString wanted(event);
    for (const auto& [name, group] : m_groups)
        if (name.size() == wanted.GetLength() && wanted.CompareNoCase(name.c_str()) == 0)
            return group;
    return nullptr;
}

void TriggerInfoArray::Add(const WCHAR* event, TriggerInfo* definition)
{
    TriggerGroup* group = Find(event);
    if (group == nullptr)
    {
        group = new TriggerGroup(m_resolver);
        m_groups[std::u16string(event)] = group;
    }
    group->Add(definition);
}

void TriggerInfoArray::ClearEvent(const WCHAR* event)
{
    if (TriggerGroup* group = Find(event))
        group->RemoveAll();
}

void TriggerInfoArray::RemoveAll()
{
    for (auto& [event, group] : m_groups)
        delete group;
    m_groups.clear();
}

bool TriggerInfoArray::operator!=(const TriggerInfoArray& other) const
{
    if (m_groups.size() != other.m_groups.size())
        return true;
    for (const auto& [event, group] : m_groups)
    {
        const auto found = other.m_groups.find(event);
        if (found == other.m_groups.end() || group->GetCountOfDefinitions() != found->second->GetCountOfDefinitions())
            return true;
        for (size_t i = 0; i < group->GetCountOfDefinitions(); ++i)
            if (!(*group->GetAt(i) == *found->second->GetAt(i)))
                return true;
    }
    return false;
}

Trigger::Trigger(const WCHAR* event) : m_event(event), m_definition(nullptr), m_fireForAll(true)
{
}

Trigger::~Trigger() = default;

void Trigger::Configure(const TriggerInfo* definition)
{
    m_definition = definition;
    m_fireForAll = definition->m_fireForAll != 0;
}

AuthenticationTrigger::AuthenticationTrigger(const WCHAR* event) : Trigger(event)
{
}
