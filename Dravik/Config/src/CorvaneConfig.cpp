/*
 * Holds the server's settings: gives them defaults, loads them from a configuration key, corrects
 * values out of range and carries older value names over. Construction first hands this object to
 * the members that resolve accounts, then sets the defaults and then loads, because loading builds
 * on the defaults. Load notes which values the key has before anything is written, and later steps
 * use those flags to decide whether older values count. First-time writes happen at once or wait
 * for Save. Further methods rewrite paths when folders move and resolve account names and SIDs.
 */
#include "Config/CorvaneConfig.h"

#include "Config/ApplyDefaultPort.h"
#include "Config/ConfigLog.h"
#include "Config/InstallConfig.h"
#include "ConfigSettingsMessages.h"

#include "Core/VAcl.h"
#include "Core/VLsaLookup.h"
#include "Core/VPath.h"
#include "Core/VPolicyValues.h"
#include "Core/VSettingText.h"
#include "Core/VUnicodeStringI.h"
#include "IO/IInternetAddress.h"
#include "IO/VBasicBuffer.h"
#include "SSH2/AlgorithmSupport.h"
#include "SSH2/Algorithms.h"
#include "SSH2/RandomSource.h"
#include "SSH2/WireCore.h"

#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Winsock.h"

#include <memory>
#include <utility>

namespace
{
// A fixed list, unlike the ciphers, MACs and compressions, whose defaults SetDefaults asks of the
// SSH2 layer.
const WCHAR kDefaultKexMethods[] =
    u"ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,"
    u"diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1";
const char* const kPublicKeyAlgorithms[] = {"ssh-dss",           "ssh-rsa",          "ecdsa-sha2-nistp256",
                                            "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "x509v3-sign-rsa",
                                            "x509v3-sign-dss"};
// Equals KEY_ALL_ACCESS of the Windows headers, the full set of rights to a registry key.
constexpr ACCESS_MASK kKeyAllAccess = 0xF003F;

// Tries the real thing by opening a socket and closing it again. It needs Winsock to be started;
// before that the call fails and the machine counts as having no IPv6.
bool CanCreateIpv6StreamSocket()
{
    const SOCKET probe = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET)
        return false;
    closesocket(probe);
    return true;
}

// A file or folder inside a program folder; a Linux folder takes Linux separators.
VUnicodeString FolderPath(const VUnicodeString& folder, const WCHAR* tail)
{
    VUnicodeString path = folder;
    // The first character of the folder tells the two styles apart. "/opt/server" with the tail
    // "\Log" gives "/opt/server/Log", while "C:\Server" gives "C:\Server\Log". The folder part
    // itself is not changed.
    const bool linux = !path.IsEmpty() && path[0] == u'/';
    for (const WCHAR* c = tail; *c != 0; ++c)
        path += linux && *c == u'\\' ? u'/' : *c;
    return path;
}

// The same inside the server's program folder.
VUnicodeString ProgramFolderPath(const WCHAR* tail)
{
    return FolderPath(GetServerProgramFolder(), tail);
}

// The defaults that name files of the program folder.
const WCHAR kHostKeyTail[] = u"\\hostkey";
// The placeholder is stored as it stands. FollowProgramFolder compares the setting with this same
// text to see whether it is still the default.
const WCHAR kPublicKeyFolderTail[] = u"\\PublicKey\\%USER%";
const WCHAR kLogFolderTail[] = u"\\Log";

VStringArray List(std::initializer_list<const WCHAR*> items)
{
    VStringArray list;
    for (const WCHAR* item : items)
        list.Add(VUnicodeString(item));
    return list;
}

VUnicodeString ProtocolList(SSH2::AlgorithmLookup lookup, bool includeNone)
{
    return VUnicodeString(SSH2::GetProtocolList(lookup, includeNone));
}

// The filter defaults: the IPv6 rule first when the machine has IPv6 sockets, then the IPv4 one, which is kept in
// the earlier form and rewritten by the entry made from it.
VStringArray DefaultFilterRules()
{
    VStringArray rules;
    if (CanCreateIpv6StreamSocket())
        rules.Add(VUnicodeString(u"N,allow,::/0,0,Default IPv6 Allow All Entry"));
    rules.Add(VUnicodeString(u"N,allow,0.0.0.0/0.0.0.0:0,Default Allow All Entry"));
    return rules;
}

// The first address of the local host's entry, without a port; empty when there is none.
VUnicodeString LocalHostAddress()
{
    // The buffer is zeroed and its last byte held back, so the name ends in a null even if it
    // fills the rest.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return VUnicodeString();
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return VUnicodeString();
    VUnicodeString text;
    // The address is built while the result of getaddrinfo is still held; the list is freed only
    // after the text has been taken.
    IInternetAddress* address = CreateInternetAddressFromSockaddr(found->ai_addr, static_cast<int>(found->ai_addrlen));
    if (address != nullptr)
    {
        address->GetText(&text, false);
        address->Release();
    }
    freeaddrinfo(found);
    return text;
}

// The value as the rule changed it, reported only when a text configuration is being read.
template <class Setting, class T>
void ApplyRange(Setting& setting, T value, IProfileTextReader* reader)
{
    // A value already in range is neither set again nor reported.
    const T before = setting.GetValue();
    if (value == before)
        return;
    setting.Set(value);
    if (reader == nullptr)
        return;
    // The inserts are the line number, the file name and the corrected value, not the value that
    // was read.
    VReportMessageParams message(MSG_CONFIG_VALUE_OUT_OF_RANGE);
    message.AddFormatted(u"%1!d!", static_cast<DWORD>(reader->GetLineNumber()));
    message.AddString(reader->GetFileName());
    message.AddFormatted(u"%1!d!", static_cast<DWORD>(value));
    LogConfigMessage(ConfigTopicWarning, message);
}

// Both bounds are allowed values: with the range 1 to 20, 0 becomes 1 and 25 becomes 20, while 20
// stays.
template <class T>
T Clamp(T value, T low, T high)
{
    if (value < low)
        value = low;
    if (value > high)
        value = high;
    return value;
}

// The count is the number of sub-authorities in use. Administrators needs 2 (S-1-5-32-544) and
// Local System needs 1 (S-1-5-18), in which case second keeps its default.
VSid WellKnownSid(BYTE count, DWORD first, DWORD second = 0)
{
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    return VSid(nt, count, first, second);
}

// Everyone (S-1-1-0) belongs to the world authority, so WellKnownSid, which is tied to the NT
// authority, cannot build it.
VSid EveryoneSid()
{
    const SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    return VSid(world, 1, SECURITY_WORLD_RID);
}

VSid AdministratorsSid()
{
    return WellKnownSid(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
}
} // namespace

// Builds a descriptor owned by the administrator account, with the Administrators group as its
// group. A mask of 0 adds no entry for Everyone, which SetDefaults uses to keep ordinary accounts
// off the first virtual root. The resolver is the object that looks up account names for the
// descriptor.
VSecurityDescriptor AdministratorOwnedDescriptor(const VSecurityRight* rights, ACCESS_MASK everyone,
                                                 ILookupEntity* resolver)
{
    VSecurityDescriptor descriptor(rights, resolver);
    const VSid administrator = VGetAdministratorSid();
    const VSid administrators = AdministratorsSid();
    descriptor.SetOwner(administrator);
    descriptor.SetGroup(administrators);
    VAcl acl;
    if (everyone != 0)
        acl.GrantSid(EveryoneSid(), everyone, 0);
    descriptor.SetDacl(acl.Get());
    return descriptor;
}

// Builds the protection that ApplySecurityFixup puts on the configuration key: full access for
// Administrators, Local System and the current user, and an entry without rights for Everyone.
VSecurityDescriptor GetConfigurationFixupSecurity()
{
    VSecurityDescriptor descriptor;
    VAcl acl;
    // With these flags the entries pass down to subkeys, so keys created below the configuration
    // key get the same protection.
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    acl.GrantSid(EveryoneSid(), 0, inherit);
    acl.GrantSid(AdministratorsSid(), kKeyAllAccess, inherit);
    acl.GrantSid(WellKnownSid(1, SECURITY_LOCAL_SYSTEM_RID), kKeyAllAccess, inherit);
    VSid user;
    // The account that runs the program keeps its access even if it is not an administrator. When
    // it cannot be determined, the descriptor is built without it.
    if (user.SetCurrentUser())
        acl.GrantSid(user, kKeyAllAccess, inherit);
    descriptor.SetDacl(acl.Get());
    return descriptor;
}

// Loads the server's own configuration from its standard place. The store and the key live only as
// long as this constructor, so all reading has to be finished when it returns.
CorvaneConfig::CorvaneConfig(bool readOnly)
    : m_listenAddressesFound(false), m_hostKeyFingerprintsFound(false), m_connectionFilterTableFound(false),
      m_portForwardFilterTableFound(false), m_enableUploadTriggerFound(false), m_enableDownloadTriggerFound(false),
      m_triggersSubkeyFound(false), m_uploadCommandFound(false), m_downloadCommandFound(false),
      m_readOnly(readOnly), m_initFailed(false)
{
    HandOutLookupFace();
    VProfileStore store(readOnly);
    VProfileKey key(store.GetRootKey(), GetConfigurationKeyPath());
    Construct(&key);
}

