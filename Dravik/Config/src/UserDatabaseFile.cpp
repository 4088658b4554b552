/*
 * Keeps the user database in memory as one index from lower-cased name to entity, and loads and
 * saves it as a text file with colon-separated fields. Reading empties the index, creates entities
 * line by line and links memberships at the end; edits set m_modified, and Write puts a new file
 * in place of the old one. The database owns the indexed entities, including the built-in
 * ALL_USERS group, which stays in the index but is not stored. Public methods hold m_lock and call
 * one another under it, so the lock has to be recursive. A snapshot of the file's time and size
 * shows whether it changed on disk.
 */
#include "Config/UserDatabaseFile.h"

#include "ConfigSettingsMessages.h"
#include "Config/CorvaneConfig.h"

#include "Core/VAcl.h"
#include "Core/VCapiRandomSource.h"
#include "Core/VFileInfo.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VTextFile.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Synch.h"
#include "Win32/Time.h"

#include <cwctype>
#include <functional>
#include <string>
#include <string_view>

namespace
{
// The database's own identifier authority ("DRVK"), outside the ones Windows uses; stored configurations hold SIDs
// under it, so these values never change.
SID_IDENTIFIER_AUTHORITY DatabaseAuthority()
{
    return SID_IDENTIFIER_AUTHORITY{{0x00, 0x00, 0x44, 0x52, 0x56, 0x4B}};
}

// Four sub-authorities follow the authority, so the standard text form is S-1-1146246731-a-b-c-d,
// 1146246731 being 0x4452564B in decimal.
VSid MakeDatabaseSid(DWORD a, DWORD b, DWORD c, DWORD d)
{
    SID_IDENTIFIER_AUTHORITY authority = DatabaseAuthority();
    return VSid(authority, 4, a, b, c, d);
}

// Fixed, because the built-in group is not stored and must have the same SID in each database
// object.
VSid GetAllUsersSid()
{
    return MakeDatabaseSid(0x1A6F3C21, 0x5E0D9B47, 0x83C2F015, 0x00000001);
}

constexpr WCHAR kAllUsersName[] = u"ALL_USERS";
// Stands as the domain part in account lookups, as in <internal>\name.
constexpr WCHAR kInternalDomain[] = u"<internal>";

// Index keys pass through here on storing and on lookup alike, which makes names case-insensitive;
// a key built any other way might not be found.
VUnicodeString LowerCase(const WCHAR* name)
{
    VUnicodeString key(name);
    key.MakeLower();
    return key;
}

// Splits at every separator; empty fields are kept.
VStringArray SplitAt(const VUnicodeString& text, WCHAR separator)
{
    VStringArray fields;
    size_t start = 0;
    for (;;)
    {
        const int next = text.Find(separator, start);
        if (next < 0)
        {
            // What follows the last separator counts as a field, so "a:b:" gives three fields, the
            // last one empty. The seven-field test in ReadLines depends on this.
            fields.Add(text.Mid(start));
            return fields;
        }
        fields.Add(text.Mid(start, static_cast<size_t>(next) - start));
        start = static_cast<size_t>(next) + 1;
    }
}

// Lets indented lines parse; white space at the end stays part of the last field.
VUnicodeString WithoutLeadingWhiteSpace(const VUnicodeString& line)
{
    size_t i = 0;
    while (i < line.GetLength() && std::iswspace(static_cast<wint_t>(line[i])))
        ++i;
    return line.Mid(i);
}

VUnicodeString ErrorText(DWORD error)
{
    VReportMessageParams message(error);
    return VUnicodeString(message.GetTextOneLine());
}
} // namespace

// Zero lets the caller go on. With any other value WriteLines stops and uses it as the message id,
// and CreateDatabaseFile fails.
DWORD DefaultUserDatabaseSink::OnFileCreated(const WCHAR*)
{
    // The database creates its files with the protection of service files already (CreateServiceFile).
    return 0;
}

void DefaultUserDatabaseSink::CreateSid(VSid& sid)
{
    // The four parts of a random GUID.
    DWORD parts[4] = {};
    // Sixteen random bytes fill the four sub-authorities, so new SIDs need no counter and no
    // search for a free number.
    IRandomSource* random = VGetProcessRandomSource();
    random->GenerateBlock(reinterpret_cast<BYTE*>(parts), sizeof parts);
    random->Release();
    VSid fresh = MakeDatabaseSid(parts[0], parts[1], parts[2], parts[3]);
    sid.Set(fresh);
}

