/*
 * Builds, signs, parses and verifies RADIUS packets in one fixed buffer whose header length field
 * follows m_length. A request is made with a code, filled through the Append methods and finished
 * by AttachSecret, which hides the password and then signs the whole packet. A later change to the
 * header or the attributes leaves that signature stale until AttachSecret runs again. A received
 * datagram goes through Parse, which checks its structure only; IsGenuineAnswerTo then ties it to
 * the request by the secret attached there. Secrets, passwords and packet bytes are overwritten
 * when their owners are destroyed.
 */
#include "RadiusPacket.h"

#include "Win32/CryptRandom.h"
#include "Win32/Md5.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr DWORD kAuthenticatorLength = 16;
constexpr DWORD kMessageAuthenticatorLength = 2 + MD5_DIGEST_LENGTH_BYTES;

bool RandomBytes(BYTE* out, DWORD count)
{
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return false;
    const bool done = CryptGenRandom(provider, count, out) != FALSE;
    CryptReleaseContext(provider, 0);
    return done;
}

void Wipe(void* bytes, std::size_t count)
{
    // Writing through volatile keeps the compiler from dropping these stores as dead when the
    // memory is about to go away.
    volatile BYTE* at = static_cast<volatile BYTE*>(bytes);
    while (count-- > 0)
        *at++ = 0;
}

// Where the attribute of the type starts, or 0: walks the attributes and stops at one that cannot be one.
DWORD FindAttributeOffset(const BYTE* data, DWORD length, BYTE type)
{
    // Attributes begin after the header, so 0 can never be the offset of one and is free to mean
    // not found.
    DWORD at = RadiusPacket::kHeaderLength;
    while (at + 2 <= length)
    {
        const DWORD attributeLength = data[at + 1];
        if (attributeLength < 2 || at + attributeLength > length)
            return 0;
        if (data[at] == type)
            return at;
        at += attributeLength;
    }
    return 0;
}
}

RadiusSecret::~RadiusSecret()
{
    Wipe(m_bytes, sizeof m_bytes);
}

bool RadiusSecret::Set(const void* bytes, DWORD length)
{
    // Tested before the wipe, so a refused secret leaves the earlier one intact. The wipe itself
    // removes the tail of a longer secret when a shorter one replaces it.
    if (length > kMaximumLength)
        return false;
    Wipe(m_bytes, sizeof m_bytes);
    std::memcpy(m_bytes, bytes, length);
    m_length = length;
    return true;
}

RadiusPacket::RadiusPacket() = default;

RadiusPacket::RadiusPacket(BYTE code)
{
    m_data[0] = code;
    SetLength(kHeaderLength);
    // Without randomness the authenticator would be guessable; a packet with a zero one fails every check.
    if (!RandomBytes(m_data + 4, kAuthenticatorLength))
        std::memset(m_data + 4, 0, kAuthenticatorLength);
}

RadiusPacket::~RadiusPacket()
{
    Wipe(m_data, sizeof m_data);
    Wipe(m_password, sizeof m_password);
}

std::unique_ptr<RadiusPacket> RadiusPacket::Parse(const BYTE* bytes, DWORD count)
{
    if (count < kHeaderLength)
        return nullptr;
    // The length is big-endian: bytes 0x01 0x2C give 300. Bytes received beyond it are ignored,
    // while a datagram shorter than it is refused.
    const DWORD length = (static_cast<DWORD>(bytes[2]) << 8) | bytes[3];
    if (length < kHeaderLength || length > count || length > kMaximumLength)
        return nullptr;
    for (DWORD at = kHeaderLength; at < length;)
    {
        // The attributes must end exactly at length. A length byte below 2 is refused, as 0 would
        // keep the loop in place for ever. With length 26, an attribute at 20 may have 6 bytes,
        // not 7.
        if (at + 2 > length || bytes[at + 1] < 2 || at + bytes[at + 1] > length)
            return nullptr;
        at += bytes[at + 1];
    }
    // This constructor draws no random authenticator; the received one arrives with the copied
    // header, as does the length field, so m_length is set directly.
    std::unique_ptr<RadiusPacket> packet(new RadiusPacket());
    std::memcpy(packet->m_data, bytes, length);
    packet->m_length = length;
    return packet;
}

