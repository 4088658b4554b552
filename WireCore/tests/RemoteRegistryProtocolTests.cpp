// The remote configuration store's messages: every request and answer survives its own encoding, and the decoder
// refuses what a hostile peer could send (paths that leave the root, bad lengths, unknown operations, trailing
// bytes, broken UTF-8).

#include "SSH2/RemoteRegistryProtocol.h"

#include <gtest/gtest.h>

using namespace SSH2;
using namespace SSH2::RemoteRegistry;

namespace
{
// The body of an encoded message (its uint32 length checked and cut).
std::vector<std::uint8_t> Body(const SSHBuffer& framed)
{
    ByteView all = framed.View();
    EXPECT_GE(all.size(), 4u);
    const std::size_t length = (std::size_t(all[0]) << 24) | (all[1] << 16) | (all[2] << 8) | all[3];
    EXPECT_EQ(length, all.size() - 4);
    return {all.begin() + 4, all.end()};
}

bool Decodes(const std::vector<std::uint8_t>& body, Request& request)
{
    std::string why;
    return DecodeRequest(ByteView(body.data(), body.size()), request, why);
}

std::vector<std::uint8_t> Encoded(const Request& request)
{
    SSHBuffer out;
    EncodeRequest(request, out);
    return Body(out);
}

// A request built by hand: operation, id 7, then the fields.
std::vector<std::uint8_t> Raw(Operation operation, const SSHBuffer& fields)
{
    SSHBuffer body;
    body.AppendByte(static_cast<std::uint8_t>(operation));
    body.AppendUint32(7);
    body.AppendBytes(fields.GetDataPointer(), fields.GetDataLength());
    return {body.View().begin(), body.View().end()};
}
}

TEST(RemoteRegistryProtocol, EveryRequestRoundTrips)
{
    std::vector<Request> requests(8);
    requests[0].operation = Operation::Hello;
    requests[0].version = kVersion;
    requests[0].root = u"HKLM\\Software\\Felmora\\Dravik";
    requests[1].operation = Operation::OpenKey;
    requests[1].path = u"Server\\Listen Addresses";
    requests[1].flag = true;
    requests[1].hasSecurity = true;
    requests[1].value.bytes = {1, 0, 4, 0x80};
    requests[2].operation = Operation::SetValue;
    requests[2].path = u"Server";
    requests[2].name = u"Allowed \u00e9\u4e2d";
    requests[2].value.kind = ValueKind::MultiString;
    requests[2].value.list = {u"one", u"", u"three \U0001F600"};
    requests[3].operation = Operation::SetValue;
    requests[3].name = u"Port";
    requests[3].value.kind = ValueKind::Dword;
    requests[3].value.number = 0xDEADBEEF;
    requests[4].operation = Operation::Enumerate;
    requests[4].path = u"Server";
    requests[4].flag = true;
    requests[5].operation = Operation::DeleteSubkey;
    requests[5].path = u"Server";
    requests[5].name = u"Virtual Root [3]";
    requests[6].operation = Operation::SetKeySecurity;
    requests[7].operation = Operation::Commit;
    for (Request& request : requests)
    {
        request.id = 42;
        Request decoded;
        ASSERT_TRUE(Decodes(Encoded(request), decoded)) << int(request.operation);
        EXPECT_EQ(decoded.operation, request.operation);
        EXPECT_EQ(decoded.id, 42u);
        EXPECT_EQ(decoded.root, request.root);
        EXPECT_EQ(decoded.path, request.path);
        EXPECT_EQ(decoded.name, request.name);
        EXPECT_EQ(decoded.flag, request.flag);
        EXPECT_EQ(decoded.hasSecurity, request.hasSecurity);
        EXPECT_EQ(decoded.value.number, request.value.number);
        EXPECT_EQ(decoded.value.bytes, request.value.bytes);
        EXPECT_EQ(decoded.value.list, request.value.list);
    }
}

TEST(RemoteRegistryProtocol, AnswersRoundTripWithTheirResults)
{
    Answer listing;
    listing.operation = Operation::Enumerate;
    listing.id = 9;
    listing.entries = {{u"Port", 0}, {u"Banner", 1}, {u"Odd", -1}};
    Answer value;
    value.operation = Operation::GetValue;
    value.value.kind = ValueKind::String;
    value.value.text = u"text with \u00fc";
    Answer refused;
    refused.operation = Operation::Hello;
    refused.status = 5;
    refused.message = "administrators only";
    for (const Answer& answer : {listing, value, refused})
    {
        SSHBuffer out;
        EncodeAnswer(answer, out);
        const std::vector<std::uint8_t> body = Body(out);
        Answer decoded;
        std::string why;
        ASSERT_TRUE(DecodeAnswer(ByteView(body.data(), body.size()), decoded, why)) << why;
        EXPECT_EQ(decoded.id, answer.id);
        EXPECT_EQ(decoded.status, answer.status);
        EXPECT_EQ(decoded.message, answer.message);
        EXPECT_EQ(decoded.value.text, answer.value.text);
        ASSERT_EQ(decoded.entries.size(), answer.entries.size());
        for (size_t i = 0; i < answer.entries.size(); ++i)
        {
            EXPECT_EQ(decoded.entries[i].name, answer.entries[i].name);
            EXPECT_EQ(decoded.entries[i].type, answer.entries[i].type);
        }
    }
}

