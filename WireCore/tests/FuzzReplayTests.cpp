// The fuzzing target on every build: seeds of each decoder (a real client's first packets, key blobs, key files)
// and a few thousand deterministic mutations of them.

#include "../fuzz/FuzzTarget.h"

#include "SSH2/KeyFile.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/RemoteRegistryProtocol.h"
#include "SSH2/SSHPacket.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Frames a payload as an SSH packet before encryption starts: a 4-byte length, a byte giving the
// padding size, the payload, then the padding, with no MAC.
Bytes PlainPacket(const SSH2::SSHBuffer& payload)
{
    // The 5 counts the length and padding-size fields, since the whole packet must be a multiple
    // of 8 bytes. A 10-byte payload gives 15 % 8 = 7 and so a padding of 1.
    std::size_t padding = 8 - (5 + payload.GetDataLength()) % 8;
    // SSH demands at least 4 bytes of padding, so a full block is added: the padding of 1 becomes
    // 9, and the packet is 5 + 10 + 9 = 24 bytes.
    if (padding < 4)
        padding += 8;
    SSH2::SSHBuffer packet;
    // The length field leaves itself out but counts the padding-size byte: 1 + 10 + 9 = 20 for the
    // 24-byte packet.
    packet.AppendUint32(static_cast<std::uint32_t>(1 + payload.GetDataLength() + padding));
    packet.AppendByte(static_cast<std::uint8_t>(padding));
    packet.AppendBytes(payload.GetDataPointer(), payload.GetDataLength());
    packet.Extend(padding);
    return Bytes(packet.GetDataPointer(), packet.GetDataPointer() + packet.GetDataLength());
}

// A client's KEXINIT followed by its ECDH or DH init, as the transport seed.
Bytes TransportSeed(const char* kex)
{
    SSH2::SSHBuffer kexInit;
    // Message 20 is SSH_MSG_KEXINIT, and the 16 bytes after it are its cookie.
    kexInit.AppendByte(20);
    kexInit.Extend(16);
    // The ten name-lists in the order the protocol fixes: key exchange, host key, then cipher,
    // MAC, compression and language, each once per direction.
    for (const char* list : {kex, "ssh-ed25519,ecdsa-sha2-nistp256", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
                             "hmac-sha2-256", "none", "none", "", ""})
        kexInit.AppendString(std::string_view(list));
    kexInit.AppendBoolean(false);
    kexInit.AppendUint32(0);
    SSH2::SSHBuffer init;
    // Number 30 is the client's first message in both the ECDH and the DH exchange, so one init
    // packet follows whichever method kex names.
    init.AppendByte(30);
    // Round brackets make 65 bytes of value 4. That is the size of an uncompressed nistp256 point,
    // whose first byte is 4.
    Bytes point(65, 4);
    init.AppendString(point);
    // The first byte of every seed given to RunOne tells its kind: 0 here, then 1 for a key blob,
    // 2 for a key file and 3 for attributes.
    Bytes seed = {0};
    for (const Bytes& packet : {PlainPacket(kexInit), PlainPacket(init)})
        seed.insert(seed.end(), packet.begin(), packet.end());
    return seed;
}

