#pragma once
// What public and private keys share: the key material, its SSH blob and fingerprints, named text attributes
// ("Comment", "x-key-usage", ...) and the peer's capability flags.

#include "IO/VReportMessageParams.h"
#include "SSH2/SSHBuffer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace SSH2
{
enum FingerprintFormat
{
    FingerprintMd5Text = 0, // hex pairs separated by ':'
    FingerprintMd5 = 1,
    FingerprintSha1 = 2,
};

class KeyBase
{
public:
    KeyBase();
    KeyBase(const KeyBase& other);
    KeyBase& operator=(const KeyBase&) = delete;
    virtual ~KeyBase();

    // Attribute names compare without regard to case, as RFC 4716 header tags do.
    std::optional<std::string> GetAttribute(std::string_view name) const;
    void SetAttribute(std::string_view name, const char* value);
    const std::map<std::string, std::string>& GetAttributes() const { return m_attributes; }

    void SetCapabilities(std::uint32_t flags) { m_capabilities = flags; }
    std::uint32_t GetCapabilities() const { return m_capabilities; }
    bool RsaPublicExponentIs3() const;

    bool HasKey() const { return m_key != nullptr; }
    // The key blob's type ("ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-dss").
    std::string GetKeyType() const;
    const SSHBuffer& GetBlob() const { return m_blob; }
    // Text with ':' separators for FingerprintMd5Text and FingerprintMd5, SHA-1 likewise; "" without a key.
    std::string GetFingerprint(int format) const;
    // The same text as GetFingerprint (FingerprintMd5Text), so key files named after either are found by both.
    std::string GetText(int format) const { return GetFingerprint(format); }

    evp_pkey_st* GetKey() const { return m_key; }

    // The key's last error as WireCore's message (id 0 when none).
    const VReportMessageParams& GetLastError() const { return *m_lastError; }

protected:
    void SetLastError(DWORD messageId, const char* insert = nullptr);

    // Takes over the key and computes its blob; false when the key cannot be encoded.
    bool SetKey(evp_pkey_st* key);
    // Takes over the key with a blob of its own (a certificate's).
    void SetKey(evp_pkey_st* key, ByteView blob);

private:
    struct NameLess
    {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    evp_pkey_st* m_key = nullptr;
    SSHBuffer m_blob;
    std::map<std::string, std::string> m_attributes;
    std::uint32_t m_capabilities = 0;
    std::unique_ptr<VReportMessageParams, void (*)(VReportMessageParams*)> m_lastError;
};
}
