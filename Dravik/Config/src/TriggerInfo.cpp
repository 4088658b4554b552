/*
 * Holds the trigger settings in memory and converts actions to and from profile keys. An array
 * maps event names to groups, each group owns its triggers, and each trigger owns its actions and
 * conditions through raw pointers, so copying clones the whole tree and destruction walks it.
 * ActionInfo::Read picks the concrete action from the stored type, lets its Load read the specific
 * values and then fills in the common ones; Write calls Save and then adds the common values. The
 * name resolver is handed down from array to group to trigger to condition, both when it changes
 * and when something is added.
 */
#include "Config/TriggerInfo.h"

#include "Config/CorvaneConfig.h"
#include "Config/ProfileValidatedSettings.h"

#include "Core/VBlowfishString.h"

#include <memory>

// The size is written out: an eleventh name will not compile until the 10 is raised, and a removed
// name would leave a null pointer at the end.
const WCHAR* const g_triggerEvents[10] = {u"Upload",        u"Download",    u"Failed Authentication",
                                          u"Login",         u"Logout",      u"File Rename",
                                          u"File Delete",   u"Folder Create", u"Folder Rename",
                                          u"Folder Delete"};

namespace
{
// Any nonzero value counts as true. When the value cannot be read, flag keeps what it held, so a
// caller that ignores the result keeps its default.
bool ReadFlag(VProfileKey& key, const WCHAR* name, bool& flag)
{
    DWORD value = 0;
    if (!key.GetDword(name, value))
        return false;
    flag = value != 0;
    return true;
}

bool WriteFlag(VProfileKey& key, const WCHAR* name, bool flag)
{
    return key.SetDword(name, flag ? 1 : 0);
}

// A value that cannot be read gives an empty string, so callers can't tell it from a stored empty
// secret. Both results carry the Sensitive mark.
VUnicodeString ReadSecret(VProfileKey& key, const WCHAR* name)
{
    VUnicodeString stored;
    if (!key.GetString(name, stored))
        return VUnicodeString(u"", Str::Sensitive);
    return VUnicodeString(VDecryptBlowfishString(stored), Str::Sensitive);
}

// Splits at CR LF and at a lone LF and joins with CR LF; a lone CR stays.
VUnicodeString WithCrLfLineEnds(const VUnicodeString& text)
{
    VUnicodeString result;
    const WCHAR* p = text;
    for (size_t i = 0; i < text.GetLength(); ++i)
    {
        // The CR of a pair is dropped because the LF after it writes both characters: "a\r\nb\nc"
        // becomes "a\r\nb\r\nc". The length test comes before the look ahead, so a CR at the very
        // end is copied.
        if (p[i] == u'\r' && i + 1 < text.GetLength() && p[i + 1] == u'\n')
            continue;
        if (p[i] == u'\n')
            result += u"\r\n";
        else
            result += p[i];
    }
    return result;
}

// Shared first half of the derived comparisons: returns other as Kind when the common fields
// agree, and null when they differ or the class is another one. Callers must treat null as
// "different".
template <class Kind>
const Kind* SameKind(const ActionInfo& action, const ActionInfo& other)
{
    // The qualified name calls the base comparison itself. A plain != could dispatch back to the
    // derived operator that called this function and recurse without end.
    if (action.ActionInfo::operator!=(other))
        return nullptr;
    return dynamic_cast<const Kind*>(&other);
}
} // namespace

ActionInfo::ActionInfo(const WCHAR* type)
    : m_wait(0), m_type(type), m_runAsDifferentUser(false), m_password(u"", Str::Sensitive)
{
}

// Written out by hand so that the copied password is given the Sensitive mark. A field added to
// the class has to be added here too, or copies, including those made by Clone, will lose it.
ActionInfo::ActionInfo(const ActionInfo& other)
    : m_subkeyName(other.m_subkeyName), m_wait(other.m_wait), m_type(other.m_type),
      m_runAsDifferentUser(other.m_runAsDifferentUser), m_username(other.m_username),
      m_password(other.m_password, Str::Sensitive)
{
}

ActionInfo::~ActionInfo() = default;

// The subkey name is left out on purpose of equality: two actions with the same settings stored
// under different subkeys compare as equal.
bool ActionInfo::operator!=(const ActionInfo& other) const
{
    return m_wait != other.m_wait || !(m_type == other.m_type) || m_runAsDifferentUser != other.m_runAsDifferentUser ||
           !(m_username == other.m_username) || !(m_password == other.m_password);
}

