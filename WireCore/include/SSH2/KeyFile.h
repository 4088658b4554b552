#pragma once
// Key file formats: OpenSSH's private key format ("openssh-key-v1") and PEM private keys; public keys in RFC 4716
// files (header tags become attributes) and OpenSSH one-line form (the comment becomes "Comment").

#include "SSH2/PrivateKey.h"
#include "SSH2/PublicKey.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace SSH2::KeyFile
{
enum class Result
{
    Ok,
    NotAKeyFile,
    Malformed,
    NeedsPassphrase,
    Unsupported,
};

Result ReadPrivateKeys(std::string_view text, std::vector<std::unique_ptr<PrivateKey>>& keys);
// The public keys of a private key file, read without its pass phrase.
Result ReadPrivateFilePublicKeys(std::string_view text, std::vector<std::unique_ptr<PublicKey>>& keys);
std::string WritePrivateKey(const PrivateKey& key);

// Every key of an RFC 4716 or one-line file (several keys per file allowed).
Result ReadPublicKeys(std::string_view text, std::vector<std::unique_ptr<PublicKey>>& keys);
std::string WriteRfc4716(const PublicKey& key);
std::string WriteOneLine(const KeyBase& key);

bool ReadFile(const std::string& path, std::string& text);
}
