#include "FuzzTarget.h"

#include "SSH2/HostKeys.h"
#include "SSH2/KeyFile.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/PublicKey.h"
#include "SSH2/ServerTransportEngine.h"
#include "SSH2/SftpAttrib.h"
#include "IO/VPacket.h"
#include "SSH2/SSHPacket.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace SSH2Fuzz
{
namespace
{
class Sink final : public SSH2::ServerTransportEngine::Events
{
public:
    void OnOutputReady() override {}
    void OnKeyExchangeComplete() override {}
    void OnAuthenticated() override {}
    void OnDebug(unsigned, const std::string&) override {}
    void OnClosed(DWORD, const std::string&, bool) override {}
};

// Host keys of two families, so negotiation and signing are reached; made once per process.
void LoadHostKeysOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* algorithm : {"ssh-ed25519", "ecdsa-sha2-nistp256"})
        {
            std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create(algorithm));
            if (!key || !key->Generate(256, nullptr))
                continue;
            std::string path = "/tmp/wirecore-fuzz-" + std::to_string(getpid()) + "-" + algorithm;
            std::ofstream(path) << SSH2::KeyFile::WritePrivateKey(*key);
            SSH2::LoadHostKey(path);
            unlink(path.c_str());
        }
    });
}

void Transport(const std::uint8_t* data, std::size_t size)
{
    LoadHostKeysOnce();
    Sink sink;
    SSH2::ServerTransportEngine engine(sink, {});
    engine.Start();
    static const char kIdentification[] = "SSH-2.0-Fuzz\r\n";
    engine.Receive(reinterpret_cast<const std::uint8_t*>(kIdentification), sizeof kIdentification - 1);
    // Split the input in two deliveries so partial packets are exercised too.
    std::size_t half = size / 2;
    if (engine.Receive(data, half))
        engine.Receive(data + half, size - half);
    engine.OnConnectionLost(0, {});
}

void KeyBlobs(const std::uint8_t* data, std::size_t size)
{
    static const char* const kAlgorithms[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521",
                                              "rsa-sha2-512", "ssh-dss"};
    if (size == 0)
        return;
    std::unique_ptr<SSH2::PublicKey> key(SSH2::PublicKey::Create(kAlgorithms[data[0] % 5]));
    std::size_t split = size > 1 ? data[1] % size : 0;
    if (key->LoadBlob({data + 1, split > 0 ? split - 1 : 0}))
        key->Verify({data, 8 < size ? 8 : size}, {data + split, size - split});
}

void KeyFiles(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::unique_ptr<SSH2::PrivateKey>> privateKeys;
    std::vector<std::unique_ptr<SSH2::PublicKey>> publicKeys;
    SSH2::KeyFile::ReadPrivateKeys(text, privateKeys);
    SSH2::KeyFile::ReadPublicKeys(text, publicKeys);
    SSH2::KeyFile::ReadPrivateFilePublicKeys(text, publicKeys);
}

// A file-transfer attribute block of the version the first byte picks (3 to 6); what reads back must write out and
// read back again.
void SftpAttribs(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    const DWORD version = 3 + data[0] % 4;
    auto* packet = new SSH2::SSHPacket(size, true);
    packet->AppendBytes(data + 1, size - 1);
    packet->Seal();
    SSH2::SftpAttrib attrib(version);
    if (attrib.GetPacket(packet))
    {
        attrib.GetFileAttributesW(0);
        auto* out = new VPacket();
        attrib.PutPacket(out, 0xFFFFFFFF, 0xFFFFFFFF);
        out->Rewind();
        std::string bytes;
        out->GetStdString(&bytes, PacketRaw, out->GetLength());
        out->Release();
        auto* again = new SSH2::SSHPacket(bytes.size(), true);
        again->AppendBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        again->Seal();
        SSH2::SftpAttrib reread(version);
        if (!reread.GetPacket(again))
            std::abort();
        again->Release();
    }
    packet->Release();
}
}

void RunOne(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    switch (data[0] % 4)
    {
    case 0:
        Transport(data + 1, size - 1);
        break;
    case 1:
        KeyBlobs(data + 1, size - 1);
        break;
    case 2:
        KeyFiles(data + 1, size - 1);
        break;
    default:
        SftpAttribs(data + 1, size - 1);
        break;
    }
}
}
