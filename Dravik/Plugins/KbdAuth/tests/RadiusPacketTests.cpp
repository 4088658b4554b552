// The RADIUS packet record against an independent implementation: pyrad (Debian's python3-pyrad, run by
// /usr/bin/python3) hides passwords and signs answers, Python's hmac checks our Message-Authenticator.

#include "RadiusPacket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
std::string Hex(const BYTE* bytes, DWORD count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (DWORD i = 0; i < count; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The reverse of Hex. A leftover odd digit is ignored, and empty text, as when Python printed
// nothing, gives no bytes; std::stoi throws on a pair such as "zz".
std::vector<BYTE> Unhex(const std::string& text)
{
    std::vector<BYTE> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Runs the Python program with the arguments; its standard output without the final line feed.
std::string Python(const std::string& program, const std::vector<std::string>& arguments)
{
    // Program and arguments stand in single quotes for the shell, so neither may contain one; the
    // programs below use double quotes throughout.
    std::string command = "/usr/bin/python3 -c '" + program + "'";
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    std::string output;
    // Only standard output is captured: a Python error leaves the text empty or short, which the
    // calling test then reports as a mismatch or an unparsed answer.
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[512];
        while (size_t read = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, read);
        pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

std::shared_ptr<const RadiusSecret> Secret(const std::string& text)
{
    auto secret = std::make_shared<RadiusSecret>();
    secret->Set(text.data(), static_cast<DWORD>(text.size()));
    return secret;
}

// The request's User-Password as pyrad decrypts it, and whether its Message-Authenticator is the HMAC-MD5 of the
// packet with the signature zeroed.
const char kCheckRequest[] = R"(
import sys, hmac, hashlib
from pyrad.packet import AuthPacket
secret, raw = sys.argv[1].encode(), bytes.fromhex(sys.argv[2])
at, attrs, signature, zeroed = 20, {}, None, bytearray(raw)
while at < len(raw):
    t, l = raw[at], raw[at + 1]
    attrs[t] = raw[at + 2:at + l]
    if t == 80:
        signature = raw[at + 2:at + l]
        zeroed[at + 2:at + l] = bytes(16)
    at += l
p = AuthPacket(secret=secret, authenticator=raw[4:20])
password = p.PwDecrypt(attrs[2]) if 2 in attrs else ""
good = signature == hmac.new(secret, bytes(zeroed), hashlib.md5).digest()
print(len(attrs.get(2, b"")), password, "signed" if good else "unsigned")
)";

// Builds each request with the identifier and attributes first and AttachSecret last, because the
// signature covers the whole packet. Python then decrypts the password and recomputes the
// signature from the packet's bytes and the secret.
TEST(RadiusPacket, PasswordsAreHiddenAsPyradHidesThem)
{
    // The hidden length: the password padded to a multiple of 16 bytes, at least 16.
    const struct
    {
        std::string password;
        const char* hiddenLength;
    } cases[] = {
        {"abcde", "16"},
        {"0123456789abcdef", "16"},
        {"0123456789abcdefg", "32"},
        {std::string(128, 'p'), "128"},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.password.size());
        RadiusPacket request(RadiusAccessRequest);
        request.SetIdentifier(128);
        ASSERT_TRUE(request.AppendAttribute(RadiusUserName, "ann", 3));
        ASSERT_TRUE(request.AppendPassword(entry.password.data(), static_cast<DWORD>(entry.password.size())));
        ASSERT_TRUE(request.AttachSecret(Secret("s3cret")));
        // For "abcde" the expected line is "16 abcde signed": 5 bytes padded to 16, the password
        // as decrypted, and a matching signature.
        EXPECT_EQ(Python(kCheckRequest, {"s3cret", Hex(request.GetData(), request.GetLength())}),
                  std::string(entry.hiddenLength) + " " + entry.password + " signed");
    }
}

// The password must not show up in the packet's bytes before AttachSecret, nor after it has
// failed, whether the secret is absent or has length 0.
TEST(RadiusPacket, WithoutAUsableSecretThePasswordIsNeverInThePacket)
{
    const std::string password = "clear-password";
    const auto holdsPassword = [&](const RadiusPacket& packet) {
        return std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetLength()).find(password) !=
               std::string::npos;
    };
    const std::shared_ptr<const RadiusSecret> unusable[] = {nullptr, std::make_shared<RadiusSecret>()};
    for (const auto& secret : unusable)
    {
        RadiusPacket request(RadiusAccessRequest);
        ASSERT_TRUE(request.AppendPassword(password.data(), static_cast<DWORD>(password.size())));
        EXPECT_FALSE(holdsPassword(request));
        EXPECT_FALSE(request.AttachSecret(secret));
        EXPECT_FALSE(holdsPassword(request));
    }
}

TEST(RadiusPacket, ValuesThatDoNotFitAreRefusedWhole)
{
    RadiusPacket request(RadiusAccessRequest);
    const std::string long129(129, 'x');
    const std::string long254(254, 'x');
    // One byte over each limit: 128 for a password and 253 for a value. The length of 20
    // afterwards shows that no partial attribute was left behind.
    EXPECT_FALSE(request.AppendPassword(long129.data(), 129));
    EXPECT_FALSE(request.AppendAttribute(RadiusUserName, long254.data(), 254));
    EXPECT_EQ(request.GetLength(), 20u);
    EXPECT_TRUE(request.AppendAttribute(RadiusUserName, long254.data(), 253));
    EXPECT_EQ(request.GetLength(), 20u + 255u);
    // An attribute that would take the packet past 4096 bytes changes nothing.
    while (request.AppendAttribute(RadiusState, long254.data(), 253))
    {
    }
    // With 255 bytes each, 15 attributes fit: 20 + 15 * 255 = 3845, and a sixteenth would end at
    // 4100, past 4096.
    const DWORD full = request.GetLength();
    EXPECT_GT(full + 255, RadiusPacket::kMaximumLength);
    EXPECT_FALSE(request.AppendAttribute(RadiusState, long254.data(), 253));
    EXPECT_EQ(request.GetLength(), full);

    RadiusSecret secret;
    ASSERT_TRUE(secret.Set("first", 5));
    const std::string tooLong(257, 's');
    EXPECT_FALSE(secret.Set(tooLong.data(), 257));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret.GetBytes()), secret.GetLength()), "first");
}

