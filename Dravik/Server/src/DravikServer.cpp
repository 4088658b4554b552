#include "DravikServer.h"

#include "PortForwarding.h"
#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/ServiceNames.h"
#include "Server/Logon/BuiltinAuthenticators.h"
#include "Server/ServiceFileSecurity.h"

#include "Config/CorvaneConfig.h"
#include "Core/VFileInfo.h"
#include "Core/VProfileStore.h"
#include "IO/ProductInfo.h"
#include "IO/VLogEvent.h"
#include "SSH2/ConnectionService.h"
#include "SSH2/HostKeys.h"
#include "SSH2/KeyBase.h"
#include "SSH2/KeyFile.h"
#include "SSH2/KeyStore.h"
#include "SSH2/WireCore.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <memory>

namespace
{
// Writes settings of the record back into the configuration key at once.
class ConfigurationKey
{
public:
    ConfigurationKey() : m_key(m_store.GetRootKey(), GetConfigurationKeyPath()) {}
    VProfileKey& Get() { return m_key; }

private:
    VProfileStore m_store;
    VProfileKey m_key;
};

bool ListContains(const VUnicodeString& commaList, const WCHAR* name)
{
    std::u16string text(commaList);
    std::u16string wanted(name);
    std::size_t start = 0;
    while (start <= text.size())
    {
        std::size_t end = text.find(u',', start);
        if (end == std::u16string::npos)
            end = text.size();
        if (text.compare(start, end - start, wanted) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The build's version number with underscores: "major_minor_release_build".
VUnicodeString UnderscoreVersion()
{
    VUnicodeString version;
    version.Format(u"%1!u!_%2!u!_%3!u!_%4!u!", static_cast<DWORD>(DRAVIK_VERSION_MAJOR),
                   static_cast<DWORD>(DRAVIK_VERSION_MINOR), static_cast<DWORD>(DRAVIK_VERSION_RELEASE),
                   static_cast<DWORD>(DRAVIK_VERSION_BUILD));
    return version;
}
}

DravikServer::DravikServer() : m_primesFileTime(0), m_wireCoreInitialised(false)
{
    SSH2::SetGeneralSink(GetGeneralSink());
}

DravikServer::~DravikServer()
{
    SSH2::SetGeneralSink(nullptr);
    SSH2::SetResolver(nullptr);
    if (m_wireCoreInitialised)
        SSH2::CleanupForUnload();
}

bool DravikServer::OnGenerationProgress(int, int)
{
    return false;
}

VUnicodeString DravikServer::GetCryptoCopyright()
{
    return VUnicodeString(SSH2::GetCryptoCopyright());
}

void DravikServer::GetListenAddresses(CorvaneConfig* config, VArray<ListenAddressAndKey>& list)
{
    const VStringArray& addresses = config->m_listenAddresses.GetValue();
    for (std::size_t i = 0; i < addresses.GetCount(); ++i)
        list.Add(ListenAddressAndKey{ToUtf8(addresses.GetAt(i)), 0});
}

DWORD DravikServer::Init(int, WCHAR**)
{
    CorvaneConfigRef config(GetConfiguration());
    VReportMessageParams error;
    if (!SSH2::Init(config->m_fipsMode, &error))
    {
        LogServerMessage(TopicInfo, error);
        return error.GetMessageId();
    }
    m_wireCoreInitialised = true;
    ApplyLogTopics();
    if (SSH2::IsFipsMode())
        LogServer(TopicInfo, MSG_SERVER_FIPS_MODE, GetServiceName());
    else
    {
        if (config->m_fipsMode)
            LogServer(TopicWarning, MSG_SERVER_FIPS_NOT_AVAILABLE);
        LogServer(TopicInfo, MSG_SERVER_NORMAL_MODE, GetServiceName());
    }
    config.Reset();
    SSH2::SetResolver(GetHostnameResolver());
    const DWORD loaded = LoadConfiguration();
    if (loaded != 0)
        return loaded;
    LoadPrimes(true);
    RegisterAuthenticatorProvider("publickey", &CreatePublicKeyAuthenticator);
    RegisterAuthenticatorProvider("password", &CreatePasswordAuthenticator);
    RegisterAuthenticatorProvider("none", &CreateNoneAuthenticator);
    SSH2::AddChannelListener("direct-tcpip", &OnDirectTcpipChannel);
    SSH2::AddGlobalRequestHandler("tcpip-forward", &OnTcpipForwardRequest);
    SSH2::AddGlobalRequestHandler("cancel-tcpip-forward", &OnCancelTcpipForwardRequest);
    return 0;
}

void DravikServer::LoadHostKeys()
{
    CorvaneConfig* config = GetConfiguration();
    VStringArray paths = config->m_hostKeyFilenames.GetValue();
    VStringArray fingerprints = config->m_hostKeyFingerprints.GetValue();
    const bool autoGenerate = config->m_autoGenerateHostKey.GetValue();
    // The new set is built aside and swapped in at the end: connections re-keying meanwhile keep the old one.
    SSH2::HostKeySet hostKeys;
    int valid = 0;
    bool fingerprintsChanged = false;
    for (std::size_t i = 0; i < paths.GetCount(); ++i)
    {
        const VUnicodeString& path = paths.GetAt(i);
        const std::string keyPath = SSH2::KeyFile::PathOf(path);
        const bool exists = GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
        // A key that anyone besides the service's accounts may read or change is not the server's secret any
        // more: it is refused, not only reported.
        if (exists && !IsServiceFileSecure(path))
        {
            LogServer(TopicError, MSG_SERVER_HOST_KEY_INSECURE, path);
            LogServer(TopicError, MSG_SERVER_HOST_KEY_NOT_USED, path);
            continue;
        }
        if (!SSH2::IsValidHostKey(keyPath))
        {
            if (!(i == 0 && autoGenerate))
                LogServer(TopicWarning, MSG_SERVER_HOST_KEY_INVALID, path);
            continue;
        }
        ++valid;
        if (config->m_autoGenerateHostKey.GetValue())
        {
            config->m_autoGenerateHostKey.Set(false);
            ConfigurationKey key;
            key.Get().SetDword(u"Auto Generate Host Key", 0);
        }
        if (SSH2::HasHostKeyOfType(hostKeys, keyPath))
            LogServer(TopicWarning, MSG_SERVER_HOST_KEY_SAME_ALGORITHM, path);
        else
            SSH2::AddHostKey(hostKeys, keyPath);
        const VUnicodeString md5(Utf8ToUtf16(SSH2::GetPublicKeyFingerprint(keyPath, SSH2::FingerprintMd5Text)).c_str());
        const VUnicodeString sha1(Utf8ToUtf16(SSH2::GetPublicKeyFingerprint(keyPath, SSH2::FingerprintSha1)).c_str());
        while (fingerprints.GetCount() <= i)
            fingerprints.Add(VUnicodeString());
        const VUnicodeString stored = fingerprints.GetAt(i);
        if (!stored.IsEmpty() && stored != md5 && stored != sha1)
        {
            LogServer(TopicWarning, MSG_SERVER_HOST_KEY_FINGERPRINT_CHANGED, path, sha1, stored);
            fingerprints.GetAt(i) = sha1;
            fingerprintsChanged = true;
            continue;
        }
        if (!SSH2::IsFipsMode() && !md5.IsEmpty())
            LogServer(TopicInfo, MSG_SERVER_HOST_KEY_FINGERPRINT, u"MD5", path, md5);
        LogServer(TopicInfo, MSG_SERVER_HOST_KEY_FINGERPRINT, u"SHA-1", path, sha1);
        if (stored != sha1)
        {
            fingerprints.GetAt(i) = sha1;
            fingerprintsChanged = true;
        }
    }
    if (fingerprintsChanged)
    {
        config->m_hostKeyFingerprints.Set(fingerprints);
        ConfigurationKey key;
        if (!config->m_hostKeyListFound)
            key.Get().SetMultiString(u"Host Key Filenames", paths);
        key.Get().SetMultiString(u"Host Key Fingerprints", fingerprints);
    }
    SSH2::ReplaceHostKeys(std::move(hostKeys));
    if (valid == 0 && !config->m_autoGenerateHostKey.GetValue())
        LogServer(TopicWarning, MSG_SERVER_NO_HOST_KEY);

    if (!config->m_revealVersionInfo.GetValue())
        SSH2::SetProductIdent("", "0.0");
    else if (config->m_identProduct.GetValue().IsEmpty() && config->m_identVersion.GetValue().IsEmpty())
    {
        const VUnicodeString& comment = config->m_identComment.GetValue();
        SSH2::SetProductIdent(ToUtf8(GetProductName()), ToUtf8(UnderscoreVersion()),
                              ToUtf8(comment.IsEmpty() ? VUnicodeString(GetProductName()) : comment));
    }
    else
        SSH2::SetProductIdent(ToUtf8(config->m_identProduct.GetValue()),
                              ToUtf8(config->m_identVersion.GetValue()),
                              ToUtf8(config->m_identComment.GetValue()));
    SSH2::SetKexTriggerMegaBytes(config->m_keyReExchangeMb.GetValue());
    config->Release();
}

DWORD DravikServer::GenerateMissingHostKeys()
{
    CorvaneConfigRef config(GetConfiguration());
    const VStringArray& paths = config->m_hostKeyFilenames.GetValue();
    if (paths.GetCount() == 0 || !config->m_autoGenerateHostKey.GetValue() ||
        SSH2::IsValidHostKey(SSH2::KeyFile::PathOf(paths.GetAt(0))))
        return RequireUsableHostKey();
    LogServer(TopicWarning, MSG_SERVER_GENERATING_HOST_KEY, paths.GetAt(0));
    const DWORD result = GenerateHostKey(config.Get());
    if (result != 0)
        return result;
    LogServer(TopicInfo, MSG_SERVER_HOST_KEY_GENERATED);
    config.Reset();
    LoadConfiguration();
    return RequireUsableHostKey();
}

DWORD DravikServer::RequireUsableHostKey()
{
    const std::shared_ptr<const SSH2::HostKeySet> keys = SSH2::GetHostKeys();
    if (keys != nullptr && !SSH2::HostKeyAlgorithms(*keys, *SSH2::GetPublicKeyAlgorithmList()).empty())
        return 0;
    CorvaneConfigRef config(GetConfiguration());
    const VStringArray& paths = config->m_hostKeyFilenames.GetValue();
    VUnicodeString names;
    for (std::size_t i = 0; i < paths.GetCount(); ++i)
    {
        if (!names.IsEmpty())
            names += u", ";
        names += VUnicodeString(u"'") + paths.GetAt(i) + VUnicodeString(u"'");
    }
    LogServer(TopicError, MSG_SERVER_NO_USABLE_HOST_KEY, names.IsEmpty() ? VUnicodeString(u"none is named") : names);
    return MSG_SERVER_NO_USABLE_HOST_KEY;
}

DWORD DravikServer::GenerateHostKey(CorvaneConfig* config)
{
    const VUnicodeString path = config->m_hostKeyFilenames.GetValue().GetCount() != 0
                                    ? config->m_hostKeyFilenames.GetValue().GetAt(0)
                                    : VUnicodeString();
    if (path.IsEmpty())
    {
        LogServer(TopicWarning, MSG_SERVER_HOST_KEY_INVALID, path);
        return MSG_SERVER_HOST_KEY_INVALID;
    }
    std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create("ssh-rsa"));
    if (!key)
    {
        LogServer(TopicWarning, MSG_SERVER_HOST_KEY_INVALID, path);
        return MSG_SERVER_HOST_KEY_INVALID;
    }
    if (!key->Generate(3072, this))
    {
        VReportMessageParams status(key->GetStatus());
        LogServer(TopicError, MSG_SERVER_KEY_GENERATION_FAILED, status.GetTextOneLine());
        return MSG_SERVER_HOST_KEY_INVALID;
    }
    // The key is written under a temporary name and renamed: a reader never sees half a key, and a failure
    // leaves nothing behind.
    const VUnicodeString partial = path + VUnicodeString(u".new");
    const VUnicodeString publicPath = path + VUnicodeString(u".pub");
    std::unique_ptr<SSH2::KeyStore> privateStore(SSH2::KeyStore::Create(SSH2::KeyStore::PrivateKeyFileFormat, partial));
    std::unique_ptr<SSH2::PublicKey> publicKey(key->GetPublicKey());
    std::unique_ptr<SSH2::KeyStore> publicStore(SSH2::KeyStore::Create(SSH2::KeyStore::PublicKeyFileFormat, publicPath));
    if (!privateStore || !privateStore->SavePrivate(key.get(), {}, "none", 0) || !publicStore || !publicKey ||
        !publicStore->SavePublic(publicKey.get()) || !MoveFileExW(partial, path, MOVEFILE_REPLACE_EXISTING))
    {
        DeleteFileW(partial);
        DeleteFileW(publicPath);
        LogServer(TopicWarning, MSG_SERVER_HOST_KEY_INVALID, path);
        return MSG_SERVER_HOST_KEY_INVALID;
    }
    if (const DWORD error = SetServiceFileSecurity(path); error != 0)
        LogServer(TopicWarning, MSG_SERVER_HOST_KEY_PERMISSIONS_FAILED, SystemErrorText(error));
    return 0;
}

void DravikServer::LoadPrimes(bool atStart)
{
    // The program folder is a Linux folder, and the path is shown in the log as it stands.
    const VUnicodeString path = GetProgramFolder() + VUnicodeString(u"/primes.txt");
    VFileInfo info(path);
    if (!info.Exists())
    {
        const LONGLONG previous = m_primesFileTime;
        m_primesFileTime = 0;
        if (previous == 0 && atStart)
        {
            CorvaneConfigRef config(GetConfiguration());
            const bool wanted = ListContains(config->m_keyExchangeMethods.GetValue(), u"diffie-hellman-group-exchange-sha1") ||
                                ListContains(config->m_keyExchangeMethods.GetValue(), u"diffie-hellman-group-exchange-sha256");
            LogServer(wanted ? TopicWarning : TopicDebug, MSG_SERVER_PRIMES_NOT_FOUND, path);
        }
        else if (previous != 0)
        {
            LogServer(TopicInfo, MSG_SERVER_PRIMES_REMOVED, path);
            std::string ignored;
            SSH2::LoadPrimeFile(nullptr, ignored);
        }
        return;
    }
    const FILETIME written = info.GetInformation().ftLastWriteTime;
    const LONGLONG time = (static_cast<LONGLONG>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    if (time == m_primesFileTime)
        return;
    m_primesFileTime = time;
    if (!atStart)
        LogServer(TopicInfo, MSG_SERVER_PRIMES_CHANGED, path);
    std::string message;
    const std::string primesPath = SSH2::KeyFile::PathOf(path);
    if (!SSH2::LoadPrimeFile(primesPath.c_str(), message))
        LogServer(TopicInfo, MSG_SERVER_PRIMES_LOAD_FAILED, path);
    else if (message.empty())
        LogServer(TopicInfo, MSG_SERVER_PRIMES_LOADED, path);
    else
        LogServer(TopicInfo, MSG_SERVER_PRIMES_LOADED_WITH_WARNING, path, message.c_str());
}
