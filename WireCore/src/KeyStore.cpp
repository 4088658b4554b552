#include "SSH2/KeyStore.h"

#include "SSH2/KeyFile.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"
#include "WireCoreMessage.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SSH2
{
const GUID KeyStore::PrivateKeyFileFormat = {0x6c1f04a2, 0x3d57, 0x4e0b, {0x9a, 0x41, 0x2e, 0x7c, 0x55, 0x10, 0xb3, 0x01}};
const GUID KeyStore::PublicKeyFileFormat = {0x6c1f04a2, 0x3d57, 0x4e0b, {0x9a, 0x41, 0x2e, 0x7c, 0x55, 0x10, 0xb3, 0x02}};

KeyStore* KeyStore::Create(const std::string& path)
{
    auto* store = new KeyStore();
    store->m_path = path;
    struct stat info{};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !KeyFile::ReadFile(path, store->m_text))
    {
        store->Fail(kOpenFailedId, "The key file " + path + " could not be read.");
        return store;
    }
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

KeyStore* KeyStore::Create(REFGUID format, const std::string& path)
{
    if (!(format == PrivateKeyFileFormat) && !(format == PublicKeyFileFormat))
        return nullptr;
    auto* store = new KeyStore();
    store->m_path = path;
    store->m_format = format;
    store->m_opened = true;
    return store;
}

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
std::string LinuxPath(const WCHAR* path)
{
    std::string linuxPath;
    if (path == nullptr || Platform::ToLinuxPath(path, linuxPath) != 0)
        return {};
    return linuxPath;
}
}

KeyStore* KeyStore::Create(const WCHAR* path, IReportMessageParams* error)
{
    std::string linuxPath = LinuxPath(path);
    KeyStore* store = Create(linuxPath.empty() && path != nullptr ? Utf16ToUtf8(path) : linuxPath);
    store->GetLastError(error);
    return store;
}

KeyStore* KeyStore::Create(REFGUID format, const WCHAR* path)
{
    std::string linuxPath = LinuxPath(path);
    return Create(format, linuxPath.empty() && path != nullptr ? Utf16ToUtf8(path) : linuxPath);
}

PublicKey* KeyStore::GetNextPublicKey()
{
    if (!HasMoreKeys())
        return nullptr;
    m_current = m_next++;
    return m_publicKeys[m_current]->Copy();
}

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

PrivateKey* KeyStore::LoadPrivateKey(std::string_view passphrase)
{
    std::vector<std::unique_ptr<PrivateKey>> keys;
    if (!m_opened || KeyFile::ReadPrivateKeys(m_text, keys, passphrase) != KeyFile::Result::Ok || keys.empty())
        return nullptr;
    return keys.front().release();
}

void KeyStore::SetAttribute(std::string_view name, const char* value)
{
    std::erase_if(m_attributes, [&](const auto& entry) { return entry.first == name; });
    if (value != nullptr)
        m_attributes.emplace_back(std::string(name), value);
}

bool KeyStore::WriteText(const std::string& text, bool secret, DWORD errorId)
{
    // A private key file is readable by its owner only, from the moment it exists.
    int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0)
        return Fail(errorId, "The key file " + m_path + " could not be written: " + std::strerror(errno),
                    std::strerror(errno));
    if (secret)
        fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < text.size())
    {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
        {
            int error = errno;
            close(fd);
            return Fail(errorId, "The key file " + m_path + " could not be written: " + std::strerror(error),
                        std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0)
        return Fail(errorId, "The key file " + m_path + " could not be written: " + std::strerror(errno));
    m_lastErrorId = 0;
    m_lastErrorText.clear();
    return true;
}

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
    OPENSSL_cleanse(text.data(), text.size());
    return ok;
}

bool KeyStore::SavePublic(const PublicKey* key)
{
    if (!(m_format == PublicKeyFileFormat) || key == nullptr)
        return Fail(kPublicWriteFailedId, "The store does not hold public keys.");
    std::unique_ptr<PublicKey> copy(key->Copy());
    for (const auto& [name, value] : m_attributes)
        copy->SetAttribute(name, value.c_str());
    return WriteText(KeyFile::WriteRfc4716(*copy), false, kPublicWriteFailedId);
}

bool KeyStore::DeleteFile()
{
    if (unlink(m_path.c_str()) != 0 && errno != ENOENT)
        return Fail(kPublicWriteFailedId, "The key file " + m_path + " could not be deleted: " + std::strerror(errno));
    return true;
}
}
