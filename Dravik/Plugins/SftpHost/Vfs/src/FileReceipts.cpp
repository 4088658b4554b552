// File receipts: the receipt a client announces when it opens a file, checked against the server's policy; a
// receipt the client gives, verified against the file and appended to its receipt file; the server's own receipt of
// a file; and, at close, a promised receipt that never came. A signed receipt counts only with a key of the user's
// own key folders that is marked for file signing.

#include "Vfs/SftpFileHandle.h"
#include "Vfs/VirtualFileSystem.h"

#include "FileReceiptsMessages.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/PublicKeyFolders.h"
#include "Server/Logon/UserImpersonation.h"

#include "Config/CorvaneConfig.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "Core/VTokenize.h"
#include "Core/VTextConversion.h"
#include "Core/VTextFile.h"
#include "IO/VBasicBuffer.h"
#include "IO/VLogEvent.h"
#include "SSH2/FileReceipt.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PublicKey.h"
#include "SSH2/SSHPacket.h"

#include "Win32/Errors.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <string>

namespace
{
// The extended attribute of an OPEN request that announces a receipt; its data is two booleans.
constexpr char kReceiptIntent[] = "receipt-intent@dravik.felmora.com";
// Either bit alone makes a handle count as an upload, both when the policy is chosen and when a
// receipt's direction is set.
constexpr DWORD kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr int kTopicFileTransfer = 102;

// The server's messages of the key search, shared with the logon's.
constexpr DWORD kKeyUsageExcluded = 0xE12900E1;
constexpr DWORD kSearchingFolder = 0x612900E2;
constexpr DWORD kKeyMatched = 0x612900E3;
constexpr DWORD kNoMatchingKey = 0x612900E4;
constexpr DWORD kKeyNotLoaded = 0xE12900E5;
constexpr WCHAR kFileSigning[] = u"file-signing";

// Outcome of comparing one stored key with the client's. NoMatch lets the search go on; the other
// two end it.
enum SearchStatus
{
    KeyAccepted = 0,
    NoMatch = 1,
    KeyRefused = 2,
};

// REQUIRE_EITHER is neither signed nor unsigned by these two tests, so AcceptReceipt lets both
// kinds through under it.
bool IsSigned(ReceiptConfig policy)
{
    return policy == ALLOW_SIGNED || policy == REQUIRE_SIGNED;
}

bool IsUnsigned(ReceiptConfig policy)
{
    return policy == ALLOW_UNSIGNED || policy == REQUIRE_UNSIGNED;
}

std::string Trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    // A non-blank character is known to exist here, so the second search cannot fail. For two
    // blanks, "ab" and one blank, begin is 2, the last non-blank is 3, and the length is 3 - 2 + 1
    // = 2.
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

bool EqualsNoCase(const std::string& left, const char* right)
{
    // The sizes are compared first because std::equal would otherwise read past the end of a
    // shorter right side. The casts to unsigned char matter because tolower is undefined for
    // negative char values.
    const std::string other(right);
    return left.size() == other.size() &&
           std::equal(left.begin(), left.end(), other.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
}

// A key without "x-key-usage" is for authentication only.
bool KeyAllowsFileSigning(const SSH2::KeyBase& key)
{
    const std::string usage = key.GetAttribute("x-key-usage").value_or("authentication");
    size_t at = 0;
    for (;;)
    {
        // For "authentication, file-signing" the first comma is at 14, so the first piece is
        // "authentication"; at becomes 15 and the rest, trimmed of its blank, matches. After a
        // trailing comma, at equals the length, which substr accepts, and the empty piece matches
        // nothing.
        const size_t comma = usage.find(',', at);
        if (EqualsNoCase(Trim(usage.substr(at, comma == std::string::npos ? std::string::npos : comma - at)),
                         "file-signing"))
            return true;
        if (comma == std::string::npos)
            return false;
        at = comma + 1;
    }
}

// One search of the signing key, posted as file-transfer events of the session.
class KeySearch
{
public:
    // The session pointer and the error reference are kept without taking ownership, so both must
    // outlive the search. The user is needed only here, for the account name.
    KeySearch(IClientSession* session, IUser* user, VReportMessageParams& error) : m_session(session), m_error(error)
    {
        user->GetAccountName(m_account);
    }

    // Searches one folder: its key file named after the key first, then every key file in it. True when the
    // search reached a decision, which is then in status.
    bool SearchFolder(const VUnicodeString& folder, PSID account, SSH2::PublicKey*& key, bool& keyFileSeen,
                      SearchStatus& status)
    {
        // Cleared for each folder and set only by the scan below, also for a key file that fails
        // to load; the file named after the key does not set it.
        keyFileSeen = false;
        VReportMessageParams searching = Message(kSearchingFolder);
        searching.AddString(folder);
        searching.AddString(kFileSigning);
        Post(searching);
        const VUnicodeString name = GetPublicKeyFileName(*key);
        const VUnicodeString named = folder.IsEmpty() ? name : VJoinPathInForm(folder, name);
        {
            // Errors from opening the named file go nowhere, since its absence is no failure: the
            // scan below still follows.
            VReportMessageParams ignored;
            std::unique_ptr<SSH2::KeyStore> store(SSH2::KeyStore::Create(named, &ignored));
            if (store && store->IsOpen() && IsKeyPathSecure(named, account))
            {
                // One file may hold several keys. A refusal ends the loop just as an acceptance
                // does.
                while (store->HasMoreKeys())
                {
                    SSH2::PublicKey* candidate = store->GetNextPublicKey();
                    status = Match(candidate, key, named);
                    if (status != NoMatch)
                        return true;
                }
            }
        }
        PublicKeyFolderScanner scanner(m_session->GetSessionId(), folder, account);
        SSH2::PublicKey* candidate = nullptr;
        while (scanner.Next(candidate))
        {
            keyFileSeen = true;
            const VUnicodeString path = VJoinPathInForm(folder, scanner.GetCurrentName());
            // A null candidate stands for a key file that could not be loaded; it is logged with
            // the scanner's error and the scan goes on, so one bad file does not hide a good key
            // behind it.
            if (candidate == nullptr)
            {
                VReportMessageParams notLoaded = Message(kKeyNotLoaded);
                notLoaded.AddString(path);
                notLoaded.AddString(m_account);
                notLoaded.AddString(scanner.GetLastError().GetTextOneLine());
                Post(notLoaded);
                continue;
            }
            // The first file with an equal key decides. If that key is not marked for file
            // signing, a later copy that is marked is never reached.
            status = Match(candidate, key, path);
            if (status != NoMatch)
                return true;
        }
        return false;
    }

    // For a search that ended without a decision. It fills the caller's error as well as the log;
    // Match does the same for a key refused for its usage.
    void Refuse()
    {
        m_error = Message(kNoMatchingKey);
        Post(m_error);
    }

private:
    // Starts each message with the session number, padded to five digits: session 42 appears as
    // 00042. Strings added afterwards follow it in order.
    VReportMessageParams Message(DWORD id) const
    {
        VReportMessageParams message(id);
        message.AddFormatted(u"%1!05d!", m_session->GetSessionId());
        return message;
    }

    void Post(VReportMessageParams& message)
    {
        VLogEvent event;
        event.SetSessionId(m_session->GetSessionId());
        event.SetUserName(m_account);
        event.SetTopic(kTopicFileTransfer);
        event.SetMessage(message);
        event.Log();
    }

    // Takes the candidate; on a match the stored key, with its attributes, replaces the caller's.
    SearchStatus Match(SSH2::PublicKey* candidate, SSH2::PublicKey*& key, const VUnicodeString& path)
    {
        if (candidate == nullptr || !candidate->Equals(*key))
        {
            delete candidate;
            return NoMatch;
        }
        // The usage is read from the stored key, not from the one the client sent, so the client
        // cannot grant itself the right to sign.
        if (!KeyAllowsFileSigning(*candidate))
        {
            delete candidate;
            m_error = Message(kKeyUsageExcluded);
            m_error.AddString(path);
            m_error.AddString(m_account);
            m_error.AddString(kFileSigning);
            Post(m_error);
            return KeyRefused;
        }
        // The caller's pointer is a reference, so after this it owns the stored key. Any copy of
        // the old pointer made before the search is left dangling.
        delete key;
        key = candidate;
        VReportMessageParams matched = Message(kKeyMatched);
        matched.AddString(path);
        matched.AddString(m_account);
        Post(matched);
        return KeyAccepted;
    }

    IClientSession* m_session;
    VReportMessageParams& m_error;
    VUnicodeString m_account;
};

// Returns null when the handle has no file system or that has no owner. Callers release a non-null
// result.
CorvaneConfig* ConfigurationOf(VirtualFileSystem* owner)
{
    return owner != nullptr && owner->GetOwner() != nullptr ? owner->GetOwner()->GetConfiguration() : nullptr;
}
}

ReceiptConfig SftpFileHandle::GetReceiptPolicy(DWORD access, CorvaneConfig* config)
{
    if (config == nullptr)
        return DISALLOW;
    // Writing is tested first, so a handle opened for both reading and writing follows the write
    // policy. Access without file data, such as attributes only, ends in DISALLOW.
    if (access & kWriting)
        return config->m_writeReceiptPolicy.GetValue();
    if (access & FILE_READ_DATA)
        return config->m_readReceiptPolicy.GetValue();
    return DISALLOW;
}

bool SftpFileHandle::CheckReceiptIntent(DWORD access, SSH2::SftpAttrib& attributes)
{
    for (const auto& [name, data] : attributes.GetExtensions())
    {
        if (name != kReceiptIntent)
            continue;
        if (data.size() < 2)
        {
            m_lastError = VfsMessage(MSG_VFS_RECEIPT_INTENT_MALFORMED);
            return false;
        }
        // Any non-zero byte counts as true: the bytes 1 and 0 announce an unsigned receipt.
        // Without the attribute both members keep the values they had.
        m_receiptWanted = data[0] != 0;
        m_signedReceiptWanted = data[1] != 0;
        break;
    }
    CorvaneConfig* config = ConfigurationOf(m_owner);
    const ReceiptConfig policy = GetReceiptPolicy(access, config);
    if (config != nullptr)
        config->Release();
    // Only the presence of an announcement is judged here: DISALLOW refuses one, the REQUIRE
    // policies refuse its absence, and the rest take both cases. The kind is judged when the
    // receipt arrives, in AcceptReceipt.
    bool accepted = true;
    if (policy == DISALLOW)
        accepted = !m_receiptWanted;
    else if (policy == REQUIRE_UNSIGNED || policy == REQUIRE_SIGNED || policy == REQUIRE_EITHER)
        accepted = m_receiptWanted;
    if (!accepted)
        m_lastError = VfsMessage(MSG_VFS_RECEIPT_INTENT_REFUSED);
    return accepted;
}

// Runs in steps, each of which can refuse: the kind against the policy, the signing key, the
// file's hash, and last the write to the receipt file. Only a receipt that has been written sets
// m_receiptAccepted, which keeps CheckReceiptAtClose from reporting it missing.
bool SftpFileHandle::AcceptReceipt(IClientSession* session, SSH2::FileReceipt& receipt)
{
    receipt.upload = (m_access & kWriting) != 0;
    CorvaneConfig* config = ConfigurationOf(m_owner);
    const ReceiptConfig policy = GetReceiptPolicy(m_access, config);
    if (config != nullptr)
        config->Release();
    // Under REQUIRE_SIGNED, for example, an unsigned receipt stops here, before any key search or
    // hashing.
    if (policy == DISALLOW || (IsUnsigned(policy) && receipt.isSigned) || (IsSigned(policy) && !receipt.isSigned))
    {
        m_lastError = VfsMessage(MSG_VFS_RECEIPT_KIND_REFUSED);
        return false;
    }
    if (receipt.isSigned)
    {
        SSH2::PublicKey* key = receipt.CreatePublicKey(&m_lastError);
        if (key == nullptr)
            return false;
        // FindSigningKey may delete this key and put the stored one in its place, so the delete
        // below frees whichever key the pointer holds by then.
        const bool found = FindSigningKey(session, key, m_lastError);
        delete key;
        if (!found)
            return false;
    }
    // The file is read through a second handle of its own, which logs nothing.
    auto* reader = new SftpFileHandle(true);
    reader->SetPath(m_path);
    reader->SetOwner(m_owner);
    SSH2::SftpAttrib fresh(6);
    bool accepted = false;
    // Read access is asked for whatever m_access holds, since an upload handle may be open for
    // writing only.
    if (!reader->Open(SftpOpenExisting, READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_READ_DATA, fresh, true))
        m_lastError = reader->GetLastError();
    else
    {
        auto* hash = new VBasicBuffer(0, false);
        // The range arguments are the same as in CreateReceipt, so both receipts rest on the same
        // span of the file.
        if (!reader->HashRange(hash, receipt.hashAlgorithm.c_str(), 0, 0))
            m_lastError = reader->GetLastError();
        else if (receipt.Verify(std::string(reinterpret_cast<const char*>(hash->GetData()), hash->GetLength()),
                                &m_lastError))
        {
            // The holder must be set before Write. Without a session or user the receipt is still
            // written, but no holder is set here.
            IUser* user = nullptr;
            if (session != nullptr && session->GetUser(&user))
            {
                receipt.holder.Set(user->GetTokenUserSid());
                user->Release();
            }
            VTextFile file;
            file.SetEncoding(3);
            // The suffix is added to the full name: a.txt gets a.txt.rcpt. OPEN_ALWAYS creates
            // that file on the first receipt, and append access adds later ones behind it.
            const VString receiptPath = m_path + VString(".rcpt");
            if (!file.Open(VConvertFromUTF8(receiptPath, receiptPath.GetLength()), FILE_READ_DATA | FILE_APPEND_DATA,
                           OPEN_ALWAYS))
                SetLastWindowsError(::GetLastError());
            else if (receipt.Write(file, &m_lastError))
                accepted = m_receiptAccepted = true;
        }
        hash->Release();
    }
    reader->Release();
    return accepted;
}

// A null signingKey gives an unsigned receipt. The packet is touched only by the final Put, so a
// failure on the way leaves it as it was.
bool SftpFileHandle::CreateReceipt(const char* clientAlgorithms, IPacket* out, SSH2::PrivateKey* signingKey)
{
    SSH2::FileReceipt receipt;
    receipt.time = static_cast<ULONGLONG>(std::time(nullptr));
    receipt.isSigned = signingKey != nullptr;
    VString serverAlgorithms;
    {
        CorvaneConfig* config = ConfigurationOf(m_owner);
        if (config != nullptr)
        {
            const VUnicodeString names = config->m_sftpHashAlgorithms.GetValue();
            serverAlgorithms = VConvertToUTF8(names, names.GetLength());
            config->Release();
        }
    }
    // The client's first algorithm that the server offers too, names compared exactly.
    VArray<VString> offered;
    VArray<VString> wanted;
    VSplitAnsiString(serverAlgorithms, offered, ',');
    VSplitAnsiString(VString(clientAlgorithms != nullptr ? clientAlgorithms : ""), wanted, ',');
    // The client's order wins: if it wants "sha512,sha256" and the server offers "sha256,sha512",
    // the result is sha512. The outer loop stops once a name is set; if none matches, the name is
    // still empty when it reaches HashRange.
    for (size_t i = 0; i < wanted.GetCount() && receipt.hashAlgorithm.empty(); ++i)
        for (size_t j = 0; j < offered.GetCount(); ++j)
            if (wanted[i] == offered[j])
            {
                receipt.hashAlgorithm = static_cast<const char*>(wanted[i]);
                break;
            }
    SSH2::SftpAttrib attributes(6);
    if (!GetAttributes(attributes, SSH2::SftpFlag::OwnerGroup | SSH2::SftpFlag::ModifyTime))
        return false;
    auto* hash = new VBasicBuffer(0, false);
    const bool hashed = HashRange(hash, receipt.hashAlgorithm.c_str(), 0, 0);
    if (hashed)
        receipt.hash.assign(reinterpret_cast<const char*>(hash->GetData()), hash->GetLength());
    // Released before the result is tested, so the failure return does not leak the buffer; the
    // bytes have already been copied into the receipt.
    hash->Release();
    if (!hashed)
        return false;
    const char* path = m_path;
    // Ends just behind the last separator of either kind: for C:\in\a.txt it is 6, which leaves
    // a.txt. Without a separator it stays 0 and the whole path is the name.
    size_t nameStart = 0;
    for (size_t i = 0; i < m_path.GetLength(); ++i)
        if (path[i] == '\\' || path[i] == '/')
            nameStart = i + 1;
    const VString name = m_path.Mid(nameStart);
    const VUnicodeString wideName = VConvertFromUTF8(name, name.GetLength());
    receipt.fileName = static_cast<const WCHAR*>(wideName);
    receipt.owner = attributes.GetOwner().SmartGet();
    receipt.fileTime = attributes.GetModifyTime();
    // Signing comes after all the fields above and the issuer are set, so nothing here changes the
    // receipt once it is signed. An unsigned receipt needs only the issuer.
    if (!receipt.SetupIssuer(&m_lastError) || (signingKey != nullptr && !receipt.Sign(signingKey, &m_lastError)))
        return false;
    receipt.Put(out, true);
    return true;
}

// Reports only a receipt that was announced and not accepted, and needs a session to report it on.
// The access argument is ignored.
void SftpFileHandle::CheckReceiptAtClose(DWORD, IClientSession* session)
{
    if (!m_receiptWanted || m_receiptAccepted || session == nullptr)
        return;
    // An upload whose receipt never came is kept whatever the settings say: nothing in the protocol lets a
    // client deliver one, so deleting would only lose the user's file.
    VReportMessageParams message = VfsMessage(MSG_VFS_RECEIPT_MISSING);
    message.AddFormatted(u"%1!05d!", session->GetSessionId());
    message.AddString(VConvertFromUTF8(m_path, m_path.GetLength()));
    PostTransferEvent(message, session);
}

// On success key is the stored key; on failure it is still the caller's. Either way the caller
// deletes it, and error holds the reason for a refusal.
bool SftpFileHandle::FindSigningKey(IClientSession* session, SSH2::PublicKey*& key, VReportMessageParams& error)
{
    IUser* user = nullptr;
    if (session == nullptr || !session->GetUser(&user))
    {
        // No KeySearch exists yet, so this message carries no session number and is not posted to
        // the log.
        error = VReportMessageParams(kNoMatchingKey);
        return false;
    }
    CorvaneConfigRef config(session->GetConfiguration());
    KeySearch search(session, user, error);
    SearchStatus status = NoMatch;
    bool keyFileSeen = false;
    const VUnicodeString userFolder = ExpandPublicKeyFolder(config->m_publicKeyFolder.GetValue(), user);
    // The user's own folder comes first. A decision there, a refusal included, keeps the common
    // folder from being searched.
    bool decided = search.SearchFolder(userFolder, user->GetTokenUserSid(), key, keyFileSeen, status);
    const VUnicodeString common = config->m_commonPublicKeyFolder.GetValue();
    if (!decided && !common.IsEmpty())
    {
        // A common folder that is missing or is not a directory is skipped without a message. Its
        // search gets no account, since it belongs to no single user.
        const VFileInfo folder(static_cast<const WCHAR*>(common));
        if (folder.Exists() && folder.IsDirectory())
            decided = search.SearchFolder(common, nullptr, key, keyFileSeen, status);
    }
    // Can be released before Refuse runs, because the search holds its own account name and keeps
    // no pointer to the user.
    user->Release();
    // A key found in neither folder is refused, also for a user with no keys yet: a receipt is no logon, so
    // nothing here may decide to keep the client's key.
    if (!decided || status != KeyAccepted)
    {
        // A key refused for its usage has already set the error and been logged in Match; calling
        // Refuse then would overwrite that more exact reason.
        if (!decided)
            search.Refuse();
        return false;
    }
    return true;
}
