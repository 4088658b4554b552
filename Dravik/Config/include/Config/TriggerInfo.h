#pragma once
// The trigger definitions that the settings record holds ("Triggers"): per event any number of definitions, each
// with its switches, its actions and its conditions, and the run-time triggers made from the enabled ones. The
// firing of triggers and their actions belongs to the trigger machinery; this is what the settings need to hold,
// copy, compare, store and hand out the definitions.

#include "Config/SubkeyArray.h"

#include "Core/ILookupEntity.h"
#include "Core/IRandomSource.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VUnicodeString.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One action of a definition: its kind ("Command", "Email", "FileOp", "Transfer") and the values of that kind,
// kept under their stored names.
class ActionInfo
{
public:
    explicit ActionInfo(const WCHAR* type);
    virtual ~ActionInfo();

    // The action of the kind named by the type (any case), read from its subkey; null for an unknown kind or when
    // a value the kind needs is missing.
    static ActionInfo* Load(VProfileKey& key, const VUnicodeString& type, bool credentials);
    // The kind's values; false at the first that could not be written.
    bool SaveValues(VProfileKey& key, IRandomSource* random, bool credentials) const;
    bool operator==(const ActionInfo& other) const;

    VUnicodeString GetValue(const WCHAR* name) const;
    void SetValue(const WCHAR* name, const VUnicodeString& value);
    DWORD GetNumber(const WCHAR* name) const;
    void SetNumber(const WCHAR* name, DWORD value);

    VUnicodeString m_subkeyName;
    DWORD m_wait;
    VUnicodeString m_type;
    bool m_hasSequence;
    int m_sequence;
    bool m_runAsDifferentUser;
    VUnicodeString m_username;
    VUnicodeString m_password;

private:
    std::map<std::u16string, VUnicodeString> m_values;
    std::map<std::u16string, DWORD> m_numbers;
};

// A "Command" action: the command line, and the action's wait.
class ActionInfoCommand : public ActionInfo
{
public:
    ActionInfoCommand(const WCHAR* commandLine, DWORD wait);
};

class TriggerCondition
{
public:
    explicit TriggerCondition(ILookupEntity* resolver);
    bool operator==(const TriggerCondition& other) const;

    VUnicodeString m_subkeyName;
    bool m_fireForAllVirtualRoots;
    VUnicodeString m_virtualRoot;
    bool m_fireForAllUsers;
    VSecurityDescriptor m_users;
};

class TriggerInfo
{
public:
    explicit TriggerInfo(ILookupEntity* resolver);
    TriggerInfo(const TriggerInfo& other);
    TriggerInfo& operator=(const TriggerInfo&) = delete;
    virtual ~TriggerInfo();

    void SetLookupEntity(ILookupEntity* resolver);
    // Takes ownership.
    void AddAction(ActionInfo* action);
    void AddCondition(TriggerCondition* condition);
    size_t GetActionCount() const
    {
        return m_actions.size();
    }
    ActionInfo* GetActionAt(size_t index) const
    {
        return m_actions.at(index);
    }
    size_t GetConditionCount() const
    {
        return m_conditions.size();
    }
    TriggerCondition* GetConditionAt(size_t index) const
    {
        return m_conditions.at(index);
    }
    bool operator==(const TriggerInfo& other) const;

    VUnicodeString m_subkeyName;
    BYTE m_enabled;
    BYTE m_fireForAll;
    VUnicodeString m_comment;
    std::uint64_t m_nextAction;
    std::uint64_t m_nextCondition;

private:
    friend class ProfileTriggerData;
    ILookupEntity* m_resolver;
    std::vector<ActionInfo*> m_actions;
    std::vector<TriggerCondition*> m_conditions;
};

class TriggerGroup : public ISubkeyArray
{
public:
    explicit TriggerGroup(ILookupEntity* resolver);
    ~TriggerGroup() override;

    size_t GetCountOfDefinitions() const
    {
        return m_definitions.size();
    }
    TriggerInfo* GetAt(size_t index) const
    {
        return m_definitions.at(index);
    }
    // Takes ownership and gives the definition the group's resolver.
    void Add(TriggerInfo* definition);
    void RemoveAll();
    void SetLookupEntity(ILookupEntity* resolver);

    std::uint32_t GetCount() const override;
    VUnicodeString GetSubkeyName(std::uint32_t index) const override;

    std::uint64_t m_nextIndex;

private:
    ILookupEntity* m_resolver;
    std::vector<TriggerInfo*> m_definitions;
};

class TriggerInfoArray
{
public:
    TriggerInfoArray();
    TriggerInfoArray(const TriggerInfoArray& other);
    TriggerInfoArray& operator=(const TriggerInfoArray& other);
    ~TriggerInfoArray();

    void SetLookupEntity(ILookupEntity* resolver);
    // The group of the event, names compared ignoring case; null when there is none.
    TriggerGroup* Find(const WCHAR* event) const;
    // Appends to the event's group, made when missing; the array owns the definition.
    void Add(const WCHAR* event, TriggerInfo* definition);
    // Deletes the event's definitions; the group stays.
    void ClearEvent(const WCHAR* event);
    void RemoveAll();
    bool operator!=(const TriggerInfoArray& other) const;

private:
    ILookupEntity* m_resolver;
    std::map<std::u16string, TriggerGroup*> m_groups;
};

// The events in the order they are read and written.
extern const WCHAR* const g_triggerEvents[10];

class CorvaneConfig;
class TriggerSubstitutions;
struct IClientSession;
struct ILogTriggerSink;

// A run-time trigger of one event, made from an enabled definition.
class Trigger
{
public:
    explicit Trigger(const WCHAR* event);
    virtual ~Trigger();

    // Keeps the definition and copies its switches.
    void Configure(const TriggerInfo* definition);
    // Tests the definition against the event's user and virtual root and, when it matches, logs the match and
    // runs the actions with the substitutions and the event's path (empty for events without a file). Part of the
    // trigger machinery (Dravik/Triggers).
    void Fire(ILogTriggerSink* sink, const TriggerSubstitutions& substitutions, const VUnicodeString& path,
              IClientSession* session, const VUnicodeString& virtualRoot, CorvaneConfig* config);

    const VUnicodeString& GetEvent() const
    {
        return m_event;
    }
    const TriggerInfo* GetDefinition() const
    {
        return m_definition;
    }

protected:
    VUnicodeString m_event;
    const TriggerInfo* m_definition;
    bool m_fireForAll;
};

// The trigger of "Login", "Logout" and "Failed Authentication".
class AuthenticationTrigger : public Trigger
{
public:
    explicit AuthenticationTrigger(const WCHAR* event);
};
