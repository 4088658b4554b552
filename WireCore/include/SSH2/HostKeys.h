#pragma once
// Process-wide state read by every transport at its key exchange: the host keys, the public-key algorithm list,
// the group-exchange primes, the product identification and the re-key volume. Each is an immutable snapshot
// swapped under a lock, so a reload never disturbs a running exchange.

#include "SSH2/PrivateKey.h"
#include "SSH2/PrimeTable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SSH2
{
using HostKeySet = std::vector<std::shared_ptr<const PrivateKey>>;

void RemoveAllHostKeys();
// A reload builds its set aside and swaps it in whole: a key exchange never sees the set empty or half read.
// AddHostKey appends the file's first key to the set (false when it cannot be read); HasHostKeyOfType tells
// whether the set already holds a key of the file's type.
bool AddHostKey(HostKeySet& keys, const std::string& path);
bool HasHostKeyOfType(const HostKeySet& keys, const std::string& path);
void ReplaceHostKeys(HostKeySet keys);
// True when the file holds a usable, unencrypted private key.
bool IsValidHostKey(const std::string& path);
bool IsValidHostKey(const WCHAR* path);
// True when a loaded host key already has this file's key type.
bool DoesSameTypeHostKeyExist(const std::string& path);
// Adds the file's first key to the keys offered; false when it cannot be read.
bool LoadHostKey(const std::string& path);
std::shared_ptr<const HostKeySet> GetHostKeys();
// The fingerprint of a key file's public part (read without a pass phrase, or from "<path>.pub"); "" when it
// cannot be computed.
std::string GetPublicKeyFingerprint(const std::string& path, int kind);
std::string GetPublicKeyFingerprint(const WCHAR* path, int kind);

// The public-key algorithms offered for host keys and accepted for user keys ("ssh-rsa" names the RSA family).
void SetPublicKeyAlgorithmList(const std::vector<std::string>& names);
std::shared_ptr<const std::vector<std::string>> GetPublicKeyAlgorithmList();
// The signature algorithms a host key of the set may use under the list, most preferred first.
std::vector<std::string> HostKeyAlgorithms(const HostKeySet& keys, const std::vector<std::string>& allowed);
// The user-key signature algorithms accepted under the list ("server-sig-algs").
std::string AcceptedSignatureAlgorithms(const std::vector<std::string>& allowed);

// Null path removes the primes, which disables group exchange.
bool LoadPrimeFile(const char* path, std::string& message);
std::shared_ptr<const PrimeTable> GetPrimes();

void SetProductIdent(const std::string& product, const std::string& version, const std::string& comment = {});
// "SSH-2.0-softwareversion[ comment]" without the line end.
std::string GetIdentificationString();

void SetKexTriggerMegaBytes(std::uint64_t megabytes);
std::uint64_t GetKexTriggerBytes();
}
