#include "SSH2/KeyBase.h"

#include "KeyCodec.h"
#include "SSH2/WireCore.h"

#include <openssl/evp.h>

#include <strings.h>

namespace SSH2
{
bool KeyBase::NameLess::operator()(const std::string& a, const std::string& b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace
{
void ReleaseMessage(VReportMessageParams* message)
{
    message->Release();
}
}

KeyBase::KeyBase() : m_lastError(new VReportMessageParams(0, GetCoreDll()), ReleaseMessage)
{
}

void KeyBase::SetLastError(DWORD messageId, const char* insert)
{
    VReportMessageParams message(messageId, GetCoreDll());
    if (insert != nullptr)
        message.AddStringA(insert);
    m_lastError->Assign(&message);
}

KeyBase::KeyBase(const KeyBase& other)
    : m_blob(other.m_blob), m_attributes(other.m_attributes), m_capabilities(other.m_capabilities),
      m_lastError(new VReportMessageParams(0, GetCoreDll()), ReleaseMessage)
{
    if (other.m_key != nullptr && EVP_PKEY_up_ref(other.m_key) == 1)
        m_key = other.m_key;
}

KeyBase::~KeyBase()
{
    EVP_PKEY_free(m_key);
}

std::optional<std::string> KeyBase::GetAttribute(std::string_view name) const
{
    for (const auto& [key, value] : m_attributes)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value;
    return std::nullopt;
}

void KeyBase::SetAttribute(std::string_view name, const char* value)
{
    for (auto it = m_attributes.begin(); it != m_attributes.end(); ++it)
        if (it->first.size() == name.size() && strncasecmp(it->first.data(), name.data(), name.size()) == 0)
        {
            m_attributes.erase(it);
            break;
        }
    if (value != nullptr)
        m_attributes.emplace(std::string(name), value);
}

bool KeyBase::RsaPublicExponentIs3() const
{
    return m_key != nullptr && KeyCodec::RsaExponentIs3(m_key);
}

std::string KeyBase::GetKeyType() const
{
    return m_key != nullptr ? KeyCodec::BlobTypeOf(m_key) : std::string();
}

std::string KeyBase::GetFingerprint(int format) const
{
    if (m_key == nullptr)
        return {};
    const char* digest = format == FingerprintSha1 ? "SHA1" : "MD5";
    EVP_MD* md = EVP_MD_fetch(nullptr, digest, nullptr);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = md != nullptr && EVP_Digest(m_blob.GetDataPointer(), m_blob.GetDataLength(), hash, &length, md,
                                          nullptr) == 1;
    EVP_MD_free(md);
    if (!ok)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        if (i != 0)
            text += ':';
        text += hex[hash[i] >> 4];
        text += hex[hash[i] & 15];
    }
    return text;
}

bool KeyBase::SetKey(evp_pkey_st* key)
{
    SSHBuffer blob;
    if (key == nullptr || !KeyCodec::WritePublicBlob(key, blob))
        return false;
    EVP_PKEY_free(m_key);
    m_key = key;
    m_blob = std::move(blob);
    return true;
}

void KeyBase::SetKey(evp_pkey_st* key, ByteView blob)
{
    EVP_PKEY_free(m_key);
    m_key = key;
    m_blob.Clear();
    m_blob.AppendBytes(blob.data(), blob.size());
}
}
