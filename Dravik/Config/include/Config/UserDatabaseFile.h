#pragma once
// The internal user database: users and groups that the server authenticates itself, kept in a text file named
// by the setting "User Database File". Every user is also a member of the built-in group ALL_USERS, which the file
// never lists. The service, the control panel and the configuration tool each hold one through the settings
// record; the editors save it and the service reads it again when the file changes.
//
// File: UTF-8 with a byte-order mark and CR LF (read in any encoding that VTextFile recognises). Line 1
// ":Version 2"; a user "name:hash:SID:u:full name:group SIDs joined by ',':"; a group "name::SID:g:description::".

#include "Config/UserDatabaseEntity.h"

#include "Core/VMap.h"
#include "Core/VSid.h"
#include "Core/VTime.h"
#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Unknown.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct IUserDatabaseSink : public IUnknown
{
    // Called for a file the database has just created, before anything is written to it; a Windows error code
    // other than 0 stops the write.
    virtual DWORD OnFileCreated(const WCHAR* path) = 0;
    // A new SID for a new user or group, under the database's own identifier authority.
    virtual void CreateSid(VSid& sid) = 0;

protected:
    ~IUserDatabaseSink() = default;
};

// Secures a created file as a service file and gives new entities SIDs from fresh random GUIDs.
class DefaultUserDatabaseSink : public VUnknown<IUserDatabaseSink>
{
public:
    DWORD OnFileCreated(const WCHAR* path) override;
    void CreateSid(VSid& sid) override;
};

// The position of an enumeration: how many entities of the index have been handed out.
struct UserDatabaseIterator
{
    size_t position = 0;
};

struct IUserDatabase : public IUnknown
{
    virtual void SetFilename(const WCHAR* name) = 0;
    virtual bool Read(VReportMessageParams& message) = 0;
    virtual void Reload() = 0;
    virtual IUserDatabase* Clone() = 0;
    virtual bool LookupAccountName(const WCHAR* name, VUnicodeString& domain, bool usersOnly) = 0;
    virtual bool UserExists(const WCHAR* name) = 0;
    virtual bool GroupExists(const WCHAR* name) = 0;
    virtual bool EntityExists(const WCHAR* name) = 0;
    virtual bool VerifyPassword(const WCHAR* name, const WCHAR* password) = 0;
    virtual bool FindEntity(const WCHAR* name, UserDatabaseEntity** entity) = 0;
    virtual bool FindUser(const WCHAR* name, UserDatabaseUser** user) = 0;
    virtual bool GetUser(const WCHAR* name, UserDatabaseUser& user) = 0;
    virtual bool UpdateUser(const WCHAR* oldName, const UserDatabaseUser& changed, VReportMessageParams& message) = 0;
    virtual bool FindGroup(const WCHAR* name, UserDatabaseGroup** group) = 0;
    virtual bool GetGroup(const WCHAR* name, UserDatabaseGroup& group) = 0;
    virtual bool UpdateGroup(const WCHAR* oldName, const UserDatabaseGroup& changed,
                             VReportMessageParams& message) = 0;
    virtual void BeginEnumeration(UserDatabaseIterator& iterator) = 0;
    virtual bool GetNextEntity(UserDatabaseIterator& iterator, UserDatabaseEntity** entity) = 0;
    virtual bool GetNextUser(UserDatabaseIterator& iterator, UserDatabaseUser** user) = 0;
    virtual bool GetNextGroup(UserDatabaseIterator& iterator, UserDatabaseGroup** group, bool skipAllUsers) = 0;
    virtual bool HasUsers() = 0;
    virtual VUnicodeString LookupAccountSid(PSID sid) = 0;
    virtual VUnicodeString GetFilename() = 0;
    virtual UserDatabaseGroup* GetAllUsersGroup() = 0;
    virtual bool IsAllUsersGroupName(const WCHAR* name) = 0;
    virtual bool AddUser(UserDatabaseUser* user) = 0;
    virtual bool RemoveUser(const WCHAR* name) = 0;
    virtual bool AddGroup(UserDatabaseGroup* group) = 0;
    virtual bool RemoveGroup(const WCHAR* name) = 0;
    virtual bool AddGroupMember(const WCHAR* groupName, const WCHAR* userName) = 0;
    virtual bool RemoveGroupMember(const WCHAR* groupName, const WCHAR* userName) = 0;
    virtual bool Write(VReportMessageParams& message) = 0;
    virtual void RemoveAll() = 0;
    virtual bool IsModified() = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool IsEnabled() = 0;
    virtual bool FileExists() = 0;
    virtual bool HasFileChanged() = 0;
    virtual bool CreateDatabaseFile(const WCHAR* name) = 0;
    // The SIDs of the user's groups, read together with the user: the groups a copy of the user points at belong
    // to the database and go when it is read again.
    virtual std::vector<VSid> GetUserGroupSids(const WCHAR* name) = 0;

protected:
    ~IUserDatabase() = default;
};

// Every operation holds the database's lock: the service reads the file again on its timer thread while logon
// workers look users up. An entity handed out by pointer stays valid only until the next read of the file.
class UserDatabaseFile : public VUnknown<IUserDatabase>
{
public:
    UserDatabaseFile();
    ~UserDatabaseFile() override;

