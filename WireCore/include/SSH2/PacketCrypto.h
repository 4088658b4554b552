#pragma once
// The protection of one direction of the binary packet protocol: a cipher and, unless the cipher is an AEAD, a MAC
// in its plain or encrypt-then-MAC form. Every OpenSSL context is made once, when the keys are installed, and
// reused for every packet of that key.

#include "SSH2/SSHBuffer.h"

#include <memory>
#include <string>
#include <string_view>

namespace SSH2
{
// Key and IV sizes the key derivation must produce for a cipher or a MAC.
struct CipherSizes
{
    std::size_t keyLength = 0;
    std::size_t ivLength = 0;
    std::size_t blockSize = 8;
    bool aead = false;
};
bool GetCipherSizes(std::string_view cipher, CipherSizes& sizes);
bool GetMacKeyLength(std::string_view mac, std::size_t& keyLength);

class PacketCrypto
{
public:
    virtual ~PacketCrypto() = default;

    // Null when a name is unknown or a key has the wrong size. The MAC is ignored for an AEAD cipher.
    static std::unique_ptr<PacketCrypto> Create(std::string_view cipher, std::string_view mac, ByteView key,
                                                ByteView iv, ByteView macKey, bool encrypt);
    // The "none"/"none" protection that runs before the first NEWKEYS.
    static std::unique_ptr<PacketCrypto> CreateNone();

    // Padding granularity.
    virtual std::size_t BlockSize() const = 0;
    // True when the length field is left out of the padding alignment (encrypt-then-MAC and AEAD modes).
    virtual bool LengthOutsidePadding() const = 0;
    // Bytes after the packet: the MAC or the AEAD tag.
    virtual std::size_t TagLength() const = 0;
    // Bytes that must be in before the packet length can be learned.
    virtual std::size_t FirstBlockLength() const = 0;

    // Learns the packet length from the first FirstBlockLength() bytes; plain holds as many bytes and receives
    // what is already decrypted of them.
    virtual bool PeekLength(std::uint32_t sequence, const std::uint8_t* in, std::uint8_t* plain,
                            std::uint32_t& packetLength) = 0;
    // Checks the tag that follows the packetLength + 4 bytes at in and decrypts them into out (which already holds
    // the plain first block from PeekLength). False when the packet is not authentic.
    virtual bool Open(std::uint32_t sequence, const std::uint8_t* in, std::size_t total, std::uint8_t* out) = 0;
    // Encrypts the total bytes at in (length field included) into out and writes the tag after them.
    virtual bool Seal(std::uint32_t sequence, const std::uint8_t* in, std::size_t total, std::uint8_t* out) = 0;
};
}