// Loads from a key the caller supplies. With writesWaitForSave set, the protection of the key and
// the first write of the defaults are held back until Save, so that merely loading a configuration
// does not change it.
CorvaneConfig::CorvaneConfig(VProfileKey* key, bool readOnly, bool writesWaitForSave)
    : m_listenAddressesFound(false), m_hostKeyFingerprintsFound(false), m_connectionFilterTableFound(false),
      m_portForwardFilterTableFound(false), m_enableUploadTriggerFound(false), m_enableDownloadTriggerFound(false),
      m_triggersSubkeyFound(false), m_uploadCommandFound(false), m_downloadCommandFound(false),
      m_readOnly(readOnly), m_initFailed(false), m_writesWaitForSave(writesWaitForSave)
{
    HandOutLookupFace();
    Construct(key);
}

CorvaneConfig::~CorvaneConfig() = default;

ULONG CorvaneConfig::Release()
{
    return VUnknown<IUnknown>::Release();
}

void CorvaneConfig::DeleteThis()
{
    delete this;
}

// The order matters: Load adds ports to the listen addresses, and replaces older lists, on top of
// what SetDefaults put there. The key goes to both, because several defaults are taken from values
// under older names.
void CorvaneConfig::Construct(VProfileKey* key)
{
    SetDefaults(key);
    Load(key, true);
}

// These members resolve accounts through a pointer to this object, so each constructor has to call
// this for its own instance.
void CorvaneConfig::HandOutLookupFace()
{
    m_accessControl.SetLookupEntity(this);
    m_triggers.SetLookupEntity(this);
    m_subconfigurationUserMap.GetValue().SetLookupEntity(this);
    m_virtualRoots.SetLookupEntity(this);
}

// When this is true, most settings hold no usable defaults, because SetDefaults stopped before
// reaching them. Load also declines to write the defaults of such a record.
bool CorvaneConfig::SetDefaultsFailed() const
{
    return m_initFailed;
}

// The members are listed by hand. One that is left out would be default constructed in the copy
// without any error, so a new member has to be added here as well. VUnknown is default constructed
// on purpose: the copy is an object of its own and does not take over the references held on the
// source.
CorvaneConfig::CorvaneConfig(const CorvaneConfig& other)
    : VProfileStruct<CorvaneConfig>(other), ILookupEntity(), ITriggerHelper(), VUnknown<IUnknown>(),
      m_listenAddresses(other.m_listenAddresses),
      m_keepAlive(other.m_keepAlive),
      m_hostKeyFilenames(other.m_hostKeyFilenames),
      m_hostKeyFingerprints(other.m_hostKeyFingerprints),
      m_hostKeyListFound(other.m_hostKeyListFound),
      m_autoGenerateHostKey(other.m_autoGenerateHostKey),
      m_connectionLimit(other.m_connectionLimit),
      m_revealVersionInfo(other.m_revealVersionInfo),
      m_identProduct(other.m_identProduct),
      m_identVersion(other.m_identVersion),
      m_ftpsIdentVersion(other.m_ftpsIdentVersion),
      m_identComment(other.m_identComment),
      m_offerHelp(other.m_offerHelp),
      m_oee(other.m_oee),
      m_limitAuthenticationRetries(other.m_limitAuthenticationRetries),
      m_maximumAuthenticationRetries(other.m_maximumAuthenticationRetries),
      m_useAuthenticationTimeout(other.m_useAuthenticationTimeout),
      m_authenticationTimeout(other.m_authenticationTimeout),
      m_disallowBlankPasswords(other.m_disallowBlankPasswords),
      m_enableDomainControllerUser(other.m_enableDomainControllerUser),
      m_domainControllerUsername(other.m_domainControllerUsername),
      m_domainControllerPassword(other.m_domainControllerPassword),
      m_keyReExchangeTimeout(other.m_keyReExchangeTimeout),
      m_enableKeyReExchangeCompatibility(other.m_enableKeyReExchangeCompatibility),
      m_keyReExchangeMb(other.m_keyReExchangeMb),
      m_idleTimeout(other.m_idleTimeout),
      m_enableIdleTimeout(other.m_enableIdleTimeout),
      m_idleNoopTimeout(other.m_idleNoopTimeout),
      m_denyHostsFile(other.m_denyHostsFile),
      m_denyHostAfterFailureCount(other.m_denyHostAfterFailureCount),
      m_denyHostAfterFailure(other.m_denyHostAfterFailure),
      m_enableUserDatabase(other.m_enableUserDatabase),
      m_fipsMode(other.m_fipsMode),
      m_publicKeyFolder(other.m_publicKeyFolder),
      m_commonPublicKeyFolder(other.m_commonPublicKeyFolder),
      m_rejectRsaPublicKeysWithExponent3(other.m_rejectRsaPublicKeysWithExponent3),
      m_maximumPasswordOnlyAttempts(other.m_maximumPasswordOnlyAttempts),
      m_allowAutomaticPublicKeySaving(other.m_allowAutomaticPublicKeySaving),
      m_logFilesMaintained(other.m_logFilesMaintained),
      m_launchRemoteExecUsingCommandShell(other.m_launchRemoteExecUsingCommandShell),
      m_userShell(other.m_userShell),
      m_userShellArgs(other.m_userShellArgs),
      m_motdPath(other.m_motdPath),
      m_forceTtyMode(other.m_forceTtyMode),
      m_forceScreenScrapeMode(other.m_forceScreenScrapeMode),
      m_logFolder(other.m_logFolder),
      m_logTopicError(other.m_logTopicError),
      m_logTopicWarning(other.m_logTopicWarning),
      m_logTopicInfo(other.m_logTopicInfo),
      m_logTopicLsa(other.m_logTopicLsa),
      m_logTopicConnection(other.m_logTopicConnection),
      m_logTopicAuthentication(other.m_logTopicAuthentication),
      m_logTopicSftp(other.m_logTopicSftp),
      m_logTopicForward(other.m_logTopicForward),
      m_logTopicDebug(other.m_logTopicDebug),
      m_logTopicDebugLevel(other.m_logTopicDebugLevel),
      m_logTopicFtps(other.m_logTopicFtps),
      m_logTopicHttps(other.m_logTopicHttps),
      m_useW3cLogging(other.m_useW3cLogging),
      m_eventLogTopicError(other.m_eventLogTopicError),
      m_eventLogTopicWarning(other.m_eventLogTopicWarning),
      m_eventLogTopicInfo(other.m_eventLogTopicInfo),
      m_eventLogTopicLsa(other.m_eventLogTopicLsa),
      m_eventLogTopicConnection(other.m_eventLogTopicConnection),
      m_eventLogTopicAuthentication(other.m_eventLogTopicAuthentication),
      m_eventLogTopicSftp(other.m_eventLogTopicSftp),
      m_eventLogTopicForward(other.m_eventLogTopicForward),
      m_eventLogTopicDebug(other.m_eventLogTopicDebug),
      m_eventLogTopicFtps(other.m_eventLogTopicFtps),
      m_eventLogTopicHttps(other.m_eventLogTopicHttps),
      m_keyExchangeMethods(other.m_keyExchangeMethods),
      m_serverToClientCiphers(other.m_serverToClientCiphers),
      m_serverToClientMacs(other.m_serverToClientMacs),
      m_serverToClientCompressions(other.m_serverToClientCompressions),
      m_compressionLevel(other.m_compressionLevel),
      m_connectionFilterTableV2(other.m_connectionFilterTableV2),
      m_portForwardFilterTableV2(other.m_portForwardFilterTableV2),
      m_subsystemList(other.m_subsystemList),
      m_enableAuthenticationBanner(other.m_enableAuthenticationBanner),
      m_authenticationBannerPath(other.m_authenticationBannerPath),
      m_fireFileTriggersOnError(other.m_fireFileTriggersOnError),
      m_useShortUsernameForTriggers(other.m_useShortUsernameForTriggers),
      m_smtpUsername(other.m_smtpUsername),
      m_smtpPassword(other.m_smtpPassword),
      m_smtpPort(other.m_smtpPort),
      m_smtpAddress(other.m_smtpAddress),
      m_smtpEnableTls(other.m_smtpEnableTls),
      m_triggers(other.m_triggers),
      m_sendDisconnectErrorsToClient(other.m_sendDisconnectErrorsToClient),
      m_authenticationsAllowed(other.m_authenticationsAllowed),
      m_effectiveAuthentications(other.m_effectiveAuthentications),
      m_authenticationsRequired(other.m_authenticationsRequired),
      m_enableDeprecatedGssapi(other.m_enableDeprecatedGssapi),
      m_subconfigurationNetworkMap(other.m_subconfigurationNetworkMap),
      m_subconfigurationUserMap(other.m_subconfigurationUserMap),
      m_radiusAuthenticationOrder(other.m_radiusAuthenticationOrder),
      m_radiusSharedSecret(other.m_radiusSharedSecret),
      m_radiusNasAddress(other.m_radiusNasAddress),
      m_radiusNasPort(other.m_radiusNasPort),
      m_radiusServerAddress(other.m_radiusServerAddress),
      m_radiusServerPort(other.m_radiusServerPort),
      m_radiusTimeout(other.m_radiusTimeout),
      m_radiusRetries(other.m_radiusRetries),
      m_enableSharingForSftpOpen(other.m_enableSharingForSftpOpen),
      m_useUnixFormatForSftpFileListing(other.m_useUnixFormatForSftpFileListing),
      m_useServerTimestampForSftpUploads(other.m_useServerTimestampForSftpUploads),
      m_sessionChannelWindowSize(other.m_sessionChannelWindowSize),
      m_sessionChannelMaximumPacket(other.m_sessionChannelMaximumPacket),
      m_allowPasswordOnly(other.m_allowPasswordOnly),
      m_crlCheckingEnabled(other.m_crlCheckingEnabled),
      m_crlChainOptions(other.m_crlChainOptions),
      m_crlUseCacheOnly(other.m_crlUseCacheOnly),
      m_autoCreateUserVirtualRootPath(other.m_autoCreateUserVirtualRootPath),
      m_useShortUsernameForCertificateMap(other.m_useShortUsernameForCertificateMap),
      m_certificateMapListV2(other.m_certificateMapListV2),
      m_accessControl(other.m_accessControl),
      m_execMigrationDone(other.m_execMigrationDone),
      m_virtualRoots(other.m_virtualRoots),
      m_loadUserEnvironment(other.m_loadUserEnvironment),
      m_useSingleVirtualRoot(other.m_useSingleVirtualRoot),
      m_sftpEnablePre26VirtualRootCompatibility(other.m_sftpEnablePre26VirtualRootCompatibility),
      m_refreshFolderMetadataOnWrite(other.m_refreshFolderMetadataOnWrite),
      m_suppressNotSupportedErrors(other.m_suppressNotSupportedErrors),
      m_useKerberosProtocolTransition(other.m_useKerberosProtocolTransition),
      m_maximumConnectionsPerUser(other.m_maximumConnectionsPerUser),
      m_runAsEntries(other.m_runAsEntries),
      m_syslogFacility(other.m_syslogFacility),
      m_syslogServer(other.m_syslogServer),
      m_syslogSetting(other.m_syslogSetting),
      m_ftpsPromptForCertificatePath(other.m_ftpsPromptForCertificatePath),
      m_ftpsImplicitListenAddressesV2(other.m_ftpsImplicitListenAddressesV2),
      m_ftpsExplicitListenAddressesV2(other.m_ftpsExplicitListenAddressesV2),
      m_ftpsEnablePassivePortRange(other.m_ftpsEnablePassivePortRange),
      m_ftpsPassivePortRangeMinimum(other.m_ftpsPassivePortRangeMinimum),
      m_ftpsPassivePortRangeMaximum(other.m_ftpsPassivePortRangeMaximum),
      m_ftpsAlternatePasvAddress(other.m_ftpsAlternatePasvAddress),
      m_ftpsUseAlternatePasvAddress(other.m_ftpsUseAlternatePasvAddress),
      m_ftpsSystResponse(other.m_ftpsSystResponse),
      m_httpsServerResponseVersion(other.m_httpsServerResponseVersion),
      m_httpsRealmName(other.m_httpsRealmName),
      m_httpListenAddresses(other.m_httpListenAddresses),
      m_httpsListenAddresses(other.m_httpsListenAddresses),
      m_httpChunkSizeThreshold(other.m_httpChunkSizeThreshold),
      m_userDatabaseFile(other.m_userDatabaseFile),
      m_userDatabaseLocalUserName(other.m_userDatabaseLocalUserName),
      m_userDatabaseLocalUserPassword(other.m_userDatabaseLocalUserPassword),
      m_userDatabaseHomeDirectory(other.m_userDatabaseHomeDirectory),
      m_restrictUserLookupToLocalAccounts(other.m_restrictUserLookupToLocalAccounts),
      m_serverPrincipleName(other.m_serverPrincipleName),
      m_sftpHashAlgorithms(other.m_sftpHashAlgorithms),
      m_readReceiptPolicy(other.m_readReceiptPolicy),
      m_writeReceiptPolicy(other.m_writeReceiptPolicy),
      m_deleteUnreceiptedFiles(other.m_deleteUnreceiptedFiles),
      m_preferredSftpVersion(other.m_preferredSftpVersion),
      m_environmentVariableFilter(other.m_environmentVariableFilter),
      m_transportWriteBufferSize(other.m_transportWriteBufferSize),
      m_transportWriteBufferCount(other.m_transportWriteBufferCount),
      m_transportReceiveBufferSize(other.m_transportReceiveBufferSize),
      m_transportReceiveBufferCount(other.m_transportReceiveBufferCount),
      m_portForwardReceiveWindow(other.m_portForwardReceiveWindow),
      m_portForwardMaxPacket(other.m_portForwardMaxPacket),
      m_portForwardBufferCount(other.m_portForwardBufferCount),
      m_portForwardBufferSize(other.m_portForwardBufferSize),
      m_bandwidthLimit(other.m_bandwidthLimit),
      m_initError(other.m_initError), m_listenAddressesFound(other.m_listenAddressesFound),
      m_hostKeyFingerprintsFound(other.m_hostKeyFingerprintsFound),
      m_connectionFilterTableFound(other.m_connectionFilterTableFound),
      m_portForwardFilterTableFound(other.m_portForwardFilterTableFound),
      m_enableUploadTriggerFound(other.m_enableUploadTriggerFound),
      m_enableDownloadTriggerFound(other.m_enableDownloadTriggerFound),
      m_triggersSubkeyFound(other.m_triggersSubkeyFound), m_uploadCommandFound(other.m_uploadCommandFound),
      m_downloadCommandFound(other.m_downloadCommandFound), m_readOnly(other.m_readOnly),
      m_initFailed(other.m_initFailed), m_writesWaitForSave(other.m_writesWaitForSave),
      m_securityFixupWaits(other.m_securityFixupWaits), m_defaultsWait(other.m_defaultsWait)
{
    // The copy may outlive the record it came from: its accounts resolve through its own face.
    HandOutLookupFace();
    SSH2::Init(m_fipsMode, &m_initError);
}

