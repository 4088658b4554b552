/*
 * Holds the users and groups of the database as linked objects: a shared base keeps name,
 * description and SID, users add a password hash and a list of groups, groups add a list of users.
 * Setters check the text first and change the field only once it passes, reporting through an
 * optional error object. A membership is stored on both sides as plain pointers, and adding or
 * removing it on one side calls the other until both agree. Nothing here frees the linked objects,
 * so whoever deletes an entity must cut its links first.
 */
#include "Config/UserDatabaseEntity.h"

#include "ConfigSettingsMessages.h"

#include "Core/MessageDigest.h"

#include <cwctype>

namespace
{
// Empty text also yields true, so the callers test for emptiness first and can report that case
// with its own message.
bool IsAllWhiteSpace(const VUnicodeString& text)
{
    for (size_t i = 0; i < text.GetLength(); ++i)
        if (!std::iswspace(static_cast<wint_t>(text[i])))
            return false;
    return true;
}

// A null error object means the caller wants only the true or false result; a null insert leaves
// the message without a parameter.
void Report(IReportMessageParams* error, DWORD id, const WCHAR* insert)
{
    if (error == nullptr)
        return;
    error->Reset(id);
    if (insert != nullptr)
        error->AddString(insert);
}
} // namespace

UserDatabaseEntity::UserDatabaseEntity() = default;
UserDatabaseEntity::UserDatabaseEntity(const UserDatabaseEntity& other) = default;
UserDatabaseEntity& UserDatabaseEntity::operator=(const UserDatabaseEntity& other) = default;
UserDatabaseEntity::~UserDatabaseEntity() = default;

// Groups inherit this answer and users override it; the database relies on it before casting an
// entity to one class or the other.
bool UserDatabaseEntity::IsUser() const
{
    return false;
}

VUnicodeString UserDatabaseEntity::GetName() const
{
    return m_name;
}

VUnicodeString UserDatabaseEntity::GetDescription() const
{
    return m_description;
}

// Rejects empty, blank and illegal names in that order and leaves the old name in place on
// failure. The kind only words the message. Uniqueness is not checked here, since an entity does
// not know its database.
bool UserDatabaseEntity::SetName(const VUnicodeString& text, IReportMessageParams* error, const WCHAR* kind)
{
    if (text.IsEmpty())
    {
        Report(error, MSG_CONFIG_EMPTY_NAME, kind);
        return false;
    }
    if (IsAllWhiteSpace(text))
    {
        Report(error, MSG_CONFIG_BLANK_NAME, kind);
        return false;
    }
    // The colon separates the fields of a stored line, so a name holding one would shift the
    // fields after it.
    if (text.FindOneOf(u"\"/\\[]:;|=,+*?<>") >= 0)
    {
        // The message names the offending item, so the kind "user" becomes "user name".
        VUnicodeString what(kind);
        what += " name";
        Report(error, MSG_CONFIG_ILLEGAL_CHARACTER, what);
        return false;
    }
    m_name = text;
    return true;
}

// Only the colon is refused, because it separates the fields in the file; an empty description is
// valid.
bool UserDatabaseEntity::SetDescription(const VUnicodeString& text, IReportMessageParams* error, const WCHAR* kind)
{
    if (text.Find(u':') >= 0)
    {
        Report(error, MSG_CONFIG_ILLEGAL_CHARACTER, kind);
        return false;
    }
    m_description = text;
    return true;
}

VSid UserDatabaseEntity::GetSid() const
{
    VSid copy;
    copy.Set(m_sid);
    return copy;
}

VUnicodeString UserDatabaseEntity::GetSidString() const
{
    return VSidToString(m_sid);
}

void UserDatabaseEntity::SetSid(PSID sid)
{
    m_sid.Set(sid);
}

bool UserDatabaseEntity::SetSidString(const WCHAR* text)
{
    // Null or malformed text returns false and leaves the present SID as it was.
    PSID parsed = nullptr;
    if (text == nullptr || !ConvertStringSidToSidW(text, &parsed))
        return false;
    PSID copy = VDuplicateSid(parsed);
    // ConvertStringSidToSidW allocates with LocalAlloc, so its buffer goes back through LocalFree,
    // and only after the duplicate has been made.
    LocalFree(parsed);
    if (copy == nullptr)
        return false;
    m_sid.Set(copy);
    FreeSid(copy);
    return true;
}