void RadiusPacket::SetLength(DWORD length)
{
    m_length = length;
    m_data[2] = static_cast<BYTE>(length >> 8);
    m_data[3] = static_cast<BYTE>(length);
}

bool RadiusPacket::AppendAttribute(BYTE type, const void* value, DWORD length)
{
    // A refused attribute leaves the packet unchanged. The length byte written below counts the
    // type and itself: a 4-byte value is stored with 6.
    if (length > kMaximumValue || m_length + 2 + length > kMaximumLength)
        return false;
    m_data[m_length] = type;
    m_data[m_length + 1] = static_cast<BYTE>(2 + length);
    if (length > 0)
        std::memcpy(m_data + m_length + 2, value, length);
    SetLength(m_length + 2 + length);
    return true;
}

bool RadiusPacket::AppendUint32Attribute(BYTE type, DWORD value)
{
    // Most significant byte first, whatever the host's order: 1812 becomes 00 00 07 14.
    const BYTE bytes[4] = {static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16),
                           static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)};
    return AppendAttribute(type, bytes, sizeof bytes);
}

bool RadiusPacket::AppendPassword(const void* password, DWORD length)
{
    if (length > kMaximumPassword || m_passwordAt != 0)
        return false;
    // Padded with zeros to a multiple of 16, at least 16 (RFC 2865 section 5.2).
    const DWORD padded = std::max<DWORD>(16, (length + 15) / 16 * 16);
    const DWORD at = m_length;
    // The wire buffer only ever holds the hidden form: until the secret hides it, the value is zeros.
    const BYTE zeros[kMaximumPassword] {};
    if (!AppendAttribute(RadiusUserPassword, zeros, padded))
        return false;
    // The clear value is kept apart because the secret may be attached later. HidePassword reads
    // m_password up to the padded length, so the bytes after the password must be zero.
    std::memcpy(m_password, password, length);
    m_passwordLength = padded;
    m_passwordAt = at + 2;
    return m_secret == nullptr || HidePassword();
}

bool RadiusPacket::HidePassword()
{
    if (m_passwordAt == 0)
        return true;
    BYTE block[MD5_DIGEST_LENGTH_BYTES];
    BYTE hidden[kMaximumPassword];
    const BYTE* chain = GetAuthenticator();
    Md5Digest md5;
    bool done = true;
    // Each block of 16 is XORed with MD5(secret + chain). The chain is the packet's authenticator
    // for the first block and the previous hidden block after that, so a 32-byte value takes two
    // rounds and the second depends on the first.
    for (DWORD at = 0; done && at < m_passwordLength; at += 16)
    {
        md5.Update(m_secret->GetBytes(), m_secret->GetLength());
        md5.Update(chain, 16);
        done = md5.Final(block);
        for (DWORD i = 0; done && i < 16; ++i)
            hidden[at + i] = static_cast<BYTE>(m_password[at + i] ^ block[i]);
        chain = hidden + at;
    }
    // Only a whole hidden value goes into the packet.
    if (done)
        std::memcpy(m_data + m_passwordAt, hidden, m_passwordLength);
    // The last MD5 block, XORed with the hidden block on the wire, would give that part of the
    // password back.
    Wipe(block, sizeof block);
    Wipe(hidden, sizeof hidden);
    return done;
}

