#pragma once
// The users' authorised public keys: files named after the key's fingerprint in the user's key folder ("Public
// Key Folder", with "%USER%" for the user) and in the common key folder. Folders and files that accounts other
// than the user's and the administrator's can change are not used.

#include "IO/VLogEvent.h"
#include "IO/VReportMessageParams.h"

#include "Core/VFindFile.h"
#include "Core/VUnicodeString.h"

#include "Win32/Security.h"
#include "Win32/Types.h"

#include <memory>

namespace SSH2
{
class KeyBase;
class KeyStore;
class PublicKey;
}
struct IClientSession;
struct IUser;

// The name that "%USER%" stands for: the bare name for this machine's accounts, "user@domain" for other domains
// and "user@internal" for internal database users, so that same-named accounts never share a key folder. Empty
// for a name that resolved to no account and for one that could not stand as a folder ('/', '\\', "..", control
// characters): a client's text never becomes a path.
VUnicodeString GetKeyFolderUserName(IUser* user);
// The folder template with its first "%USER%" (any case) replaced; empty when the user has no key folder name.
VUnicodeString ExpandPublicKeyFolder(const WCHAR* folderTemplate, IUser* user);
// The file name of a key in a folder: its fingerprint without ':' and ".pub".
VUnicodeString GetPublicKeyFileName(const SSH2::KeyBase& key);
// Only the account (when given), the administrator and the system can change the file or folder.
bool IsKeyPathSecure(const WCHAR* path, PSID account);

// Makes the user's key folder ready to store keys in. A missing folder is made as the user; where the user may not
// make it (a folder beneath the program's, which only the service may write) the service makes it for him: its
// missing parents the service's own, the folder the user's, open to him alone. An existing folder must pass
// IsKeyPathSecure. Called without impersonation. False with the reason in error: a Windows error, or
// MSG_LOGON_KEY_PATH_INSECURE with the folder for a folder that others can change. Throws ImpersonationError
// when the user cannot be impersonated.
bool PrepareUserKeyFolder(IUser* user, const WCHAR* folder, VReportMessageParams& error);

// True when a usable stored key matched (the offered key takes the stored copy's attributes) or the offered key
// was marked for autosave; false otherwise, with the reason in message.
bool FindAuthorizedKey(IClientSession* session, SSH2::PublicKey& key, VReportMessageParams& message);
bool IsKeyUsableForAuthentication(const SSH2::KeyBase& key);
bool FolderHasPublicKeys(DWORD sessionId, const WCHAR* folder, PSID account);
bool CommonFolderHasPublicKeys(DWORD sessionId);

// Yields the keys of one folder, file by file.
class PublicKeyFolderScanner
{
public:
    // The account whose folder it is, or null for a folder only the administrator may change.
    PublicKeyFolderScanner(DWORD sessionId, const WCHAR* folder, PSID account);
    ~PublicKeyFolderScanner();
    PublicKeyFolderScanner(const PublicKeyFolderScanner&) = delete;
    PublicKeyFolderScanner& operator=(const PublicKeyFolderScanner&) = delete;

    // False at the end. True with a key (the caller's), or with none when the entry did not load (GetLastError).
    bool Next(SSH2::PublicKey*& key);
    const VUnicodeString& GetCurrentName() const { return m_name; }
    VReportMessageParams& GetLastError() { return m_lastError; }

private:
    VUnicodeString m_folder;
    PSID m_account;
    VFindFile m_listing;
    VUnicodeString m_name;
    VUnicodeString m_path;
    std::unique_ptr<SSH2::KeyStore> m_store;
    bool m_listed = false;
    DWORD m_sessionId;
    VReportMessageParams m_lastError;
};