// Creates a file that grants read, write and delete to Local System, the Administrators group and
// the account running this code. The caller closes the handle and checks it against
// INVALID_HANDLE_VALUE.
HANDLE CreateServiceFile(const WCHAR* path, DWORD disposition)
{
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    VSid system(nt, 1, SECURITY_LOCAL_SYSTEM_RID);
    VSid administrators(nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    VSid creator;
    creator.SetCurrentUser();
    VAcl acl;
    for (PSID sid : {static_cast<PSID>(system), static_cast<PSID>(administrators), static_cast<PSID>(creator)})
        if (sid != nullptr)
            acl.GrantSid(sid, GENERIC_READ | GENERIC_WRITE | DELETE, 0);
    VSecurityDescriptor descriptor;
    descriptor.SetOwner(creator);
    descriptor.SetDacl(acl.Get());
    // FALSE keeps child processes from inheriting the handle.
    SECURITY_ATTRIBUTES attributes {sizeof(SECURITY_ATTRIBUTES), descriptor.GetDescriptor(), FALSE};
    return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A constant like the SID of ALL_USERS, but different from it in all four parts.
VSid GetUserDatabaseDomainSid()
{
    return MakeDatabaseSid(0x6C4E0B92, 0x2D7A51E3, 0xB09F64C8, 0x00000002);
}

UserDatabaseFile::UserDatabaseFile()
    : m_index(25), m_allUsers(new UserDatabaseGroup), m_sink(new DefaultUserDatabaseSink), m_enabled(true),
      m_modified(false), m_loaded(false), m_snapshot(nullptr)
{
    // The name has to be set before Enter, which derives the index key from it. From here on
    // ALL_USERS can be looked up like any other group.
    m_allUsers->SetName(kAllUsersName, nullptr);
    m_allUsers->SetDescription(u"All Dravik database users", nullptr);
    m_allUsers->SetSid(GetAllUsersSid());
    Enter(m_allUsers);
}

UserDatabaseFile::~UserDatabaseFile()
{
    RemoveAll();
    // RemoveAll puts ALL_USERS back into the index, so the index is emptied once more before that
    // group is deleted.
    m_index.RemoveAll();
    delete m_allUsers;
    delete m_snapshot;
    m_sink->Release();
}

// Callers hold the lock. The result still belongs to the database and is null for a null or
// unknown name.
UserDatabaseEntity* UserDatabaseFile::Lookup(const WCHAR* name) const
{
    UserDatabaseEntity* entity = nullptr;
    if (name == nullptr || !m_index.Lookup(LowerCase(name), entity))
        return nullptr;
    return entity;
}

// Files the entity under its present name, so the name must be final by now.
void UserDatabaseFile::Enter(UserDatabaseEntity* entity)
{
    m_index.Set(LowerCase(entity->GetName()), entity);
}

void UserDatabaseFile::Refile(const WCHAR* oldName, UserDatabaseEntity* entity)
{
    // The entity is filed under the name it was found by: the editors rename the database's own record before
    // they update it, so its present name says nothing about its index entry.
    const VUnicodeString oldKey = LowerCase(oldName);
    // A change of case alone, such as "Bob" to "BOB", gives the same key "bob" and needs no move.
    if (oldKey == LowerCase(entity->GetName()))
        return;
    m_index.RemoveKey(oldKey);
    Enter(entity);
}

// An empty path or a missing file returns the untouched default snapshot.
UserDatabaseFile::FileSnapshot UserDatabaseFile::QuerySnapshot(const VUnicodeString& path)
{
    FileSnapshot snapshot;
    if (path.IsEmpty())
        return snapshot;
    const VFileInfo info(static_cast<const WCHAR*>(path));
    if (!info.Exists())
        return snapshot;
    snapshot.exists = true;
    snapshot.lastWrite = info.GetInformation().ftLastWriteTime;
    // The size comes in two 32-bit halves; a high half of 1 and a low half of 0 make 4294967296
    // bytes.
    snapshot.size = (static_cast<ULONGLONG>(info.GetInformation().nFileSizeHigh) << 32) |
                    info.GetInformation().nFileSizeLow;
    return snapshot;
}

// Runs after the database reads, writes or creates its file, so that HasFileChanged does not
// report its own work.
void UserDatabaseFile::TakeSnapshot()
{
    delete m_snapshot;
    m_snapshot = new FileSnapshot(QuerySnapshot(m_filename));
}

// Only a different name clears m_loaded and makes the next Read load again. The entities in memory
// stay until that happens.
void UserDatabaseFile::SetFilename(const WCHAR* name)
{
    std::lock_guard guard(m_lock);
    const VUnicodeString newName(name);
    if (!(newName == m_filename))
        m_loaded = false;
    m_filename = newName;
}

// Loads once and then returns true until Reload, CreateDatabaseFile or another filename clears
// m_loaded. A disabled database or a file that is missing or cannot be opened gives false with an
// empty message; a wrong version gives false with one.
bool UserDatabaseFile::Read(VReportMessageParams& message)
{
    std::lock_guard guard(m_lock);
    message.Reset(0);
    if (!m_enabled)
        return false;
    if (m_loaded)
        return true;
    // Comes before the file is looked for, so a missing file leaves an empty database instead of
    // the former entities.
    StartReading();
    if (m_filename.IsEmpty() || !QuerySnapshot(m_filename).exists)
        return false;

    VTextFile file;
    file.SetShareMode(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!file.Open(m_filename, FILE_READ_DATA, OPEN_EXISTING))
        return false;
    // Taken before the first line is read, so a change made by another program during the reading
    // still differs from the snapshot.
    TakeSnapshot();
    return ReadLines([&file](VUnicodeString& line) { return file.ReadLine(line); }, message);
}

// Loads from a null-terminated string instead of the file. It takes no snapshot, and neither
// m_enabled nor an earlier load holds it back.
bool UserDatabaseFile::ReadText(const WCHAR* text, VReportMessageParams& message)
{
    std::lock_guard guard(m_lock);
    message.Reset(0);
    StartReading();
    // Lines end at CR, LF or CR LF, as the file's reader takes them.
    const std::u16string_view rest(text);
    size_t position = 0;
    return ReadLines(
        [&rest, &position](VUnicodeString& line) {
            if (position >= rest.size())
                return false;
            size_t end = position;
            while (end < rest.size() && rest[end] != u'\r' && rest[end] != u'\n')
                ++end;
            line = VUnicodeString(rest.data() + position, end - position);
            // In "a\r\nb" the first line ends at 1 and the next starts at 3; with a lone "\n" it
            // would start at 2. A last line without an ending moves the position past the text,
            // which the test above catches.
            position = end + (end + 1 < rest.size() && rest[end] == u'\r' && rest[end + 1] == u'\n' ? 2 : 1);
            return true;
        },
        message);
}

// Discards the old contents for both readers. RemoveAll sets m_modified, so the flag is cleared
// after it; a fresh load is not an edit.
void UserDatabaseFile::StartReading()
{
    m_loaded = true;
    RemoveAll();
    delete m_snapshot;
    m_snapshot = nullptr;
    m_modified = false;
}

// Parses name, hash, SID, type, description, group SIDs and an empty seventh field. Lines that do
// not fit are skipped, and only a wrong version fails the load. Memberships wait for a second
// pass, because a user's line may come before the lines of its groups.
bool UserDatabaseFile::ReadLines(const std::function<bool(VUnicodeString&)>& nextLine, VReportMessageParams& message)
{
    // Users in file order with the group field of their line, for the memberships made after the last line.
    VArray<UserDatabaseUser*> users(0);
    VStringArray userGroups(0);

    VUnicodeString line;
    bool first = true;
    while (nextLine(line))
    {
        const VStringArray fields = SplitAt(WithoutLeadingWhiteSpace(line), u':');
        if (first)
        {
            first = false;
            // The header ":Version 2" splits into an empty field and the version. A first line
            // with any other number of fields is treated as an ordinary entry.
            if (fields.GetCount() == 2)
            {
                if (fields[1].CompareNoCase(u"Version 2") != 0)
                {
                    // Nothing is kept from a file of another version, and the emptying must not
                    // count as an edit.
                    RemoveAll();
                    m_modified = false;
                    message.Reset(MSG_CONFIG_USER_DATABASE_VERSION);
                    message.AddString(fields[1]);
                    return false;
                }
                continue;
            }
        }
        if (fields.GetCount() != 7)
            continue;
        // The built-in group is never stored; a line of its name cannot replace it.
        const VUnicodeString key = LowerCase(fields[0]);
        if (IsAllUsersGroupName(fields[0]))
            continue;
        const VUnicodeString& type = fields[3];
        UserDatabaseEntity* entity = nullptr;
        // An empty type field counts as a user.
        if (type.IsEmpty() || type.CompareNoCase(u"u") == 0)
        {
            auto* user = new UserDatabaseUser;
            user->SetName(fields[0], nullptr);
            user->SetFullName(fields[4], nullptr);
            user->SetPasswordHash(fields[1]);
            // A user needs a hash and a valid SID. The object is not yet in any list here, so
            // deleting it is enough.
            if (fields[1].IsEmpty() || !user->SetSidString(fields[2]))
            {
                delete user;
                continue;
            }
            users.Add(user);
            // Both arrays grow together, so userGroups[i] belongs to users[i].
            userGroups.Add(fields[5]);
            entity = user;
        }
        else if (type.CompareNoCase(u"g") == 0)
        {
            auto* group = new UserDatabaseGroup;
            group->SetName(fields[0], nullptr);
            group->SetDescription(fields[4], nullptr);
            if (!group->SetSidString(fields[2]))
            {
                delete group;
                continue;
            }
            entity = group;
        }
        else
            continue;

        // A later line of the same name (in any case) replaces the earlier entity, which must not stay reachable.
        UserDatabaseEntity* earlier = nullptr;
        if (m_index.Lookup(key, earlier))
        {
            // The slot is blanked and not removed, which keeps the two arrays in step. No
            // memberships exist yet, so the earlier entity can be deleted without unlinking.
            for (size_t i = 0; i < users.GetCount(); ++i)
                if (users[i] == earlier)
                    users[i] = nullptr;
            delete earlier;
        }
        m_index.Set(key, entity);
    }

    for (size_t i = 0; i < users.GetCount(); ++i)
    {
        UserDatabaseUser* user = users[i];
        if (user == nullptr)
            continue;
        // Membership of ALL_USERS is not in the file and is made anew for each user.
        user->AddGroup(m_allUsers);
        if (userGroups[i].IsEmpty())
            continue;
        const VStringArray sids = SplitAt(userGroups[i], u',');
        for (size_t s = 0; s < sids.GetCount(); ++s)
        {
            // The index is ordered for names, so a SID has to be searched by walking all entries.
            // A SID that matches nothing, or matches a user, adds no membership.
            VMap<VUnicodeString, UserDatabaseEntity*>::Iterator walk(m_index);
            VUnicodeString name;
            UserDatabaseEntity* entity = nullptr;
            while (walk.Next(name, entity))
                if (entity->GetSidString() == sids[s])
                {
                    if (!entity->IsUser())
                        user->AddGroup(static_cast<UserDatabaseGroup*>(entity));
                    break;
                }
        }
    }
    return true;
}

// Clearing m_loaded makes Read do its work again. The result and message are dropped, so callers
// see only the entities that are there afterwards.
void UserDatabaseFile::Reload()
{
    std::lock_guard guard(m_lock);
    m_loaded = false;
    VReportMessageParams ignored;
    Read(ignored);
}

// Builds an independent database that the caller owns. Entities are copied first and memberships
// linked in a second pass, when both ends of each link exist.
IUserDatabase* UserDatabaseFile::Clone()
{
    std::lock_guard guard(m_lock);
    auto* clone = new UserDatabaseFile;
    clone->m_filename = m_filename;
    // The sink is shared by reference count: the clone gets its own reference and gives up the
    // default sink its constructor made.
    m_sink->AddRef();
    clone->m_sink->Release();
    clone->m_sink = m_sink;
    clone->m_enabled = m_enabled;
    clone->m_modified = m_modified;
    clone->m_loaded = m_loaded;
    clone->TakeSnapshot();

    VMap<VUnicodeString, UserDatabaseEntity*>::Iterator walk(m_index);
    VUnicodeString key;
    UserDatabaseEntity* entity = nullptr;
    while (walk.Next(key, entity))
    {
        // The clone's constructor has already made its own ALL_USERS, and a copy would replace it
        // in the index.
        if (entity == m_allUsers)
            continue;
        UserDatabaseEntity* copy = entity->Clone();
        // The copies still point at this database's entities; rebuild the links by name below.
        if (copy->IsUser())
            static_cast<UserDatabaseUser*>(copy)->ForgetGroups();
        else
            static_cast<UserDatabaseGroup*>(copy)->ForgetUsers();
        clone->m_index.Set(key, copy);
    }
    // Walking the groups alone is enough, since AddUser on the clone's group links the user's side
    // as well.
    VMap<VUnicodeString, UserDatabaseEntity*>::Iterator groups(m_index);
    while (groups.Next(key, entity))
    {
        // ALL_USERS included: the clone's own built-in group gets the same members.
        if (entity->IsUser())
            continue;
        auto* sourceGroup = static_cast<UserDatabaseGroup*>(entity);
        UserDatabaseGroup* cloneGroup = nullptr;
        if (!clone->FindGroup(sourceGroup->GetName(), &cloneGroup))
            continue;
        for (size_t i = 0; i < sourceGroup->GetUserCount(); ++i)
        {
            UserDatabaseUser* member = nullptr;
            if (clone->FindUser(sourceGroup->GetUserAt(i)->GetName(), &member))
                cloneGroup->AddUser(member);
        }
    }
    return clone;
}

// The domain is input and output: empty or <internal> is accepted, any other fails, and success
// sets it to <internal>. With usersOnly a group's name counts as not found.
bool UserDatabaseFile::LookupAccountName(const WCHAR* name, VUnicodeString& domain, bool usersOnly)
{
    std::lock_guard guard(m_lock);
    if (!domain.IsEmpty() && !(domain == kInternalDomain))
        return false;
    UserDatabaseEntity* entity = Lookup(name);
    if (entity == nullptr || (usersOnly && !entity->IsUser()))
        return false;
    domain = kInternalDomain;
    return true;
}

bool UserDatabaseFile::UserExists(const WCHAR* name)
{
    std::lock_guard guard(m_lock);
    UserDatabaseEntity* entity = Lookup(name);
    return entity != nullptr && entity->IsUser();
}

bool UserDatabaseFile::GroupExists(const WCHAR* name)
{
    std::lock_guard guard(m_lock);
    UserDatabaseEntity* entity = Lookup(name);
    return entity != nullptr && !entity->IsUser();
}

bool UserDatabaseFile::EntityExists(const WCHAR* name)
{
    std::lock_guard guard(m_lock);
    return Lookup(name) != nullptr;
}

// Hashes the given password through SetPassword on a scratch user, so both hashes come from the
// same conversion, and compares the results. An unknown name or a group's name returns false.
bool UserDatabaseFile::VerifyPassword(const WCHAR* name, const WCHAR* password)
{
    std::lock_guard guard(m_lock);
    UserDatabaseUser stored;
    if (!GetUser(name, stored))
        return false;
    UserDatabaseUser scratch;
    scratch.SetPassword(VUnicodeString(password, Str::Sensitive), nullptr);
    return scratch.GetPasswordHash() == stored.GetPasswordHash();
}

bool UserDatabaseFile::FindEntity(const WCHAR* name, UserDatabaseEntity** entity)
{
    std::lock_guard guard(m_lock);
    UserDatabaseEntity* found = Lookup(name);
    if (found == nullptr)
        return false;
    *entity = found;
    return true;
}

// Hands out the database's own object and not a copy. The lock ends with the call, and the pointer
// goes stale once the user is removed or the database is read again. On failure the output is not
// touched.
bool UserDatabaseFile::FindUser(const WCHAR* name, UserDatabaseUser** user)
{
    std::lock_guard guard(m_lock);
    UserDatabaseEntity* found = Lookup(name);
    if (found == nullptr || !found->IsUser())
        return false;
    *user = static_cast<UserDatabaseUser*>(found);
    return true;
}

// The SIDs are copies and stay valid after the lock is gone. They include ALL_USERS while the user
// belongs to it but not the user's own SID; an unknown name gives an empty list.
std::vector<VSid> UserDatabaseFile::GetUserGroupSids(const WCHAR* name)
{
    std::lock_guard guard(m_lock);
    std::vector<VSid> sids;
    UserDatabaseUser* found = nullptr;
    if (FindUser(name, &found))
        for (size_t i = 0; i < found->GetGroupCount(); ++i)
            sids.push_back(found->GetGroupAt(i)->GetSid());
    return sids;
}

// Fills a separate copy that can be edited without touching the database. Its group list still
// points at the database's groups, which do not list the copy.
bool UserDatabaseFile::GetUser(const WCHAR* name, UserDatabaseUser& user)
{
    std::lock_guard guard(m_lock);
    UserDatabaseUser* found = nullptr;
    if (!FindUser(name, &found))
        return false;
    user = *found;
    return true;
}

bool UserDatabaseFile::FindGroup(const WCHAR* name, UserDatabaseGroup** group)
{
    std::lock_guard guard(m_lock);
    UserDatabaseEntity* found = Lookup(name);
    if (found == nullptr || found->IsUser())
        return false;
    *group = static_cast<UserDatabaseGroup*>(found);
    return true;
}

bool UserDatabaseFile::GetGroup(const WCHAR* name, UserDatabaseGroup& group)
{
    std::lock_guard guard(m_lock);
    UserDatabaseGroup* found = nullptr;
    if (!FindGroup(name, &found))
        return false;
    group = *found;
    return true;
}

// Takes over name, full name and password hash; SID and memberships stay as they are. UpdateUser
// needs the name the user is filed under, as Refile moves the entry from there.
bool UserDatabaseFile::UpdateUser(const WCHAR* oldName, const UserDatabaseUser& changed,
                                  VReportMessageParams& message)
{
    std::lock_guard guard(m_lock);
    UserDatabaseUser* user = nullptr;
    if (!FindUser(oldName, &user))
        return false;
    // Both values are checked before either changes, so that the name and its index entry stay in step.
    UserDatabaseUser check;
    if (!check.SetName(changed.GetName(), &message) || !check.SetFullName(changed.GetDescription(), &message))
        return false;
    // The scratch user has accepted the same values, so these calls need no error object.
    user->SetName(changed.GetName(), nullptr);
    user->SetFullName(changed.GetDescription(), nullptr);
    user->SetPasswordHash(changed.GetPasswordHash());
    m_modified = true;
    Refile(oldName, user);
    return true;
}

// Changes name and description only; members are edited through AddGroupMember and
// RemoveGroupMember.
bool UserDatabaseFile::UpdateGroup(const WCHAR* oldName, const UserDatabaseGroup& changed,
                                   VReportMessageParams& message)
{
    std::lock_guard guard(m_lock);
    UserDatabaseGroup* group = nullptr;
    if (!FindGroup(oldName, &group))
        return false;
    UserDatabaseGroup check;
    if (!check.SetName(changed.GetName(), &message) || !check.SetDescription(changed.GetDescription(), &message))
        return false;
    group->SetName(changed.GetName(), nullptr);
    group->SetDescription(changed.GetDescription(), nullptr);
    m_modified = true;
    Refile(oldName, group);
    return true;
}

void UserDatabaseFile::BeginEnumeration(UserDatabaseIterator& iterator)
{
    std::lock_guard guard(m_lock);
    iterator.position = 0;
}

// The iterator holds only a number, so each call walks from the start: position 2 takes three
// steps and returns the third entity. No map iterator outlives the lock, but adding or removing
// entities between calls may skip or repeat some.
bool UserDatabaseFile::GetNextEntity(UserDatabaseIterator& iterator, UserDatabaseEntity** entity)
{
    std::lock_guard guard(m_lock);
    VMap<VUnicodeString, UserDatabaseEntity*>::Iterator walk(m_index);
    VUnicodeString key;
    UserDatabaseEntity* found = nullptr;
    for (size_t i = 0; i <= iterator.position; ++i)
        if (!walk.Next(key, found))
            return false;
    ++iterator.position;
    *entity = found;
    return true;
}

// Passes over groups and advances the same position, so the next call goes on behind the user
// returned.
bool UserDatabaseFile::GetNextUser(UserDatabaseIterator& iterator, UserDatabaseUser** user)
{
    std::lock_guard guard(m_lock);
    UserDatabaseEntity* entity = nullptr;
    while (GetNextEntity(iterator, &entity))
        if (entity->IsUser())
        {
            *user = static_cast<UserDatabaseUser*>(entity);
            return true;
        }
    return false;
}

// With skipAllUsers the built-in group is passed over, by identity and not by name.
bool UserDatabaseFile::GetNextGroup(UserDatabaseIterator& iterator, UserDatabaseGroup** group, bool skipAllUsers)
{
    std::lock_guard guard(m_lock);
    UserDatabaseEntity* entity = nullptr;
    while (GetNextEntity(iterator, &entity))
        if (!entity->IsUser() && !(skipAllUsers && entity == m_allUsers))
        {
            *group = static_cast<UserDatabaseGroup*>(entity);
            return true;
        }
    return false;
}

bool UserDatabaseFile::HasUsers()
{
    std::lock_guard guard(m_lock);
    UserDatabaseIterator iterator;
    UserDatabaseUser* user = nullptr;
    return GetNextUser(iterator, &user);
}

// Returns the qualified form, such as <internal>\bob, or empty text when no entity has the SID.
// The search walks the whole index.
VUnicodeString UserDatabaseFile::LookupAccountSid(PSID sid)
{
    std::lock_guard guard(m_lock);
    VMap<VUnicodeString, UserDatabaseEntity*>::Iterator walk(m_index);
    VUnicodeString key;
    UserDatabaseEntity* entity = nullptr;
    while (walk.Next(key, entity))
    {
        const VSid entitySid = entity->GetSid();
        if (entitySid.IsEqual(sid))
        {
            VUnicodeString name(kInternalDomain);
            name += u'\\';
            name += entity->GetName();
            return name;
        }
    }
    return VUnicodeString();
}

// Gives the same qualified text as LookupAccountSid and not the bare name.
VUnicodeString UserDatabaseFile::FindEntityBySid(PSID sid)
{
    std::lock_guard guard(m_lock);
    return LookupAccountSid(sid);
}

VUnicodeString UserDatabaseFile::GetFilename()
{
    std::lock_guard guard(m_lock);
    return m_filename;
}

UserDatabaseGroup* UserDatabaseFile::GetAllUsersGroup()
{
    std::lock_guard guard(m_lock);
    return m_allUsers;
}

bool UserDatabaseFile::IsAllUsersGroupName(const WCHAR* name)
{
    std::lock_guard guard(m_lock);
    return name != nullptr && VUnicodeString(name).CompareNoCase(kAllUsersName) == 0;
}

// On success the database owns the user and later deletes it; on false it stays with the caller,
// unchanged. Users and groups share one index, so a group's name is taken for users too. Any SID
// the user had is replaced by a new one.
bool UserDatabaseFile::AddUser(UserDatabaseUser* user)
{
    std::lock_guard guard(m_lock);
    if (Lookup(user->GetName()) != nullptr)
        return false;
    m_modified = true;
    VSid sid;
    m_sink->CreateSid(sid);
    user->SetSid(sid);
    Enter(user);
    user->AddGroup(m_allUsers);
    return true;
}

bool UserDatabaseFile::RemoveUser(const WCHAR* name)
{
    std::lock_guard guard(m_lock);
    UserDatabaseUser* user = nullptr;
    if (!FindUser(name, &user))
        return false;
    m_modified = true;
    // The index entry and the group links go before the object, so neither is left pointing at
    // freed memory.
    m_index.RemoveKey(LowerCase(name));
    user->LeaveAllGroups();
    delete user;
    return true;
}

// Ownership, the shared names and the new SID work as in AddUser.
bool UserDatabaseFile::AddGroup(UserDatabaseGroup* group)
{
    std::lock_guard guard(m_lock);
    if (Lookup(group->GetName()) != nullptr)
        return false;
    m_modified = true;
    VSid sid;
    m_sink->CreateSid(sid);
    group->SetSid(sid);
    Enter(group);
    return true;
}

bool UserDatabaseFile::RemoveGroup(const WCHAR* name)
{
    std::lock_guard guard(m_lock);
    UserDatabaseGroup* group = nullptr;
    // ALL_USERS cannot be removed; other code here uses m_allUsers without checking it.
    if (!FindGroup(name, &group) || group == m_allUsers)
        return false;
    m_modified = true;
    m_index.RemoveKey(LowerCase(name));
    group->RemoveAllUsers();
    delete group;
    return true;
}

// True means that both names were found, even if the user was a member already; only a real change
// sets m_modified.
bool UserDatabaseFile::AddGroupMember(const WCHAR* groupName, const WCHAR* userName)
{
    std::lock_guard guard(m_lock);
    UserDatabaseGroup* group = nullptr;
    UserDatabaseUser* user = nullptr;
    if (!FindGroup(groupName, &group) || !FindUser(userName, &user))
        return false;
    if (group->AddUser(user))
        m_modified = true;
    return true;
}

bool UserDatabaseFile::RemoveGroupMember(const WCHAR* groupName, const WCHAR* userName)
{
    std::lock_guard guard(m_lock);
    UserDatabaseGroup* group = nullptr;
    UserDatabaseUser* user = nullptr;
    if (!FindGroup(groupName, &group) || !FindUser(userName, &user))
        return false;
    if (group->RemoveUser(user))
        m_modified = true;
    return true;
}

// Writes the whole database to the given path, in the layout ReadLines expects. Messages name
// m_filename, the file the user knows, and not the temporary path.
bool UserDatabaseFile::WriteLines(const WCHAR* path, VReportMessageParams& message)
{
    // Created readable by the service only, before any hash goes in.
    const HANDLE created = CreateServiceFile(path, CREATE_NEW);
    if (created == INVALID_HANDLE_VALUE)
    {
        message.Reset(MSG_CONFIG_FILE_NOT_WRITABLE);
        message.AddString(m_filename);
        message.AddString(u"User Database");
        return false;
    }
    CloseHandle(created);
    // The sink runs while the file is still empty and may stop the save.
    const DWORD secured = m_sink->OnFileCreated(path);
    if (secured != 0)
    {
        message.Reset(secured);
        return false;
    }
    VTextFile file;
    file.SetShareMode(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    file.SetEncoding(VTextFile::Utf8);
    // OPEN_EXISTING reuses the file just created, together with its protection.
    if (!file.Open(path, FILE_WRITE_DATA, OPEN_EXISTING))
    {
        message.Reset(MSG_CONFIG_FILE_NOT_WRITABLE);
        message.AddString(m_filename);
        message.AddString(u"User Database");
        return false;
    }
    bool written = file.WriteLine(u":Version 2");
    VMap<VUnicodeString, UserDatabaseEntity*>::Iterator walk(m_index);
    VUnicodeString key;
    UserDatabaseEntity* entity = nullptr;
    while (written && walk.Next(key, entity))
    {
        VUnicodeString line = entity->GetName();
        if (entity->IsUser())
        {
            const auto* user = static_cast<const UserDatabaseUser*>(entity);
            VUnicodeString groups;
            for (size_t i = 0; i < user->GetGroupCount(); ++i)
            {
                const UserDatabaseGroup* group = user->GetGroupAt(i);
                // Left out because ReadLines adds each user to ALL_USERS by itself.
                if (group == m_allUsers)
                    continue;
                if (!groups.IsEmpty())
                    groups += u',';
                groups += group->GetSidString();
            }
            line += u':';
            line += user->GetPasswordHash();
            line += u':';
            line += user->GetSidString();
            line += u":u:";
            line += user->GetDescription();
            line += u':';
            line += groups;
            // The closing colon makes the empty seventh field, as in bob:hash:SID:u:Bob:SID1,SID2:
            // with two groups.
            line += u':';
        }
        else if (entity != m_allUsers)
        {
            // Groups have no hash and no group list: name::SID:g:description:: still splits into
            // seven fields.
            line += u"::";
            line += entity->GetSidString();
            line += u":g:";
            line += entity->GetDescription();
            line += u"::";
        }
        else
            continue;
        written = file.WriteLine(line);
    }
    // Saved at once, because closing the file may overwrite the thread's last error.
    const DWORD writeError = written ? 0 : GetLastError();
    file.Close();
    if (!written)
    {
        ReportWriteFailure(writeError, message);
        return false;
    }
    return true;
}

void UserDatabaseFile::ReportWriteFailure(DWORD error, VReportMessageParams& message) const
{
    message.Reset(MSG_CONFIG_USER_DATABASE_WRITE_FAILED);
    message.AddString(m_filename);
    message.AddString(ErrorText(error));
}

// Writes a complete new file beside the database and then renames it over the old one, so a
// failure while writing leaves the old file as it was. On failure m_modified also stays set, and
// the save can be tried again.
bool UserDatabaseFile::Write(VReportMessageParams& message)
{
    std::lock_guard guard(m_lock);
    message.Reset(0);
    if (m_filename.IsEmpty())
    {
        message.Reset(MSG_CONFIG_USER_DATABASE_NO_NAME);
        return false;
    }
    // Another program saving the database at once writes the same new file: without the configuration's write
    // lock, one would delete or rename the other's half-written copy over the database.
    const ConfigWriteLock lock;
    if (!lock.Held())
    {
        ReportWriteFailure(GetLastError(), message);
        return false;
    }
    VUnicodeString temporary = m_filename;
    temporary += u".new";
    // A leftover from an interrupted save would make CREATE_NEW fail in WriteLines.
    VFile::Delete(temporary);
    if (!WriteLines(temporary, message))
    {
        VFile::Delete(temporary);
        return false;
    }
    if (!MoveFileExW(temporary, m_filename, MOVEFILE_REPLACE_EXISTING))
    {
        // Read before the delete, which could replace the error code.
        const DWORD error = GetLastError();
        VFile::Delete(temporary);
        ReportWriteFailure(error, message);
        return false;
    }
    m_modified = false;
    TakeSnapshot();
    return true;
}

// Deletes the entities but keeps ALL_USERS, which is filed again at the end. The result counts as
// modified; StartReading clears that flag for a load.
void UserDatabaseFile::RemoveAll()
{
    std::lock_guard guard(m_lock);
    m_modified = true;
    // Must run while the users still exist, because it calls into each of them to cut the link.
    m_allUsers->RemoveAllUsers();
    VMap<VUnicodeString, UserDatabaseEntity*>::Iterator walk(m_index);
    VUnicodeString key;
    UserDatabaseEntity* entity = nullptr;
    while (walk.Next(key, entity))
        if (entity != m_allUsers)
        {
            // Links between entities about to go are cut one-sidedly: both sides are deleted together.
            if (entity->IsUser())
                static_cast<UserDatabaseUser*>(entity)->ForgetGroups();
            else
                static_cast<UserDatabaseGroup*>(entity)->ForgetUsers();
            delete entity;
        }
    m_index.RemoveAll();
    Enter(m_allUsers);
}

bool UserDatabaseFile::IsModified()
{
    std::lock_guard guard(m_lock);
    return m_modified;
}

// Disabling drops the entities in memory, leaves the file alone and makes Read return false.
// Enabling alone loads nothing.
void UserDatabaseFile::SetEnabled(bool enabled)
{
    std::lock_guard guard(m_lock);
    m_enabled = enabled;
    if (!enabled)
        RemoveAll();
}

bool UserDatabaseFile::IsEnabled()
{
    std::lock_guard guard(m_lock);
    return m_enabled;
}

// True only when the file can be opened for writing, so one that this account may only read counts
// as missing.
bool UserDatabaseFile::FileExists()
{
    std::lock_guard guard(m_lock);
    if (m_filename.IsEmpty())
        return false;
    VFile file;
    file.SetShareMode(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    return file.Open(m_filename, FILE_WRITE_DATA, OPEN_EXISTING);
}

bool UserDatabaseFile::HasFileChanged()
{
    std::lock_guard guard(m_lock);
    const FileSnapshot now = QuerySnapshot(m_filename);
    const bool hadFile = m_snapshot != nullptr && m_snapshot->exists;
    // Without a file on one of the two sides there is nothing to compare: appearing or vanishing
    // is a change, missing both times is not. No snapshot counts as no file.
    if (!hadFile || !now.exists)
        return hadFile != now.exists;
    return CompareFileTime(&now.lastWrite, &m_snapshot->lastWrite) != 0 || now.size != m_snapshot->size;
}

// Makes an empty file and switches the database to it; CREATE_ALWAYS also empties a file already
// there. The new name stays set even on failure, and the next Read loads from it.
bool UserDatabaseFile::CreateDatabaseFile(const WCHAR* name)
{
    std::lock_guard guard(m_lock);
    m_filename = name;
    m_loaded = false;
    const HANDLE created = CreateServiceFile(name, CREATE_ALWAYS);
    if (created == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(created);
    if (m_sink->OnFileCreated(name) != 0)
        return false;
    TakeSnapshot();
    return true;
}
