#pragma once
// The accounts of the internal user database: users and groups that are not accounts of the machine. Each has a
// name, a descriptive text (a user's full name, a group's description) and a SID of its own; users also carry a
// password hash and the groups they belong to. Membership is kept on both sides and either side may start a change.

#include "Config/UserDatabaseEntitySet.h"

#include "Core/VSid.h"
#include "Core/VUnicodeString.h"
#include "IO/IReportMessageParams.h"

#include "Win32/Security.h"

class UserDatabaseGroup;
class UserDatabaseUser;

class UserDatabaseEntity
{
public:
    UserDatabaseEntity();
    UserDatabaseEntity(const UserDatabaseEntity& other);
    UserDatabaseEntity& operator=(const UserDatabaseEntity& other);
    virtual ~UserDatabaseEntity();

    virtual bool IsUser() const;
    virtual UserDatabaseEntity* Clone() const = 0;
    // Unlinks the entity from every group (a user) or every member (a group), on both sides.
    virtual void LeaveAllGroups() = 0;

    VUnicodeString GetName() const;
    VUnicodeString GetDescription() const;
    // The name rules: not empty, not only white space, none of the characters " / \ [ ] : ; | = , + * ? < >. The
    // kind names the entity in the messages ("user", "group"); the name is stored as given, blanks included.
    bool SetName(const VUnicodeString& text, IReportMessageParams* error, const WCHAR* kind);
    // Refuses a colon, the field separator of the database file; an empty text is allowed.
    bool SetDescription(const VUnicodeString& text, IReportMessageParams* error, const WCHAR* kind);

    VSid GetSid() const;
    VUnicodeString GetSidString() const;
    void SetSid(PSID sid);
    // False, with the SID unchanged, when the text is no SID.
    bool SetSidString(const WCHAR* text);

protected:
    VUnicodeString m_name;
    VUnicodeString m_description;
    VSid m_sid;
};

class UserDatabaseUser : public UserDatabaseEntity
{
public:
    UserDatabaseUser();
    UserDatabaseUser(const UserDatabaseUser& other);
    UserDatabaseUser& operator=(const UserDatabaseUser& other);
    ~UserDatabaseUser() override;

    bool IsUser() const override;
    UserDatabaseEntity* Clone() const override;
    void LeaveAllGroups() override;

    bool SetName(const VUnicodeString& text, IReportMessageParams* error);
    bool SetFullName(const VUnicodeString& text, IReportMessageParams* error);
    // Refuses an empty password and one of white space only; otherwise the hash becomes the SHA-1 digest of the
    // password's UTF-16LE code units (no terminator, no salt) as 40 lower-case hexadecimal digits.
    bool SetPassword(const VUnicodeString& password, IReportMessageParams* error);
    VUnicodeString GetPasswordHash() const;
    // The hash text exactly as stored, as the database file holds it.
    void SetPasswordHash(const VUnicodeString& hash);

    size_t GetGroupCount() const;
    UserDatabaseGroup* GetGroupAt(size_t index) const;
    bool AddGroup(UserDatabaseGroup* group);
    bool RemoveGroup(UserDatabaseGroup* group);
    // The names of the user's groups other than the one given, in the user's order, joined by ",".
    VUnicodeString FormatGroupList(const UserDatabaseGroup* leaveOut) const;
    // Empties this side of every membership without telling the groups (a copy that points at another
    // database's groups).
    void ForgetGroups();

private:
    VUnicodeString m_passwordHash;
    UserDatabaseEntitySet<UserDatabaseGroup*> m_groups;
};

class UserDatabaseGroup : public UserDatabaseEntity
{
public:
    UserDatabaseGroup();
    UserDatabaseGroup(const UserDatabaseGroup& other);
    UserDatabaseGroup& operator=(const UserDatabaseGroup& other);
    ~UserDatabaseGroup() override;

    UserDatabaseEntity* Clone() const override;
    void LeaveAllGroups() override;
    void RemoveAllUsers();

    bool SetName(const VUnicodeString& text, IReportMessageParams* error);
    bool SetDescription(const VUnicodeString& text, IReportMessageParams* error);

    size_t GetUserCount() const;
    UserDatabaseUser* GetUserAt(size_t index) const;
    bool AddUser(UserDatabaseUser* user);
    bool RemoveUser(UserDatabaseUser* user);
    // Empties this side of every membership without telling the users.
    void ForgetUsers();

private:
    UserDatabaseEntitySet<UserDatabaseUser*> m_users;
};
