/*
 * Holds a sensitive string and converts it to and from hex text encrypted with two layers of
 * Blowfish. Encrypt pads the UTF-16 text with random bytes, applies the inner cipher, surrounds
 * the result with four random bytes on each side and applies the outer cipher. Decrypt undoes
 * these steps in reverse and uses the first letter of the text to tell how the characters were
 * stored. Both take keys and chaining values from one process-wide set and cipher options from
 * m_mode. The mode is not recorded in the output, so the reader must set the one used for writing.
 */
#include "Core/VBlowfishString.h"

#include "Core/VCapiRandomSource.h"
#include "Core/VCipherBlowfish.h"
#include "Core/VDecodeHex.h"
#include "Core/VRegistryKey.h"

#include "Win32/Text.h"

#include <cstring>
#include <openssl/crypto.h>
#include <vector>

namespace
{
// The program's own keys and chaining values, used where the layer setting does not replace them.
constexpr BYTE kDefaultKey1[32] = {0x69, 0xB0, 0xC3, 0xE3, 0x22, 0xCE, 0x57, 0xA8, 0xF7, 0x9B, 0xEC,
                                   0xA3, 0xA5, 0x6B, 0x9C, 0x91, 0xAA, 0x7D, 0xC1, 0x99, 0xB1, 0xC3,
                                   0x41, 0xD6, 0x42, 0x9D, 0xDC, 0xBE, 0xAD, 0x43, 0xD0, 0x6C};
constexpr BYTE kDefaultKey2[32] = {0x7A, 0x47, 0x36, 0x9B, 0x18, 0x50, 0x74, 0xBA, 0x9E, 0x9D, 0x6B,
                                   0x0B, 0xBC, 0x93, 0x22, 0x5F, 0xD8, 0x7A, 0x16, 0xB4, 0xC1, 0xAF,
                                   0x2F, 0x00, 0x9F, 0xF6, 0x41, 0xCE, 0x34, 0x59, 0xB6, 0x68};
constexpr BYTE kDefaultIv1[8] = {0x7E, 0x97, 0x19, 0x4E, 0x1B, 0x89, 0x88, 0x16};
constexpr BYTE kDefaultIv2[8] = {0xB5, 0x96, 0x3F, 0x98, 0x4F, 0x4A, 0x79, 0x9A};

// Key 1 and chaining value 1 serve the inner cipher, the second pair the outer. Only mode 1 uses
// all 32 key bytes; the other modes use the first 16.
struct CipherKeys
{
    BYTE key1[32];
    BYTE key2[32];
    BYTE iv1[8];
    BYTE iv2[8];
};

// Replaces the default only if the stored value has exactly the expected size; a missing or
// differently sized value leaves the target unchanged. The local buffer may have held a key, so it
// is wiped either way.
void ReadSetting(VRegistryKey& key, const WCHAR* name, BYTE* target, DWORD size)
{
    BYTE value[32];
    DWORD length = sizeof value;
    if (key.GetBinary(name, value, length) && length == size)
        std::memcpy(target, value, size);
    OPENSSL_cleanse(value, sizeof value);
}

// Read once per process: the setting is changed by installations, not while programs run.
const CipherKeys& Keys()
{
    // The set is never freed, so it stays valid for code that runs during process exit. Each
    // registry value overrides its own default independently of the others.
    static const CipherKeys* const keys = [] {
        auto* k = new CipherKeys;
        std::memcpy(k->key1, kDefaultKey1, 32);
        std::memcpy(k->key2, kDefaultKey2, 32);
        std::memcpy(k->iv1, kDefaultIv1, 8);
        std::memcpy(k->iv2, kDefaultIv2, 8);
        VRegistryKey setting(HKEY_LOCAL_MACHINE, u"SYSTEM\\Dravik\\Protected Strings", KEY_QUERY_VALUE, 0, nullptr,
                             false);
        ReadSetting(setting, u"Key 1", k->key1, 32);
        ReadSetting(setting, u"Key 2", k->key2, 32);
        ReadSetting(setting, u"Chaining Value 1", k->iv1, 8);
        ReadSetting(setting, u"Chaining Value 2", k->iv2, 8);
        return k;
    }();
    return *keys;
}

// Mode 1 means little-endian words, no chaining and a 32-byte key; mode 2 means little-endian
// words with chaining and a 16-byte key. Any other value keeps the big-endian, chained, 16-byte
// default.
void InitCiphers(int mode, VCipherBlowfish& inner, VCipherBlowfish& outer)
{
    for (VCipherBlowfish* cipher : {&inner, &outer})
    {
        if (mode == 1)
        {
            cipher->SetLittleEndian();
            cipher->SetNoChaining();
            cipher->SetLongKey();
        }
        else if (mode == 2)
            cipher->SetLittleEndian();
    }
    const CipherKeys& keys = Keys();
    // Init reads the chaining value in the chosen byte order and the key at the chosen length, so
    // the options must be set before this point.
    inner.Init(keys.iv1, keys.key1);
    outer.Init(keys.iv2, keys.key2);
}

// The leading u marks UTF-16 content for Decrypt: bytes 0A F3 become u0af3.
VUnicodeString ToHex(const std::vector<BYTE>& bytes)
{
    static const char16_t digits[] = u"0123456789abcdef";
    VUnicodeString text(u"", Str::Sensitive);
    WCHAR* out = text.GetBuffer(1 + bytes.size() * 2);
    out[0] = u'u';
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        out[1 + 2 * i] = digits[bytes[i] >> 4];
        out[2 + 2 * i] = digits[bytes[i] & 15];
    }
    text.ReleaseBuffer(1 + bytes.size() * 2);
    return text;
}
}

