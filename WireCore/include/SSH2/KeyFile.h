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
    WrongPassphrase,
    Unsupported,
};

// Reads every key of the file; an encrypted file needs its pass phrase.
Result ReadPrivateKeys(std::string_view text, std::vector<std::unique_ptr<PrivateKey>>& keys,
                       std::string_view passphrase = {});
// The public keys of a private key file, read without its pass phrase.
Result ReadPrivateFilePublicKeys(std::string_view text, std::vector<std::unique_ptr<PublicKey>>& keys);
// With a pass phrase the key is encrypted with aes256-ctr under bcrypt_pbkdf; without one it is stored in the
// clear, whatever cipher the caller would have liked.
std::string WritePrivateKey(const PrivateKey& key, std::string_view passphrase = {});

// Every key of an RFC 4716 or one-line file (several keys per file allowed).
Result ReadPublicKeys(std::string_view text, std::vector<std::unique_ptr<PublicKey>>& keys);
std::string WriteRfc4716(const PublicKey& key);
std::string WriteOneLine(const KeyBase& key);

// Key files are a few KiB; a larger file is no key file, and reading it whole would cost its reader time and
// memory.
constexpr std::size_t kMaxFileSize = 256 * 1024;

enum class FileRead
{
    Ok,
    Unreadable,
    NotARegularFile,
    Link,
    TooLarge,
};

// Reads a key file whole: a regular file of at most kMaxFileSize bytes, opened without waiting (a FIFO never holds
// the reader). With followLinks false a link is not opened.
FileRead ReadKeyFile(const std::string& path, std::string& text, bool followLinks);
// The reason of a failed read, for a log line ("it is not a regular file").
std::string FileReadText(FileRead failure);
// ReadKeyFile following links; true when it read the file.
bool ReadFile(const std::string& path, std::string& text);
// The Linux path of a file named in the system's form (drive letters, '\\'); a text that names none is taken as
// it stands.
std::string PathOf(const WCHAR* path);

// Base64 as key files and known-hosts lines hold it; line breaks and blanks in the text are passed over.
bool Base64Decode(std::string_view text, SSHBuffer& out);
std::string Base64Encode(ByteView bytes);
}
