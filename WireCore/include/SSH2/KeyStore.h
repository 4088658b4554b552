#pragma once
// A key file as a store of keys: opened to read the keys it holds (RFC 4716 or one-line public keys, or a private
// key file's public keys), or created for a format to write one key into. A certificate store, named
// "capi::<location>::<store>" ("capi::local::CA": the machine's certification authorities), is opened the same way
// through CertificateStoreInterface: each of its keys is a certificate (its ICertificate face), read from the
// store's folder of PEM files under the system root (certstores/<location>/<store>).

#include "IO/IReportMessageParams.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/PublicKey.h"
#include "Win32/Types.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace SSH2
{
class KeyStore
{
public:
    // WireCore's fixed format identifiers.
    static const GUID PrivateKeyFileFormat;
    static const GUID PublicKeyFileFormat;
    // A public key on one line, as OpenSSH's ".pub" files hold it.
    static const GUID OpenSshPublicKeyFileFormat;
    // The certificate stores, opened read-only by their name "capi::<location>::<store>".
    static const GUID CertificateStoreInterface;

    // Message ids of the store's last error.
    static constexpr DWORD kOpenFailedId = 0xE1100050;
    static constexpr DWORD kPublicWriteFailedId = 0xE110006A;
    static constexpr DWORD kPrivateWriteFailedId = 0xE110006B;
    static constexpr DWORD kCertificateStoreFailedId = 0xE1100054;
    // A file that is no regular file, a link not to be followed, or too large to be a key file.
    static constexpr DWORD kFileSkippedId = 0xE1100055;

    // Opens an existing key file (KeyFile::ReadKeyFile). Always an object: one that did not open has no keys and a
    // last error.
    static KeyStore* Create(const std::string& path, bool followLinks = true);
    // A store that writes the given format at path, or the certificate store that path names; null for an unknown
    // format.
    static KeyStore* Create(REFGUID format, const std::string& path);
    // The same for a path of the system's own form (drive letters, '\'); a store that did not open leaves its
    // message in error.
    static KeyStore* Create(const WCHAR* path, IReportMessageParams* error, bool followLinks = true);
    static KeyStore* Create(REFGUID format, const WCHAR* path);

    bool IsOpen() const { return m_lastErrorId == 0 && m_opened; }
    DWORD GetLastErrorId() const { return m_lastErrorId; }
    const std::string& GetLastErrorText() const { return m_lastErrorText; }
    // The last error as WireCore's message (id 0 when the store opened and nothing failed since).
    void GetLastError(IReportMessageParams* out) const;

    // Each key handed out is new and owned by the caller.
    bool HasMoreKeys() const { return m_next < m_publicKeys.size(); }
    PublicKey* GetNextPublicKey();
    // Steps to the next key; false after the last.
    bool Next();
    PublicKey* GetCurrentKey() const;
    // The first certificate of the store with the issuer and serial number (both as ICertificate gives them), or
    // null; new and owned by the caller.
    PublicKey* FindCertificate(const BYTE* serial, std::size_t serialLength, const BYTE* issuer,
                               std::size_t issuerLength) const;

    // The file's private key (the first), without a pass phrase unless one is given; null when it has none.
    PrivateKey* LoadPrivateKey(std::string_view passphrase = {});

    // Attributes written with the next key.
    void SetAttribute(std::string_view name, const char* value);
    // Writes the key in the store's format (its public half for the public-key format).
    bool Write(const KeyBase* key, DWORD flags);
    // Private-key format: without a pass phrase the file is stored unencrypted whatever the cipher name says.
    bool SavePrivate(const PrivateKey* key, std::string_view passphrase, const char* cipherName, DWORD flags);
    bool SavePublic(const PublicKey* key);
    bool DeleteFile();

private:
    KeyStore() = default;
    bool Fail(DWORD id, const std::string& text, const std::string& detail = {});
    void OpenCertificateStore(const std::string& name);
    bool WriteText(const std::string& text, bool secret, DWORD errorId);
    // Records a failed write or deletion with the system's text for the Windows error; false.
    bool FailWrite(DWORD id, DWORD error);

    std::string m_path;
    GUID m_format{};
    bool m_opened = false;
    DWORD m_lastErrorId = 0;
    std::string m_lastErrorText;
    std::string m_lastErrorDetail;
    std::string m_text;
    std::vector<std::unique_ptr<PublicKey>> m_publicKeys;
    std::size_t m_next = 0;
    std::size_t m_current = static_cast<std::size_t>(-1);
    std::vector<std::pair<std::string, std::string>> m_attributes;
};
}
