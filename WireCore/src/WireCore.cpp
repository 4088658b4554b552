#include "SSH2/WireCore.h"

#include "CertificateKey.h"
#include "KeyCodec.h"
#include "SSH2/HostKeys.h"

#include "IO/IHostnameResolver.h"
#include "Win32/Message.h"
#include "WireCoreMessages.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace SSH2
{
namespace
{
std::mutex g_initLock;
std::mutex g_hooksLock;
IGeneralSink* g_generalSink = nullptr;
IHostnameResolver* g_resolver = nullptr;

template <class T>
void Replace(T*& slot, T* value)
{
    if (value != nullptr)
        value->AddRef();
    T* previous = nullptr;
    {
        std::lock_guard guard(g_hooksLock);
        previous = slot;
        slot = value;
    }
    if (previous != nullptr)
        previous->Release();
}

template <class T>
T* Hold(T*& slot)
{
    std::lock_guard guard(g_hooksLock);
    if (slot != nullptr)
        slot->AddRef();
    return slot;
}
bool g_initialised = false;
std::atomic<bool> g_fips{false};
}

bool Init(bool fips, IReportMessageParams*)
{
    std::lock_guard guard(g_initLock);
    if (fips && !g_fips)
    {
        // Only a platform with a FIPS provider can run in FIPS mode; without one WireCore carries on as it was.
        if (OSSL_PROVIDER_available(nullptr, "fips") == 1 || OSSL_PROVIDER_load(nullptr, "fips") != nullptr)
            g_fips = EVP_default_properties_enable_fips(nullptr, 1) == 1;
    }
    g_initialised = true;
    return true;
}

void SetGeneralSink(IGeneralSink* sink)
{
    Replace(g_generalSink, sink);
}

void SetResolver(IHostnameResolver* resolver)
{
    Replace(g_resolver, resolver);
}

IGeneralSink* GetGeneralSink()
{
    return Hold(g_generalSink);
}

IHostnameResolver* GetResolver()
{
    return Hold(g_resolver);
}

bool IsFipsMode()
{
    return g_fips;
}

void CleanupForUnload()
{
    SetGeneralSink(nullptr);
    SetResolver(nullptr);
    RemoveAllHostKeys();
    std::string ignored;
    LoadPrimeFile(nullptr, ignored);
}

const WCHAR* GetVersion()
{
    return u"1.0.0";
}

HMODULE GetCoreDll()
{
    static const HMODULE module = [] {
        HMODULE found = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&GetCoreDll), &found);
        return found;
    }();
    return module;
}

const WCHAR* GetCryptoCopyright()
{
    static const std::u16string text = [] {
        std::string narrow = std::string(OpenSSL_version(OPENSSL_VERSION)) +
                             ". This product includes cryptographic software licensed under the Apache License 2.0.";
        return std::u16string(narrow.begin(), narrow.end());
    }();
    return text.c_str();
}

bool SetPublicKeyAlgorithms(const BYTE* data, std::size_t length)
{
    auto load = [&](std::size_t at) {
        return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
               (std::uint32_t(data[at + 2]) << 8) | data[at + 3];
    };
    if (data == nullptr || length < 4 || load(0) != length - 4)
        return false;
    std::vector<std::string> names;
    for (std::size_t at = 4; at < length;)
    {
        if (length - at < 4)
            return false;
        std::uint32_t bytes = load(at);
        at += 4;
        if (bytes % 2 != 0 || bytes > length - at)
            return false;
        std::string name;
        for (std::uint32_t i = 0; i < bytes; i += 2)
        {
            std::uint16_t unit = static_cast<std::uint16_t>(data[at + i] | (data[at + i + 1] << 8));
            // Algorithm names are US-ASCII (RFC 4251 section 6).
            if (unit == 0 || unit > 0x7E)
                return false;
            name += static_cast<char>(unit);
        }
        at += bytes;
        names.push_back(std::move(name));
    }
    SetPublicKeyAlgorithmList(names);
    return true;
}

bool SetPublicKeyAlgorithms(IBuffer* buffer)
{
    return buffer != nullptr && SetPublicKeyAlgorithms(buffer->GetData(), buffer->GetLength());
}

void ValidatePublicKeyAlgorithms(const char* algorithm, IString* out)
{
    std::string blobType;
    if (algorithm == nullptr || out == nullptr)
        return;
    // A certificate key's list entry is its own name.
    if (CertificateKey::IsAlgorithm(algorithm))
        blobType = algorithm;
    else if (KeyCodec::FamilyOf(algorithm, &blobType) == KeyFamily::None)
        return;
    std::shared_ptr<const std::vector<std::string>> allowed = GetPublicKeyAlgorithmList();
    if (std::find(allowed->begin(), allowed->end(), blobType) != allowed->end())
        out->Set(algorithm, Str::NotSensitive);
}
}