    void SetFilename(const WCHAR* name) override;
    // Reads the file once: a database already loaded answers true without reading. A missing or unreadable file
    // answers false with message id 0; a version line of another version fails with 0xE129014C.
    bool Read(VReportMessageParams& message) override;
    // Takes the database from the text of a database file in place of the file itself, as Read would from it (an
    // import reads the database it carries before writing it).
    bool ReadText(const WCHAR* text, VReportMessageParams& message);
    void Reload() override;
    IUserDatabase* Clone() override;
    bool LookupAccountName(const WCHAR* name, VUnicodeString& domain, bool usersOnly) override;
    bool UserExists(const WCHAR* name) override;
    bool GroupExists(const WCHAR* name) override;
    bool EntityExists(const WCHAR* name) override;
    bool VerifyPassword(const WCHAR* name, const WCHAR* password) override;
    bool FindEntity(const WCHAR* name, UserDatabaseEntity** entity) override;
    bool FindUser(const WCHAR* name, UserDatabaseUser** user) override;
    bool GetUser(const WCHAR* name, UserDatabaseUser& user) override;
    bool UpdateUser(const WCHAR* oldName, const UserDatabaseUser& changed, VReportMessageParams& message) override;
    bool FindGroup(const WCHAR* name, UserDatabaseGroup** group) override;
    bool GetGroup(const WCHAR* name, UserDatabaseGroup& group) override;
    bool UpdateGroup(const WCHAR* oldName, const UserDatabaseGroup& changed, VReportMessageParams& message) override;
    void BeginEnumeration(UserDatabaseIterator& iterator) override;
    bool GetNextEntity(UserDatabaseIterator& iterator, UserDatabaseEntity** entity) override;
    bool GetNextUser(UserDatabaseIterator& iterator, UserDatabaseUser** user) override;
    bool GetNextGroup(UserDatabaseIterator& iterator, UserDatabaseGroup** group, bool skipAllUsers) override;
    bool HasUsers() override;
    // "<internal>\name" of the entity with that SID, empty when none has it.
    VUnicodeString LookupAccountSid(PSID sid) override;
    VUnicodeString GetFilename() override;
    UserDatabaseGroup* GetAllUsersGroup() override;
    bool IsAllUsersGroupName(const WCHAR* name) override;
    bool AddUser(UserDatabaseUser* user) override;
    bool RemoveUser(const WCHAR* name) override;
    bool AddGroup(UserDatabaseGroup* group) override;
    bool RemoveGroup(const WCHAR* name) override;
    bool AddGroupMember(const WCHAR* groupName, const WCHAR* userName) override;
    bool RemoveGroupMember(const WCHAR* groupName, const WCHAR* userName) override;
    // Writes a new file beside the old one, secured before anything goes in, every line checked, then moves it
    // over the old file: a failure leaves the old file whole and answers false with the reason.
    bool Write(VReportMessageParams& message) override;
    void RemoveAll() override;
    bool IsModified() override;
    void SetEnabled(bool enabled) override;
    bool IsEnabled() override;
    bool FileExists() override;
    bool HasFileChanged() override;
    bool CreateDatabaseFile(const WCHAR* name) override;
    std::vector<VSid> GetUserGroupSids(const WCHAR* name) override;

    // The name of the user or group with that SID as "<internal>\name"; empty when none.
    VUnicodeString FindEntityBySid(PSID sid);

private:
    struct FileSnapshot
    {
        bool exists = false;
        FILETIME lastWrite {};
        ULONGLONG size = 0;
    };

    UserDatabaseEntity* Lookup(const WCHAR* name) const;
    void Enter(UserDatabaseEntity* entity);
    // Moves the entity's index entry from the old name to its present one.
    void Refile(const WCHAR* oldName, UserDatabaseEntity* entity);
    void TakeSnapshot();
    static FileSnapshot QuerySnapshot(const VUnicodeString& path);
    bool WriteLines(const WCHAR* path, VReportMessageParams& message);
    // The message of a save that failed with the error.
    void ReportWriteFailure(DWORD error, VReportMessageParams& message) const;
    // Empties the database for a read that counts as its load.
    void StartReading();
    // The lines of a database file, one at a time until it answers false, into the emptied database.
    bool ReadLines(const std::function<bool(VUnicodeString&)>& nextLine, VReportMessageParams& message);

    VUnicodeString m_filename;
    VMap<VUnicodeString, UserDatabaseEntity*> m_index;
    UserDatabaseGroup* m_allUsers;
    IUserDatabaseSink* m_sink;
    bool m_enabled;
    bool m_modified;
    bool m_loaded;
    FileSnapshot* m_snapshot;
    // Recursive: operations call one another (a read adds its users and groups).
    std::recursive_mutex m_lock;
};

// A new file (CREATE_NEW or CREATE_ALWAYS) for writing, readable and writable by the system, the administrators
// and the creating account only, as the service's own files are.
HANDLE CreateServiceFile(const WCHAR* path, DWORD disposition);

// The SID that stands for the database's domain "<internal>" itself.
VSid GetUserDatabaseDomainSid();