UserDatabaseUser::UserDatabaseUser() = default;

// The copy lists the same groups, but those groups do not list the copy. Such one-sided links do
// for reading; a copy that is to live in another database needs ForgetGroups first.
UserDatabaseUser::UserDatabaseUser(const UserDatabaseUser& other)
    : UserDatabaseEntity(other), m_passwordHash(other.m_passwordHash), m_groups(other.m_groups)
{
}

UserDatabaseUser& UserDatabaseUser::operator=(const UserDatabaseUser& other)
{
    UserDatabaseEntity::operator=(other);
    m_passwordHash = other.m_passwordHash;
    m_groups = other.m_groups;
    return *this;
}

UserDatabaseUser::~UserDatabaseUser() = default;

bool UserDatabaseUser::IsUser() const
{
    return true;
}

UserDatabaseEntity* UserDatabaseUser::Clone() const
{
    return new UserDatabaseUser(*this);
}

// Each round takes the first group, because the list shrinks under the loop: RemoveUser calls back
// RemoveGroup, which drops the entry here. Run this before deleting a user that groups still list.
void UserDatabaseUser::LeaveAllGroups()
{
    while (m_groups.Count() > 0)
    {
        UserDatabaseGroup* group = m_groups.At(0);
        // A group that no longer lists the user does not call back; take it off this side directly.
        if (!group->RemoveUser(this))
            m_groups.Remove(group);
    }
}

bool UserDatabaseUser::SetName(const VUnicodeString& text, IReportMessageParams* error)
{
    return UserDatabaseEntity::SetName(text, error, u"user");
}

// A user's full name occupies the description field of the base; only the message wording differs.
bool UserDatabaseUser::SetFullName(const VUnicodeString& text, IReportMessageParams* error)
{
    return SetDescription(text, error, u"full name");
}

// Stores the digest of the password as lower-case hex and never the password itself. On every
// failure the previous hash stays.
bool UserDatabaseUser::SetPassword(const VUnicodeString& password, IReportMessageParams* error)
{
    const VUnicodeString secret(static_cast<const WCHAR*>(password), password.GetLength(), Str::Sensitive);
    if (secret.IsEmpty())
    {
        Report(error, MSG_CONFIG_EMPTY_PASSWORD, nullptr);
        return false;
    }
    if (IsAllWhiteSpace(secret))
    {
        Report(error, MSG_CONFIG_BLANK_PASSWORD, nullptr);
        return false;
    }
    unsigned char bytes[2] = {};
    MessageDigestHandle* digest = nullptr;
    if (MessageDigestCreate(&digest) != 0)
        return false;
    for (size_t i = 0; i < secret.GetLength(); ++i)
    {
        const WCHAR unit = secret[i];
        // Each UTF-16 unit is fed low byte first, so "A" (0x0041) adds the bytes 41 00. Another
        // order would give hashes that no longer match the stored ones.
        bytes[0] = static_cast<unsigned char>(unit & 0xFF);
        bytes[1] = static_cast<unsigned char>(unit >> 8);
        MessageDigestUpdate(digest, bytes, 2);
    }
    unsigned char result[20] = {};
    unsigned int length = sizeof result;
    const bool ok = MessageDigestFinal(digest, result, &length) == 0;
    MessageDigestFree(digest);
    if (!ok)
        return false;
    static const char digits[] = "0123456789abcdef";
    VUnicodeString hash;
    for (unsigned int i = 0; i < length; ++i)
    {
        // High half first: the byte 0xA5 becomes "a5", so 20 bytes give 40 characters.
        hash += static_cast<WCHAR>(digits[result[i] >> 4]);
        hash += static_cast<WCHAR>(digits[result[i] & 0x0F]);
    }
    m_passwordHash = hash;
    return true;
}

