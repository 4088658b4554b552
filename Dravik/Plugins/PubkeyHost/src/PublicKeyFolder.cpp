/*
 * Adds and deletes public keys in one user's folder, matching them by key content and not by file
 * name. Add and Remove both clear the two errors, build a scanner on the folder, check through
 * IsListed that it could be read, and walk the files with NextKey. A stored key equal to the given
 * one ends the walk: for Add it is the failure, for Remove the file to delete. After a false
 * result the caller finds one message for the client and one for the log.
 */
#include "PublicKeyFolder.h"

#include "PubkeyHostMessages.h"
#include "PubkeyHostPlugin.h"

#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "Core/VSecurityDescriptor.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PublicKey.h"
#include "Server/Logon/PublicKeyFolders.h"

#include "Win32/Errors.h"

#include <memory>

namespace
{
constexpr char kCommentAttribute[] = "Comment";

// The next key the scanner yields, passing over entries that did not load; false at the end.
bool NextKey(PublicKeyFolderScanner& scanner, std::unique_ptr<SSH2::PublicKey>& key)
{
    SSH2::PublicKey* next = nullptr;
    while (scanner.Next(next))
    {
        // The key is owned before the error check, so one that came with an error is freed by the
        // next reset and not leaked.
        key.reset(next);
        if (next != nullptr && scanner.GetLastError().GetMessageId() == 0)
            return true;
    }
    key.reset();
    return false;
}
}

PublicKeyFolder::PublicKeyFolder(const VUnicodeString& folder, DWORD sessionId, PSID account)
    : m_folder(folder), m_sessionId(sessionId), m_account(account)
{
}

void PublicKeyFolder::SetFolderError(const WCHAR* reason)
{
    m_clientError = VReportMessageParams(MSG_PUBKEY_FOLDER_FAILED, GetPubkeyHostModule());
    m_clientError.AddString(reason);
    m_logError = VReportMessageParams(MSG_PUBKEY_FOLDER_FAILED_LOG, GetPubkeyHostModule());
    m_logError.AddString(m_folder);
    m_logError.AddString(reason);
}

bool PublicKeyFolder::IsListed(PublicKeyFolderScanner& scanner)
{
    if (scanner.GetLastError().GetMessageId() == 0)
        return true;
    SetFolderError(scanner.GetLastError().GetTextOneLine());
    return false;
}

// With a null insert the message is built without any insert text.
void PublicKeyFolder::SetBothErrors(DWORD messageId, const WCHAR* insert)
{
    m_clientError = VReportMessageParams(messageId, GetPubkeyHostModule());
    if (insert != nullptr)
        m_clientError.AddString(insert);
    m_logError = m_clientError;
}

bool PublicKeyFolder::Add(const SSH2::PublicKey& key)
{
    m_logError.Reset(0);
    m_clientError.Reset(0);
    // An empty descriptor: the folder takes the security it inherits.
    const VSecurityDescriptor inherited;
    if (!VCreateDirectoryTree(m_folder, &inherited))
    {
        // The temporary message lives until this statement ends, so its text stays valid for the
        // whole call.
        SetFolderError(VReportMessageParams(GetLastError()).GetTextOneLine());
        return false;
    }
    PublicKeyFolderScanner scanner(m_sessionId, m_folder, m_account);
    if (!IsListed(scanner))
        return false;
    std::unique_ptr<SSH2::PublicKey> stored;
    // The whole folder is searched first, so a key kept under a different file name still counts
    // as present.
    while (NextKey(scanner, stored))
        if (stored->Equals(key))
        {
            SetBothErrors(MSG_PUBKEY_KEY_EXISTS, scanner.GetCurrentName());
            return false;
        }

    const VUnicodeString name = GetPublicKeyFileName(key);
    const VUnicodeString path = VJoinPathInForm(m_folder, name);
    // No equal key was found, yet the name can be taken, for instance by a file that NextKey
    // passed over because it did not load. Such a file is not overwritten.
    if (VFileInfo(static_cast<const WCHAR*>(path)).Exists())
    {
        SetBothErrors(MSG_PUBKEY_FILENAME_EXISTS, name);
        return false;
    }
    std::unique_ptr<SSH2::KeyStore> store(SSH2::KeyStore::Create(SSH2::KeyStore::PublicKeyFileFormat, path));
    if (const auto comment = key.GetAttribute(kCommentAttribute))
        store->SetAttribute(kCommentAttribute, comment->c_str());
    if (store->Write(&key, 0))
        return true;
    // The client error is filled first because the log's last insert is taken from it.
    store->GetLastError(&m_clientError);
    m_logError = VReportMessageParams(MSG_PUBKEY_SAVE_FAILED, GetPubkeyHostModule());
    m_logError.AddString(path);
    m_logError.AddString(m_clientError.GetTextOneLine());
    return false;
}

bool PublicKeyFolder::Remove(const SSH2::PublicKey& key)
{
    m_logError.Reset(0);
    m_clientError.Reset(0);
    PublicKeyFolderScanner scanner(m_sessionId, m_folder, m_account);
    if (!IsListed(scanner))
        return false;
    std::unique_ptr<SSH2::PublicKey> stored;
    while (NextKey(scanner, stored))
    {
        if (!stored->Equals(key))
            continue;
        // Only the first file that holds the key goes.
        const VUnicodeString path = VJoinPathInForm(m_folder, scanner.GetCurrentName());
        std::unique_ptr<SSH2::KeyStore> store(SSH2::KeyStore::Create(SSH2::KeyStore::PublicKeyFileFormat, path));
        if (store->DeleteFile())
            return true;
        // As in Add, the store's error has to be fetched before the log message quotes it.
        store->GetLastError(&m_clientError);
        m_logError = VReportMessageParams(MSG_PUBKEY_REMOVE_FAILED, GetPubkeyHostModule());
        m_logError.AddStringA(key.GetText(SSH2::FingerprintMd5Text).c_str());
        m_logError.AddString(m_clientError.GetTextOneLine());
        return false;
    }
    // The walk ended without a match, which is also the result for an empty folder.
    SetBothErrors(MSG_PUBKEY_NOT_FOUND, nullptr);
    return false;
}