// Gives the settings the values they have when the key says nothing. Where a setting replaced an
// older one, the older value is read from the key here and serves as the default, so that existing
// configurations keep their behaviour. The key may be null, in which case the built-in defaults
// apply.
void CorvaneConfig::SetDefaults(VProfileKey* key)
{
    SetNames();
    m_fipsMode = IsFipsModeEnabled();
    m_initError.Reset(0);
    // The algorithm lists and the random source further down come from the SSH2 layer. When it
    // cannot start, nothing after this point is set and m_initError keeps the reason.
    if (!SSH2::Init(m_fipsMode, &m_initError))
    {
        m_initFailed = true;
        return;
    }
    m_initFailed = false;

    VStringArray listen = List({u"0.0.0.0"});
    if (CanCreateIpv6StreamSocket())
        listen.Add(VUnicodeString(u"::"));
    m_listenAddresses.Set(listen);
    m_listenAddresses.ClearListFlag();
    m_keepAlive.Set(true);
    // One host key in the program folder. FollowProgramFolder recognises an untouched default by
    // exactly this shape.
    m_hostKeyFilenames.Set(List({ProgramFolderPath(kHostKeyTail)}));
    m_hostKeyFingerprints.Set(VStringArray());

    m_autoGenerateHostKey.Set(true);
    m_connectionLimit.Set(-1);
    m_revealVersionInfo.Set(true);
    m_identProduct.Set(VUnicodeString());
    m_identVersion.Set(VUnicodeString());
    m_ftpsIdentVersion.Set(VUnicodeString());
    m_identComment.Set(VUnicodeString());
    m_offerHelp.Set(1);
    m_oee.Set(1);
    m_limitAuthenticationRetries.Set(true);
    m_maximumAuthenticationRetries.Set(5);
    m_useAuthenticationTimeout.Set(true);
    m_authenticationTimeout.Set(600);
    m_disallowBlankPasswords.Set(true);

    // The settings listed here get the random source before their values are set further down. The
    // reference taken by this call is given back after the last of them.
    IRandomSource* random = SSH2::GetRandomSource();
    m_domainControllerUsername.SetRandomSource(random);
    m_domainControllerPassword.SetRandomSource(random);
    m_triggers.SetRandomSource(random);
    m_ftpsImplicitListenAddressesV2.SetRandomSource(random);
    m_ftpsExplicitListenAddressesV2.SetRandomSource(random);
    m_httpListenAddresses.SetRandomSource(random);
    m_httpsListenAddresses.SetRandomSource(random);
    m_radiusSharedSecret.SetRandomSource(random);
    m_userDatabaseLocalUserPassword.SetRandomSource(random);
    m_runAsEntries.SetRandomSource(random);
    random->Release();

    m_enableDomainControllerUser.Set(false);
    m_domainControllerUsername.Set(u"");
    m_domainControllerPassword.Set(u"");
    m_keyReExchangeTimeout.Set(3600);
    m_enableKeyReExchangeCompatibility.Set(true);
    m_keyReExchangeMb.Set(1024);
    m_idleTimeout.Set(1800);
    m_enableIdleTimeout.Set(false);
    m_idleNoopTimeout.Set(0);
    m_denyHostsFile.Set(VUnicodeString());
    m_denyHostAfterFailureCount.Set(50);
    m_denyHostAfterFailure.Set(false);
    m_enableUserDatabase.Set(false);

    m_publicKeyFolder.Set(ProgramFolderPath(kPublicKeyFolderTail));
    m_commonPublicKeyFolder.Set(VUnicodeString());
    m_rejectRsaPublicKeysWithExponent3.Set(true);
    m_maximumPasswordOnlyAttempts.Set(3);
    m_allowAutomaticPublicKeySaving.Set(false);
    m_logFilesMaintained.Set(90);
    m_launchRemoteExecUsingCommandShell.Set(false);
    // Empty when the search finds no command shell; an empty shell then means the account's own login shell.
    WCHAR shell[260] = {0};
    // SearchPathW returns 0 when it finds nothing and the needed size when the buffer is too
    // small. A result of 260 or more therefore counts as not found, just like 0.
    const DWORD shellLength = SearchPathW(nullptr, u"CMD.EXE", nullptr, 260, shell, nullptr);
    m_userShell.Set(shellLength > 0 && shellLength < 260 ? VUnicodeString(shell) : VUnicodeString());
    m_userShellArgs.Set(VUnicodeString());
    m_motdPath.Set(VUnicodeString());
    m_forceTtyMode.Set(false);
    m_forceScreenScrapeMode.Set(false);
    m_logFolder.Set(ProgramFolderPath(kLogFolderTail));
    // The log switches get their defaults from this list and the next. A new topic has to be put
    // into one of them.
    for (VProfile<bool>* on : {&m_logTopicError, &m_logTopicWarning, &m_logTopicInfo, &m_logTopicConnection,
                               &m_logTopicAuthentication, &m_logTopicSftp, &m_logTopicForward, &m_logTopicFtps,
                               &m_logTopicHttps, &m_useW3cLogging, &m_eventLogTopicError, &m_eventLogTopicWarning,
                               &m_eventLogTopicInfo})
        on->Set(true);
    for (VProfile<bool>* off : {&m_logTopicLsa, &m_logTopicDebug, &m_eventLogTopicLsa, &m_eventLogTopicConnection,
                                &m_eventLogTopicAuthentication, &m_eventLogTopicSftp, &m_eventLogTopicForward,
                                &m_eventLogTopicDebug, &m_eventLogTopicFtps, &m_eventLogTopicHttps})
        off->Set(false);
    m_logTopicDebugLevel.Set(1);

    m_keyExchangeMethods.Set(VUnicodeString(kDefaultKexMethods));
    // The second argument asks for "none" to be included. Only the compressions do so, which means
    // data may go uncompressed by default but not unencrypted or without a MAC.
    m_serverToClientCiphers.Set(ProtocolList(SSH2::GetCipherAlgorithm, false));
    m_serverToClientMacs.Set(ProtocolList(SSH2::GetMacAlgorithm, false));
    m_serverToClientCompressions.Set(ProtocolList(SSH2::GetCompressionAlgorithm, true));
    m_compressionLevel.Set(5);
    m_connectionFilterTableV2 = DefaultFilterRules();
    m_portForwardFilterTableV2 = DefaultFilterRules();

    m_subsystemList.Set(VStringArray());
    m_enableAuthenticationBanner.Set(true);
    m_authenticationBannerPath.Set(VUnicodeString());
    m_fireFileTriggersOnError.Set(true);
    m_useShortUsernameForTriggers.Set(false);
    m_smtpUsername.Set(u"");
    m_smtpPassword.Set(u"");
    m_smtpPort.Set(25);
    m_smtpAddress.Set(VUnicodeString());
    m_smtpEnableTls.Set(true);
    // Clears the definitions; Load may fill them again from the single trigger values of older
    // configurations.
    m_triggers.GetValue().RemoveAll();
    m_sendDisconnectErrorsToClient.Set(false);

    VStringArray allowed;
    SetDefaultAuthentications(allowed);
    m_authenticationsAllowed.Set(allowed);
    m_authenticationsRequired.Set(VStringArray());
    m_enableDeprecatedGssapi.Set(false);

    m_radiusAuthenticationOrder.Set(0);
    m_radiusSharedSecret.Set(u"");
    // Resolved from the local host name each time the defaults are set, and left empty when that
    // lookup fails.
    m_radiusNasAddress.Set(LocalHostAddress());
    m_radiusNasPort.Set(3);
    m_radiusServerAddress.Set(VUnicodeString());
    m_radiusServerPort.Set(1812);
    m_radiusTimeout.Set(6);
    m_radiusRetries.Set(3);

    m_enableSharingForSftpOpen.Set(false);
    m_useUnixFormatForSftpFileListing.Set(true);
    m_useServerTimestampForSftpUploads.Set(false);
    m_sessionChannelWindowSize.Set(131072);
    m_sessionChannelMaximumPacket.Set(32768);
    m_allowPasswordOnly.Set(false);
    m_crlCheckingEnabled.Set(true);
    m_crlChainOptions.Set(0);
    m_crlUseCacheOnly.Set(false);
    m_autoCreateUserVirtualRootPath.Set(false);
    m_useShortUsernameForCertificateMap.Set(false);

    // The list stored under the older name becomes the default of the V2 setting. Without one in
    // the key, or without a key, this is an empty list.
    VProfile2<CertificateMapArray, ProfileCertificateMaps> olderMaps;
    olderMaps.LoadOrDefault(key, u"Certificate Map List", CertificateMapArray());
    m_certificateMapListV2.Set(olderMaps.GetValue());

    // The mask contains both 0x2 and 0x20, so the one-time rewrite in ValidateAccessControl leaves
    // this default as it is.
    m_accessControl.Set(AdministratorOwnedDescriptor(g_accessControlRights, 0x1EF, this));
    // Left off by default, so a configuration without this value goes through the rewrite in
    // ValidateAccessControl once.
    m_execMigrationDone.Set(false);

    VirtualRootArray roots;
    VirtualRoot unrestricted;
    VUnicodeString sftpRoot;
    if (key != nullptr)
        key->GetString(u"SFTP Root Folder", sftpRoot);
    // The older SFTP root folder decides who gets this first root. Without such a folder, Everyone
    // gets 0xFFFF on it and it is the sole root. With one, say D:\Data, Everyone gets no entry
    // here and has 0xFFFF on a second root instead, with the alias SFTP and that path. Accounts
    // confined to the folder before the change thus stay confined to it.
    unrestricted.m_users.Set(
        AdministratorOwnedDescriptor(g_virtualRootRights, sftpRoot.IsEmpty() ? 0xFFFF : 0, this));
    roots.push_back(unrestricted);
    if (!sftpRoot.IsEmpty())
    {
        VirtualRoot sftp;
        sftp.m_alias = u"SFTP";
        sftp.m_path = sftpRoot;
        sftp.m_users.Set(AdministratorOwnedDescriptor(g_virtualRootRights, 0xFFFF, this));
        roots.push_back(sftp);
    }
    m_virtualRoots.SetLookupEntity(this);
    m_virtualRoots.AssignRoots(roots);

    DWORD older = 0;
    // The older DWORD, where the key has it, takes the place of the built-in default 2. The next
    // setting does the same with its default of true, and there any value but 0 counts as true.
    m_loadUserEnvironment.Set(key != nullptr && key->GetDword(u"SFTP Loads User Environment", older)
                                  ? static_cast<int>(older)
                                  : 2);
    m_useSingleVirtualRoot.Set(key != nullptr && key->GetDword(u"SFTP Use Single Virtual Root", older) ? older != 0
                                                                                                        : true);
    m_sftpEnablePre26VirtualRootCompatibility.Set(false);
    m_refreshFolderMetadataOnWrite.Set(false);
    m_suppressNotSupportedErrors.Set(true);
    m_useKerberosProtocolTransition.Set(false);
    m_maximumConnectionsPerUser.Set(0);
    m_runAsEntries.GetValue().RemoveAll();
    m_syslogFacility.SetDaemonFacility();
    m_syslogServer.Set(VUnicodeString());
    SetProfileValueZero(m_syslogSetting);
    m_ftpsPromptForCertificatePath.Set(true);

    VUnicodeString certificatePath;
    if (key != nullptr)
        key->GetString(u"FTPS Certificate Path", certificatePath);
    // Both FTPS lists are given the same older certificate path, because it was stored once for
    // all addresses.
    MigrateFtpsListenAddresses(key, m_ftpsImplicitListenAddressesV2, u"FTPS Implicit Listen Addresses",
                               certificatePath, listen);
    MigrateFtpsListenAddresses(key, m_ftpsExplicitListenAddressesV2, u"FTPS Explicit Listen Addresses",
                               certificatePath, listen);
    m_ftpsEnablePassivePortRange.Set(false);
    m_ftpsPassivePortRangeMinimum.Set(1025);
    m_ftpsPassivePortRangeMaximum.Set(65535);
    m_ftpsAlternatePasvAddress.Set(VUnicodeString());
    m_ftpsUseAlternatePasvAddress.Set(false);
    m_ftpsSystResponse.Set(VUnicodeString());
    m_httpsServerResponseVersion.Set(VUnicodeString());
    m_httpsRealmName.Set(VUnicodeString(u"Dravik"));
    SetDefaultHttpListenAddresses(m_httpListenAddresses, listen);
    SetDefaultHttpListenAddresses(m_httpsListenAddresses, listen);
    m_httpChunkSizeThreshold.Set(4096);

    m_userDatabaseFile.SetDefault(ProgramFolderPath(u"\\userdb.txt"));
    m_userDatabaseLocalUserName.Set(VUnicodeString());
    m_userDatabaseLocalUserPassword.Set(u"");
    m_userDatabaseHomeDirectory.Set(VUnicodeString());
    m_restrictUserLookupToLocalAccounts.Set(false);
    // The host placeholder is stored unresolved as part of the text.
    m_serverPrincipleName.Set(VUnicodeString(u"host@$(HOST)"));
    VStringI hashes;
    // When no support object can be made, the list stays empty and so does the default.
    if (SSH::IAlgorithmSupport* support = SSH::CreateAlgorithmSupport(SSH::SftpHashAlgorithms))
    {
        support->GetList(&hashes);
        support->Release();
    }
    m_sftpHashAlgorithms.Set(VUnicodeString(hashes));

    SetProfileValueZero(m_readReceiptPolicy);
    SetProfileValueZero(m_writeReceiptPolicy);
    m_deleteUnreceiptedFiles = false;
    m_preferredSftpVersion.Set(0);
    m_environmentVariableFilter.Set(List({u"ZEL_*"}));
    for (VProfile<unsigned long>* buffer :
         {&m_transportWriteBufferSize, &m_transportWriteBufferCount, &m_transportReceiveBufferSize,
          &m_transportReceiveBufferCount, &m_portForwardReceiveWindow, &m_portForwardMaxPacket,
          &m_portForwardBufferCount, &m_portForwardBufferSize})
        buffer->Set(0);
    m_bandwidthLimit.Set(0);

    Commit();
}

