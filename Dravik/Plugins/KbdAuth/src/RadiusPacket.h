#pragma once
// One RADIUS packet as it goes on the wire (RFC 2865): an Access-Request being built, or an answer being read.
// Requests carry a random Request Authenticator and a Message-Authenticator (RFC 3579); the User-Password is
// hidden with the shared secret when the secret is attached.

#include "Win32/Types.h"

#include <memory>

// The shared secret: up to 256 bytes. Wiped when it goes.
class RadiusSecret
{
public:
    static constexpr DWORD kMaximumLength = 256;

    RadiusSecret() = default;
    ~RadiusSecret();
    RadiusSecret(const RadiusSecret&) = delete;
    RadiusSecret& operator=(const RadiusSecret&) = delete;

    // A longer value is refused and leaves the content as it was.
    bool Set(const void* bytes, DWORD length);
    const BYTE* GetBytes() const { return m_bytes; }
    DWORD GetLength() const { return m_length; }

private:
    BYTE m_bytes[kMaximumLength] {};
    DWORD m_length = 0;
};

enum : BYTE
{
    RadiusAccessRequest = 1,
    RadiusAccessAccept = 2,
    RadiusAccessReject = 3,
    RadiusAccessChallenge = 11,
};

enum : BYTE
{
    RadiusUserName = 1,
    RadiusUserPassword = 2,
    RadiusNasIpAddress = 4,
    RadiusNasPort = 5,
    RadiusReplyMessage = 18,
    RadiusState = 24,
    RadiusMessageAuthenticator = 80,
    RadiusNasIpv6Address = 95,
};

class RadiusPacket
{
public:
    static constexpr DWORD kMaximumLength = 4096;
    static constexpr DWORD kHeaderLength = 20;
    static constexpr DWORD kMaximumPassword = 128;
    static constexpr DWORD kMaximumValue = 253;

    // A new packet of the code: Length 20, Identifier 0, a fresh random Request Authenticator.
    explicit RadiusPacket(BYTE code);
    ~RadiusPacket();
    RadiusPacket(const RadiusPacket&) = delete;
    RadiusPacket& operator=(const RadiusPacket&) = delete;

    // A received datagram; null when its Length is below 20 or beyond the bytes received, or when an attribute
    // runs past the Length. Bytes after the Length are padding and are ignored.
    static std::unique_ptr<RadiusPacket> Parse(const BYTE* bytes, DWORD count);

    void SetIdentifier(BYTE identifier) { m_data[1] = identifier; }
    BYTE GetCode() const { return m_data[0]; }
    BYTE GetIdentifier() const { return m_data[1]; }
    DWORD GetLength() const { return m_length; }
    const BYTE* GetData() const { return m_data; }
    const BYTE* GetAuthenticator() const { return m_data + 4; }

    // Each fails and changes nothing when the value does not fit an attribute (253 bytes) or the packet.
    bool AppendAttribute(BYTE type, const void* value, DWORD length);
    bool AppendUint32Attribute(BYTE type, DWORD value);
    // The clear password, at most 128 bytes; hidden once the secret is attached.
    bool AppendPassword(const void* password, DWORD length);
    // Hides the password and signs the request with a Message-Authenticator. False when the secret is missing or
    // empty, the packet has no room or MD5 is unavailable: such a packet must not be sent.
    bool AttachSecret(const std::shared_ptr<const RadiusSecret>& secret);

    // The first attribute of the type: its value and length.
    bool FindAttribute(BYTE type, const BYTE** value, DWORD* length) const;

    // Whether this answer was made by the holder of the request's secret: its Response Authenticator, and its
    // Message-Authenticator when it carries one.
    bool IsGenuineAnswerTo(const RadiusPacket& request) const;

private:
    RadiusPacket();
    void SetLength(DWORD length);
    bool HidePassword();
    bool SignMessageAuthenticator(DWORD at, const BYTE* requestAuthenticator, BYTE* signature) const;

    BYTE m_data[kMaximumLength] {};
    DWORD m_length = kHeaderLength;
    std::shared_ptr<const RadiusSecret> m_secret;
    BYTE m_password[kMaximumPassword] {};
    DWORD m_passwordLength = 0;
    DWORD m_passwordAt = 0;
};
