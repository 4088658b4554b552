#pragma once
// The binary packet protocol of one connection (RFC 4253 section 6), for either end: framing, padding, the
// protection of each direction, compression and the sequence numbers. The key exchange installs a direction's
// keys from the shared secret and the exchange hash; the transport feeds received bytes in and takes packets out.

#include "SSH2/SSHBuffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SSH2
{
class PacketCompression;
class PacketCrypto;
class SSHPacket;

// The algorithms both ends agreed on, by direction (client to server, server to client).
struct NegotiatedAlgorithms
{
    std::string kex, hostKey;
    std::string cipherClientToServer, cipherServerToClient;
    std::string macClientToServer, macServerToClient;
    std::string compressionClientToServer, compressionServerToClient;
};

// RFC 4253 section 7.1 over the ten name lists of both KEXINITs; false with the category that found no match.
bool NegotiateKexInit(const std::vector<std::string>& client, const std::vector<std::string>& server,
                      NegotiatedAlgorithms& result, std::string& failedCategory);

// Reads the cookie, the ten name lists, the guess flag and the reserved word of a KEXINIT whose type byte has been
// read; false when it is malformed.
bool ReadKexInit(SSHPacket* packet, std::vector<std::string>& lists, bool& guessFollows);

class PacketLayer
{
public:
    enum class DecodeResult
    {
        Packet,
        NeedMore,
        Undecryptable,
        BadLength,
        BadMac,
        BadPadding,
        BadCompression,
    };

    // The largest packet length taken (RFC 4253 section 6.1 requires 35000; we take what OpenSSH takes).
    static constexpr std::uint32_t kMaxPacketLength = 256 * 1024;

    PacketLayer();
    ~PacketLayer();

    // Takes one packet from the bytes at in: consumed says how many bytes it used (also while more are needed).
    // compressionStarted: delayed compression runs once the user is authenticated.
    DecodeResult Decode(const std::uint8_t* in, std::size_t available, std::size_t& consumed, SSHPacket*& packet,
                        bool compressionStarted);
    // Frames, compresses and protects the packet (its header space is overwritten) and appends it to out; the
    // bytes put on the wire, or 0 when compression or encryption failed.
    std::size_t Encode(SSHBuffer& packet, SSHBuffer& out, bool compressionStarted);

    // Derives the keys of one direction (RFC 4253 section 7.2) and protects the following packets with them. The
    // client's sending direction uses the letters A, C, E and the server's B, D, F.
    bool InstallKeys(bool outgoing, bool clientToServer, const std::string& cipher, const std::string& mac,
                     const std::string& compression, int compressionLevel, const char* digest,
                     const SSHBuffer& sharedSecret, const SSHBuffer& exchangeHash, const SSHBuffer& sessionId);

    // The sequence number of the next packet received or sent.
    std::uint32_t SequenceIn() const { return m_seqIn; }
    std::uint32_t SequenceOut() const { return m_seqOut; }
    // Strict key exchange starts both numbers over at each NEWKEYS.
    void ResetSequenceIn() { m_seqIn = 0; }
    void ResetSequenceOut() { m_seqOut = 0; }

private:
    // Fills a packet's padding from random bytes drawn from the generator a block at a time, not per packet.
    void FillPadding(std::uint8_t* at, std::size_t count);

    std::unique_ptr<PacketCrypto> m_cryptoIn;
    std::unique_ptr<PacketCrypto> m_cryptoOut;
    std::unique_ptr<PacketCompression> m_compressIn;
    std::unique_ptr<PacketCompression> m_compressOut;
    std::uint32_t m_seqIn = 0;
    std::uint32_t m_seqOut = 0;
    bool m_haveLength = false;
    std::uint32_t m_packetLength = 0;
    std::uint8_t m_firstBlock[64] = {};
    std::uint8_t m_padding[1024] = {};
    std::size_t m_paddingUsed = sizeof m_padding;
};
}