VBlowfishString::VBlowfishString()
    : VUnicodeString(u"", Str::Sensitive), m_encrypted(u"", Str::Sensitive), m_mode(0), m_randomSource(nullptr)
{
}

VBlowfishString::VBlowfishString(const VBlowfishString& other)
    : VUnicodeString(other), m_encrypted(other.m_encrypted), m_mode(other.m_mode), m_randomSource(other.m_randomSource)
{
    if (m_randomSource != nullptr)
        m_randomSource->AddRef();
}

VBlowfishString& VBlowfishString::operator=(const VBlowfishString& other)
{
    if (this == &other)
        return *this;
    VUnicodeString::operator=(other);
    m_encrypted = other.m_encrypted;
    m_mode = other.m_mode;
    SetRandomSource(other.m_randomSource);
    return *this;
}

VBlowfishString& VBlowfishString::operator=(const WCHAR* text)
{
    Set(text);
    return *this;
}

VBlowfishString::~VBlowfishString()
{
    if (m_randomSource != nullptr)
        m_randomSource->Release();
}

void VBlowfishString::Set(const WCHAR* text)
{
    // Null counts as empty text. m_encrypted keeps its former value until Encrypt runs.
    VUnicodeString::operator=(text != nullptr ? text : u"");
}

void VBlowfishString::SetRandomSource(IRandomSource* source)
{
    // Taking the new reference first keeps the object alive when the same source is set again and
    // this string holds its last reference.
    if (source != nullptr)
        source->AddRef();
    if (m_randomSource != nullptr)
        m_randomSource->Release();
    m_randomSource = source;
}

void VBlowfishString::SetMode(int mode)
{
    m_mode = mode;
}

