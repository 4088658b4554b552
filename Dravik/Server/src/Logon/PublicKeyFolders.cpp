/*
 * Decides whether an offered key is stored for a user, and checks the folders such keys are read
 * from or saved to. FindAuthorizedKey turns the user into a folder path, searches that folder,
 * then the common one, and may finally accept a key for autosaving. A search tries the file named
 * after the key's fingerprint first and then walks the folder with PublicKeyFolderScanner, which
 * hands out one key at a time. Entries are read only after IsKeyPathSecure has passed them.
 * KeySearchLog writes into the caller's message as it logs, so the last line logged is the reason
 * the caller sees.
 */
#include "Server/Logon/PublicKeyFolders.h"

#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/UserImpersonation.h"

#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VAcl.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PublicKey.h"
#include "Triggers/VReplaceFirst.h"

#include "Win32/File.h"
#include "Win32/Security.h"

#include <cctype>
#include <string>

namespace
{
// Lies among the keys but is not one; the scanner skips it, so it neither counts as an entry nor
// logs a load error.
constexpr WCHAR kPasswordAttemptsFileName[] = u"PasswordAttempts.txt";
constexpr WCHAR kAuthenticationUsage[] = u"authentication";
// Rights that let a holder alter, delete or take over a file. Read access is not among them, so a
// folder that others can read still passes.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;

// One search's log lines: each goes to the caller's message and is logged with the session and account.
class KeySearchLog
{
public:
    // Keeps a reference to the caller's message, which must outlive this object.
    KeySearchLog(DWORD sessionId, VUnicodeString account, VReportMessageParams& message)
        : m_sessionId(sessionId), m_account(std::move(account)), m_message(message)
    {
    }

    const VUnicodeString& GetAccount() const { return m_account; }

