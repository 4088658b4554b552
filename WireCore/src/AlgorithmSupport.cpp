/*
 * Creates hash objects by algorithm name and converts lists of hash or authentication method names
 * between protocol and display form. CreateHasher looks the name up in kHashes and wraps an
 * OpenSSL digest context behind IHasher. AlgorithmSupport serves two kinds of list through one
 * interface, with the kind fixed at construction. In FIPS mode md5 is left out of the hash list
 * and CreateHasher refuses it.
 */
#include "SSH2/AlgorithmSupport.h"

#include "Core/VUnknown.h"
#include "SSH2/Algorithms.h"
#include "SSH2/WireCore.h"
#include "Win32/Text.h"
#include "WireCoreMessage.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace SSH2
{
namespace
{
struct HashName
{
    const char* name;
    const char* digest;
};

// Pairs the lower-case name callers use with the name OpenSSL fetches by; the comparison is exact,
// so "SHA256" finds nothing.
constexpr HashName kHashes[] = {
    {"sha256", "SHA256"}, {"sha384", "SHA384"}, {"sha512", "SHA512"},
    {"sha224", "SHA224"}, {"sha1", "SHA1"},     {"md5", "MD5"},
};

class Hasher final : public VUnknown<IHasher>
{
public:
    // Has to succeed before Update or Final is called, as they use the context it sets up.
    bool Init(const char* digest)
    {
        EVP_MD* md = EVP_MD_fetch(nullptr, digest, nullptr);
        m_ctx = EVP_MD_CTX_new();
        bool ok = md != nullptr && m_ctx != nullptr && EVP_DigestInit_ex2(m_ctx, md, nullptr) == 1;
        if (ok)
            m_length = static_cast<DWORD>(EVP_MD_get_size(md));
        // The context holds its own reference to the digest by now, so this one is dropped on
        // success and failure alike; null is accepted.
        EVP_MD_free(md);
        return ok;
    }

    DWORD GetDigestLength() override { return m_length; }
    bool Update(const void* data, size_t length) override { return EVP_DigestUpdate(m_ctx, data, length) == 1; }
    // Answers the number of bytes written, 0 on failure. The caller's buffer needs room for
    // GetDigestLength bytes.
    DWORD Final(BYTE* digest) override
    {
        unsigned int written = 0;
        return EVP_DigestFinal_ex(m_ctx, digest, &written) == 1 ? written : 0;
    }

private:
    ~Hasher() override { EVP_MD_CTX_free(m_ctx); }

    EVP_MD_CTX* m_ctx = nullptr;
    DWORD m_length = 0;
};
}

// A null name is treated as empty and matches no entry. An unknown name, md5 in FIPS mode and a
// digest that OpenSSL cannot set up all end in the same message and a null result.
IHasher* CreateHasher(const char* algorithm, IReportMessageParams* error)
{
    std::string name = algorithm != nullptr ? algorithm : "";
    for (const HashName& entry : kHashes)
        if (name == entry.name && !(IsFipsMode() && name == "md5"))
        {
            auto* hasher = new Hasher();
            if (hasher->Init(entry.digest))
                return hasher;
            hasher->Release();
            break;
        }
    SetWireCoreMessage(error, 0xE1100053, {name});
    return nullptr;
}
}

namespace SSH
{
namespace
{
struct Pair
{
    const char* name;
    const WCHAR* display;
};

constexpr Pair kMethods[] = {
    {"password", u"Password"},
    {"publickey", u"Public key"},
    {"keyboard-interactive", u"Keyboard-interactive"},
    {"gssapi-with-mic", u"GSSAPI"},
    {"gssapi-keyex", u"GSSAPI key exchange"},
};

class AlgorithmSupport final : public VUnknown<IAlgorithmSupport>
{
public:
    explicit AlgorithmSupport(int kind) : m_kind(kind) {}

    void GetList(IString* out) override
    {
        std::vector<std::string> names;
        if (m_kind == SftpHashAlgorithms)
        {
            // Repeats the names of kHashes in the same order. The two must stay in step, or a
            // listed hash would be refused by CreateHasher.
            for (const char* name : {"sha256", "sha384", "sha512", "sha224", "sha1", "md5"})
                if (!(SSH2::IsFipsMode() && std::string(name) == "md5"))
                    names.emplace_back(name);
        }
        else
            for (const Pair& pair : kMethods)
                names.emplace_back(pair.name);
        if (out != nullptr)
            out->Set(SSH2::JoinNameList(names).c_str(), Str::NotSensitive);
    }

    // A name without a display text is passed through: "password,foo" becomes "Password,foo". For
    // the hash kind this applies to each name, as kMethods is consulted for authentication methods
    // only.
    void NamesToDisplay(const char* names, IString* out) override
    {
        std::u16string display;
        for (const std::string& name : SSH2::SplitNameList(names != nullptr ? names : ""))
        {
            if (!display.empty())
                display += u",";
            const WCHAR* shown = nullptr;
            for (const Pair& pair : kMethods)
                if (m_kind == UserAuthenticationMethods && name == pair.name)
                    shown = pair.display;
            display += shown != nullptr ? std::u16string(shown) : Utf8ToUtf16(name);
        }
        if (out != nullptr)
            out->Set(display.c_str(), Str::NotSensitive);
    }

    // The reverse of NamesToDisplay, with an exact match on the display text. Splitting is at
    // commas and trims only the ends, so "Public key, Password" becomes "publickey,password"; a
    // display text must therefore contain no comma.
    void DisplayToNames(const WCHAR* display, IString* out) override
    {
        std::vector<std::string> names;
        for (const std::string& shown : SSH2::SplitNameList(Utf16ToUtf8(display != nullptr ? display : u"")))
        {
            std::string name = shown;
            for (const Pair& pair : kMethods)
                if (m_kind == UserAuthenticationMethods && Utf8ToUtf16(shown) == pair.display)
                    name = pair.name;
            names.push_back(name);
        }
        if (out != nullptr)
            out->Set(SSH2::JoinNameList(names).c_str(), Str::NotSensitive);
    }

private:
    int m_kind;
};
}

IAlgorithmSupport* CreateAlgorithmSupport(int kind)
{
    // Other kinds are refused here, which is why GetList can take whatever is not the hash kind to
    // mean authentication methods.
    if (kind != SftpHashAlgorithms && kind != UserAuthenticationMethods)
        return nullptr;
    return new AlgorithmSupport(kind);
}
}