// The seed, then deterministic mutations of it from the byte at first on (bit flips, new bytes, cuts, insertions).
void RunWithMutations(void (*run)(const std::uint8_t*, std::size_t), const Bytes& seed, std::size_t first)
{
    // The fixed start value makes each run repeat the same inputs, so a failing round can be
    // reproduced. Adding or reordering calls to random changes all the inputs after it.
    std::mt19937 random(20240101);
    run(seed.data(), seed.size());
    for (int round = 0; round < 1500; ++round)
    {
        // Each round edits a fresh copy, so an input is never more than four edits away from the
        // seed.
        Bytes input = seed;
        int edits = 1 + static_cast<int>(random() % 4);
        // A cut can leave nothing after first. Stopping then also keeps the modulo below from
        // dividing by zero.
        for (int edit = 0; edit < edits && input.size() > first; ++edit)
        {
            std::size_t at = first + random() % (input.size() - first);
            switch (random() % 4)
            {
            case 0:
                input[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                break;
            case 1:
                input[at] = static_cast<std::uint8_t>(random());
                break;
            case 2:
                // Drops the byte at this position and everything behind it. With first at 0 the
                // input can end up empty, so run must accept a size of 0.
                input.resize(at);
                break;
            default:
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
                break;
            }
        }
        run(input.data(), input.size());
    }
}

// There are no expectations on the decoders' results: the test passes when every run returns,
// whether the input was accepted or refused.
TEST(FuzzReplay, SurvivesMutationsOfEverySeed)
{
    std::vector<Bytes> seeds = {TransportSeed("ecdh-sha2-nistp256"), TransportSeed("curve25519-sha256"),
                                TransportSeed("diffie-hellman-group14-sha256,kex-strict-c-v00@openssh.com")};
    std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create("ecdsa-sha2-nistp256"));
    ASSERT_TRUE(key->Generate(256, nullptr));
    // The third byte is the blob's length plus one. A nistp256 blob has 4 + 19 + 4 + 8 + 4 + 65 =
    // 104 bytes, so 105 still fits in the byte; a much longer key type would not.
    Bytes blob = {1, 1, static_cast<std::uint8_t>(key->GetBlob().GetDataLength() + 1)};
    blob.insert(blob.end(), key->GetBlob().GetDataPointer(),
                key->GetBlob().GetDataPointer() + key->GetBlob().GetDataLength());
    seeds.push_back(blob);
    std::string file = SSH2::KeyFile::WritePrivateKey(*key);
    Bytes fileSeed = {2};
    fileSeed.insert(fileSeed.end(), file.begin(), file.end());
    seeds.push_back(fileSeed);
    // File-transfer attributes of versions 4 and 6 with every field they have, ACL and extension pairs included.
    for (std::uint8_t version : {1, 3})
    {
        SSH2::SSHBuffer attrib;
        attrib.AppendByte(3);
        // The byte is the protocol version less 3: 1 stands for version 4 and 3 for version 6.
        attrib.AppendByte(version);
        // The flag word announces which fields follow, so a flag and its append have to change
        // together, and the fields must keep the order of the protocol.
        attrib.AppendUint32(version == 3 ? 0x8000FFFD : 0x800001FD);
        attrib.AppendByte(1);
        attrib.AppendUint64(42);
        if (version == 3)
            attrib.AppendUint64(4096);
        attrib.AppendString(std::string_view("alice"));
        attrib.AppendString(std::string_view("staff"));
        attrib.AppendUint32(0640);
        // Each time is 8 bytes of seconds and 4 of nanoseconds. Version 6 has a fourth one, the
        // change time.
        for (int time = 0; time < (version == 3 ? 4 : 3); ++time)
        {
            attrib.AppendUint64(1700000000);
            attrib.AppendUint32(5);
        }
        SSH2::SSHBuffer acl;
        // A version 6 ACL starts with a word of flags; in version 4 the entry count comes first.
        if (version == 3)
            acl.AppendUint32(0);
        acl.AppendUint32(1);
        acl.AppendUint32(0);
        acl.AppendUint32(0);
        acl.AppendUint32(3);
        acl.AppendString(std::string_view("OWNER@"));
        attrib.AppendString(acl.View());
        if (version == 3)
        {
            attrib.AppendUint32(1);
            attrib.AppendUint32(0x1F);
            attrib.AppendByte(1);
            attrib.AppendString(std::string_view("text/plain"));
            attrib.AppendUint32(1);
            attrib.AppendString(std::string_view("name"));
        }
        attrib.AppendUint32(1);
        attrib.AppendString(std::string_view("n@example.com"));
        attrib.AppendString(std::string_view("d"));
        seeds.emplace_back(attrib.GetDataPointer(), attrib.GetDataPointer() + attrib.GetDataLength());
    }

    // Mutation starts at byte 1, so the kind byte survives and each input stays with the decoder
    // its seed was made for.
    for (const Bytes& seed : seeds)
        RunWithMutations(SSH2Fuzz::RunOne, seed, 1);
}