// Returns a new action that the caller owns, or null when the type is missing or unknown, or a
// required value cannot be read. On null, sequence is not set.
ActionInfo* ActionInfo::Read(VProfileKey& key, const VUnicodeString& subkeyName, bool credentials, LONG& sequence)
{
    VUnicodeString type;
    if (!key.GetString(u"Type", type))
        return nullptr;
    std::unique_ptr<ActionInfo> action;
    // The type is matched without regard to case, and each Load returns null if one of its
    // required values is missing.
    if (type.CompareNoCase(u"Command") == 0)
        action.reset(ActionInfoCommand::Load(key));
    else if (type.CompareNoCase(u"Email") == 0)
        action.reset(ActionInfoEmail::Load(key));
    else if (type.CompareNoCase(u"FileOp") == 0)
        action.reset(ActionInfoFileOps::Load(key));
    else if (type.CompareNoCase(u"Transfer") == 0)
        action.reset(ActionInfoTransfer::Load(key, credentials));
    // Wait is required for every kind of action. The null test must come first, since the second
    // half writes into the action; on failure the unique_ptr frees what was loaded.
    if (action == nullptr || !key.GetDword(u"Wait", action->m_wait))
        return nullptr;
    action->m_subkeyName = subkeyName;
    // Replaces the constructor's type with the stored spelling, so "email" is written back as
    // "email".
    action->m_type = type;
    DWORD stored = 0;
    // -1 tells the caller that no sequence was stored. The action is still accepted.
    sequence = key.GetDword(u"Sequence", stored) ? static_cast<LONG>(stored) : -1;
    // The result is ignored, so a key without this flag keeps the constructor's false.
    ReadFlag(key, u"Run Command as a Different User", action->m_runAsDifferentUser);
    // Unlike the values above, credentials that cannot be read don't reject the action; they stay
    // empty.
    if (credentials)
    {
        key.GetString(u"Username", action->m_username);
        action->m_password = ReadSecret(key, u"Password");
    }
    return action.release();
}

// Stops at the first value that fails, and values written before it remain in the key. Without
// credentials the user name and password are not touched and the write still succeeds.
bool ActionInfo::Write(VProfileKey& key, DWORD sequence, IRandomSource* random, bool credentials) const
{
    if (!Save(key, random, credentials) || !key.SetDword(u"Wait", m_wait) || !key.SetString(u"Type", m_type) ||
        !key.SetDword(u"Sequence", sequence) || !WriteFlag(key, u"Run Command as a Different User", m_runAsDifferentUser))
        return false;
    if (!credentials)
        return true;
    // SetProtectedString refuses a password that cannot be enciphered, and that failure becomes
    // the result of the whole write.
    return key.SetString(u"Username", m_username) && SetProtectedString(key, u"Password", m_password, random);
}

ActionInfoCommand::ActionInfoCommand() : ActionInfo(u"Command")
{
}

ActionInfoCommand::ActionInfoCommand(const WCHAR* commandLine, DWORD wait)
    : ActionInfo(u"Command"), m_commandLine(commandLine)
{
    // Set in the body because a constructor can't initialize a base class member in its own
    // initializer list.
    m_wait = wait;
}

bool ActionInfoCommand::operator!=(const ActionInfo& other) const
{
    const auto* same = SameKind<ActionInfoCommand>(*this, other);
    return same == nullptr || !(m_commandLine == same->m_commandLine);
}

// The copy keeps its concrete class, which lets TriggerInfo duplicate its actions through base
// pointers. The caller owns the result.
ActionInfo* ActionInfoCommand::Clone() const
{
    return new ActionInfoCommand(*this);
}

VUnicodeString ActionInfoCommand::GetDescription() const
{
    return m_commandLine;
}

// The random source and the credentials flag go unused because the command line is stored as plain
// text; the run-as password is handled by Write.
bool ActionInfoCommand::Save(VProfileKey& key, IRandomSource*, bool) const
{
    return key.SetString(u"Action", m_commandLine);
}

// Reads only the value specific to this kind; Read fills in the common fields afterwards.
ActionInfoCommand* ActionInfoCommand::Load(VProfileKey& key)
{
    auto action = std::make_unique<ActionInfoCommand>();
    if (!key.GetString(u"Action", action->m_commandLine))
        return nullptr;
    return action.release();
}

ActionInfoEmail::ActionInfoEmail() : ActionInfo(u"Email")
{
}