// Reads the key over the values held and then brings older forms up to date. With migrate false
// there is no security fixup, no writing of defaults and no migration of the single trigger
// values, but older names of lists, host keys and filter tables are still honoured. A null key
// leaves these older values out of account.
void CorvaneConfig::Load(VProfileKey* key, bool migrate)
{
    // Asked before anything is written, because the answer has to describe the key as it was
    // found. A key without listen addresses under either name counts as a new configuration.
    const bool fresh = migrate && ListenAddressesMissing(key);
    if (migrate && !m_readOnly)
    {
        // Only noted for now; Save carries the fixup out before it writes the values.
        if (m_writesWaitForSave)
            m_securityFixupWaits = true;
        else
            ApplySecurityFixup(key);
    }

    VStringArray list;
    DWORD number = 0;
    VUnicodeString text;
    // The values read here are thrown away, as only their presence counts. The flags have to be
    // taken before Save below can write the defaults. Afterwards the newer names would exist in
    // any case, and the values under older names would be ignored.
    m_listenAddressesFound = key != nullptr && key->GetMultiString(u"Listen Addresses", list);
    m_hostKeyListFound = key != nullptr && key->GetMultiString(u"Host Key Filenames", list);
    m_hostKeyFingerprintsFound = key != nullptr && key->GetMultiString(u"Host Key Fingerprints", list);
    m_connectionFilterTableFound = key != nullptr && key->GetMultiString(u"Connection Filter Table V2", list);
    m_portForwardFilterTableFound = key != nullptr && key->GetMultiString(u"Port Forward Filter Table V2", list);
    m_enableUploadTriggerFound = key != nullptr && key->GetDword(u"Enable Upload Trigger", number);
    m_enableDownloadTriggerFound = key != nullptr && key->GetDword(u"Enable Download Trigger", number);
    m_triggersSubkeyFound = key != nullptr && key->SubkeyExists(u"Triggers");
    m_uploadCommandFound = key != nullptr && key->GetString(u"Upload Command", text);
    m_downloadCommandFound = key != nullptr && key->GetString(u"Download Command", text);
    LoadMembers(key);

    // A record whose defaults could not be set holds empty values: written, they would replace the defaults.
    if (fresh && !m_readOnly && !m_initFailed)
    {
        // The flag makes the next Save write the full set, even if the caller does not force it.
        if (m_writesWaitForSave)
            m_defaultsWait = true;
        else
            Save(key, true);
    }

    Validate();

    // The older list counts only when the newer value was absent from the key, so a configuration
    // that has both keeps the newer one.
    if (!m_listenAddressesFound && key != nullptr && key->GetMultiString(u"Listen V4 Addresses", list))
        m_listenAddresses.Set(list);
    // The older single trigger values belong to the server's own configuration: a subconfiguration file without
    // trigger definitions keeps the definitions it was copied with.
    if (migrate && !m_triggersSubkeyFound)
        MigrateTriggers(key);

    // The Port value fills in the listen addresses that have no port of their own. A missing
    // value, or one above 65535, leaves 22, and the cast further down relies on that limit.
    DWORD port = 22;
    if (key != nullptr && key->GetDword(u"Port", number) && number <= 65535)
        port = number;
    ApplyDefaultPortToList(m_listenAddresses.GetValue(), static_cast<USHORT>(port));
    // The addresses are changed in place inside the setting. Implicit FTPS gets 990, explicit FTPS
    // gets 21.
    for (auto [setting, defaultPort] : {std::pair{&m_ftpsImplicitListenAddressesV2, 990},
                                        std::pair{&m_ftpsExplicitListenAddressesV2, 21}})
        for (std::uint32_t i = 0; i < setting->GetValue().GetCount(); ++i)
            ApplyDefaultPort(setting->GetValue().GetAt(i).m_address, static_cast<USHORT>(defaultPort));
    // A loop of its own, because the HTTP settings have another type than the FTPS ones and a
    // single initializer list cannot hold both.
    for (auto [setting, defaultPort] :
         {std::pair{&m_httpListenAddresses, 80}, std::pair{&m_httpsListenAddresses, 443}})
        for (std::uint32_t i = 0; i < setting->GetValue().GetCount(); ++i)
            ApplyDefaultPort(setting->GetValue().GetAt(i).m_address, static_cast<USHORT>(defaultPort));

    // An earlier configuration named a single host key; it becomes a list of one. An empty name is
    // ignored, so that it does not displace the default key file.
    if (!m_hostKeyListFound && key != nullptr && key->GetString(u"Host Key Filename", text) && !text.IsEmpty())
        m_hostKeyFilenames.Set(List({text}));
    if (!m_hostKeyFingerprintsFound && key != nullptr && key->GetString(u"Host Key Fingerprint", text))
        m_hostKeyFingerprints.GetValue().Add(text);
    // An older table replaces the default rules as a whole instead of being added to them.
    // Otherwise the default rules, which allow everything, would stay in front of the configured
    // ones.
    if (!m_connectionFilterTableFound && key != nullptr && key->GetMultiString(u"Connection Filter Table", list))
        m_connectionFilterTableV2 = list;
    if (!m_portForwardFilterTableFound && key != nullptr && key->GetMultiString(u"Port Forward Filter Table", list))
        m_portForwardFilterTableV2 = list;

    const VUnicodeString& compressions = m_serverToClientCompressions.GetValue();
    // Just these two lists are exchanged for the one the SSH2 layer offers now. Any other choice,
    // such as "none" alone, is taken as deliberate and kept.
    if (compressions == u"zlib,none" || compressions == u"none,zlib")
        m_serverToClientCompressions.Set(ProtocolList(SSH2::GetCompressionAlgorithm, true));

    // These two come last, because they work on the authentication settings as finally loaded. The
    // check reports on the allowed list as configured, without the password method that the next
    // call may add.
    CheckRequiredAuthentications();
    BuildEffectiveAuthentications();
}

