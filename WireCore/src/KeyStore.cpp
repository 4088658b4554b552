/*
 * Reads keys from a key file or from a folder of certificates, and writes single keys out to
 * files. The Create calls either parse the input at once into m_publicKeys, which the cursor
 * methods and FindCertificate then serve, or for a key file format only note the path and format
 * for a later Write. Failures pass through Fail into the store's last error, from which
 * GetLastError builds a message, so getting a store back does not mean that it opened. Public keys
 * are handed out as copies that the caller owns.
 */
#include "SSH2/KeyStore.h"

#include "CertificateKey.h"
#include "CertificateStoreFolder.h"
#include "SSH2/KeyFile.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Message.h"
#include "Win32/Paths.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"
#include "WireCoreMessage.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace SSH2
{
// The format given to Create decides what the store writes: the first takes private keys only, the
// second gives an RFC 4716 public key file and the third a one-line public key.
const GUID KeyStore::PrivateKeyFileFormat = {0x6c1f04a2, 0x3d57, 0x4e0b, {0x9a, 0x41, 0x2e, 0x7c, 0x55, 0x10, 0xb3, 0x01}};
const GUID KeyStore::PublicKeyFileFormat = {0x6c1f04a2, 0x3d57, 0x4e0b, {0x9a, 0x41, 0x2e, 0x7c, 0x55, 0x10, 0xb3, 0x02}};
const GUID KeyStore::OpenSshPublicKeyFileFormat = {0x6c1f04a2, 0x3d57, 0x4e0b,
                                                   {0x9a, 0x41, 0x2e, 0x7c, 0x55, 0x10, 0xb3, 0x03}};

const GUID KeyStore::CertificateStoreInterface = {0x6c1f04a2, 0x3d57, 0x4e0b,
                                                  {0x9a, 0x41, 0x2e, 0x7c, 0x55, 0x10, 0xb3, 0x10}};

namespace
{
// The system's text for a Windows error, on one line.
std::string SystemText(DWORD error)
{
    char text[512] = {};
    // The width mask turns line breaks in the message into spaces, which is why trailing spaces
    // are cut below. If code 70000 had no text, the result would be "error 70000".
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, error, 0, text, sizeof text, nullptr) == 0)
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    std::string reason(text);
    while (!reason.empty() && reason.back() == ' ')
        reason.pop_back();
    return reason;
}

// A part of a store's name that names one folder: not empty, not "." or "..", no separator.
bool IsStoreName(std::string_view part)
{
    return !part.empty() && part != "." && part != ".." && part.find_first_of("/\\") == std::string_view::npos;
}

bool IsCapi(std::string_view part)
{
    // The length is tested first because std::equal takes its count from the part alone and would
    // read past the literal for a longer one.
    return part.size() == 4 && std::equal(part.begin(), part.end(), "capi",
                                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}
}

