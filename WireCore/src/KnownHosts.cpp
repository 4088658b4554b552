#include "SSH2/KnownHosts.h"

#include "SSH2/Algorithms.h"
#include "SSH2/KeyFile.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace SSH2
{
namespace
{
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// OpenSSH's patterns: '*' any run of characters, '?' one character.
bool Glob(const char* pattern, const char* text)
{
    for (; *pattern != '\0'; ++pattern, ++text)
    {
        if (*pattern == '*')
        {
            for (const char* rest = text;; ++rest)
            {
                if (Glob(pattern + 1, rest))
                    return true;
                if (*rest == '\0')
                    return false;
            }
        }
        if (*text == '\0' || (*pattern != '?' && *pattern != *text))
            return false;
    }
    return *text == '\0';
}

// "|1|salt|hash": the hash is HMAC-SHA1 of the name under the salt.
bool HashedMatches(const std::string& entry, const std::string& hostName)
{
    std::size_t bar = entry.find('|', 3);
    SSHBuffer salt, hash;
    if (bar == std::string::npos || !KeyFile::Base64Decode(entry.substr(3, bar - 3), salt) ||
        !KeyFile::Base64Decode(entry.substr(bar + 1), hash))
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha1(), salt.GetDataPointer(), static_cast<int>(salt.GetDataLength()),
             reinterpret_cast<const unsigned char*>(hostName.data()), hostName.size(), digest, &length) == nullptr)
        return false;
    return length == hash.GetDataLength() && std::equal(digest, digest + length, hash.GetDataPointer());
}
}

std::string KnownHosts::HostName(const std::string& host, std::uint16_t port)
{
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

bool KnownHosts::Matches(const std::string& patterns, const std::string& hostName)
{
    if (patterns.starts_with("|1|"))
        return HashedMatches(patterns, hostName);
    std::string name = Lower(hostName);
    bool matched = false;
    for (const std::string& pattern : SplitNameList(patterns))
    {
        bool negated = pattern.starts_with('!');
        std::string text = Lower(negated ? pattern.substr(1) : pattern);
        if (Glob(text.c_str(), name.c_str()))
        {
            if (negated)
                return false;
            matched = true;
        }
    }
    return matched;
}

bool KnownHosts::Load(const std::string& path)
{
    m_entries.clear();
    std::ifstream file(path);
    if (!file)
        return !std::filesystem::exists(path);
    std::string line;
    while (std::getline(file, line))
    {
        std::istringstream words(line);
        Entry entry;
        std::string first, key;
        if (!(words >> first) || first.starts_with('#'))
            continue;
        if (first.starts_with('@'))
        {
            // Certificate authorities are not host keys.
            if (first != "@revoked")
                continue;
            entry.revoked = true;
            if (!(words >> first))
                continue;
        }
        entry.patterns = first;
        SSHBuffer blob;
        if (!(words >> entry.blobType >> key) || !KeyFile::Base64Decode(key, blob) || blob.IsEmpty())
            continue;
        entry.blob.assign(blob.GetDataPointer(), blob.GetDataPointer() + blob.GetDataLength());
        m_entries.push_back(std::move(entry));
    }
    return true;
}

KnownHosts::Match KnownHosts::Check(const std::string& hostName, const std::string& blobType, ByteView blob) const
{
    Match result = Match::Unknown;
    for (const Entry& entry : m_entries)
    {
        bool sameKey = entry.blobType == blobType && std::equal(blob.begin(), blob.end(), entry.blob.begin(),
                                                                 entry.blob.end());
        // A revoked key is refused for every host.
        if (entry.revoked && sameKey)
            return Match::Changed;
        if (entry.revoked || entry.blobType != blobType || !Matches(entry.patterns, hostName))
            continue;
        if (sameKey)
            result = Match::Known;
        else if (result == Match::Unknown)
            result = Match::Changed;
    }
    return result;
}

std::vector<std::string> KnownHosts::KeyTypesFor(const std::string& hostName) const
{
    std::vector<std::string> types;
    for (const Entry& entry : m_entries)
        if (!entry.revoked && Matches(entry.patterns, hostName) &&
            std::find(types.begin(), types.end(), entry.blobType) == types.end())
            types.push_back(entry.blobType);
    return types;
}

bool KnownHosts::Append(const std::string& path, const std::string& hostName, const std::string& blobType,
                        ByteView blob)
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder, error);
    std::ofstream file(path, std::ios::app);
    file << hostName << ' ' << blobType << ' ' << KeyFile::Base64Encode(blob) << '\n';
    file.flush();
    return static_cast<bool>(file);
}
}