// Passes each path listed below to the callback by reference, so the callback changes the setting
// in place. RemapPaths and NormalizePaths share this list, and a new path setting has to be added
// here to take part in both. The network map is not included, because both callers let it handle
// its own paths.
template <class Rewrite>
void CorvaneConfig::RewritePaths(Rewrite rewrite)
{
    using PathSetting = VProfile2<VUnicodeString, VProfileSz>;
    // The user database file moves with the others: an import writes the file it carries into the new folder.
    // Only the path changes here; the database held keeps the file it was read from.
    for (PathSetting* setting : std::initializer_list<PathSetting*> {&m_denyHostsFile, &m_motdPath,
                                                                     &m_authenticationBannerPath, &m_logFolder,
                                                                     &m_publicKeyFolder, &m_commonPublicKeyFolder,
                                                                     &m_userDatabaseFile})
        rewrite(setting->GetValue());
    // "CAPI:" names a certificate in the certificate stores, not a file.
    const auto certificate = [&rewrite](VUnicodeString& path) {
        if (path.Left(5).CompareNoCase(u"CAPI:") != 0)
            rewrite(path);
    };
    for (auto* addresses : {&m_ftpsImplicitListenAddressesV2, &m_ftpsExplicitListenAddressesV2})
        for (std::uint32_t i = 0; i < addresses->GetValue().GetCount(); ++i)
            certificate(addresses->GetValue().GetAt(i).m_certificatePath);
    for (std::uint32_t i = 0; i < m_httpsListenAddresses.GetValue().GetCount(); ++i)
        certificate(m_httpsListenAddresses.GetValue().GetAt(i).m_certificatePath);
    VStringArray& hostKeys = m_hostKeyFilenames.GetValue();
    for (size_t i = 0; i < hostKeys.GetCount(); ++i)
        rewrite(hostKeys[i]);
    for (VirtualRoot& root : m_virtualRoots.GetValue())
        rewrite(root.m_path);
    UserConfigArray& userMap = m_subconfigurationUserMap.GetValue();
    for (std::uint32_t i = 0; i < userMap.GetCount(); ++i)
        rewrite(userMap.GetAt(i)->m_path);
}