TEST(RadiusPacket, TwoRequestsHaveDifferentAuthenticators)
{
    RadiusPacket one(RadiusAccessRequest);
    RadiusPacket two(RadiusAccessRequest);
    EXPECT_NE(Hex(one.GetAuthenticator(), 16), Hex(two.GetAuthenticator(), 16));
    // 32 zero digits are what 16 untouched bytes would show, so this tells a filled authenticator
    // from one left at its initial value.
    EXPECT_NE(Hex(one.GetAuthenticator(), 16), std::string(32, '0'));
}

// An answer as pyrad's server side makes it, for the request's Identifier and authenticator; with "sign" a
// Message-Authenticator (RFC 3579) goes in first, with "badsign" a wrong one.
const char kMakeAnswer[] = R"(
import sys, hmac, hashlib
from pyrad.packet import AuthPacket
secret, identifier, authenticator, mode = sys.argv[1].encode(), int(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4]
r = AuthPacket(code=11, id=identifier, secret=secret, authenticator=authenticator)
if mode != "plain":
    r[80] = [bytes(16)]
r[18] = [b"Token code: "]
r[24] = [b"st"]
raw = bytearray(r.ReplyPacket())
if mode != "plain":
    r[80] = [hmac.new(secret, r.RequestPacket(), hashlib.md5).digest()]
    if mode == "badsign":
        r[80] = [bytes(16)]
    raw = bytearray(r.ReplyPacket())
print(raw.hex())
)";