    // Resets the message each time, so the caller keeps the last line and the log gets them all.
    // The session number always comes first, padded to five digits (42 becomes 00042), followed by
    // the inserts in order.
    void Log(DWORD messageId, std::initializer_list<const WCHAR*> inserts)
    {
        m_message.Reset(messageId);
        m_message.AddFormatted(u"%1!05d!", m_sessionId);
        for (const WCHAR* insert : inserts)
            m_message.AddString(insert);
        VLogEvent event;
        event.SetSessionId(m_sessionId);
        event.SetUserName(m_account);
        event.SetTopic(101);
        event.SetMessage(m_message);
        event.Log();
    }

private:
    DWORD m_sessionId;
    VUnicodeString m_account;
    VReportMessageParams& m_message;
};

// Accepts the given account, the administrators and the local system. With a null account just the
// last two pass, which is how the common folder is judged.
bool IsTrustedSid(PSID sid, PSID account)
{
    if (account != nullptr && EqualSid(sid, account))
        return true;
    const VSid system(SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID);
    return VGetAdministratorSid().IsEqual(sid) || system.IsEqual(sid);
}

// Match results of a stored key against the offered one.
enum KeyMatch
{
    KeyMatchUsable = 0,
    KeyMatchOther = 1,
    // Ends the search as a usable match does, but as a refusal: a copy of the key in the common
    // folder or the autosave cannot overrule it.
    KeyMatchNotForAuthentication = 2,
};

int CompareStoredKey(const SSH2::PublicKey* stored, SSH2::PublicKey& offered, const WCHAR* fileName, KeySearchLog& log)
{
    // A key that could not be read from its store arrives as null and counts as a different key,
    // so the search goes on.
    if (stored == nullptr || !stored->Equals(offered))
        return KeyMatchOther;
    if (!IsKeyUsableForAuthentication(*stored))
    {
        log.Log(MSG_LOGON_KEY_USAGE_EXCLUDED, {fileName, log.GetAccount(), kAuthenticationUsage});
        return KeyMatchNotForAuthentication;
    }
    // The offered key goes on with what the stored copy says of it; it keeps the signature algorithm the client
    // named, which a stored "ssh-rsa" key would not.
    for (const auto& [name, value] : stored->GetAttributes())
        offered.SetAttribute(name, value.c_str());
    log.Log(MSG_LOGON_KEY_MATCHED, {fileName, log.GetAccount()});
    return KeyMatchUsable;
}

// True when a stored key was the offered key (match in result).
bool SearchKeyFolder(DWORD sessionId, const WCHAR* folder, PSID account, SSH2::PublicKey& key, bool& hasEntries,
                     int& result, KeySearchLog& log)
{
    const VUnicodeString fileName = GetPublicKeyFileName(key);
    // Tells the caller whether the folder holds anything, readable or not, because autosaving is
    // meant for an empty one. It stays false when the direct file matches, which does no harm as
    // the search is then decided.
    hasEntries = false;
    log.Log(MSG_LOGON_SEARCHING_FOLDER, {folder, kAuthenticationUsage});
    if (VFileInfo(folder).Exists() && !IsKeyPathSecure(folder, account))
    {
        // A folder others can change may hold a key planted by them; it also must not receive an autosaved key.
        hasEntries = true;
        VReportMessageParams reason(MSG_LOGON_KEY_PATH_INSECURE);
        reason.AddString(folder);
        log.Log(MSG_LOGON_KEY_FOLDER_UNUSABLE, {folder, reason.GetTextOneLine()});
        return false;
    }

    // The quick way: a key stored under its fingerprint is found without reading the whole folder.
    // A file may hold several keys, so all are compared until one decides.
    const VUnicodeString directPath = VJoinPathInForm(folder, fileName);
    if (VFileInfo(static_cast<const WCHAR*>(directPath)).Exists() && IsKeyPathSecure(directPath, account))
    {
        VReportMessageParams error;
        std::unique_ptr<SSH2::KeyStore> store(SSH2::KeyStore::Create(directPath, &error, false));
        while (store != nullptr && store->HasMoreKeys())
        {
            std::unique_ptr<SSH2::PublicKey> stored(store->GetNextPublicKey());
            result = CompareStoredKey(stored.get(), key, fileName, log);
            if (result != KeyMatchOther)
                return true;
        }
    }

    // The slow way finds the key under whatever file name it has. It also reports entries that
    // cannot be used, among them a direct file whose permissions were refused above.
    PublicKeyFolderScanner scanner(sessionId, folder, account);
    SSH2::PublicKey* stored = nullptr;
    while (scanner.Next(stored))
    {
        // Set before the error test, so that a broken or refused entry also prevents an autosave.
        hasEntries = true;
        if (scanner.GetLastError().GetMessageId() != 0)
        {
            log.Log(MSG_LOGON_KEY_NOT_LOADED,
                    {scanner.GetCurrentName(), log.GetAccount(), scanner.GetLastError().GetTextOneLine()});
            continue;
        }
        result = CompareStoredKey(stored, key, scanner.GetCurrentName(), log);
        // The scanner gives the key away, so it is deleted here. CompareStoredKey has copied the
        // attributes by then.
        delete stored;
        stored = nullptr;
        if (result != KeyMatchOther)
            return true;
    }
    return false;
}

// An unset or missing common folder is normal and is passed over without a log line.
bool IsUsableCommonFolder(const VUnicodeString& folder)
{
    if (folder.IsEmpty())
        return false;
    const VFileInfo info(static_cast<const WCHAR*>(folder));
    return info.Exists() && info.IsDirectory();
}
}

namespace
{
// A name that can stand as one folder: nothing that separates, climbs, ends the text or is a control character.
bool IsFolderName(const VUnicodeString& name)
{
    // Dots inside a name are allowed but not two in a row: "j.smith" passes, "j..smith" does not.
    if (name.IsEmpty() || name == u"." || name == u".." || name.Find(u"..") >= 0)
        return false;
    for (size_t i = 0; i < name.GetLength(); ++i)
    {
        const WCHAR c = name[i];
        if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\')
            return false;
    }
    return true;
}
}

