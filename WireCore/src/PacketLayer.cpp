#include "SSH2/PacketLayer.h"

#include "SSH2/KeyExchangeMethod.h"
#include "SSH2/PacketCompression.h"
#include "SSH2/PacketCrypto.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/Algorithms.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace SSH2
{
namespace
{
constexpr std::size_t kMaxInflated = 256 * 1024;

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended by HASH(K || H || K1 || ... ).
bool DeriveKey(const char* digest, const SSHBuffer& k, const SSHBuffer& h, char letter, const SSHBuffer& sessionId,
               std::size_t length, SSHBuffer& key)
{
    key.SetSensitive(true);
    key.Clear();
    SSHBuffer input;
    input.SetSensitive(true);
    input.AppendBytes(k.GetDataPointer(), k.GetDataLength());
    input.AppendBytes(h.GetDataPointer(), h.GetDataLength());
    std::size_t prefix = input.GetDataLength();
    input.AppendByte(static_cast<std::uint8_t>(letter));
    input.AppendBytes(sessionId.GetDataPointer(), sessionId.GetDataLength());
    if (!ComputeDigest(digest, input.View(), key))
        return false;
    while (key.GetDataLength() < length)
    {
        input.Resize(prefix);
        input.AppendBytes(key.GetDataPointer(), key.GetDataLength());
        if (!ComputeDigest(digest, input.View(), key))
            return false;
    }
    key.Resize(length);
    return true;
}
}

bool NegotiateKexInit(const std::vector<std::string>& client, const std::vector<std::string>& server,
                      NegotiatedAlgorithms& result, std::string& failedCategory)
{
    result = {};
    struct Step
    {
        int index;
        std::string* out;
        const char* category;
    };
    const Step steps[] = {
        {0, &result.kex, "key exchange method"},
        {1, &result.hostKey, "host key algorithm"},
        {2, &result.cipherClientToServer, "cipher"},
        {3, &result.cipherServerToClient, "cipher"},
        {6, &result.compressionClientToServer, "compression"},
        {7, &result.compressionServerToClient, "compression"},
    };
    for (const Step& step : steps)
    {
        *step.out = NegotiateAlgorithm(client[step.index], server[step.index]);
        if (step.out->empty())
        {
            failedCategory = step.category;
            return false;
        }
    }
    // An AEAD cipher brings its own integrity: no MAC is agreed for its direction.
    CipherSizes sizes;
    GetCipherSizes(result.cipherClientToServer, sizes);
    result.macClientToServer = sizes.aead ? std::string("none") : NegotiateAlgorithm(client[4], server[4]);
    GetCipherSizes(result.cipherServerToClient, sizes);
    result.macServerToClient = sizes.aead ? std::string("none") : NegotiateAlgorithm(client[5], server[5]);
    if (result.macClientToServer.empty() || result.macServerToClient.empty())
    {
        failedCategory = "MAC";
        return false;
    }
    return true;
}

bool ReadKexInit(SSHPacket* packet, std::vector<std::string>& lists, bool& guessFollows)
{
    lists.assign(10, {});
    DWORD reserved = 0;
    bool ok = packet->GetRemaining() >= 16;
    if (ok)
        packet->SetReadPosition(packet->GetReadPosition() + 16);
    for (std::string& list : lists)
        ok = ok && packet->Get_string(list);
    return ok && packet->Get_boolean(guessFollows) && packet->Get_uint32(reserved);
}

PacketLayer::PacketLayer() : m_cryptoIn(PacketCrypto::CreateNone()), m_cryptoOut(PacketCrypto::CreateNone()) {}

PacketLayer::~PacketLayer() = default;

PacketLayer::DecodeResult PacketLayer::Decode(const std::uint8_t* in, std::size_t available, std::size_t& consumed,
                                              SSHPacket*& packet, bool compressionStarted)
{
    consumed = 0;
    std::size_t first = m_cryptoIn->FirstBlockLength();
    if (!m_haveLength)
    {
        if (available < first)
            return DecodeResult::NeedMore;
        if (!m_cryptoIn->PeekLength(m_seqIn, in, m_firstBlock, m_packetLength))
            return DecodeResult::Undecryptable;
        std::size_t block = m_cryptoIn->BlockSize();
        std::size_t aligned = m_cryptoIn->LengthOutsidePadding() ? m_packetLength : m_packetLength + 4;
        if (m_packetLength < 5 || m_packetLength > kMaxPacketLength || aligned % block != 0 ||
            m_packetLength + 4 < first)
            return DecodeResult::BadLength;
        m_haveLength = true;
    }
    std::size_t total = 4 + std::size_t(m_packetLength);
    std::size_t tag = m_cryptoIn->TagLength();
    if (available < total + tag)
        return DecodeResult::NeedMore;
    auto* received = new SSHPacket(m_packetLength, false);
    received->Resize(total);
    std::memcpy(received->GetWritablePointer(), m_firstBlock, first);
    if (!m_cryptoIn->Open(m_seqIn, in, total, received->GetWritablePointer()))
    {
        received->Release();
        return DecodeResult::BadMac;
    }
    consumed = total + tag;
    m_haveLength = false;
    ++m_seqIn;
    std::uint8_t padding = received->GetDataPointer()[4];
    if (padding < 4 || std::size_t(padding) + 1 >= m_packetLength)
    {
        received->Release();
        return DecodeResult::BadPadding;
    }
    received->SetEnd(total - padding);
    if (m_compressIn && (!m_compressIn->IsDelayed() || compressionStarted))
    {
        auto* inflated = new SSHPacket(m_packetLength * 2, false);
        ByteView payload(received->GetPayloadPointer(), received->GetPayloadLength());
        bool ok = m_compressIn->Process(payload, *inflated, kMaxInflated);
        received->Release();
        if (!ok || inflated->GetDataLength() <= SSHPacket::kHeaderLength)
        {
            inflated->Release();
            return DecodeResult::BadCompression;
        }
        inflated->Seal();
        received = inflated;
    }
    packet = received;
    return DecodeResult::Packet;
}

void PacketLayer::FillPadding(std::uint8_t* at, std::size_t count)
{
    // A padding length is one byte, so it always fits a fresh block.
    if (count > sizeof m_padding - m_paddingUsed)
    {
        RAND_bytes(m_padding, sizeof m_padding);
        m_paddingUsed = 0;
    }
    std::memcpy(at, m_padding + m_paddingUsed, count);
    m_paddingUsed += count;
}

std::size_t PacketLayer::Encode(SSHBuffer& packet, SSHBuffer& out, bool compressionStarted)
{
    SSHBuffer* buffer = &packet;
    SSHBuffer compressed;
    if (m_compressOut && (!m_compressOut->IsDelayed() || compressionStarted))
    {
        compressed.Reserve(packet.GetDataLength() + 64);
        compressed.Extend(SSHPacket::kHeaderLength);
        ByteView payload(packet.GetDataPointer() + SSHPacket::kHeaderLength,
                         packet.GetDataLength() - SSHPacket::kHeaderLength);
        if (!m_compressOut->Process(payload, compressed, SIZE_MAX))
            return 0;
        buffer = &compressed;
    }
    std::size_t payloadLength = buffer->GetDataLength() - SSHPacket::kHeaderLength;
    std::size_t block = std::max<std::size_t>(m_cryptoOut->BlockSize(), 8);
    std::size_t base = 1 + payloadLength + (m_cryptoOut->LengthOutsidePadding() ? 0 : 4);
    std::size_t padding = block - base % block;
    if (padding < 4)
        padding += block;
    std::size_t packetLength = 1 + payloadLength + padding;
    std::uint8_t* header = buffer->GetWritablePointer();
    SSHBuffer::StoreUint32(header, static_cast<std::uint32_t>(packetLength));
    header[4] = static_cast<std::uint8_t>(padding);
    FillPadding(buffer->Extend(padding), padding);
    std::size_t total = 4 + packetLength;
    std::size_t wire = total + m_cryptoOut->TagLength();
    std::uint8_t* at = out.Extend(wire);
    if (!m_cryptoOut->Seal(m_seqOut, buffer->GetDataPointer(), total, at))
    {
        out.Resize(out.GetDataLength() - wire);
        return 0;
    }
    ++m_seqOut;
    return wire;
}

bool PacketLayer::InstallKeys(bool outgoing, bool clientToServer, const std::string& cipher, const std::string& mac,
                              const std::string& compression, int compressionLevel, const char* digest,
                              const SSHBuffer& sharedSecret, const SSHBuffer& exchangeHash,
                              const SSHBuffer& sessionId)
{
    CipherSizes sizes;
    std::size_t macLength = 0;
    if (!GetCipherSizes(cipher, sizes) || !GetMacKeyLength(mac, macLength))
        return false;
    char first = clientToServer ? 'A' : 'B';
    SSHBuffer iv, key, macKey;
    if (!DeriveKey(digest, sharedSecret, exchangeHash, first, sessionId, sizes.ivLength, iv) ||
        !DeriveKey(digest, sharedSecret, exchangeHash, char(first + 2), sessionId, sizes.keyLength, key) ||
        !DeriveKey(digest, sharedSecret, exchangeHash, char(first + 4), sessionId, macLength, macKey))
        return false;
    std::unique_ptr<PacketCrypto> crypto =
        PacketCrypto::Create(cipher, mac, key.View(), iv.View(), macKey.View(), outgoing);
    if (!crypto)
        return false;
    (outgoing ? m_cryptoOut : m_cryptoIn) = std::move(crypto);
    (outgoing ? m_compressOut : m_compressIn) = PacketCompression::Create(compression, outgoing, compressionLevel);
    return true;
}
}