VUnicodeString UserDatabaseUser::GetPasswordHash() const
{
    return m_passwordHash;
}

void UserDatabaseUser::SetPasswordHash(const VUnicodeString& hash)
{
    m_passwordHash = hash;
}

size_t UserDatabaseUser::GetGroupCount() const
{
    return m_groups.Count();
}

UserDatabaseGroup* UserDatabaseUser::GetGroupAt(size_t index) const
{
    return m_groups.At(index);
}

// Insert refuses a group already listed, which ends the mutual calls: this side inserts, the group
// inserts the user and calls back, and that second call returns false.
bool UserDatabaseUser::AddGroup(UserDatabaseGroup* group)
{
    if (!m_groups.Insert(group))
        return false;
    group->AddUser(this);
    return true;
}

// Works like AddGroup in reverse; the list entry goes before the call to the group, so the call
// back finds nothing and stops.
bool UserDatabaseUser::RemoveGroup(UserDatabaseGroup* group)
{
    if (!m_groups.Remove(group))
        return false;
    group->RemoveUser(this);
    return true;
}

// Joins group names with commas for display, while the file stores group SIDs. The comma depends
// on the text so far and not on the index, so leaving out the first group gives no leading comma.
VUnicodeString UserDatabaseUser::FormatGroupList(const UserDatabaseGroup* leaveOut) const
{
    VUnicodeString list;
    for (size_t i = 0; i < m_groups.Count(); ++i)
    {
        const UserDatabaseGroup* group = m_groups.At(i);
        if (group == leaveOut)
            continue;
        if (!list.IsEmpty())
            list += u',';
        list += group->GetName();
    }
    return list;
}

UserDatabaseGroup::UserDatabaseGroup() = default;

UserDatabaseGroup::UserDatabaseGroup(const UserDatabaseGroup& other) : UserDatabaseEntity(other), m_users(other.m_users)
{
}

UserDatabaseGroup& UserDatabaseGroup::operator=(const UserDatabaseGroup& other)
{
    UserDatabaseEntity::operator=(other);
    m_users = other.m_users;
    return *this;
}

UserDatabaseGroup::~UserDatabaseGroup() = default;

UserDatabaseEntity* UserDatabaseGroup::Clone() const
{
    return new UserDatabaseGroup(*this);
}

// Groups have no parent groups, so leaving means dropping the members.
void UserDatabaseGroup::LeaveAllGroups()
{
    RemoveAllUsers();
}

// The mirror of LeaveAllGroups for users: removal from the user's side calls back and shortens
// this list, and a user that does not list the group is taken off directly.
void UserDatabaseGroup::RemoveAllUsers()
{
    while (m_users.Count() > 0)
    {
        UserDatabaseUser* user = m_users.At(0);
        if (!user->RemoveGroup(this))
            m_users.Remove(user);
    }
}

bool UserDatabaseGroup::SetName(const VUnicodeString& text, IReportMessageParams* error)
{
    return UserDatabaseEntity::SetName(text, error, u"group");
}

bool UserDatabaseGroup::SetDescription(const VUnicodeString& text, IReportMessageParams* error)
{
    return UserDatabaseEntity::SetDescription(text, error, u"description");
}

size_t UserDatabaseGroup::GetUserCount() const
{
    return m_users.Count();
}

UserDatabaseUser* UserDatabaseGroup::GetUserAt(size_t index) const
{
    return m_users.At(index);
}

bool UserDatabaseGroup::AddUser(UserDatabaseUser* user)
{
    if (!m_users.Insert(user))
        return false;
    user->AddGroup(this);
    return true;
}

bool UserDatabaseGroup::RemoveUser(UserDatabaseUser* user)
{
    if (!m_users.Remove(user))
        return false;
    user->RemoveGroup(this);
    return true;
}

// Clears this side only, without calling the groups. It suits copies and entities deleted together
// with their groups; elsewhere the groups would keep pointing at the user.
void UserDatabaseUser::ForgetGroups()
{
    m_groups.RemoveAll();
}

void UserDatabaseGroup::ForgetUsers()
{
    m_users.RemoveAll();
}