bool ActionInfoEmail::operator!=(const ActionInfo& other) const
{
    const auto* same = SameKind<ActionInfoEmail>(*this, other);
    return same == nullptr || !(m_from == same->m_from) || !(m_to == same->m_to) ||
           !(m_subject == same->m_subject) || !(m_body == same->m_body);
}

ActionInfo* ActionInfoEmail::Clone() const
{
    return new ActionInfoEmail(*this);
}

VUnicodeString ActionInfoEmail::GetDescription() const
{
    return VUnicodeString(u"Send email");
}

// The body is written as it stands in memory; line ends are adjusted only on loading.
bool ActionInfoEmail::Save(VProfileKey& key, IRandomSource*, bool) const
{
    return key.SetString(u"From", m_from) && key.SetString(u"To", m_to) && key.SetString(u"Subject", m_subject) &&
           key.SetString(u"Body", m_body);
}

ActionInfoEmail* ActionInfoEmail::Load(VProfileKey& key)
{
    auto action = std::make_unique<ActionInfoEmail>();
    // The body goes through a local so that m_body only receives text with CR LF line ends. A body
    // set in memory with lone LFs can therefore compare as different from the same body loaded
    // again.
    VUnicodeString body;
    if (!key.GetString(u"From", action->m_from) || !key.GetString(u"To", action->m_to) ||
        !key.GetString(u"Subject", action->m_subject) || !key.GetString(u"Body", body))
        return nullptr;
    action->m_body = WithCrLfLineEnds(body);
    return action.release();
}

ActionInfoFileOps::ActionInfoFileOps() : ActionInfo(u"FileOp"), m_overwrite(false), m_operation(u"Copy")
{
}

bool ActionInfoFileOps::operator!=(const ActionInfo& other) const
{
    const auto* same = SameKind<ActionInfoFileOps>(*this, other);
    return same == nullptr || m_overwrite != same->m_overwrite || !(m_operation == same->m_operation) ||
           !(m_destinationFolder == same->m_destinationFolder) ||
           !(m_destinationFilename == same->m_destinationFilename);
}

ActionInfo* ActionInfoFileOps::Clone() const
{
    return new ActionInfoFileOps(*this);
}

// Built from the stored operation as it is spelled, so the default "Copy" gives "Copy File".
VUnicodeString ActionInfoFileOps::GetDescription() const
{
    VUnicodeString description(m_operation);
    description += u" File";
    return description;
}

bool ActionInfoFileOps::Save(VProfileKey& key, IRandomSource*, bool) const
{
    return WriteFlag(key, u"Overwrite", m_overwrite) && key.SetString(u"FileOp", m_operation) &&
           key.SetString(u"Destination Folder", m_destinationFolder) &&
           key.SetString(u"Destination Filename", m_destinationFilename);
}

ActionInfoFileOps* ActionInfoFileOps::Load(VProfileKey& key)
{
    auto action = std::make_unique<ActionInfoFileOps>();
    // All four values must be present, the flag included: here a missing Overwrite rejects the
    // action instead of falling back to the default.
    if (!ReadFlag(key, u"Overwrite", action->m_overwrite) || !key.GetString(u"FileOp", action->m_operation) ||
        !key.GetString(u"Destination Folder", action->m_destinationFolder) ||
        !key.GetString(u"Destination Filename", action->m_destinationFilename))
        return nullptr;
    return action.release();
}

// Starts with the standard SSH port and both password and public key authentication. The two
// secrets are created with the Sensitive mark.
ActionInfoTransfer::ActionInfoTransfer()
    : ActionInfo(u"Transfer"), m_port(22), m_acceptHostKey(false), m_deleteSource(false), m_logToFile(false),
      m_authenticationMethods(u"password,publickey"), m_transferPassword(u"", Str::Sensitive),
      m_passphraseProtected(false), m_passphrase(u"", Str::Sensitive)
{
}

// The secrets and the user name take part, so a change of password alone counts as a change of the
// action.
bool ActionInfoTransfer::operator!=(const ActionInfo& other) const
{
    const auto* same = SameKind<ActionInfoTransfer>(*this, other);
    return same == nullptr || !(m_hostname == same->m_hostname) || m_port != same->m_port ||
           !(m_transferUsername == same->m_transferUsername) || m_acceptHostKey != same->m_acceptHostKey ||
           !(m_destinationFolder == same->m_destinationFolder) ||
           !(m_destinationFilename == same->m_destinationFilename) || m_deleteSource != same->m_deleteSource ||
           m_logToFile != same->m_logToFile || !(m_logFileName == same->m_logFileName) ||
           !(m_authenticationMethods == same->m_authenticationMethods) ||
           !(m_transferPassword == same->m_transferPassword) || !(m_publicKeyFile == same->m_publicKeyFile) ||
           m_passphraseProtected != same->m_passphraseProtected || !(m_passphrase == same->m_passphrase);
}