// A user alice of the server's account domain gets "alice", one of domain CORP gets "alice@CORP",
// and one in the server's own database "alice@internal". The suffix keeps users with the same
// short name out of each other's folders. An empty result means no folder.
VUnicodeString GetKeyFolderUserName(IUser* user)
{
    // A name that resolved to no account has no key folder; the client's text never becomes a path.
    if (!user->HasTokenUserSid())
        return VUnicodeString();
    VUnicodeString name;
    user->GetUserName(name);
    if (!IsFolderName(name))
        return VUnicodeString();
    if (user->IsUserDatabaseUser())
    {
        name += u"@internal";
        return name;
    }
    VUnicodeString domain;
    user->GetDomainName(domain);
    // The domain comes from the account as well and ends up in the path, so it has to pass the
    // same name test.
    if (!domain.IsEmpty() && domain.CompareNoCase(VGetAccountDomainName()) != 0)
    {
        if (!IsFolderName(domain))
            return VUnicodeString();
        name += u'@';
        name += domain;
    }
    return name;
}

// The template "C:\Keys\%USER%" becomes "C:\Keys\alice". An empty result must not be used as a
// path: FindAuthorizedKey refuses the key and PrepareUserKeyFolder reports a bad path name.
VUnicodeString ExpandPublicKeyFolder(const WCHAR* folderTemplate, IUser* user)
{
    const VUnicodeString name = GetKeyFolderUserName(user);
    if (name.IsEmpty())
        return VUnicodeString();
    VUnicodeString folder(folderTemplate);
    VReplaceFirst(folder, u"%USER%", name, false, 0);
    return folder;
}

VUnicodeString GetPublicKeyFileName(const SSH2::KeyBase& key)
{
    VUnicodeString name(key.GetFingerprint(SSH2::FingerprintMd5Text).c_str());
    // A colon cannot stand in a Windows file name, so "ab:cd" becomes "abcd.pub".
    name.Remove(u':');
    name += u".pub";
    return name;
}

// Checks that nobody beyond the accepted accounts owns the path or is granted change rights by its
// allow entries. Whatever cannot be read counts as a refusal. It looks at this one path and not at
// its parents.
bool IsKeyPathSecure(const WCHAR* path, PSID account)
{
    VSecurityDescriptor descriptor;
    if (!descriptor.LoadFromFile(path))
        return false;
    // The owner is checked apart from the entries, because Windows lets an owner rewrite the
    // permissions whatever they say.
    if (descriptor.GetOwner() == nullptr || !IsTrustedSid(descriptor.GetOwner(), account))
        return false;
    PACL dacl = descriptor.GetDacl();
    // On Windows a missing DACL grants everyone full access, unlike an empty one, which grants
    // nothing and passes the loop.
    if (dacl == nullptr)
        return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // An entry for another account with just FILE_READ_DATA gives 0 here and passes; adding
        // FILE_APPEND_DATA makes it non-zero and the path is refused.
        if ((allowed->Mask & kChangeRights) != 0 &&
            !IsTrustedSid(const_cast<DWORD*>(&allowed->SidStart), account))
            return false;
    }
    return true;
}

// Makes sure that a key can be saved: creates the folder if it is missing, then checks its
// permissions, also when it was there before. On failure error holds the reason.
bool PrepareUserKeyFolder(IUser* user, const WCHAR* folder, VReportMessageParams& error)
{
    error.Reset(0);
    if (folder == nullptr || *folder == 0)
    {
        // The user's name makes no folder (ExpandPublicKeyFolder).
        error.Reset(ERROR_BAD_PATHNAME);
        return false;
    }
    PSID account = user->GetSid();
    if (!VFileInfo(folder).Exists())
    {
        DWORD failure = ERROR_SUCCESS;
        {
            // The folder is first created with the user's own rights. The error is read inside the
            // block, before the end of the impersonation can change it.
            UserImpersonation impersonation(user);
            if (!VCreateDirectoryTree(folder))
                failure = ::GetLastError();
        }
        // The user may lack the right to create folders there. The server then creates it under
        // its own account, with the user as owner and full access, so that the folder passes the
        // check below.
        if (failure == ERROR_ACCESS_DENIED)
        {
            VAcl acl;
            VSecurityDescriptor descriptor;
            descriptor.SetOwner(account);
            const bool described = acl.GrantSid(account, GENERIC_ALL, 0);
            descriptor.SetDacl(acl.Get());
            // CreateDirectoryW makes a single level, so the parents are created first and without
            // the descriptor; the user is made owner of the last folder only.
            const VUnicodeString parent = VGetParentPath(folder);
            SECURITY_ATTRIBUTES attributes {sizeof attributes, descriptor.GetDescriptor(), FALSE};
            if (!described || (!parent.IsEmpty() && !VCreateDirectoryTree(parent)) ||
                !CreateDirectoryW(folder, &attributes))
                failure = ::GetLastError();
            else
                failure = ERROR_SUCCESS;
        }
        // Another session may have created the folder in the meantime. That is accepted here, and
        // the permission check decides whether the folder can be used.
        if (failure != ERROR_SUCCESS && failure != ERROR_ALREADY_EXISTS)
        {
            error.Reset(failure);
            return false;
        }
    }
    if (!IsKeyPathSecure(folder, account))
    {
        error.Reset(MSG_LOGON_KEY_PATH_INSECURE);
        error.AddString(folder);
        return false;
    }
    return true;
}