// Never returns null: a failed read gives a store with its last error set, which the caller still
// has to delete.
KeyStore* KeyStore::Create(const std::string& path, bool followLinks)
{
    auto* store = new KeyStore();
    store->m_path = path;
    // A missing path and a folder are settled here, so both are reported as open failures and not
    // as files passed by.
    const DWORD attributes = GetFileAttributesW(Utf8ToUtf16(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    {
        store->Fail(kOpenFailedId, "The key file " + path + " could not be read.");
        return store;
    }
    // The text stays in the store because LoadPrivateKey parses it again once there is a
    // passphrase.
    const KeyFile::FileRead read = KeyFile::ReadKeyFile(path, store->m_text, followLinks);
    if (read == KeyFile::FileRead::Unreadable)
    {
        store->Fail(kOpenFailedId, "The key file " + path + " could not be read.");
        return store;
    }
    if (read != KeyFile::FileRead::Ok)
    {
        const std::string reason = KeyFile::FileReadText(read);
        store->Fail(kFileSkippedId, "The key file " + path + " was passed by: " + reason + ".", reason);
        return store;
    }
    // Public key formats are tried first, then the public halves in a private key file. The list
    // is emptied in between so that nothing a failed parse may have added is kept.
    KeyFile::Result result = KeyFile::ReadPublicKeys(store->m_text, store->m_publicKeys);
    if (result != KeyFile::Result::Ok)
    {
        store->m_publicKeys.clear();
        result = KeyFile::ReadPrivateFilePublicKeys(store->m_text, store->m_publicKeys);
    }
    if (result != KeyFile::Result::Ok || store->m_publicKeys.empty())
    {
        store->m_publicKeys.clear();
        store->Fail(kOpenFailedId, "The file " + path + " holds no key WireCore can read.");
        return store;
    }
    store->m_opened = true;
    return store;
}

// An unknown format gives null, unlike the overload that reads a file. A key file format touches
// no disk, so the file need not exist yet.
KeyStore* KeyStore::Create(REFGUID format, const std::string& path)
{
    if (format == CertificateStoreInterface)
    {
        auto* store = new KeyStore();
        store->OpenCertificateStore(path);
        return store;
    }
    if (!(format == PrivateKeyFileFormat) && !(format == PublicKeyFileFormat) &&
        !(format == OpenSshPublicKeyFileFormat))
        return nullptr;
    auto* store = new KeyStore();
    store->m_path = path;
    store->m_format = format;
    store->m_opened = true;
    return store;
}

// Sets m_opened only at the very end, after the name and the folder have both passed. A folder
// without usable certificates still opens, as an empty store.
void KeyStore::OpenCertificateStore(const std::string& name)
{
    m_path = name;
    const auto fail = [&](const std::string& reason) {
        Fail(kCertificateStoreFailedId, "The certificate store " + name + " could not be opened: " + reason, reason);
    };
    // "capi" "::" location "::" store, "capi" in any case.
    std::vector<std::string_view> parts;
    // In "capi::user::My" the separators are found at 4 and 10, giving "capi", "user" and "My";
    // the last search finds none and substr cuts the oversized length to what is left.
    // "capi::::My" keeps an empty middle part, which IsStoreName refuses.
    for (std::size_t start = 0;;)
    {
        const std::size_t end = name.find("::", start);
        parts.emplace_back(std::string_view(name).substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    if (parts.size() != 3 || !IsCapi(parts[0]) || !IsStoreName(parts[1]) || !IsStoreName(parts[2]))
    {
        fail("the name is not of the form capi::<location>::<store>");
        return;
    }
    std::vector<std::string> files;
    DWORD error = ERROR_SUCCESS;
    if (!CertificateStoreFolder::ListFiles(CertificateStoreFolder::PathOf(parts[1], parts[2]), files, error))
    {
        fail(SystemText(error));
        return;
    }
    // Files that hold no certificate are no part of the store, as the chain check passes them by.
    for (const std::string& file : files)
        for (X509* certificate : CertificateStoreFolder::ReadCertificates(file))
        {
            if (CertificateKey* key = CertificateKey::FromCertificate(certificate))
                m_publicKeys.emplace_back(key);
            // The certificates belong to this loop, so each is freed whether or not a key came of
            // it.
            X509_free(certificate);
        }
    m_opened = true;
}

// The cast skips keys that are not certificates, so a store read from a key file can be searched
// too. The first match wins.
PublicKey* KeyStore::FindCertificate(const BYTE* serial, std::size_t serialLength, const BYTE* issuer,
                                     std::size_t issuerLength) const
{
    for (const std::unique_ptr<PublicKey>& key : m_publicKeys)
        if (const auto* certificate = dynamic_cast<const ICertificate*>(key.get());
            certificate != nullptr && certificate->MatchesIssuerAndSerial(serial, serialLength, issuer, issuerLength))
            return key->Copy();
    return nullptr;
}

// Always returns false, so that a caller can record the error and leave in one statement. With an
// empty detail, GetLastError uses the full text instead.
bool KeyStore::Fail(DWORD id, const std::string& text, const std::string& detail)
{
    m_lastErrorId = id;
    m_lastErrorText = text;
    m_lastErrorDetail = detail;
    return false;
}

void KeyStore::GetLastError(IReportMessageParams* out) const
{
    if (out == nullptr)
        return;
    if (m_lastErrorId == 0)
        out->Reset(0);
    else if (m_lastErrorId == kOpenFailedId)
        SetWireCoreMessage(out, m_lastErrorId, {m_path});
    else
        SetWireCoreMessage(out, m_lastErrorId, {m_path, m_lastErrorDetail.empty() ? m_lastErrorText : m_lastErrorDetail});
}

namespace
{
// The calling account's SID, kept in the buffer: the thread's while it impersonates, else the process's.
PSID CurrentUserSid(std::vector<BYTE>& buffer)
{
    HANDLE token = nullptr;
    // TRUE opens the thread's token with the process's own rights, as the impersonated account may
    // not be allowed to. A thread that does not impersonate has no token, so the process's is
    // taken.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD length = 0;
    // This call only asks for the size; if length stays 0 the result is null. The SID returned
    // points into the buffer, which must live as long as the SID is used.
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    buffer.resize(length);
    const bool read = length != 0 && GetTokenInformation(token, TokenUser, buffer.data(), length, &length);
    CloseHandle(token);
    return read ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}
}

// The store comes back after a failure too. The error parameter may be null, and is reset when
// nothing went wrong.
KeyStore* KeyStore::Create(const WCHAR* path, IReportMessageParams* error, bool followLinks)
{
    KeyStore* store = Create(KeyFile::PathOf(path), followLinks);
    store->GetLastError(error);
    return store;
}

KeyStore* KeyStore::Create(REFGUID format, const WCHAR* path)
{
    // A certificate store is named, not found by a path.
    if (format == CertificateStoreInterface)
        return Create(format, Utf16ToUtf8(path != nullptr ? path : u""));
    return Create(format, KeyFile::PathOf(path));
}

// m_next is the key to hand out and m_current the one handed out last. At the end neither moves,
// so GetCurrentKey still gives the last key.
PublicKey* KeyStore::GetNextPublicKey()
{
    if (!HasMoreKeys())
        return nullptr;
    m_current = m_next++;
    return m_publicKeys[m_current]->Copy();
}

// Moves the same cursor as GetNextPublicKey but copies nothing; the key it lands on is fetched
// with GetCurrentKey.
bool KeyStore::Next()
{
    if (!HasMoreKeys())
        return false;
    m_current = m_next++;
    return true;
}

PublicKey* KeyStore::GetCurrentKey() const
{
    return m_current < m_publicKeys.size() ? m_publicKeys[m_current]->Copy() : nullptr;
}

// Gives the caller the first key; any others are freed with the list. Null stands alike for a
// store not opened, a failed parse and a text without keys, and the last error is not set.
PrivateKey* KeyStore::LoadPrivateKey(std::string_view passphrase)
{
    std::vector<std::unique_ptr<PrivateKey>> keys;
    if (!m_opened || KeyFile::ReadPrivateKeys(m_text, keys, passphrase) != KeyFile::Result::Ok || keys.empty())
        return nullptr;
    return keys.front().release();
}

// Setting a name again replaces its value and moves it to the end; null only removes it.
// SavePublic applies the pairs, so they must be set before the write.
void KeyStore::SetAttribute(std::string_view name, const char* value)
{
    std::erase_if(m_attributes, [&](const auto& entry) { return entry.first == name; });
    if (value != nullptr)
        m_attributes.emplace_back(std::string(name), value);
}

bool KeyStore::WriteText(const std::string& text, bool secret, DWORD errorId)
{
    const std::u16string path = Utf8ToUtf16(m_path);
    // The file is made anew, never reused: one that was there may have let others read it. From its first byte
    // its owner alone may write it and, for a private key, read it; a public key is readable by everybody.
    std::vector<BYTE> userBuffer;
    const PSID user = CurrentUserSid(userBuffer);
    PSID everyone = nullptr;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    // The ACL header takes 8 bytes and each entry 8 plus its SID, which is at most 68, so two
    // entries need no more than 160 of these bytes.
    alignas(8) BYTE acl[256];
    SECURITY_DESCRIPTOR descriptor;
    // The descriptor only points to the ACL and the owner's SID, so acl and userBuffer must
    // outlive CreateFileW. The ACL's entries hold copies of their SIDs, so everyone can be freed
    // earlier.
    const bool described =
        user != nullptr && AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone) &&
        InitializeAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION) &&
        AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, GENERIC_READ | GENERIC_WRITE, user) &&
        (secret || AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, GENERIC_READ, everyone)) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&descriptor, user, FALSE) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE);
    // Taken before FreeSid, which could replace it. The :: is needed because the class has a
    // GetLastError of its own.
    const DWORD describeError = ::GetLastError();
    if (everyone != nullptr)
        FreeSid(everyone);
    if (!described)
        return FailWrite(errorId, describeError);
    SECURITY_ATTRIBUTES attributes {sizeof attributes, &descriptor, FALSE};
    // Nothing on disk has changed up to here, so a failure to build the descriptor leaves an old
    // file in place.
    if (!DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return FailWrite(errorId, ::GetLastError());
    // The descriptor only takes effect on a file being created, so CREATE_NEW fails if another
    // file has appeared since the delete. Share mode 0 keeps others out until the handle is
    // closed.
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FailWrite(errorId, ::GetLastError());
    std::size_t done = 0;
    while (done < text.size())
    {
        DWORD written = 0;
        // A text of 2500000 bytes goes out as two pieces of 1048576 and one of 402848. A write of
        // 0 bytes counts as a failure, as the loop would otherwise not end.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
        if (!WriteFile(file, text.data() + done, chunk, &written, nullptr) || written == 0)
        {
            // The error is saved before the cleanup can replace it. The handle is closed first
            // because a file opened without sharing cannot be deleted while it is open.
            const DWORD error = ::GetLastError();
            CloseHandle(file);
            // Half a key file must not stay behind to be read as a key, or to block the next attempt.
            DeleteFileW(path.c_str());
            return FailWrite(errorId, error);
        }
        done += written;
    }
    if (!CloseHandle(file))
    {
        const DWORD error = ::GetLastError();
        DeleteFileW(path.c_str());
        return FailWrite(errorId, error);
    }
    // Success wipes an earlier failure, which GetLastError would otherwise go on reporting.
    m_lastErrorId = 0;
    m_lastErrorText.clear();
    return true;
}