ActionInfo* ActionInfoTransfer::Clone() const
{
    return new ActionInfoTransfer(*this);
}

VUnicodeString ActionInfoTransfer::GetDescription() const
{
    return VUnicodeString(u"SFTP Transfer");
}

// Writes the plain settings first and the credentials only on request, stopping at the first
// failure. The transfer credentials are separate from the run-as user name and password that Write
// stores.
bool ActionInfoTransfer::Save(VProfileKey& key, IRandomSource* random, bool credentials) const
{
    if (!key.SetString(u"Hostname", m_hostname) || !key.SetDword(u"Port", m_port) ||
        !WriteFlag(key, u"Automatically Accept Hostkey", m_acceptHostKey) ||
        !key.SetString(u"Destination Folder", m_destinationFolder) ||
        !key.SetString(u"Destination Filename", m_destinationFilename) ||
        !WriteFlag(key, u"Delete Source File on Successful Transfer", m_deleteSource) ||
        !WriteFlag(key, u"Log File Transfer Output to a File", m_logToFile) ||
        !key.SetString(u"Log File Name", m_logFileName) ||
        !key.SetString(u"Authentication Methods", m_authenticationMethods) ||
        !key.SetString(u"Publickey Filename", m_publicKeyFile) ||
        !WriteFlag(key, u"Publickey is Passphrase Protected", m_passphraseProtected))
        return false;
    if (!credentials)
        return true;
    // The passphrase is written whether or not the key file is marked as passphrase protected; an
    // unused one is simply stored as an empty string.
    return key.SetString(u"SFTP Transfer Username", m_transferUsername) &&
           SetProtectedString(key, u"SFTP Transfer Password", m_transferPassword, random) &&
           SetProtectedString(key, u"SFTP Transfer Passphrase", m_passphrase, random);
}

// Every plain setting is required, and one missing value returns null while the unique_ptr frees
// the partly filled action.
ActionInfoTransfer* ActionInfoTransfer::Load(VProfileKey& key, bool credentials)
{
    auto action = std::make_unique<ActionInfoTransfer>();
    DWORD port = 0;
    if (!key.GetString(u"Hostname", action->m_hostname) || !key.GetDword(u"Port", port) ||
        !ReadFlag(key, u"Automatically Accept Hostkey", action->m_acceptHostKey) ||
        !key.GetString(u"Destination Folder", action->m_destinationFolder) ||
        !key.GetString(u"Destination Filename", action->m_destinationFilename) ||
        !ReadFlag(key, u"Delete Source File on Successful Transfer", action->m_deleteSource) ||
        !ReadFlag(key, u"Log File Transfer Output to a File", action->m_logToFile) ||
        !key.GetString(u"Log File Name", action->m_logFileName) ||
        !key.GetString(u"Authentication Methods", action->m_authenticationMethods) ||
        !key.GetString(u"Publickey Filename", action->m_publicKeyFile) ||
        !ReadFlag(key, u"Publickey is Passphrase Protected", action->m_passphraseProtected))
        return nullptr;
    // The profile holds the port as a DWORD, and only its low 16 bits are kept: 22 stays 22, and
    // 65558 would also become 22.
    action->m_port = static_cast<USHORT>(port & 0xFFFF);
    // Credentials are optional here as well: a missing user name or secret ends up empty and Load
    // still succeeds. Callers that pass false get an action without them.
    if (credentials)
    {
        key.GetString(u"SFTP Transfer Username", action->m_transferUsername);
        action->m_transferPassword = ReadSecret(key, u"SFTP Transfer Password");
        action->m_passphrase = ReadSecret(key, u"SFTP Transfer Passphrase");
    }
    return action.release();
}