// Returns true when the key may go on to the signature check, which is the caller's task. The key
// may come back with new attributes: those of its stored copy or the autosave mark.
bool FindAuthorizedKey(IClientSession* session, SSH2::PublicKey& key, VReportMessageParams& message)
{
    IUser* user = nullptr;
    if (!session->GetUser(&user) || user == nullptr)
        return false;
    VUnicodeString account;
    user->GetAccountName(account);
    const DWORD sessionId = session->GetSessionId();
    KeySearchLog log(sessionId, account, message);
    CorvaneConfigRef config(session->GetConfiguration());

    const VUnicodeString folder = ExpandPublicKeyFolder(config->m_publicKeyFolder.GetValue(), user);
    if (folder.IsEmpty())
    {
        // No account, no folder: the client learns no more than from a key that does not match.
        log.Log(MSG_LOGON_NO_MATCHING_KEY, {});
        user->Release();
        return false;
    }
    bool ownEntries = false;
    int result = KeyMatchOther;
    bool answer = false;
    // The user's own folder goes first. A match there decides the matter even when its usage
    // excludes authentication, and the common folder is then left alone.
    bool decided = SearchKeyFolder(sessionId, folder, user->GetSid(), key, ownEntries, result, log);
    if (!decided)
    {
        const VUnicodeString common(config->m_commonPublicKeyFolder.GetValue());
        bool commonEntries = false;
        if (IsUsableCommonFolder(common))
            decided = SearchKeyFolder(sessionId, common, nullptr, key, commonEntries, result, log);
    }
    if (decided)
        answer = result == KeyMatchUsable;
    else if (!ownEntries && config->m_allowAutomaticPublicKeySaving.GetValue())
    {
        // Nothing is saved here; the key is only marked. An entry in the user's own folder rules
        // this out, while entries in the common folder do not.
        key.SetAttribute("x-zel-autosave-key", "YES");
        const VUnicodeString fingerprint(key.GetFingerprint(SSH2::FingerprintMd5Text).c_str());
        log.Log(MSG_LOGON_KEY_WILL_AUTOSAVE, {fingerprint, account});
        answer = true;
    }
    else
        log.Log(MSG_LOGON_NO_MATCHING_KEY, {});
    user->Release();
    return answer;
}

// A key without the attribute is usable. Otherwise one item of the comma-separated list must be
// "authentication", ignoring case and surrounding blanks. In "encryption, Authentication" the
// first item has 10 characters and fails; the second runs from 12 to 26, has 14 and matches. An
// empty list allows nothing.
bool IsKeyUsableForAuthentication(const SSH2::KeyBase& key)
{
    const std::string usage = key.GetAttribute("x-key-usage").value_or("authentication");
    size_t begin = 0;
    while (begin <= usage.size())
    {
        size_t end = usage.find(',', begin);
        if (end == std::string::npos)
            end = usage.size();
        size_t first = begin;
        size_t last = end;
        while (first < last && std::isspace(static_cast<unsigned char>(usage[first])))
            ++first;
        while (last > first && std::isspace(static_cast<unsigned char>(usage[last - 1])))
            --last;
        if (last - first == 14 && VUnicodeString(usage.substr(first, 14).c_str()).CompareNoCase(u"authentication") == 0)
            return true;
        // After the last item begin is size + 1, which ends the loop; the <= in its condition lets
        // an empty last item through, which matches nothing.
        begin = end + 1;
    }
    return false;
}