// Moves paths from the source folder to the target folder, as is needed when a configuration goes
// to another place. RemapPath decides for each path what becomes of it.
void CorvaneConfig::RemapPaths(const VUnicodeString& source, const VUnicodeString& target)
{
    RewritePaths([&source, &target](VUnicodeString& path) { RemapPath(source, target, path); });
    m_subconfigurationNetworkMap.GetValue().RemapPaths(source, target);
}

void CorvaneConfig::NormalizePaths()
{
    RewritePaths([](VUnicodeString& path) {
        // An empty path is passed over, so a setting that names no file stays that way.
        if (!path.IsEmpty())
            VMakeLongPathName(path);
    });
    m_subconfigurationNetworkMap.GetValue().RemapPaths(VUnicodeString(), VUnicodeString());
}

// Moves the default paths along when the program folder is no longer the one the configuration was
// written for. The former folder is not stored anywhere here; it is worked out from the host key
// path and then confirmed by the public key folder. If either of them is not the default of that
// folder, the paths are taken as chosen by hand and nothing changes.
void CorvaneConfig::FollowProgramFolder()
{
    VStringArray& hostKeys = m_hostKeyFilenames.GetValue();
    // The default list has exactly one key, so none or several means that it was edited.
    if (hostKeys.GetCount() != 1)
        return;
    const VUnicodeString key = hostKeys.GetAt(0);
    const size_t tail = VUnicodeString(kHostKeyTail).GetLength();
    // The key has to be longer than the tail, or no folder would be left in front of it.
    if (key.GetLength() <= tail)
        return;
    // Cuts the tail off by length alone: "C:\Old\hostkey" less the 8 characters of "\hostkey"
    // leaves "C:\Old". Whether the cut part really was the tail is settled by the comparison
    // below.
    const VUnicodeString former = key.Left(key.GetLength() - tail);
    const VUnicodeString folder = GetServerProgramFolder();
    // Building the path again and comparing it rejects a key file that merely has a name of the
    // same length, such as "\mykey01". FolderPath also brings in the right separators, so the test
    // works for a Linux folder as well.
    if (former == folder || FolderPath(former, kHostKeyTail) != key ||
        FolderPath(former, kPublicKeyFolderTail) != m_publicKeyFolder.GetValue())
        return;
    hostKeys.GetAt(0) = FolderPath(folder, kHostKeyTail);
    m_publicKeyFolder.Set(FolderPath(folder, kPublicKeyFolderTail));
    // The log folder is judged on its own: one that was changed by hand stays, while the keys
    // still move.
    if (m_logFolder.GetValue() == FolderPath(former, kLogFolderTail))
        m_logFolder.Set(FolderPath(folder, kLogFolderTail));
    // The switch was turned off by the key of the former folder: this folder's is made where it is missing.
    if (GetFileAttributesW(hostKeys.GetAt(0)) == INVALID_FILE_ATTRIBUTES)
        m_autoGenerateHostKey.Set(true);
}

// Puts the restrictive protection on the configuration key, once in the life of that key.
void CorvaneConfig::ApplySecurityFixup(VProfileKey* key)
{
    DWORD done = 0;
    // A mark of 0 counts as not done. Once the mark is set, later loads leave the key alone, so
    // permissions that an administrator changes afterwards are not overwritten.
    if (key == nullptr || (key->GetDword(u"Security Fixup Done", done) && done != 0))
        return;
    const VSecurityDescriptor security = GetConfigurationFixupSecurity();
    // The mark follows a protection that took: a failure is reported and tried again at the next load.
    if (!key->SetKeySecurity(&security))
    {
        VReportMessageParams reason;
        reason.Assign(key->GetError());
        LogConfigMessage(ConfigTopicError, MSG_CONFIG_KEY_SECURITY_FAILED, reason.GetTextOneLine());
        return;
    }
    key->SetDword(u"Security Fixup Done", 1);
}

// Carries out what Load held back and then writes the values. The protection goes on first, so
// that the values are written into a key that already has it.
bool CorvaneConfig::Save(VProfileKey* key, bool force)
{
    // The exchange clears the flag before the attempt, so it is made once for each time it was
    // held back, whatever the outcome.
    if (std::exchange(m_securityFixupWaits, false))
        ApplySecurityFixup(key);
    // Waiting defaults force a full write. The flag is dropped only after a success, so a failed
    // save leaves the next one to write them again.
    const bool saved = VProfileStruct<CorvaneConfig>::Save(key, force || m_defaultsWait);
    if (saved)
        m_defaultsWait = false;
    return saved;
}

// Takes the record back to the state held in before. The two waiting flags have to come back too:
// Save cleared them, and without this the next Save would leave out the protection and the
// defaults. The argument has to be a CorvaneConfig, as the cast relies on it.
void CorvaneConfig::UndoSave(const VProfileData& before)
{
    VProfileStruct<CorvaneConfig>::UndoSave(before);
    const auto& record = static_cast<const CorvaneConfig&>(before);
    m_securityFixupWaits = record.m_securityFixupWaits;
    m_defaultsWait = record.m_defaultsWait;
}

// True for a null key as well. The older name is checked too, so that a configuration from before
// the rename is not taken for a new one and overwritten with defaults.
bool CorvaneConfig::ListenAddressesMissing(VProfileKey* key) const
{
    VStringArray list;
    return key == nullptr ||
           (!key->GetMultiString(m_listenAddresses.GetName(), list) &&
            !key->GetMultiString(u"Listen V4 Addresses", list));
}

// Replaces the contents of the list, so it can also be used to reset one that is already filled.
void CorvaneConfig::SetDefaultAuthentications(VStringArray& list)
{
    list.RemoveAll();
    for (const WCHAR* method : {u"password", u"publickey", u"gssapi-with-mic", u"gssapi-keyex"})
        list.Add(VUnicodeString(method));
}

void CorvaneConfig::MigrateFtpsListenAddresses(VProfileKey* key, ProfileFtpsListenAddresses& setting,
                                               const WCHAR* olderName, const VUnicodeString& certificatePath,
                                               const VStringArray& defaults)
{
    VProfile2<VStringArray, VProfileMultiSz> older;
    older.LoadOrDefault(key, olderName, defaults);
    FtpsListenAddressArray addresses;
    for (size_t i = 0; i < older.GetValue().GetCount(); ++i)
    {
        FtpsListenAddress address;
        address.m_address = older.GetValue()[i];
        address.m_certificatePath = certificatePath;
        addresses.Add(address);
    }
    setting.Set(addresses);
}

// Fills in the address only; the other fields of each record keep what ListenAddress starts with.
void CorvaneConfig::SetDefaultHttpListenAddresses(ProfileHttpListenAddresses& setting, const VStringArray& addresses)
{
    HttpListenAddressArray records;
    for (size_t i = 0; i < addresses.GetCount(); ++i)
    {
        ListenAddress address;
        address.m_address = addresses[i];
        records.Add(address);
    }
    setting.Set(records);
}

