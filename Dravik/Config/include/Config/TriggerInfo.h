#pragma once
// The trigger definitions that the settings record holds ("Triggers"): per event any number of definitions, each
// with its switches, its actions and its conditions, and the run-time triggers made from the enabled ones. The
// firing of triggers and their actions belongs to the trigger machinery; this is what the settings need to hold,
// copy, compare, store and hand out the definitions.

#include "Config/SubkeyArray.h"

#include "Core/ILookupEntity.h"
#include "Core/IRandomSource.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VCriticalSection.h"
#include "Core/VUnicodeString.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TriggerAction;

// One action of a definition: what to do when the trigger fires. The kinds ("Command", "Email", "FileOp",
// "Transfer") add their own values; the position in the definition is the order of execution.
class ActionInfo
{
public:
    virtual ~ActionInfo();
    // True when the common values or the kind's own differ (texts with case); subkey names are not compared.
    virtual bool operator!=(const ActionInfo& other) const;
    // A copy of every value, the subkey name included.
    virtual ActionInfo* Clone() const = 0;
    virtual VUnicodeString GetDescription() const = 0;
    // The run-time action of one firing, with one reference (made by the trigger machinery).
    virtual TriggerAction* CreateAction() const = 0;
    // The kind's values, in their stored order; false at the first that could not be written.
    virtual bool Save(VProfileKey& key, IRandomSource* random, bool credentials) const = 0;

    // The action stored in the subkey (its kind chosen by "Type" in any case); null when the type is unknown or a
    // required value is missing. sequence receives "Sequence" read as a signed number, -1 when absent.
    static ActionInfo* Read(VProfileKey& key, const VUnicodeString& subkeyName, bool credentials, LONG& sequence);
    // The kind's values, then the common ones with the position as "Sequence".
    bool Write(VProfileKey& key, DWORD sequence, IRandomSource* random, bool credentials) const;

    VUnicodeString m_subkeyName;
    DWORD m_wait;
    VUnicodeString m_type;
    bool m_runAsDifferentUser;
    VUnicodeString m_username;
    VUnicodeString m_password;

protected:
    explicit ActionInfo(const WCHAR* type);
    ActionInfo(const ActionInfo& other);
};

class ActionInfoCommand : public ActionInfo
{
public:
    ActionInfoCommand();
    // An action converted from the single command of older configurations.
    ActionInfoCommand(const WCHAR* commandLine, DWORD wait);
    bool operator!=(const ActionInfo& other) const override;
    ActionInfo* Clone() const override;
    VUnicodeString GetDescription() const override;
    TriggerAction* CreateAction() const override;
    bool Save(VProfileKey& key, IRandomSource* random, bool credentials) const override;
    static ActionInfoCommand* Load(VProfileKey& key);

    VUnicodeString m_commandLine;
};

class ActionInfoEmail : public ActionInfo
{
public:
    ActionInfoEmail();
    bool operator!=(const ActionInfo& other) const override;
    ActionInfo* Clone() const override;
    VUnicodeString GetDescription() const override;
    TriggerAction* CreateAction() const override;
    bool Save(VProfileKey& key, IRandomSource* random, bool credentials) const override;
    // Every line end of the stored body becomes CR LF.
    static ActionInfoEmail* Load(VProfileKey& key);

    VUnicodeString m_from;
    VUnicodeString m_to;
    VUnicodeString m_subject;
    VUnicodeString m_body;
};

class ActionInfoFileOps : public ActionInfo
{
public:
    ActionInfoFileOps();
    bool operator!=(const ActionInfo& other) const override;
    ActionInfo* Clone() const override;
    VUnicodeString GetDescription() const override;
    TriggerAction* CreateAction() const override;
    bool Save(VProfileKey& key, IRandomSource* random, bool credentials) const override;
    static ActionInfoFileOps* Load(VProfileKey& key);

    bool m_overwrite;
    // "Move" moves; any other text copies.
    VUnicodeString m_operation;
    VUnicodeString m_destinationFolder;
    VUnicodeString m_destinationFilename;
};

class ActionInfoTransfer : public ActionInfo
{
public:
    ActionInfoTransfer();
    bool operator!=(const ActionInfo& other) const override;
    ActionInfo* Clone() const override;
    VUnicodeString GetDescription() const override;
    TriggerAction* CreateAction() const override;
    // The credentials go only with the switch; a protected string that cannot be written fails the save.
    bool Save(VProfileKey& key, IRandomSource* random, bool credentials) const override;
    static ActionInfoTransfer* Load(VProfileKey& key, bool credentials);
    // "user@host#port", then ":" with the folder and the file name when either is set.
    VUnicodeString GetDestination() const;

    VUnicodeString m_hostname;
    USHORT m_port;
    VUnicodeString m_transferUsername;
    // Off for a new definition: an unknown host key is taken only when the administrator says so.
    bool m_acceptHostKey;
    VUnicodeString m_destinationFolder;
    VUnicodeString m_destinationFilename;
    bool m_deleteSource;
    bool m_logToFile;
    VUnicodeString m_logFileName;
    VUnicodeString m_authenticationMethods;
    VUnicodeString m_transferPassword;
    VUnicodeString m_publicKeyFile;
    bool m_passphraseProtected;
    VUnicodeString m_passphrase;
};

class ITriggerHelper;
class VReportMessageParams;
struct IUser;

// Which virtual root and which users a definition fires for.
class TriggerCondition
{
public:
    explicit TriggerCondition(ILookupEntity* resolver);
    // The copy has its own lock and no cached account-list text.
    TriggerCondition(const TriggerCondition& other);
    TriggerCondition& operator=(const TriggerCondition&) = delete;
    bool operator!=(const TriggerCondition& other) const;

    // The event's virtual root (after "%USER%" in the condition's root) and its user (right 1 of the users);
    // on a match the root's and the users' texts are added to the message. Without a user a condition that
    // needs one does not match.
    bool Matches(IUser* user, const VUnicodeString& virtualRoot, ITriggerHelper* helper,
                 VReportMessageParams& message);
    // The accounts of the users' entries joined with ",": internal database names first, then the system's.
    VUnicodeString GetUserListText(ITriggerHelper* helper);

    VUnicodeString m_subkeyName;
    bool m_fireForAllVirtualRoots;
    VUnicodeString m_virtualRoot;
    bool m_fireForAllUsers;
    VSecurityDescriptor m_users;

private:
    VCriticalSection m_lock;
    VUnicodeString m_userListText;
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
    ActionInfo* GetAction(size_t index) const
    {
        return m_actions.at(index);
    }
    size_t GetConditionCount() const
    {
        return m_conditions.size();
    }
    TriggerCondition* GetCondition(size_t index) const
    {
        return m_conditions.at(index);
    }
    void DeleteActions();
    void DeleteConditions();
    // Back to a new definition's state: not enabled, firing for all, no comment, actions or conditions.
    void Clear();
    // Fire Trigger For All, else the first condition that matches (its texts added to the message).
    bool Matches(IUser* user, const VUnicodeString& virtualRoot, ITriggerHelper* helper,
                 VReportMessageParams& message) const;
    // Subkey names and next indexes are not compared.
    bool operator!=(const TriggerInfo& other) const;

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
    // Takes the definition out of the group and deletes it; false when the group does not hold it.
    bool Remove(TriggerInfo* definition);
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

