#pragma once
// bcrypt_pbkdf, the key derivation of pass-phrase protected keys in OpenSSH's private key format: PBKDF2's shape
// with SHA-512 and a Blowfish-based hash ("OxychromaticBlowfishSwatDynamite" encrypted 64 times under an
// expensive key schedule).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace SSH2
{
bool BcryptPbkdf(std::string_view passphrase, const std::uint8_t* salt, std::size_t saltLength, unsigned rounds,
                 std::uint8_t* key, std::size_t keyLength);
}