// Builds a display form such as "bob@host#22", and with folder "/in" and file "a.txt",
// "bob@host#22:/in/a.txt". With neither folder nor file the colon is left out too.
VUnicodeString ActionInfoTransfer::GetDestination() const
{
    VUnicodeString destination;
    // The third insert prints an unsigned decimal, so the port is widened to unsigned, and the
    // strings are passed as plain character pointers.
    destination.Format(u"%1@%2#%3!u!", static_cast<const WCHAR*>(m_transferUsername),
                       static_cast<const WCHAR*>(m_hostname), static_cast<unsigned>(m_port));
    if (m_destinationFolder.IsEmpty() && m_destinationFilename.IsEmpty())
        return destination;
    destination += u":";
    destination += m_destinationFolder;
    // A separator is needed only between a folder and a file name; a file name alone gives
    // ":a.txt". The test also ensures that the folder is not empty before its last character is
    // read.
    if (!m_destinationFilename.IsEmpty() && !m_destinationFolder.IsEmpty())
    {
        const WCHAR last = m_destinationFolder[m_destinationFolder.GetLength() - 1];
        // Either kind of slash at the end of the folder is accepted, so "/in/" and "a.txt" don't
        // produce a double separator.
        if (last != u'/' && last != u'\\')
            destination += u"/";
    }
    destination += m_destinationFilename;
    return destination;
}

// A new condition allows Everyone: clearing "all users" starts from a list that names everyone rather than from
// an empty one.
TriggerCondition::TriggerCondition(ILookupEntity* resolver)
    : m_fireForAllVirtualRoots(true), m_fireForAllUsers(true),
      m_users(AdministratorOwnedDescriptor(g_useRights, 1, resolver))
{
}

TriggerCondition::TriggerCondition(const TriggerCondition& other)
    : m_subkeyName(other.m_subkeyName), m_fireForAllVirtualRoots(other.m_fireForAllVirtualRoots),
      m_virtualRoot(other.m_virtualRoot), m_fireForAllUsers(other.m_fireForAllUsers), m_users(other.m_users)
{
}

// As with actions, the subkey name does not take part: only what the condition tests decides
// equality.
bool TriggerCondition::operator!=(const TriggerCondition& other) const
{
    return m_fireForAllVirtualRoots != other.m_fireForAllVirtualRoots || !(m_virtualRoot == other.m_virtualRoot) ||
           m_fireForAllUsers != other.m_fireForAllUsers || m_users != other.m_users;
}

// A new trigger is disabled and set to fire for all. The resolver is only borrowed: the destructor
// does not delete it, so it must outlive its use here.
TriggerInfo::TriggerInfo(ILookupEntity* resolver)
    : m_enabled(0), m_fireForAll(1), m_nextAction(0), m_nextCondition(0), m_resolver(resolver)
{
}

// Copies the settings and both next counters, shares the resolver, and duplicates the owned
// objects.
TriggerInfo::TriggerInfo(const TriggerInfo& other)
    : m_subkeyName(other.m_subkeyName), m_enabled(other.m_enabled), m_fireForAll(other.m_fireForAll),
      m_comment(other.m_comment), m_nextAction(other.m_nextAction), m_nextCondition(other.m_nextCondition),
      m_resolver(other.m_resolver)
{
    // Copying the pointers instead would make both destructors delete the same actions. Clone is
    // needed because the concrete class is unknown here, while a condition can be copied directly.
    for (const ActionInfo* action : other.m_actions)
        m_actions.push_back(action->Clone());
    for (const TriggerCondition* condition : other.m_conditions)
        m_conditions.push_back(new TriggerCondition(*condition));
}

TriggerInfo::~TriggerInfo()
{
    DeleteActions();
    DeleteConditions();
}

void TriggerInfo::DeleteActions()
{
    for (ActionInfo* action : m_actions)
        delete action;
    // Clearing the list right after the deletes leaves no dangling pointers behind, so the method
    // can be called again, as happens when a cleared trigger is destroyed.
    m_actions.clear();
}

void TriggerInfo::DeleteConditions()
{
    for (TriggerCondition* condition : m_conditions)
        delete condition;
    m_conditions.clear();
}

// Restores the enabled state, the fire-for-all setting and the comment to those of a new trigger.
// The subkey name, both next counters and the resolver are kept.
void TriggerInfo::Clear()
{
    m_enabled = 0;
    m_fireForAll = 1;
    m_comment = VUnicodeString();
    DeleteActions();
    DeleteConditions();
}

// The stored pointer serves conditions added later, and the loop updates those already present.
void TriggerInfo::SetLookupEntity(ILookupEntity* resolver)
{
    m_resolver = resolver;
    for (TriggerCondition* condition : m_conditions)
        condition->m_users.SetNameResolver(resolver);
}

// Takes ownership: the action must come from new and must not be added twice or to a second
// trigger, since each holder deletes it.
void TriggerInfo::AddAction(ActionInfo* action)
{
    m_actions.push_back(action);
}

