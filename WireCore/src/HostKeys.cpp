#include "SSH2/HostKeys.h"

#include "KeyCodec.h"
#include "SSH2/Algorithms.h"
#include "SSH2/KeyFile.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace SSH2
{
namespace
{
std::mutex g_lock;
std::shared_ptr<const HostKeySet> g_hostKeys = std::make_shared<HostKeySet>();
std::shared_ptr<const std::vector<std::string>> g_publicKeyAlgorithms =
    std::make_shared<std::vector<std::string>>(std::vector<std::string>{
        "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa", "ssh-dss"});
std::shared_ptr<const PrimeTable> g_primes;
std::string g_identification = "SSH-2.0-WireCore";
std::atomic<std::uint64_t> g_kexTriggerBytes{1024ull << 20};

std::unique_ptr<PrivateKey> ReadHostKey(const std::string& path)
{
    std::string text;
    std::vector<std::unique_ptr<PrivateKey>> keys;
    if (!KeyFile::ReadFile(path, text) || KeyFile::ReadPrivateKeys(text, keys) != KeyFile::Result::Ok ||
        keys.empty())
        return nullptr;
    return std::move(keys.front());
}

// RFC 4253 section 4.2: no blanks or '-' in the software version; other control characters are dropped too.
std::string CleanIdentPart(const std::string& text)
{
    std::string clean;
    for (char c : text)
        if (c > ' ' && c < 0x7F)
            clean += c == '-' ? '_' : c;
    return clean;
}

bool Allowed(const std::vector<std::string>& allowed, const std::string& family)
{
    return std::find(allowed.begin(), allowed.end(), family) != allowed.end();
}
}

void RemoveAllHostKeys()
{
    std::lock_guard guard(g_lock);
    g_hostKeys = std::make_shared<HostKeySet>();
}

bool IsValidHostKey(const std::string& path)
{
    return ReadHostKey(path) != nullptr;
}

bool HasHostKeyOfType(const HostKeySet& keys, const std::string& path)
{
    std::unique_ptr<PrivateKey> key = ReadHostKey(path);
    if (!key)
        return false;
    const std::string type = key->GetKeyType();
    return std::any_of(keys.begin(), keys.end(), [&](const auto& loaded) { return loaded->GetKeyType() == type; });
}

bool DoesSameTypeHostKeyExist(const std::string& path)
{
    return HasHostKeyOfType(*GetHostKeys(), path);
}

bool AddHostKey(HostKeySet& keys, const std::string& path)
{
    std::unique_ptr<PrivateKey> key = ReadHostKey(path);
    if (!key)
        return false;
    keys.push_back(std::shared_ptr<const PrivateKey>(key.release()));
    return true;
}

void ReplaceHostKeys(HostKeySet keys)
{
    auto replacement = std::make_shared<const HostKeySet>(std::move(keys));
    std::lock_guard guard(g_lock);
    g_hostKeys = std::move(replacement);
}

bool LoadHostKey(const std::string& path)
{
    HostKeySet keys = *GetHostKeys();
    if (!AddHostKey(keys, path))
        return false;
    ReplaceHostKeys(std::move(keys));
    return true;
}

std::shared_ptr<const HostKeySet> GetHostKeys()
{
    std::lock_guard guard(g_lock);
    return g_hostKeys;
}

std::string GetPublicKeyFingerprint(const std::string& path, int kind)
{
    std::string text;
    std::vector<std::unique_ptr<PublicKey>> keys;
    if (KeyFile::ReadFile(path, text) && KeyFile::ReadPrivateFilePublicKeys(text, keys) == KeyFile::Result::Ok &&
        !keys.empty())
        return keys.front()->GetFingerprint(kind);
    keys.clear();
    if (KeyFile::ReadFile(path + ".pub", text) && KeyFile::ReadPublicKeys(text, keys) == KeyFile::Result::Ok &&
        !keys.empty())
        return keys.front()->GetFingerprint(kind);
    return {};
}

bool IsValidHostKey(const WCHAR* path)
{
    return IsValidHostKey(KeyFile::PathOf(path));
}

std::string GetPublicKeyFingerprint(const WCHAR* path, int kind)
{
    return GetPublicKeyFingerprint(KeyFile::PathOf(path), kind);
}

void SetPublicKeyAlgorithmList(const std::vector<std::string>& names)
{
    auto list = std::make_shared<const std::vector<std::string>>(names);
    std::lock_guard guard(g_lock);
    g_publicKeyAlgorithms = std::move(list);
}

std::shared_ptr<const std::vector<std::string>> GetPublicKeyAlgorithmList()
{
    std::lock_guard guard(g_lock);
    return g_publicKeyAlgorithms;
}

std::vector<std::string> HostKeyAlgorithms(const HostKeySet& keys, const std::vector<std::string>& allowed)
{
    std::vector<std::string> names;
    for (const auto& key : keys)
    {
        std::string type = key->GetKeyType();
        if (!Allowed(allowed, type))
            continue;
        for (std::string& name : SplitNameList(KeyCodec::SignatureAlgorithmsFor(type)))
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(std::move(name));
    }
    return names;
}

std::string AcceptedSignatureAlgorithms(const std::vector<std::string>& allowed)
{
    std::vector<std::string> names;
    for (const char* type : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                             "ssh-rsa", "ssh-dss"})
        if (Allowed(allowed, type))
            for (std::string& name : SplitNameList(KeyCodec::SignatureAlgorithmsFor(type)))
                names.push_back(std::move(name));
    return JoinNameList(names);
}

bool LoadPrimeFile(const char* path, std::string& message)
{
    message.clear();
    if (path == nullptr)
    {
        std::lock_guard guard(g_lock);
        g_primes.reset();
        return true;
    }
    auto primes = std::make_shared<PrimeTable>();
    if (!primes->Load(path, message))
    {
        if (message.empty())
            message = std::string("The primes file ") + path + " could not be read or holds no usable group.";
        return false;
    }
    std::lock_guard guard(g_lock);
    g_primes = std::move(primes);
    return true;
}

std::shared_ptr<const PrimeTable> GetPrimes()
{
    std::lock_guard guard(g_lock);
    return g_primes;
}

void SetProductIdent(const std::string& product, const std::string& version, const std::string& comment)
{
    std::string software = CleanIdentPart(product);
    if (!software.empty())
        software += '_';
    software += CleanIdentPart(version);
    std::string ident = "SSH-2.0-" + software;
    std::string cleanComment;
    for (char c : comment)
        if (c >= ' ' && c < 0x7F)
            cleanComment += c;
    if (!cleanComment.empty())
        ident += " " + cleanComment;
    // RFC 4253 section 4.2: at most 255 characters with the line end.
    if (ident.size() > 253)
        ident.resize(253);
    std::lock_guard guard(g_lock);
    g_identification = std::move(ident);
}

std::string GetIdentificationString()
{
    std::lock_guard guard(g_lock);
    return g_identification;
}

void SetKexTriggerMegaBytes(std::uint64_t megabytes)
{
    g_kexTriggerBytes = megabytes == 0 ? 0 : megabytes << 20;
}

std::uint64_t GetKexTriggerBytes()
{
    return g_kexTriggerBytes;
}
}