VUnicodeString VBlowfishString::Encrypt()
{
    if (m_randomSource == nullptr)
        m_randomSource = VGetProcessRandomSource();
    // Lengths are DWORDs in the cipher.
    if (GetLength() > 0x0FFFFFFF)
        return VUnicodeString(u"", Str::Sensitive);
    // The terminator is encrypted too, because Decrypt finds the end of the text by it and no
    // length is stored. For abc that is 4 characters or 8 bytes, plus 8 of padding; the two 4-byte
    // borders make 24 bytes, or 49 characters of output.
    const size_t characters = GetLength() + 1;
    const size_t length = characters * sizeof(WCHAR);
    // A length that is already a multiple of 8 gets a full extra block, so there is always some
    // random padding.
    const size_t pad = 8 - length % 8;
    std::vector<BYTE> inner(length + pad);
    const WCHAR* text = *this;
    for (size_t i = 0; i < characters; ++i)
    {
        inner[2 * i] = static_cast<BYTE>(text[i]);
        inner[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    std::vector<BYTE> outer(length + pad + 8);
    if (!m_randomSource->GetBytes(inner.data() + length, static_cast<DWORD>(pad)) ||
        !m_randomSource->GetBytes(outer.data(), 4) || !m_randomSource->GetBytes(outer.data() + outer.size() - 4, 4))
    {
        OPENSSL_cleanse(inner.data(), inner.size());
        return VUnicodeString(u"", Str::Sensitive);
    }
    VCipherBlowfish first;
    VCipherBlowfish second;
    InitCiphers(m_mode, first, second);
    // Writing at offset 4 shifts the inner blocks by half a block, so each outer block covers
    // parts of two neighbours or of a border.
    first.Encrypt(outer.data() + 4, static_cast<DWORD>(inner.size()), inner.data(), static_cast<DWORD>(inner.size()));
    OPENSSL_cleanse(inner.data(), inner.size());
    std::vector<BYTE> stored(outer.size());
    second.Encrypt(stored.data(), static_cast<DWORD>(stored.size()), outer.data(), static_cast<DWORD>(outer.size()));
    m_encrypted = ToHex(stored);
    return m_encrypted;
}

// Returns an empty sensitive string for null, empty, wrongly sized or undecodable input. The
// object itself is not changed.
VUnicodeString VBlowfishString::Decrypt(const WCHAR* text) const
{
    VUnicodeString plain(u"", Str::Sensitive);
    if (text == nullptr || *text == 0)
        return plain;
    enum class Payload
    {
        Wide,
        Long,
        Ansi,
    } payload = Payload::Ansi;
    const WCHAR* hex = text;
    if (*hex == u'u')
    {
        payload = Payload::Wide;
        ++hex;
    }
    else if (*hex == u'l')
    {
        payload = Payload::Long;
        ++hex;
    }
    // Two digits make a byte, so 48 digits give 24 bytes. The outer layer needs whole 8-byte
    // blocks.
    const size_t n = lstrlenW(hex) / 2;
    if (n < 8 || n % 8 != 0)
        return plain;
    std::vector<BYTE> stored(n);
    if (VDecodeHex(hex, static_cast<DWORD>(n * 2), stored.data(), static_cast<DWORD>(n), 0) != n)
        return plain;
    VCipherBlowfish first;
    VCipherBlowfish second;
    InitCiphers(m_mode, first, second);
    std::vector<BYTE> outer(n);
    second.Decrypt(outer.data(), static_cast<DWORD>(n), stored.data(), static_cast<DWORD>(n));
    // Drops the four random bytes at each end: 24 outer bytes leave 16 inner ones. A single outer
    // block leaves none and yields empty text.
    std::vector<BYTE> inner(n - 8);
    first.Decrypt(inner.data(), static_cast<DWORD>(inner.size()), outer.data() + 4, static_cast<DWORD>(inner.size()));
    OPENSSL_cleanse(outer.data(), outer.size());
    switch (payload)
    {
    case Payload::Wide:
    {
        size_t units = 0;
        const size_t limit = inner.size() / 2;
        // Stopping at the first zero unit keeps the random padding out of the result; the limit
        // guards against data without a terminator.
        while (units < limit && (inner[2 * units] != 0 || inner[2 * units + 1] != 0))
            ++units;
        WCHAR* out = plain.GetBuffer(units);
        for (size_t i = 0; i < units; ++i)
            out[i] = static_cast<WCHAR>(inner[2 * i] | (inner[2 * i + 1] << 8));
        plain.ReleaseBuffer(units);
        break;
    }
    case Payload::Long:
    {
        size_t units = 0;
        const size_t limit = inner.size() / 4;
        // Here each character takes four bytes, and the text ends only where all four are zero.
        while (units < limit && (inner[4 * units] | inner[4 * units + 1] | inner[4 * units + 2] | inner[4 * units + 3]) != 0)
            ++units;
        WCHAR* out = plain.GetBuffer(units);
        for (size_t i = 0; i < units; ++i)
            out[i] = static_cast<WCHAR>(inner[4 * i] | (inner[4 * i + 1] << 8));
        plain.ReleaseBuffer(units);
        break;
    }
    case Payload::Ansi:
    {
        size_t bytes = 0;
        while (bytes < inner.size() && inner[bytes] != 0)
            ++bytes;
        // The first conversion only measures, since the number of UTF-16 units can differ from the
        // number of bytes.
        const int units = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(inner.data()),
                                              static_cast<int>(bytes), nullptr, 0);
        WCHAR* out = plain.GetBuffer(static_cast<size_t>(units));
        MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(inner.data()), static_cast<int>(bytes), out, units);
        plain.ReleaseBuffer(static_cast<size_t>(units));
        break;
    }
    }
    OPENSSL_cleanse(inner.data(), inner.size());
    return plain;
}

// Input that Decrypt rejects leaves this string empty. m_encrypted is not updated.
void VBlowfishString::SetEncrypted(const WCHAR* text)
{
    VUnicodeString::operator=(Decrypt(text));
}

VUnicodeString VDecryptBlowfishString(const WCHAR* text)
{
    // A fresh object has mode 0, so this reads only text written with the default cipher options.
    VBlowfishString temporary;
    return temporary.Decrypt(text);
}