bool KeyStore::FailWrite(DWORD id, DWORD error)
{
    const std::string reason = SystemText(error);
    return Fail(id, "The key file " + m_path + " could not be written: " + reason, reason);
}

// The store's format decides what is written, not the key's type: a private key given to a public
// format is reduced to its public half, while a public key given to the private format is an
// error.
bool KeyStore::Write(const KeyBase* key, DWORD flags)
{
    if (key == nullptr || !key->HasKey())
        return Fail(m_format == PrivateKeyFileFormat ? kPrivateWriteFailedId : kPublicWriteFailedId,
                    "There is no key to write.");
    if (m_format == PrivateKeyFileFormat)
    {
        auto* privateKey = dynamic_cast<const PrivateKey*>(key);
        return privateKey != nullptr ? SavePrivate(privateKey, {}, "none", flags)
                                     : Fail(kPrivateWriteFailedId, "The key has no private part.");
    }
    if (auto* publicKey = dynamic_cast<const PublicKey*>(key))
        return SavePublic(publicKey);
    auto* privateKey = dynamic_cast<const PrivateKey*>(key);
    std::unique_ptr<PublicKey> half(privateKey != nullptr ? privateKey->GetPublicKey() : nullptr);
    return half ? SavePublic(half.get()) : Fail(kPublicWriteFailedId, "The key cannot be written.");
}