// Stops at the first key that loads, so a folder holding only broken or refused entries counts as
// having none.
bool FolderHasPublicKeys(DWORD sessionId, const WCHAR* folder, PSID account)
{
    if (!IsKeyPathSecure(folder, account))
        return false;
    PublicKeyFolderScanner scanner(sessionId, folder, account);
    if (scanner.GetLastError().GetMessageId() != 0)
        return false;
    SSH2::PublicKey* key = nullptr;
    while (scanner.Next(key))
    {
        if (key != nullptr && scanner.GetLastError().GetMessageId() == 0)
        {
            delete key;
            return true;
        }
        delete key;
        key = nullptr;
    }
    return false;
}

bool CommonFolderHasPublicKeys(DWORD sessionId)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    const VUnicodeString common(config->m_commonPublicKeyFolder.GetValue());
    if (!IsUsableCommonFolder(common))
        return false;
    return FolderHasPublicKeys(sessionId, common, nullptr);
}

// Opens the listing but does not judge the folder's own permissions; SearchKeyFolder and
// FolderHasPublicKeys do that first. A folder that cannot be listed is logged here, and Next then
// returns false at once.
PublicKeyFolderScanner::PublicKeyFolderScanner(DWORD sessionId, const WCHAR* folder, PSID account)
    : m_folder(folder), m_account(account), m_sessionId(sessionId)
{
    const DWORD error = m_listing.Open(folder);
    m_listed = error == ERROR_SUCCESS;
    if (m_listed)
        return;
    m_lastError.Reset(error);
    VReportMessageParams message(MSG_LOGON_KEY_FOLDER_UNUSABLE);
    message.AddFormatted(u"%1!05d!", sessionId);
    message.AddString(folder);
    message.AddString(m_lastError.GetTextOneLine());
    VLogEvent event;
    event.SetTopic(101);
    event.SetMessage(message);
    event.Log();
}

PublicKeyFolderScanner::~PublicKeyFolderScanner() = default;

// False means the end of the folder. True means an entry: either a key that the caller must
// delete, or a last error with a null key, after which the caller may go on with the next entry.
bool PublicKeyFolderScanner::Next(SSH2::PublicKey*& key)
{
    m_lastError.Reset(0);
    key = nullptr;
    if (!m_listed)
        return false;
    // A store left from the previous call still has keys, so the listing moves on only when there
    // is none. A file with three keys thus takes three calls.
    while (m_store == nullptr)
    {
        if (!m_listing.NextName(m_name))
            return false;
        if (m_name.IsEmpty() || m_name[0] == u'.' || m_name == kPasswordAttemptsFileName)
            continue;
        m_path = VJoinPathInForm(m_folder, m_name);
        if (!IsKeyPathSecure(m_path, m_account))
        {
            m_lastError.Reset(MSG_LOGON_KEY_PATH_INSECURE);
            m_lastError.AddString(m_path);
            return true;
        }
        // Whoever can write the folder may plant a link, a FIFO or a huge file in it: entries are read as they
        // stand, regular files only, never waiting, never past the size of a key file.
        m_store.reset(SSH2::KeyStore::Create(static_cast<const WCHAR*>(m_path), &m_lastError, false));
        if (m_store == nullptr || m_lastError.GetMessageId() != 0)
        {
            m_store.reset();
            return true;
        }
        // A file that opens without error but holds no key is passed over in silence.
        if (m_store->HasMoreKeys())
            break;
        m_store.reset();
    }
    key = m_store->GetNextPublicKey();
    // Dropped as soon as it is used up, so the next call starts with the next file.
    if (!m_store->HasMoreKeys())
        m_store.reset();
    return true;
}