TEST(RemoteRegistryProtocol, KeyPathsStayBelowTheRoot)
{
    struct Case
    {
        std::u16string path;
        bool valid;
    } cases[] = {
        {u"", true},
        {u"Server", true},
        {u"Server\\Virtual Roots\\Virtual Root [0]", true},
        {u"..", false},
        {u"Server\\..\\..\\Policies", false},
        {u".", false},
        {u"Server\\", false},
        {u"\\Server", false},
        {u"Server\\\\Sub", false},
        {std::u16string(u"Ser\0ver", 7), false},
        {std::u16string(256, u'k'), false},
        {std::u16string(255, u'k'), true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IsValidKeyPath(c.path), c.valid) << std::string(c.path.begin(), c.path.end());
        Request request;
        request.operation = Operation::Enumerate;
        request.path = c.path;
        Request decoded;
        EXPECT_EQ(Decodes(Encoded(request), decoded), c.valid);
    }
    std::u16string deep;
    while (deep.size() <= kMaxPathUnits)
        deep = JoinKeyPath(deep, u"k");
    EXPECT_FALSE(IsValidKeyPath(deep));
    // A subkey name is one name: a separator in it would reach another key.
    Request request;
    request.operation = Operation::DeleteSubkey;
    request.name = u"Server\\..";
    Request decoded;
    EXPECT_FALSE(Decodes(Encoded(request), decoded));
}

TEST(RemoteRegistryProtocol, MalformedRequestsAreRefused)
{
    Request decoded;
    // Too short, unknown operations, trailing bytes.
    EXPECT_FALSE(Decodes({}, decoded));
    EXPECT_FALSE(Decodes({1, 0, 0}, decoded));
    EXPECT_FALSE(Decodes({0, 0, 0, 0, 1}, decoded));
    EXPECT_FALSE(Decodes({200, 0, 0, 0, 1}, decoded));
    Request commitRequest;
    commitRequest.operation = Operation::Commit;
    std::vector<std::uint8_t> commit = Encoded(commitRequest);
    EXPECT_TRUE(Decodes(commit, decoded));
    commit.push_back(0);
    EXPECT_FALSE(Decodes(commit, decoded));

    // A string length past the end, a huge one, a list count beyond the bytes there.
    SSHBuffer pastEnd;
    pastEnd.AppendUint32(100);
    pastEnd.AppendBytes("Server", 6);
    EXPECT_FALSE(Decodes(Raw(Operation::Enumerate, pastEnd), decoded));
    SSHBuffer huge;
    huge.AppendUint32(0xFFFFFFFF);
    EXPECT_FALSE(Decodes(Raw(Operation::Enumerate, huge), decoded));
    SSHBuffer count;
    count.AppendString(std::string_view("Server"));
    count.AppendString(std::string_view("List"));
    count.AppendByte(static_cast<std::uint8_t>(ValueKind::MultiString));
    count.AppendUint32(0x7FFFFFFF);
    EXPECT_FALSE(Decodes(Raw(Operation::SetValue, count), decoded));
    // An unknown value kind, broken UTF-8, a zero unit inside a string value.
    SSHBuffer kind;
    kind.AppendString(std::string_view("Server"));
    kind.AppendString(std::string_view("Port"));
    kind.AppendByte(4);
    EXPECT_FALSE(Decodes(Raw(Operation::GetValue, kind), decoded));
    SSHBuffer utf8;
    utf8.AppendString(std::string_view("Ser\xC3\x28ver"));
    utf8.AppendBoolean(false);
    EXPECT_FALSE(Decodes(Raw(Operation::Enumerate, utf8), decoded));
    SSHBuffer zero;
    zero.AppendString(std::string_view("Server"));
    zero.AppendString(std::string_view("Banner"));
    zero.AppendByte(static_cast<std::uint8_t>(ValueKind::String));
    zero.AppendString(std::string_view("a\0b", 3));
    EXPECT_FALSE(Decodes(Raw(Operation::SetValue, zero), decoded));
    // Longer than any request may be.
    std::vector<std::uint8_t> longRequest(kMaxRequest + 1, 0);
    longRequest[0] = static_cast<std::uint8_t>(Operation::Commit);
    EXPECT_FALSE(Decodes(longRequest, decoded));
}
