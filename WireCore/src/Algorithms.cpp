/*
 * Holds the tables of SSH algorithm names with their display texts, and the functions that list,
 * check, translate and negotiate comma-separated name lists. Each table is reached through an
 * index-to-name function that answers null past the end. The generic functions take such a
 * function as their AlgorithmLookup, both to walk the table and to tell which table is meant.
 * Lists are split by SplitNameList and put together again by JoinNameList, and the exported
 * functions near the end adapt this to null-tolerant C strings and the string classes.
 */
#include "SSH2/Algorithms.h"

#include <algorithm>
#include <iterator>

namespace SSH2
{
namespace
{
// One algorithm: the name as it appears on the wire and the text for people.
struct Entry
{
    const char* name;
    const WCHAR* display;
};

// Order of preference: modern elliptic-curve exchanges first, the SHA-1 groups last.
constexpr Entry kKex[] = {
    {"curve25519-sha256", u"Curve25519 with SHA-256"},
    {"curve25519-sha256@libssh.org", u"Curve25519 with SHA-256 (libssh.org name)"},
    {"ecdh-sha2-nistp256", u"ECDH on NIST P-256 with SHA-256"},
    {"ecdh-sha2-nistp384", u"ECDH on NIST P-384 with SHA-384"},
    {"ecdh-sha2-nistp521", u"ECDH on NIST P-521 with SHA-512"},
    {"diffie-hellman-group-exchange-sha256", u"Diffie-Hellman group exchange with SHA-256"},
    {"diffie-hellman-group16-sha512", u"Diffie-Hellman group 16 (4096 bits) with SHA-512"},
    {"diffie-hellman-group18-sha512", u"Diffie-Hellman group 18 (8192 bits) with SHA-512"},
    {"diffie-hellman-group14-sha256", u"Diffie-Hellman group 14 (2048 bits) with SHA-256"},
    {"diffie-hellman-group14-sha1", u"Diffie-Hellman group 14 (2048 bits) with SHA-1"},
    {"diffie-hellman-group-exchange-sha1", u"Diffie-Hellman group exchange with SHA-1"},
    {"diffie-hellman-group1-sha1", u"Diffie-Hellman group 1 (1024 bits) with SHA-1"},
};

// The position in a table is the index callers pass and also the order of the generated list, so
// moving an entry changes both.
constexpr Entry kCiphers[] = {
    {"chacha20-poly1305@openssh.com", u"ChaCha20-Poly1305"},
    {"aes256-gcm@openssh.com", u"AES-256 GCM"},
    {"aes128-gcm@openssh.com", u"AES-128 GCM"},
    {"aes256-ctr", u"AES-256 CTR"},
    {"aes192-ctr", u"AES-192 CTR"},
    {"aes128-ctr", u"AES-128 CTR"},
    {"none", u"None"},
};

constexpr Entry kMacs[] = {
    {"hmac-sha2-256-etm@openssh.com", u"HMAC SHA-256 (encrypt-then-MAC)"},
    {"hmac-sha2-512-etm@openssh.com", u"HMAC SHA-512 (encrypt-then-MAC)"},
    {"hmac-sha1-etm@openssh.com", u"HMAC SHA-1 (encrypt-then-MAC)"},
    {"hmac-sha2-256", u"HMAC SHA-256"},
    {"hmac-sha2-512", u"HMAC SHA-512"},
    {"hmac-sha1", u"HMAC SHA-1"},
    {"none", u"None"},
};

constexpr Entry kCompressions[] = {
    {"none", u"None"},
    {"zlib@openssh.com", u"zlib (delayed)"},
    {"zlib", u"zlib"},
};

// RSA appears only as "ssh-rsa". The name "rsa-sha2-256" is not found in this table, and its
// display text is the name itself.
constexpr Entry kPublicKeys[] = {
    {"ssh-dss", u"DSA"},
    {"ssh-rsa", u"RSA"},
    {"ecdsa-sha2-nistp256", u"ECDSA NIST P-256"},
    {"ecdsa-sha2-nistp384", u"ECDSA NIST P-384"},
    {"ecdsa-sha2-nistp521", u"ECDSA NIST P-521"},
    {"ssh-ed25519", u"Ed25519"},
};

// The sign is tested before the cast, since a negative index would turn into a huge unsigned one.
// The null past the end is what stops the loops in FindAlgorithm and ProtocolListText.
template <std::size_t N>
const Entry* At(const Entry (&table)[N], int index)
{
    return index >= 0 && static_cast<std::size_t>(index) < N ? &table[index] : nullptr;
}

template <std::size_t N>
const WCHAR* DisplayFor(const Entry (&table)[N], std::string_view name)
{
    for (const Entry& entry : table)
        if (name == entry.name)
            return entry.display;
    return nullptr;
}

// Recognises the table by the address of the lookup function. A wrapper around one of these
// functions would match none of them, and names would then be shown untranslated. A new table
// needs a branch here too.
const WCHAR* DisplayOf(AlgorithmLookup lookup, std::string_view name)
{
    if (lookup == GetKeyExchangeMethod)
        return DisplayFor(kKex, name);
    if (lookup == GetCipherAlgorithm)
        return DisplayFor(kCiphers, name);
    if (lookup == GetMacAlgorithm)
        return DisplayFor(kMacs, name);
    if (lookup == GetCompressionAlgorithm)
        return DisplayFor(kCompressions, name);
    if (lookup == GetPublicKeyAlgorithm)
        return DisplayFor(kPublicKeys, name);
    return nullptr;
}
}

// Index 0 is the most preferred exchange; a negative index or one past the end gives null. The
// function's address also identifies the table in DisplayOf.
const char* GetKeyExchangeMethod(int index)
{
    const Entry* entry = At(kKex, index);
    return entry != nullptr ? entry->name : nullptr;
}

const char* GetCipherAlgorithm(int index)
{
    const Entry* entry = At(kCiphers, index);
    return entry != nullptr ? entry->name : nullptr;
}

const char* GetMacAlgorithm(int index)
{
    const Entry* entry = At(kMacs, index);
    return entry != nullptr ? entry->name : nullptr;
}

const char* GetCompressionAlgorithm(int index)
{
    const Entry* entry = At(kCompressions, index);
    return entry != nullptr ? entry->name : nullptr;
}

const char* GetPublicKeyAlgorithm(int index)
{
    const Entry* entry = At(kPublicKeys, index);
    return entry != nullptr ? entry->name : nullptr;
}

// Uses the same index as GetKeyExchangeMethod, so name and text at one index belong together; the
// four display functions below pair up likewise.
const WCHAR* GetKeyExchangeMethodDisplay(int index)
{
    const Entry* entry = At(kKex, index);
    return entry != nullptr ? entry->display : nullptr;
}

const WCHAR* GetCipherAlgorithmDisplay(int index)
{
    const Entry* entry = At(kCiphers, index);
    return entry != nullptr ? entry->display : nullptr;
}

const WCHAR* GetMacAlgorithmDisplay(int index)
{
    const Entry* entry = At(kMacs, index);
    return entry != nullptr ? entry->display : nullptr;
}

const WCHAR* GetCompressionAlgorithmDisplay(int index)
{
    const Entry* entry = At(kCompressions, index);
    return entry != nullptr ? entry->display : nullptr;
}

const WCHAR* GetPublicKeyAlgorithmDisplay(int index)
{
    const Entry* entry = At(kPublicKeys, index);
    return entry != nullptr ? entry->display : nullptr;
}

// Matches exactly, including case, and answers the table index: "aes256-ctr" among the ciphers
// gives 3. The loop has no bound of its own and relies on the lookup answering null past its last
// entry.
int FindAlgorithm(AlgorithmLookup lookup, std::string_view name)
{
    for (int i = 0;; ++i)
    {
        const char* entry = lookup(i);
        if (entry == nullptr)
            return -1;
        if (name == entry)
            return i;
    }
}

// Splits at commas, trims spaces and drops empty items: " a, ,b," gives "a" and "b". Order and
// duplicates are kept.
std::vector<std::string> SplitNameList(std::string_view list)
{
    std::vector<std::string> names;
    while (!list.empty())
    {
        std::size_t comma = list.find(',');
        // Without a comma find gives npos, and substr then takes all that is left.
        std::string_view name = list.substr(0, comma);
        while (!name.empty() && name.front() == ' ')
            name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ')
            name.remove_suffix(1);
        if (!name.empty())
            names.emplace_back(name);
        if (comma == std::string_view::npos)
            break;
        // After a trailing comma the list is empty here, which ends the loop.
        list.remove_prefix(comma + 1);
    }
    return names;
}

// The comma depends on whether the text so far is empty, so names are expected to be non-empty, as
// SplitNameList delivers them.
std::string JoinNameList(const std::vector<std::string>& names)
{
    std::string list;
    for (const std::string& name : names)
    {
        if (!list.empty())
            list += ',';
        list += name;
    }
    return list;
}

std::string ProtocolListText(AlgorithmLookup lookup, bool includeNone)
{
    std::vector<std::string> names;
    // The loop ends at the lookup's null, so a skipped "none" does not cut the list short.
    for (int i = 0; const char* name = lookup(i); ++i)
        if (includeNone || std::string_view(name) != "none")
            names.emplace_back(name);
    return JoinNameList(names);
}

// Keeps the caller's order, drops unknown names and keeps the first of duplicates:
// "aes128-ctr,foo,aes256-ctr,aes128-ctr" becomes "aes128-ctr,aes256-ctr" for the ciphers. The
// result is empty when no name is known.
std::string ValidateAlgorithmList(std::string_view list, AlgorithmLookup lookup)
{
    std::vector<std::string> accepted;
    for (std::string& name : SplitNameList(list))
        if (FindAlgorithm(lookup, name) >= 0 && std::find(accepted.begin(), accepted.end(), name) == accepted.end())
            accepted.push_back(std::move(name));
    return JoinNameList(accepted);
}

// Joins with a comma and a space, and shows unknown names as they are: "hmac-sha1,foo" becomes
// "HMAC SHA-1, foo" for the MACs.
std::u16string MapProtocolListToDisplay(std::string_view list, AlgorithmLookup lookup)
{
    std::u16string result;
    for (const std::string& name : SplitNameList(list))
    {
        if (!result.empty())
            result += u", ";
        if (const WCHAR* display = DisplayOf(lookup, name))
            result += display;
        else
            result.append(name.begin(), name.end());
    }
    return result;
}

// The client's order decides, as SSH requires: client "aes128-ctr,aes256-ctr" against server
// "aes256-ctr,aes128-ctr" gives "aes128-ctr". An empty result means nothing in common. Names are
// not checked against the tables, so the lists should have been validated before.
std::string NegotiateAlgorithm(std::string_view clientList, std::string_view serverList)
{
    std::vector<std::string> server = SplitNameList(serverList);
    for (const std::string& name : SplitNameList(clientList))
        if (std::find(server.begin(), server.end(), name) != server.end())
            return name;
    return {};
}

VString GetProtocolList(AlgorithmLookup lookup, bool includeNone)
{
    return VString(ProtocolListText(lookup, includeNone).c_str());
}

namespace
{
// A null list counts as empty, so out is then set to an empty text and does not keep its old
// value; a null out is ignored.
void Validate(const char* list, AlgorithmLookup lookup, IString* out)
{
    if (out != nullptr)
        out->Set(ValidateAlgorithmList(list != nullptr ? list : "", lookup).c_str(), Str::NotSensitive);
}

// Passes the length along with the text and replaces whatever out held; a null list gives an empty
// text.
void MapToDisplay(const char* list, AlgorithmLookup lookup, VUnicodeString& out)
{
    std::u16string display = MapProtocolListToDisplay(list != nullptr ? list : "", lookup);
    out = VUnicodeString(display.c_str(), display.size());
}
}

// This and the three functions below only choose the table; the rules are those of
// ValidateAlgorithmList.
void ValidateKexAlgorithms(const char* list, IString* out)
{
    Validate(list, GetKeyExchangeMethod, out);
}

void ValidateCipherAlgorithms(const char* list, IString* out)
{
    Validate(list, GetCipherAlgorithm, out);
}

void ValidateMacAlgorithms(const char* list, IString* out)
{
    Validate(list, GetMacAlgorithm, out);
}

void ValidateCompressionAlgorithms(const char* list, IString* out)
{
    Validate(list, GetCompressionAlgorithm, out);
}

// The display counterparts of the validators, with public keys added; they differ only in the
// lookup they pass on.
void MapKexProtocolToDisplay(const char* list, VUnicodeString& out)
{
    MapToDisplay(list, GetKeyExchangeMethod, out);
}

void MapPublicKeyProtocolToDisplay(const char* list, VUnicodeString& out)
{
    MapToDisplay(list, GetPublicKeyAlgorithm, out);
}

void MapCipherProtocolToDisplay(const char* list, VUnicodeString& out)
{
    MapToDisplay(list, GetCipherAlgorithm, out);
}

void MapMacProtocolToDisplay(const char* list, VUnicodeString& out)
{
    MapToDisplay(list, GetMacAlgorithm, out);
}

void MapCompressionProtocolToDisplay(const char* list, VUnicodeString& out)
{
    MapToDisplay(list, GetCompressionAlgorithm, out);
}
}