bool KeyStore::SavePrivate(const PrivateKey* key, std::string_view passphrase, const char*, DWORD)
{
    if (!(m_format == PrivateKeyFileFormat) || key == nullptr)
        return Fail(kPrivateWriteFailedId, "The store does not hold private keys.");
    std::string text = KeyFile::WritePrivateKey(*key, passphrase);
    bool ok = !text.empty() ? WriteText(text, true, kPrivateWriteFailedId)
                            : Fail(kPrivateWriteFailedId, "The key cannot be encoded.");
    // Wipes the private key's text before the string's memory is released; unlike a plain memset,
    // this call is not optimised away. It has to come after WriteText, which reads the text.
    OPENSSL_cleanse(text.data(), text.size());
    return ok;
}

bool KeyStore::SavePublic(const PublicKey* key)
{
    const bool oneLine = m_format == OpenSshPublicKeyFileFormat;
    if ((!(m_format == PublicKeyFileFormat) && !oneLine) || key == nullptr)
        return Fail(kPublicWriteFailedId, "The store does not hold public keys.");
    // The attributes go on a copy, so the caller's key stays as it was.
    std::unique_ptr<PublicKey> copy(key->Copy());
    for (const auto& [name, value] : m_attributes)
        copy->SetAttribute(name, value.c_str());
    return WriteText(oneLine ? KeyFile::WriteOneLine(*copy) : KeyFile::WriteRfc4716(*copy), false,
                     kPublicWriteFailedId);
}

bool KeyStore::DeleteFile()
{
    // A file that is already gone counts as deleted.
    if (!DeleteFileW(Utf8ToUtf16(m_path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return FailWrite(kPublicWriteFailedId, ::GetLastError());
    return true;
}
}