// Message by message, a client's connection layer after login: two session channels (a program and a
// subsystem), a forwarding open, global requests, data both plain and extended, windows, EOF and close.
TEST(FuzzReplay, ConnectionLayerSurvivesMutationsOfAClientSession)
{
    Bytes seed;
    // Puts a 2-byte length, high byte first, before each message: 300 bytes become 1, 44. A
    // payload must therefore stay below 65536 bytes.
    auto message = [&seed](const SSH2::SSHBuffer& payload) {
        seed.push_back(static_cast<std::uint8_t>(payload.GetDataLength() >> 8));
        seed.push_back(static_cast<std::uint8_t>(payload.GetDataLength()));
        seed.insert(seed.end(), payload.GetDataPointer(), payload.GetDataPointer() + payload.GetDataLength());
    };
    // Message 90 opens a channel: its type, the client's number for it, a 1 MiB window and a
    // 32768-byte maximum packet, then whatever the type adds.
    auto open = [&](const char* type, std::uint32_t id, Bytes extra) {
        SSH2::SSHBuffer payload;
        payload.AppendByte(90);
        payload.AppendString(std::string_view(type));
        for (std::uint32_t value : {id, 1u << 20, 32768u})
            payload.AppendUint32(value);
        payload.AppendBytes(extra.data(), extra.size());
        message(payload);
    };
    // The id is the receiver's number for the channel, so the 0 and 1 used below reach their
    // channels only if the server numbers them from 0 in the order they were opened.
    auto channel = [&](std::uint8_t type, std::uint32_t id, const std::function<void(SSH2::SSHBuffer&)>& rest) {
        SSH2::SSHBuffer payload;
        payload.AppendByte(type);
        payload.AppendUint32(id);
        rest(payload);
        message(payload);
    };
    open("session", 0, {});
    channel(98, 0, [](SSH2::SSHBuffer& p) {
        p.AppendString(std::string_view("exec"));
        p.AppendBoolean(true);
        p.AppendString(std::string_view("hello"));
    });
    channel(94, 0, [](SSH2::SSHBuffer& p) { p.AppendString(std::string_view("typed input")); });
    channel(95, 0, [](SSH2::SSHBuffer& p) {
        p.AppendUint32(1);
        p.AppendString(std::string_view("extended"));
    });
    channel(93, 0, [](SSH2::SSHBuffer& p) { p.AppendUint32(65536); });
    open("session", 1, {});
    channel(98, 1, [](SSH2::SSHBuffer& p) {
        p.AppendString(std::string_view("subsystem"));
        p.AppendBoolean(true);
        p.AppendString(std::string_view("sftp"));
    });
    // The SFTP stream starts with an INIT packet of 9 bytes: the length 5, type 1 and version 3.
    SSH2::SSHBuffer packets;
    packets.AppendUint32(5);
    packets.AppendByte(1);
    packets.AppendUint32(3);
    // A WRITE of 64 bytes split over two messages, so that it is streamed after its 29-byte header.
    packets.AppendUint32(25 + 64);
    // Type, request id, handle, offset and data length take 1 + 4 + 8 + 8 + 4 = 25 bytes, which
    // the packet length counts along with the 64 of data.
    packets.AppendByte(6);
    packets.AppendUint32(7);
    packets.AppendString(std::string_view("h001"));
    packets.AppendUint64(0);
    packets.AppendString(std::string(64, 'w'));
    // The first message holds INIT and 40 bytes of the WRITE, that is its 29-byte header and 11
    // bytes of data; the other 53 bytes follow in the second.
    const std::size_t split = 9 + 40;
    channel(94, 1, [&](SSH2::SSHBuffer& p) { p.AppendString(packets.View().first(split)); });
    channel(94, 1, [&](SSH2::SSHBuffer& p) { p.AppendString(packets.View().subspan(split)); });
    SSH2::SSHBuffer target;
    target.AppendString(std::string_view("127.0.0.1"));
    target.AppendUint32(22);
    target.AppendString(std::string_view("127.0.0.1"));
    target.AppendUint32(5555);
    open("direct-tcpip", 2, Bytes(target.GetDataPointer(), target.GetDataPointer() + target.GetDataLength()));
    for (const char* name : {"tcpip-forward", "keepalive@openssh.com"})
    {
        SSH2::SSHBuffer payload;
        payload.AppendByte(80);
        payload.AppendString(std::string_view(name));
        payload.AppendBoolean(true);
        payload.AppendString(std::string_view("0.0.0.0"));
        payload.AppendUint32(0);
        message(payload);
    }
    channel(96, 0, [](SSH2::SSHBuffer&) {});
    channel(97, 0, [](SSH2::SSHBuffer&) {});
    channel(97, 1, [](SSH2::SSHBuffer&) {});
    // Here mutation starts at byte 0, so length prefixes are hit too and the messages after them
    // are cut at other places.
    RunWithMutations(SSH2Fuzz::RunConnection, seed, 0);
}
}

TEST(FuzzReplay, RegistryDecodersSurviveMutationsOfEveryRequest)
{
    using namespace SSH2::RemoteRegistry;
    Request setList;
    setList.operation = Operation::SetValue;
    setList.path = u"Server\\Virtual Roots";
    setList.name = u"Users";
    setList.value.kind = ValueKind::MultiString;
    // An empty string between two others and a non-ASCII letter exercise the list coding beyond
    // plain words.
    setList.value.list = {u"a", u"", u"\u00e9"};
    Request open;
    open.operation = Operation::OpenKey;
    open.path = u"Server";
    open.flag = true;
    open.hasSecurity = true;
    open.value.bytes = {1, 0, 4, 0x80, 0, 0, 0, 0};
    Request hello;
    hello.version = kVersion;
    hello.root = u"HKLM\\Software\\Felmora\\Dravik";
    for (const Request& request : {setList, open, hello})
    {
        SSH2::SSHBuffer framed;
        EncodeRequest(request, framed);
        // The first four bytes of the encoded request are left out, as RunRegistryMessage is given
        // the message without them.
        RunWithMutations(SSH2Fuzz::RunRegistryMessage, Bytes(framed.View().begin() + 4, framed.View().end()), 0);
    }
}
