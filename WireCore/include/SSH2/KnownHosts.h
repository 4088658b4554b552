#pragma once
// A known-hosts file in OpenSSH's format: one key per line after its host patterns ("name", "[name]:port",
// wildcards, "!" negation, or a hashed "|1|salt|hash" entry); lines marked "@revoked" name keys never to trust,
// "@cert-authority" lines are not host keys and are passed over.

#include "SSH2/SSHBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace SSH2
{
class KnownHosts
{
public:
    enum class Match
    {
        Known,   // a line for the host holds this key
        Unknown, // no line for the host holds a key of this type
        Changed, // the host is known with another key of this type, or the key is revoked
    };

    // The name a host is recorded under: "name" on port 22, "[name]:port" on another.
    static std::string HostName(const std::string& host, std::uint16_t port);

    // A missing file is an empty one; false only when the file exists and cannot be read. Lines that hold no whole
    // key are passed over.
    bool Load(const std::string& path);
    Match Check(const std::string& hostName, const std::string& blobType, ByteView blob) const;
    // The key types recorded for the host, in file order.
    std::vector<std::string> KeyTypesFor(const std::string& hostName) const;
    // Adds a line for the key at the end of the file, creating the file and its folder when missing. Concurrent
    // callers (in any process) take turns; one that finds the host already recorded with this key adds nothing,
    // and one that finds it recorded with another key of the type fails.
    static bool Append(const std::string& path, const std::string& hostName, const std::string& blobType,
                       ByteView blob);

private:
    struct Entry
    {
        std::string patterns;
        std::string blobType;
        std::vector<std::uint8_t> blob;
        bool revoked = false;
    };
    static bool Matches(const std::string& patterns, const std::string& hostName);
    void Parse(const std::string& text);

    std::vector<Entry> m_entries;
};
}