// Builds trigger definitions from the single enable and command values that earlier configurations
// used. Load calls it only when the key has no Triggers subkey, since the definitions there would
// otherwise be replaced.
void CorvaneConfig::MigrateTriggers(VProfileKey* key)
{
    DWORD wait = 0;
    if (key != nullptr)
        key->GetDword(u"Trigger Wait Seconds", wait);
    TriggerInfoArray& triggers = m_triggers.GetValue();
    auto migrate = [&](const WCHAR* event, bool enabled, const VUnicodeString& command) {
        // The event is emptied first, so running the migration again does not leave a definition
        // twice.
        triggers.ClearEvent(event);
        // An event that is neither enabled nor has a command gets no definition. One that is
        // switched off but has a command is kept as disabled, so the command is not lost; one that
        // is enabled without a command gets a definition with no action.
        if (!enabled && command.IsEmpty())
            return;
        auto* definition = new TriggerInfo(this);
        definition->m_enabled = enabled ? 1 : 0;
        if (!command.IsEmpty())
            definition->AddAction(new ActionInfoCommand(command, wait));
        triggers.Add(event, definition);
    };
    // Gives 0 for a missing value and tells through present whether the key had it.
    auto readDword = [&](const WCHAR* name, bool& present) {
        DWORD value = 0;
        present = key != nullptr && key->GetDword(name, value);
        return value;
    };
    auto readString = [&](const WCHAR* name) {
        VUnicodeString value;
        if (key != nullptr)
            key->GetString(name, value);
        return value;
    };

    // Upload and download went through two sets of names, the older one with SFTP in it. The flags
    // come from Load and say which set holds each value.
    const struct
    {
        const WCHAR* event;
        bool enableFound;
        bool commandFound;
        const WCHAR* enableName;
        const WCHAR* olderEnableName;
        const WCHAR* commandName;
        const WCHAR* olderCommandName;
    } transfers[] = {{u"Upload", m_enableUploadTriggerFound, m_uploadCommandFound, u"Enable Upload Trigger",
                      u"Enable SFTP Upload Trigger", u"Upload Command", u"SFTP Upload Command"},
                     {u"Download", m_enableDownloadTriggerFound, m_downloadCommandFound, u"Enable Download Trigger",
                      u"Enable SFTP Download Trigger", u"Download Command", u"SFTP Download Command"}};
    for (const auto& transfer : transfers)
    {
        bool present = false;
        // The choice is made for each value separately. A key with "Enable Upload Trigger" and
        // only "SFTP Upload Command" gives an upload trigger that takes its switch from the newer
        // name and its command from the older one.
        const DWORD enabled =
            readDword(transfer.enableFound ? transfer.enableName : transfer.olderEnableName, present);
        const VUnicodeString command =
            readString(transfer.commandFound ? transfer.commandName : transfer.olderCommandName);
        migrate(transfer.event, present && enabled != 0, command);
    }

    // These events have just one set of names, so no choice is needed.
    const struct
    {
        const WCHAR* event;
        const WCHAR* commandName;
        const WCHAR* enableName;
    } others[] = {{u"Failed Authentication", u"Failed Auth Command", u"Enable Failed Auth Trigger"},
                  {u"Login", u"Login Command", u"Enable Login Trigger"},
                  {u"Logout", u"Logout Command", u"Enable Logout Trigger"},
                  {u"File Rename", u"File Rename Command", u"Enable File Rename Trigger"},
                  {u"File Delete", u"File Delete Command", u"Enable File Delete Trigger"},
                  {u"Folder Create", u"Folder Create Command", u"Enable Folder Create Trigger"},
                  {u"Folder Rename", u"Folder Rename Command", u"Enable Folder Rename Trigger"},
                  {u"Folder Delete", u"Folder Delete Command", u"Enable Folder Delete Trigger"}};
    for (const auto& other : others)
    {
        bool present = false;
        const DWORD enabled = readDword(other.enableName, present);
        migrate(other.event, present && enabled != 0, readString(other.commandName));
    }
}

// Warns about required methods that are not allowed, as a client could not satisfy them. It only
// reports; neither list is changed. An empty allowed list is not checked.
void CorvaneConfig::CheckRequiredAuthentications()
{
    const VStringArray& allowed = m_authenticationsAllowed.GetValue();
    if (allowed.GetCount() == 0)
        return;
    VUnicodeString missing;
    const VStringArray& required = m_authenticationsRequired.GetValue();
    for (size_t i = 0; i < required.GetCount(); ++i)
        if (allowed.Find(required[i]) < 0)
        {
            // Puts the separator in front of all names but the first, which gives "publickey,
            // gssapi-keyex" for two missing methods.
            if (!missing.IsEmpty())
                missing += u", ";
            missing += required[i];
        }
    if (!missing.IsEmpty())
        LogConfigMessage(ConfigTopicWarning, MSG_CONFIG_REQUIRED_NOT_ALLOWED, missing);
}

// Derives the list in effect from the allowed methods, adding password when m_allowPasswordOnly
// asks for it and it is not there yet. The addition goes into the effective list, not into
// m_authenticationsAllowed. As the list is set afresh each time, the method can be called
// repeatedly.
void CorvaneConfig::BuildEffectiveAuthentications()
{
    m_effectiveAuthentications.SetName(m_authenticationsAllowed.GetName());
    m_effectiveAuthentications.Set(m_authenticationsAllowed.GetValue());
    if (m_allowPasswordOnly.GetValue() && m_authenticationsAllowed.GetValue().Find(u"password") < 0)
        m_effectiveAuthentications.GetValue().Add(VUnicodeString(u"password"));
}

// Needed after the allowed methods or m_allowPasswordOnly are changed outside Load, because the
// effective list does not follow them by itself.
void CorvaneConfig::RefreshAuthenticationMethods()
{
    BuildEffectiveAuthentications();
}

// Switches persistence on or off for the settings that hold account names and secrets, and passes
// the choice on to the lists whose entries contain some. A new setting of this kind has to be
// added here to follow the switch.
void CorvaneConfig::SetCredentials(bool credentials)
{
    for (auto* credential :
         {&m_domainControllerUsername, &m_domainControllerPassword, &m_smtpUsername, &m_smtpPassword,
          &m_radiusSharedSecret, &m_userDatabaseLocalUserPassword})
        credential->SetPersist(credentials);
    m_userDatabaseLocalUserName.SetPersist(credentials);
    m_triggers.SetCredentials(credentials);
    m_runAsEntries.SetCredentials(credentials);
    for (auto* addresses : {&m_ftpsImplicitListenAddressesV2, &m_ftpsExplicitListenAddressesV2})
        addresses->SetCredentials(credentials);
    for (auto* addresses : {&m_httpListenAddresses, &m_httpsListenAddresses})
        addresses->SetCredentials(credentials);
}

// The text configuration has a single number where the stored form has a switch and a number. With
// a reader, 0 therefore turns the limit off and is kept, and any other value turns it on. Without
// a reader the stored switch stands. While the limit is on, the number is held between 1 and 20,
// so 50 becomes 20. A corrected value counts as valid, so the result is true.
bool CorvaneConfig::ValidateAuthenticationRetries(IProfileTextReader* reader, int)
{
    if (reader != nullptr)
        m_limitAuthenticationRetries.Set(m_maximumAuthenticationRetries.GetValue() != 0);
    if (m_limitAuthenticationRetries.GetValue())
        ApplyRange(m_maximumAuthenticationRetries, Clamp(m_maximumAuthenticationRetries.GetValue(), 1, 20), reader);
    return true;
}

// Works like the retry check, with 0 in a text configuration meaning no timeout. There is a lower
// bound but no upper one: 10 becomes 30, and 5000 stays.
bool CorvaneConfig::ValidateAuthenticationTimeout(IProfileTextReader* reader, int)
{
    if (reader != nullptr)
        m_useAuthenticationTimeout.Set(m_authenticationTimeout.GetValue() != 0);
    if (m_useAuthenticationTimeout.GetValue())
        ApplyRange(m_authenticationTimeout, std::max(m_authenticationTimeout.GetValue(), 30), reader);
    return true;
}

// There is no switch here, so 0 does not turn the exchange off but becomes 600, the lowest value
// allowed.
bool CorvaneConfig::ValidateKeyReExchangeTimeout(IProfileTextReader* reader, int)
{
    ApplyRange(m_keyReExchangeTimeout, Clamp(m_keyReExchangeTimeout.GetValue(), 600, 604800), reader);
    return true;
}

// Follows the same pattern of switch and number: 0 in a text configuration turns the timeout off,
// 20 becomes 60, and values above 2592000 are cut to it. With the switch off the number is left as
// it is, even if out of range.
bool CorvaneConfig::ValidateIdleTimeout(IProfileTextReader* reader, int)
{
    if (reader != nullptr)
        m_enableIdleTimeout.Set(m_idleTimeout.GetValue() != 0);
    if (m_enableIdleTimeout.GetValue())
        ApplyRange(m_idleTimeout, Clamp(m_idleTimeout.GetValue(), 60, 2592000), reader);
    return true;
}

// Here 0 is within the range and is also the default, so only negative and very large values are
// changed.
bool CorvaneConfig::ValidateIdleNoopTimeout(IProfileTextReader* reader, int)
{
    ApplyRange(m_idleNoopTimeout, Clamp(m_idleNoopTimeout.GetValue(), 0, 2592000), reader);
    return true;
}

// A level outside 1 to 9 goes back to the default instead of the nearest bound: both 0 and 12
// become 5.
bool CorvaneConfig::ValidateCompressionLevel(IProfileTextReader* reader, int)
{
    const int level = m_compressionLevel.GetValue();
    ApplyRange(m_compressionLevel, level < 1 || level > 9 ? 5 : level, reader);
    return true;
}

// Anything but 0, 1 or 2 goes back to the default 0, not to the nearest bound, so 7 becomes 0 and
// not 2.
bool CorvaneConfig::ValidateCrlChainOptions(IProfileTextReader* reader, int)
{
    const int options = m_crlChainOptions.GetValue();
    ApplyRange(m_crlChainOptions, options < 0 || options > 2 ? 0 : options, reader);
    return true;
}