// Takes ownership and replaces the condition's resolver with the trigger's own, even if that one
// is null.
void TriggerInfo::AddCondition(TriggerCondition* condition)
{
    condition->m_users.SetNameResolver(m_resolver);
    m_conditions.push_back(condition);
}

// Order matters: the same two actions in swapped positions make the triggers different. The subkey
// name, the next counters and the resolver are ignored.
bool TriggerInfo::operator!=(const TriggerInfo& other) const
{
    // The sizes are compared here so that the loops below can index both lists with one counter.
    if (m_enabled != other.m_enabled || m_fireForAll != other.m_fireForAll || !(m_comment == other.m_comment) ||
        m_actions.size() != other.m_actions.size() || m_conditions.size() != other.m_conditions.size())
        return true;
    for (size_t i = 0; i < m_actions.size(); ++i)
        if (*m_actions[i] != *other.m_actions[i])
            return true;
    for (size_t i = 0; i < m_conditions.size(); ++i)
        if (*m_conditions[i] != *other.m_conditions[i])
            return true;
    return false;
}

TriggerGroup::TriggerGroup(ILookupEntity* resolver) : m_nextIndex(0), m_resolver(resolver)
{
}

TriggerGroup::~TriggerGroup()
{
    RemoveAll();
}

// Takes ownership of the definition and passes the group's resolver on to it and its conditions.
void TriggerGroup::Add(TriggerInfo* definition)
{
    definition->SetLookupEntity(m_resolver);
    m_definitions.push_back(definition);
}

// Looks for this very object, not an equal one. When found it is deleted and the caller's pointer
// is no longer valid; on false the definition is left alone and still belongs to whoever held it.
bool TriggerGroup::Remove(TriggerInfo* definition)
{
    for (auto at = m_definitions.begin(); at != m_definitions.end(); ++at)
        if (*at == definition)
        {
            // Erasing invalidates the iterator, which is harmless only because the function
            // returns at once.
            m_definitions.erase(at);
            delete definition;
            return true;
        }
    return false;
}

// Leaves m_nextIndex as it is, so emptying a group does not restart its numbering.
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

// An index outside the list makes at() throw instead of reading past the end; valid indexes run
// from 0 to GetCount() - 1.
VUnicodeString TriggerGroup::GetSubkeyName(std::uint32_t index) const
{
    return m_definitions.at(index)->m_subkeyName;
}

TriggerInfoArray::TriggerInfoArray() : m_resolver(nullptr)
{
}

// The members must be in a valid empty state first, because the assignment begins by deleting the
// groups it finds.
TriggerInfoArray::TriggerInfoArray(const TriggerInfoArray& other) : m_resolver(nullptr)
{
    *this = other;
}

TriggerInfoArray& TriggerInfoArray::operator=(const TriggerInfoArray& other)
{
    // Without this test, self-assignment would delete the groups that are about to be copied.
    if (this == &other)
        return *this;
    RemoveAll();
    // Set before the loop, since each new group is built with this resolver and hands it to its
    // triggers in Add. The copies thus use the array's resolver.
    m_resolver = other.m_resolver;
    for (const auto& [event, group] : other.m_groups)
    {
        auto* copy = new TriggerGroup(m_resolver);
        // Add does not change m_nextIndex, so it has to be carried over separately.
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

// Walks the map so that names match without regard to case: "login" finds the group stored as
// "Login". Returns null when there is none; the group stays owned by the array.
TriggerGroup* TriggerInfoArray::Find(const WCHAR* event) const
{
    const VUnicodeString wanted(event);
    for (const auto& [name, group] : m_groups)
        if (name.size() == wanted.GetLength() && wanted.CompareNoCase(name.c_str()) == 0)
            return group;
    return nullptr;
}

// Takes ownership of the definition. The first addition for an event creates its group under the
// spelling given, and later ones in another case join that group.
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

// Empties the group but keeps it in the map along with its next index. An array with such an empty
// group still differs from one that never had the event, because operator!= compares the number of
// groups.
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
    // Walking one side is enough: with equal group counts and every event found in the other map,
    // neither side can have an extra one.
    for (const auto& [event, group] : m_groups)
    {
        const auto found = other.m_groups.find(event);
        // The counts must agree before the loop below, which indexes both groups together and
        // compares triggers position by position.
        if (found == other.m_groups.end() || group->GetCountOfDefinitions() != found->second->GetCountOfDefinitions())
            return true;
        for (size_t i = 0; i < group->GetCountOfDefinitions(); ++i)
            if (*group->GetAt(i) != *found->second->GetAt(i))
                return true;
    }
    return false;
}