// Has pyrad answer one request in several ways and checks which answers pass. The answers are
// computed from the request's own authenticator, which ties them to this request.
TEST(RadiusPacket, AnswersAreCheckedAgainstTheRequest)
{
    RadiusPacket request(RadiusAccessRequest);
    request.SetIdentifier(129);
    request.AppendPassword("pw", 2);
    ASSERT_TRUE(request.AttachSecret(Secret("s3cret")));
    const std::string authenticator = Hex(request.GetAuthenticator(), 16);
    // Without a Message-Authenticator the Response Authenticator decides alone. "other" breaks
    // that one; in "badsign" it is computed over the zeroed signature and so is right, which
    // leaves the Message-Authenticator as the only ground for refusal.
    const struct
    {
        const char* secret;
        const char* mode;
        bool genuine;
    } cases[] = {
        {"s3cret", "plain", true},
        {"s3cret", "sign", true},
        {"other", "plain", false},
        {"s3cret", "badsign", false},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(std::string(entry.secret) + " " + entry.mode);
        const std::vector<BYTE> bytes = Unhex(Python(kMakeAnswer, {entry.secret, "129", authenticator, entry.mode}));
        std::unique_ptr<RadiusPacket> answer = RadiusPacket::Parse(bytes.data(), static_cast<DWORD>(bytes.size()));
        ASSERT_NE(answer, nullptr);
        // 129 is above 127, so a signed reading of the byte would give -127 here.
        EXPECT_EQ(answer->GetIdentifier(), 129);
        EXPECT_EQ(answer->IsGenuineAnswerTo(request), entry.genuine);
        // The State is the last attribute and is found.
        const BYTE* value = nullptr;
        DWORD length = 0;
        ASSERT_TRUE(answer->FindAttribute(RadiusState, &value, &length));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), length), "st");
    }
    // Any changed byte spoils the Response Authenticator.
    std::vector<BYTE> bytes = Unhex(Python(kMakeAnswer, {"s3cret", "129", authenticator, "plain"}));
    // The last byte is the t of "st"; flipping its lowest bit makes it u. No length changes, so
    // the datagram still parses and only the authenticator check can refuse it.
    bytes.back() ^= 1;
    EXPECT_FALSE(RadiusPacket::Parse(bytes.data(), static_cast<DWORD>(bytes.size()))->IsGenuineAnswerTo(request));
}

TEST(RadiusPacket, MalformedDatagramsAreNotPackets)
{
    // Code 2, Identifier 7, then the Length, a zero authenticator and the attributes.
    auto datagram = [](unsigned length, std::vector<BYTE> attributes, size_t padding = 0) {
        // The Length is stored high byte first and need not match the bytes that follow, which is
        // how several bad cases are made. Resizing to 20 fills the authenticator with zeros.
        std::vector<BYTE> bytes = {2, 7, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
        bytes.resize(20);
        bytes.insert(bytes.end(), attributes.begin(), attributes.end());
        bytes.resize(bytes.size() + padding);
        return bytes;
    };
    // An attribute's length counts its own two leading bytes, so 0 and 1 are impossible; a walk by
    // such a length would stand still or land inside the attribute. In the case with Length 25,
    // the attribute starts at 20 and claims 9 bytes, ending at 29. The padding case has 28 bytes
    // for a Length of 23, and the last five are ignored.
    const struct
    {
        const char* name;
        std::vector<BYTE> bytes;
        bool parsed;
    } cases[] = {
        {"shorter than a header", std::vector<BYTE>(19, 0), false},
        {"length below 20", datagram(19, {}), false},
        {"length past the datagram", datagram(30, {18, 3, 'x'}), false},
        {"attribute past the length", datagram(25, {18, 9, 'a', 'b', 'c'}), false},
        {"attribute of length 0", datagram(26, {18, 0, 24, 4, 'a', 'b'}), false},
        {"attribute of length 1", datagram(23, {18, 1, 0}), false},
        {"no attributes", datagram(20, {}), true},
        {"padding after the length", datagram(23, {18, 3, 'x'}, 5), true},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        std::unique_ptr<RadiusPacket> packet =
            RadiusPacket::Parse(entry.bytes.data(), static_cast<DWORD>(entry.bytes.size()));
        EXPECT_EQ(packet != nullptr, entry.parsed);
    }
}
}