bool RadiusPacket::SignMessageAuthenticator(DWORD at, const BYTE* requestAuthenticator, BYTE* signature) const
{
    // HMAC-MD5 over the packet with the Request Authenticator in the header and the signature's value zeroed
    // (RFC 3579 section 3.2).
    BYTE copy[kMaximumLength];
    std::memcpy(copy, m_data, m_length);
    // For a request this puts back its own authenticator; for an answer it replaces the answer's
    // with the one of the request. Working on a copy leaves the packet itself as it was.
    std::memcpy(copy + 4, requestAuthenticator, kAuthenticatorLength);
    std::memset(copy + at + 2, 0, MD5_DIGEST_LENGTH_BYTES);
    return HmacMd5(m_secret->GetBytes(), m_secret->GetLength(), copy, m_length, signature);
}

bool RadiusPacket::AttachSecret(const std::shared_ptr<const RadiusSecret>& secret)
{
    // Without a secret the password would go out as good as clear.
    if (secret == nullptr || secret->GetLength() == 0)
        return false;
    m_secret = secret;
    // Hiding comes before signing because the signature covers the hidden password. It starts from
    // the clear copy each time, so attaching a secret again gives a correct value, not one hidden
    // twice.
    if (!HidePassword())
        return false;
    DWORD at = FindAttributeOffset(m_data, m_length, RadiusMessageAuthenticator);
    if (at == 0)
    {
        // The new attribute will start at the present end. It is appended before signing so that
        // the signature covers the final length field.
        at = m_length;
        const BYTE zeros[MD5_DIGEST_LENGTH_BYTES] {};
        if (!AppendAttribute(RadiusMessageAuthenticator, zeros, sizeof zeros))
            return false;
    }
    BYTE signature[MD5_DIGEST_LENGTH_BYTES];
    if (!SignMessageAuthenticator(at, GetAuthenticator(), signature))
        return false;
    std::memcpy(m_data + at + 2, signature, sizeof signature);
    return true;
}

bool RadiusPacket::FindAttribute(BYTE type, const BYTE** value, DWORD* length) const
{
    // Only the first attribute of the type is found. The pointer given out leads into this
    // packet's buffer, so it must not outlive the packet.
    const DWORD at = FindAttributeOffset(m_data, m_length, type);
    if (at == 0)
        return false;
    *value = m_data + at + 2;
    *length = m_data[at + 1] - 2u;
    return true;
}

bool RadiusPacket::IsGenuineAnswerTo(const RadiusPacket& request) const
{
    // The secret attached to the request is used, not the current setting, so a reload in between
    // does not make its answer fail. A request without one has no genuine answer.
    const std::shared_ptr<const RadiusSecret> secret = request.m_secret;
    if (secret == nullptr)
        return false;
    // MD5(Code + Identifier + Length + Request Authenticator + Attributes + Secret), RFC 2865 section 3.
    Md5Digest md5;
    md5.Update(m_data, 4);
    md5.Update(request.GetAuthenticator(), kAuthenticatorLength);
    md5.Update(m_data + kHeaderLength, m_length - kHeaderLength);
    md5.Update(secret->GetBytes(), secret->GetLength());
    BYTE expected[MD5_DIGEST_LENGTH_BYTES];
    if (!md5.Final(expected) || std::memcmp(expected, GetAuthenticator(), sizeof expected) != 0)
        return false;
    const DWORD at = FindAttributeOffset(m_data, m_length, RadiusMessageAuthenticator);
    if (at == 0)
        return true;
    // Signing zeroes 16 bytes after the type and length, and as many are compared, so any size
    // other than 18 would reach outside the attribute or leave part of it unchecked.
    if (m_data[at + 1] != kMessageAuthenticatorLength)
        return false;
    // SignMessageAuthenticator takes the secret from its own packet and a parsed answer has none,
    // so a temporary copy carries the request's.
    RadiusPacket checked;
    std::memcpy(checked.m_data, m_data, m_length);
    checked.m_length = m_length;
    checked.m_secret = secret;
    BYTE signature[MD5_DIGEST_LENGTH_BYTES];
    return checked.SignMessageAuthenticator(at, request.GetAuthenticator(), signature) &&
           std::memcmp(signature, m_data + at + 2, sizeof signature) == 0;
}
