/*
 * Keeps a list of host keys read from a known_hosts file, judges a server's key against it and
 * adds new hosts to the file. Load reads the file under a shared lock and Parse turns its lines
 * into entries, which Check and KeyTypesFor then search through Matches. Append does not rely on
 * entries loaded earlier: it parses the file afresh under an exclusive lock and writes only if the
 * key is still unknown. Callers should build names with HostName, so that lookups and recorded
 * lines use the same form.
 */
#include "SSH2/KnownHosts.h"

#include "SSH2/Algorithms.h"
#include "SSH2/KeyFile.h"
#include "SSH2/PublicKey.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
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
                // Tested only after the attempt above, so that '*' can also stand for nothing at
                // the end of the text, as in "ab*" on "ab".
                if (*rest == '\0')
                    return false;
            }
        }
        if (*text == '\0' || (*pattern != '?' && *pattern != *text))
            return false;
    }
    return *text == '\0';
}

// A lock on the whole file for as long as it lives: shared for readers, exclusive for a writer, so that no reader
// sees a line being written and no two writers interleave theirs. Waits for the lock.
class WholeFileLock
{
    // Given as both the low and the high half of the length, so the range runs past any real end
    // of file and covers bytes added later.
    static constexpr DWORD kWholeFile = 0xFFFFFFFFu;

public:
    WholeFileLock(HANDLE file, bool exclusive) : m_file(file)
    {
        m_held =
            LockFileEx(m_file, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, kWholeFile, kWholeFile, &m_range) != FALSE;
    }
    ~WholeFileLock()
    {
        if (m_held)
            UnlockFileEx(m_file, 0, kWholeFile, kWholeFile, &m_range);
    }
    // A copy would unlock the same range a second time.
    WholeFileLock(const WholeFileLock&) = delete;
    WholeFileLock& operator=(const WholeFileLock&) = delete;
    bool Held() const { return m_held; }

private:
    HANDLE m_file;
    OVERLAPPED m_range {};
    bool m_held = false;
};

// Appends from the handle's current position until a read succeeds with 0 bytes, which marks the
// end of the file. After a failure the text may hold a part of it.
bool ReadAll(HANDLE file, std::string& text)
{
    char buffer[8192];
    for (;;)
    {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        text.append(buffer, got);
    }
}

// Whether the blob is a whole key of its type; a type this library does not know cannot be checked and is kept.
bool IsWholeKey(const std::string& blobType, const std::vector<std::uint8_t>& blob)
{
    std::unique_ptr<PublicKey> key(PublicKey::Create(blobType));
    return key == nullptr || key->LoadBlob(ByteView(blob.data(), blob.size()));
}

// "|1|salt|hash": the hash is HMAC-SHA1 of the name under the salt.
bool HashedMatches(const std::string& entry, const std::string& hostName)
{
    // The search starts behind "|1|", which Matches has already checked. In "|1|c2FsdA==|aGFzaA=="
    // the bar is at 11, so the salt is the 8 characters from 3 and the hash is all that follows.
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
    // The lengths are compared first, so a stored hash that is too short is never read past its
    // end.
    return length == hash.GetDataLength() && std::equal(digest, digest + length, hash.GetDataPointer());
}
}

// Port 22 leaves the name bare, while port 2222 gives "[host]:2222". Glob takes the brackets
// literally.
std::string KnownHosts::HostName(const std::string& host, std::uint16_t port)
{
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// A negated pattern that matches wins wherever it stands: "*.lab,!db.lab" takes "web.lab" but not
// "db.lab". Negated patterns alone never make a match.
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

// A file that does not exist counts as an empty list and succeeds. After any other failure the
// list is empty too, as the old entries are dropped first.
bool KnownHosts::Load(const std::string& path)
{
    m_entries.clear();
    // Sharing for writing lets this open succeed while another process has the file open in
    // Append; the lock then orders the two.
    const HANDLE file = CreateFileW(Utf8ToUtf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    std::string text;
    bool read;
    {
        // The inner scope releases the lock while the handle is still open.
        WholeFileLock lock(file, false);
        read = lock.Held() && ReadAll(file, text);
    }
    CloseHandle(file);
    if (read)
        Parse(text);
    return read;
}

// Adds to m_entries without clearing them. A line that cannot be used is skipped and the rest
// still count; words after the key are ignored.
void KnownHosts::Parse(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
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
        // A line cut short (a writer that died half way) holds no key: it must not read as another key.
        if (!IsWholeKey(entry.blobType, entry.blob))
            continue;
        m_entries.push_back(std::move(entry));
    }
}

// Known outranks Changed: with keys A and B recorded for a host, B is Known although A differs,
// and a third key of that type is Changed. A host recorded only with other key types stays
// Unknown.
KnownHosts::Match KnownHosts::Check(const std::string& hostName, const std::string& blobType, ByteView blob) const
{
    Match result = Match::Unknown;
    for (const Entry& entry : m_entries)
    {
        // Given both ends, std::equal also compares the lengths, so a blob that is only the
        // beginning of another does not match.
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

// Types come in the order of their first entry, each once. Revoked entries are left out, as they
// do not vouch for a host.
std::vector<std::string> KnownHosts::KeyTypesFor(const std::string& hostName) const
{
    std::vector<std::string> types;
    for (const Entry& entry : m_entries)
        if (!entry.revoked && Matches(entry.patterns, hostName) &&
            std::find(types.begin(), types.end(), entry.blobType) == types.end())
            types.push_back(entry.blobType);
    return types;
}

// True means that the file holds the key, whether it was there before or has just been added. A
// key judged Changed, which includes a revoked one, is not written and gives false.
bool KnownHosts::Append(const std::string& path, const std::string& hostName, const std::string& blobType,
                        ByteView blob)
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // An error here is not looked at, since a folder that is still missing makes CreateFileW fail.
    if (!folder.empty())
        std::filesystem::create_directories(folder, error);
    // With append access and no general write access, the line lands at the end of the file
    // wherever reading has left the position.
    const HANDLE file = CreateFileW(Utf8ToUtf16(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool done = false;
    {
        // Read again under the writer's lock: another process may have recorded the host since this one looked.
        WholeFileLock lock(file, true);
        std::string text;
        if (lock.Held() && ReadAll(file, text))
        {
            // A separate list, so entries loaded earlier do not gain the new line until Load runs
            // again.
            KnownHosts current;
            current.Parse(text);
            const Match match = current.Check(hostName, blobType, blob);
            done = match == Match::Known;
            if (match == Match::Unknown)
            {
                // A line left unfinished by a writer that died must not swallow this one.
                std::string line = !text.empty() && text.back() != '\n' ? "\n" : "";
                line += hostName + ' ' + blobType + ' ' + KeyFile::Base64Encode(blob) + '\n';
                DWORD written = 0;
                // A short write counts as a failure. The part left behind is closed off by the
                // line break that the next Append puts in front.
                done = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                       written == line.size();
            }
        }
    }
    CloseHandle(file);
    return done;
}
}