// The unsigned bounds match the type of the setting, which the template needs to deduce a single
// type. A size of 100 becomes 256.
bool CorvaneConfig::ValidateSessionChannelWindowSize(IProfileTextReader* reader, int)
{
    ApplyRange(m_sessionChannelWindowSize, Clamp(m_sessionChannelWindowSize.GetValue(), 256u, 0x7FFFFFFu), reader);
    return true;
}

// The default of 32768 lies within the bounds; 40000 would be cut to 35000.
bool CorvaneConfig::ValidateSessionChannelMaximumPacket(IProfileTextReader* reader, int)
{
    ApplyRange(m_sessionChannelMaximumPacket, Clamp(m_sessionChannelMaximumPacket.GetValue(), 256u, 35000u), reader);
    return true;
}

// The key exchange, cipher, MAC and compression checks differ only in the setting and the
// validator they hand to ValidateAlgorithmList. Each fails when none of the configured names is
// accepted.
bool CorvaneConfig::ValidateKexMethods(IProfileTextReader* reader, int reserved)
{
    return ValidateAlgorithmList(m_keyExchangeMethods, SSH2::ValidateKexAlgorithms, SSH2::GetKeyExchangeMethod,
                                 reader, reserved);
}

bool CorvaneConfig::ValidateCiphers(IProfileTextReader* reader, int reserved)
{
    return ValidateAlgorithmList(m_serverToClientCiphers, SSH2::ValidateCipherAlgorithms, SSH2::GetCipherAlgorithm,
                                 reader, reserved);
}

bool CorvaneConfig::ValidateMacs(IProfileTextReader* reader, int reserved)
{
    return ValidateAlgorithmList(m_serverToClientMacs, SSH2::ValidateMacAlgorithms, SSH2::GetMacAlgorithm, reader,
                                 reserved);
}

bool CorvaneConfig::ValidateCompressions(IProfileTextReader* reader, int reserved)
{
    return ValidateAlgorithmList(m_serverToClientCompressions, SSH2::ValidateCompressionAlgorithms,
                                 SSH2::GetCompressionAlgorithm, reader, reserved);
}

// Rewrites an access list from the time before remote execution had a right of its own, so that
// accounts keep what they could do. It must run only once: afterwards the two rights can be set
// separately, and a second run would overwrite that choice.
bool CorvaneConfig::ValidateAccessControl(IProfileTextReader*, int)
{
    if (m_execMigrationDone.GetValue())
        return true;
    // Set before the early return below, so a descriptor without a DACL also counts as done.
    m_execMigrationDone.Set(true);
    VSecurityDescriptor descriptor = m_accessControl.GetValue();
    // Without a DACL everyone has every right, remote execution included; an empty one would shut everyone out.
    if (descriptor.GetDacl() == nullptr)
        return true;
    // The entries are changed in this separate VAcl and put back afterwards, so m_accessControl
    // changes in one step.
    VAcl rewritten(descriptor.GetDacl());
    VAclIterator entries(rewritten);
    BYTE type = 0;
    ACCESS_MASK* mask = nullptr;
    PSID sid = nullptr;
    // The mask points into the list, so writing through it changes the entry itself. The entry
    // type is not looked at, which means that an entry denying the shell comes to deny remote
    // execution too. As examples, 0x3 becomes 0x23 and 0x21 becomes 0x1.
    while (entries.NextMutable(type, sid, mask))
    {
        // Remote execution was part of the shell right before it had a right of its own.
        if (*mask & 0x2)
            *mask |= 0x20;
        else
            *mask &= ~static_cast<ACCESS_MASK>(0x20);
    }
    descriptor.SetDacl(rewritten.Get());
    m_accessControl.Set(descriptor);
    return true;
}

// Replaces the configured list with what the validator accepts of it. The setting is overwritten
// even when nothing is left, and false is returned in that case alone.
bool CorvaneConfig::ValidateAlgorithmList(VProfile2<VUnicodeString, VProfileSz>& setting,
                                          void (*validator)(const char*, IString*), const char* (*)(int),
                                          IProfileTextReader*, int)
{
    // Kept from before the setting is overwritten, so the error message can quote the list as it
    // was configured.
    const VString given(setting.GetValue());
    VStringI accepted;
    validator(given, &accepted);
    setting.Set(VUnicodeString(static_cast<const VString&>(accepted)));
    if (!accepted.IsEmpty())
        return true;
    // Not one algorithm of the category is left: every negotiation of it would fail.
    LogConfigMessage(ConfigTopicError, MSG_CONFIG_ALGORITHM_LIST_EMPTY, setting.GetName(), VUnicodeString(given));
    return false;
}

// Hands the fixed list of public key algorithms to the SSH2 layer in serialised form. The buffer
// belongs to this method until the final Release.
void CorvaneConfig::ApplyPublicKeyAlgorithms()
{
    VStringArray names;
    for (const char* name : kPublicKeyAlgorithms)
        names.Add(VUnicodeString(name));
    auto* buffer = new VBasicBuffer(256, false);
    // Through IBuffer: its one Append takes byte counts, which is what the serialised form hands it.
    names.Serialize(static_cast<IBuffer*>(buffer));
    SSH2::SetPublicKeyAlgorithms(buffer);
    buffer->Release();
}

// Looks in the user database only, so a system account gives SidUnknown here. The name is
// optional, and it is set to an empty text when nothing was found.
int CorvaneConfig::LookupSid(PSID sid, IString* name)
{
    VUnicodeString found;
    FindUserDatabaseEntityBySid(found, sid);
    if (name != nullptr)
        name->Set(static_cast<const WCHAR*>(found), Str::NotSensitive);
    // The domain SID of the database stands for the domain and not for an account in it, so it is
    // reported as omitted whether or not a name was found.
    if (GetUserDatabaseDomainSid().IsEqual(sid))
        return SidOmitted;
    return found.IsEmpty() ? SidUnknown : SidNamed;
}

// Returns 0 on success and 1 otherwise, and sid is written only on success. The caller then owns
// the bytes and has to free them with delete[] as a BYTE array, as GetAccountSid does.
int CorvaneConfig::LookupName(const WCHAR* name, PSID* sid)
{
    IUserDatabase* database = m_userDatabaseFile.GetUserDatabase();
    if (database == nullptr || sid == nullptr)
        return 1;
    VUnicodeString domain;
    VUnicodeString account;
    // Separates a leading domain from the account, because the database is asked for the two
    // apart.
    VSplitAccountName(VUnicodeString(name), domain, account);
    // Copies, not the database's own entity: the service may read the file again meanwhile.
    UserDatabaseUser user;
    UserDatabaseGroup group;
    VSid found;
    if (!database->LookupAccountName(account, domain, false))
        return 1;
    // Users are tried before groups, so a user wins over a group of the same name.
    if (database->GetUser(account, user))
        found = user.GetSid();
    else if (database->GetGroup(account, group))
        found = group.GetSid();
    if (found.IsNull())
        return 1;
    const DWORD length = GetLengthSid(found);
    // The SID found belongs to a local object that ends with this method, so the caller gets bytes
    // of its own.
    auto* copy = new BYTE[length];
    CopySid(length, copy, found);
    *sid = copy;
    return 0;
}

// Returns the same string it fills, which is emptied when there is no user database.
VUnicodeString& CorvaneConfig::FindUserDatabaseEntityBySid(VUnicodeString& out, PSID sid)
{
    IUserDatabase* database = m_userDatabaseFile.GetUserDatabase();
    out = database != nullptr ? database->LookupAccountSid(sid) : VUnicodeString();
    return out;
}

bool CorvaneConfig::IsPublicKeyRequired() const
{
    return m_authenticationsRequired.GetValue().Find(u"publickey") >= 0;
}

// The user database is asked first, so its accounts take precedence; the system is asked only when
// the database has no name for the SID.
VUnicodeString CorvaneConfig::GetAccountName(PSID sid)
{
    VUnicodeString name;
    FindUserDatabaseEntityBySid(name, sid);
    if (!name.IsEmpty())
        return name;
    VLsaSidLookup lookup;
    SID_NAME_USE use {};
    // A failed lookup gives an empty name, whatever the call may have left in the string.
    if (!lookup.LookupSid(sid, name, use))
        name.Empty();
    return name;
}

// Has the same precedence as GetAccountName: first the user database, then the system accounts.
VSid CorvaneConfig::GetAccountSid(const WCHAR* name)
{
    VSid result;
    PSID own = nullptr;
    if (LookupName(name, &own) == 0)
    {
        result.Set(own);
        // LookupName made these bytes with new BYTE[], so they are freed as that type once result
        // has been set from them.
        delete[] static_cast<BYTE*>(own);
        return result;
    }
    return GetSystemAccountSid(name);
}

// Passes over the user database, so a database account of the same name cannot hide the system
// one. When the lookup fails, the result is a VSid that was never set.
VSid CorvaneConfig::GetSystemAccountSid(const WCHAR* name)
{
    VSid result;
    VLsaNameLookup lookup;
    PSID found = nullptr;
    SID_NAME_USE use {};
    // The SID is taken over while lookup still exists, since the pointer was obtained through it.
    if (lookup.LookupName(name, found, use))
        result.Set(found);
    return result;
}
