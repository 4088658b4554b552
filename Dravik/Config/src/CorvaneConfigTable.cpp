/*
 * Binds each stored value name to the configuration member that holds it, and saves a whole
 * configuration on this machine or on another. SaveConfigWithUserDatabase puts settings and user
 * database under one transaction and calls SaveConfigLocked, which chooses between the remote
 * batch of SaveRemote and a local save under the write lock. The outer function and the remote one
 * each copy the configuration before saving and give that copy to UndoSave when the save does not
 * go through. Failure reasons travel in the thread's last error, so the order of calls around it
 * matters. The configuration key path is process-wide state behind its own mutex.
 */
#include "Config/CorvaneConfig.h"
#include "Config/SettingsTransaction.h"

#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <mutex>

// Expands to a lambda without captures, so a row needs no object until the table is walked and the
// configuration is passed in. It returns the member as VProfileData&, which lets one loop handle
// settings of different types, and which means the member's type must derive from VProfileData.
// The lambdas are written inside a member function of CorvaneConfig, so they have the access
// rights of that class.
#define SETTING_MEMBER(member) [](CorvaneConfig& c) -> VProfileData& { return c.member; }
// Calls Load on the member's declared type instead of going through VProfileData. Any member fits
// as long as Load(key) compiles for it, and one that needs more than the key can have its own
// lambda in the same column, as the user database file does.
#define SETTING_LOAD(member) [](CorvaneConfig& c, VProfileKey* key) { c.member.Load(key); }
// Loads the user database file with a second argument, the value of m_enableUserDatabase at that
// moment. The row for Enable User Database stands earlier in the table, so a load in table order
// has already read the flag when this runs. If this row moved above it, Load would get the value
// the flag had before the stored one was read.
#define LOAD_USER_DATABASE                                                                                             \
    [](CorvaneConfig& c, VProfileKey* key) { c.m_userDatabaseFile.Load(key, c.m_enableUserDatabase.GetValue()); }

namespace
{

// Guards g_configurationKeyPath and nothing else. It is not recursive, so neither accessor may be
// called by code that already holds it. Both hold it only for one copy or assignment and call no
// other function of this program's configuration code meanwhile.
std::mutex g_configurationKeyPathLock;
// Stays at Server until SetConfigurationKeyPath is called. The overload of GetServerProgramFolder
// without parameters passes it on as the name of the subkey to search when the root key gives no
// install folder.
VUnicodeString g_configurationKeyPath(u"Server");
} // namespace

// Returns a function-local static array: the rows are built once, on the first call, even if
// several threads arrive together, and the pointer stays valid afterwards, so callers do not free
// it. A row holds the accessor, the stored name, a validator or nullptr, and the loader. A new
// setting needs one row above the closing one, with the same member in both macros; two different
// members would still compile, but the row would then load one and hand out the other. Changing a
// row's text changes the stored name, so values kept under the old text are no longer found.
const VProfileStructEntry<CorvaneConfig>* CorvaneConfig::GetValueNameTable()
{
    // In the order of every walk: save, change test, commit, revert, validation.
    static const VProfileStructEntry<CorvaneConfig> kValueNames[] = {
        {SETTING_MEMBER(m_listenAddresses), u"Listen Addresses", nullptr, SETTING_LOAD(m_listenAddresses)},
        {SETTING_MEMBER(m_keepAlive), u"Keep Alive", nullptr, SETTING_LOAD(m_keepAlive)},
        {SETTING_MEMBER(m_hostKeyFilenames), u"Host Key Filenames", nullptr, SETTING_LOAD(m_hostKeyFilenames)},
        {SETTING_MEMBER(m_hostKeyFingerprints), u"Host Key Fingerprints", nullptr, SETTING_LOAD(m_hostKeyFingerprints)},
        {SETTING_MEMBER(m_autoGenerateHostKey), u"Auto Generate Host Key", nullptr, SETTING_LOAD(m_autoGenerateHostKey)},
        {SETTING_MEMBER(m_connectionLimit), u"Connection Limit", nullptr, SETTING_LOAD(m_connectionLimit)},
        {SETTING_MEMBER(m_revealVersionInfo), u"Reveal Version Info", nullptr, SETTING_LOAD(m_revealVersionInfo)},
        {SETTING_MEMBER(m_identProduct), u"Ident Product", nullptr, SETTING_LOAD(m_identProduct)},
        {SETTING_MEMBER(m_identVersion), u"Ident Version", nullptr, SETTING_LOAD(m_identVersion)},
        {SETTING_MEMBER(m_ftpsIdentVersion), u"FTPS Ident Version", nullptr, SETTING_LOAD(m_ftpsIdentVersion)},
        {SETTING_MEMBER(m_identComment), u"Ident Comment", nullptr, SETTING_LOAD(m_identComment)},
        {SETTING_MEMBER(m_offerHelp), u"Offer Help", nullptr, SETTING_LOAD(m_offerHelp)},
        {SETTING_MEMBER(m_oee), u"OEE", nullptr, SETTING_LOAD(m_oee)},
        {SETTING_MEMBER(m_limitAuthenticationRetries), u"Limit Authentication Retries", nullptr, SETTING_LOAD(m_limitAuthenticationRetries)},
        {SETTING_MEMBER(m_maximumAuthenticationRetries), u"Maximum Authentication Retries", &CorvaneConfig::ValidateAuthenticationRetries, SETTING_LOAD(m_maximumAuthenticationRetries)},
        {SETTING_MEMBER(m_useAuthenticationTimeout), u"Use Authentication Timeout", nullptr, SETTING_LOAD(m_useAuthenticationTimeout)},
        {SETTING_MEMBER(m_authenticationTimeout), u"Authentication Timeout", &CorvaneConfig::ValidateAuthenticationTimeout, SETTING_LOAD(m_authenticationTimeout)},
        {SETTING_MEMBER(m_disallowBlankPasswords), u"Disallow Blank Passwords", nullptr, SETTING_LOAD(m_disallowBlankPasswords)},
        {SETTING_MEMBER(m_enableDomainControllerUser), u"Enable Domain Controller User", nullptr, SETTING_LOAD(m_enableDomainControllerUser)},
        {SETTING_MEMBER(m_domainControllerUsername), u"Domain Controller Username", nullptr, SETTING_LOAD(m_domainControllerUsername)},
        {SETTING_MEMBER(m_domainControllerPassword), u"Domain Controller Password", nullptr, SETTING_LOAD(m_domainControllerPassword)},
        {SETTING_MEMBER(m_keyReExchangeTimeout), u"Key Re-Exchange Timeout", &CorvaneConfig::ValidateKeyReExchangeTimeout, SETTING_LOAD(m_keyReExchangeTimeout)},
        {SETTING_MEMBER(m_enableKeyReExchangeCompatibility), u"Enable Key Re-Exchange Compatibility", nullptr, SETTING_LOAD(m_enableKeyReExchangeCompatibility)},
        {SETTING_MEMBER(m_keyReExchangeMb), u"Key Re-Exchange MB", nullptr, SETTING_LOAD(m_keyReExchangeMb)},
        {SETTING_MEMBER(m_idleTimeout), u"Idle Timeout", &CorvaneConfig::ValidateIdleTimeout, SETTING_LOAD(m_idleTimeout)},
        {SETTING_MEMBER(m_enableIdleTimeout), u"Enable Idle Timeout", nullptr, SETTING_LOAD(m_enableIdleTimeout)},
        {SETTING_MEMBER(m_idleNoopTimeout), u"Idle NOOP Timeout", &CorvaneConfig::ValidateIdleNoopTimeout, SETTING_LOAD(m_idleNoopTimeout)},
        {SETTING_MEMBER(m_denyHostsFile), u"Deny Hosts File", nullptr, SETTING_LOAD(m_denyHostsFile)},
        {SETTING_MEMBER(m_denyHostAfterFailureCount), u"Deny Host After Failure Count", nullptr, SETTING_LOAD(m_denyHostAfterFailureCount)},
        {SETTING_MEMBER(m_denyHostAfterFailure), u"Deny Host After Failure", nullptr, SETTING_LOAD(m_denyHostAfterFailure)},
        {SETTING_MEMBER(m_enableUserDatabase), u"Enable User Database", nullptr, SETTING_LOAD(m_enableUserDatabase)},
        {SETTING_MEMBER(m_publicKeyFolder), u"Public Key Folder", nullptr, SETTING_LOAD(m_publicKeyFolder)},
        {SETTING_MEMBER(m_commonPublicKeyFolder), u"Common Public Key Folder", nullptr, SETTING_LOAD(m_commonPublicKeyFolder)},
        {SETTING_MEMBER(m_rejectRsaPublicKeysWithExponent3), u"Reject RSA Public Keys With Exponent 3", nullptr, SETTING_LOAD(m_rejectRsaPublicKeysWithExponent3)},
        {SETTING_MEMBER(m_maximumPasswordOnlyAttempts), u"Maximum Password Only Attempts", nullptr, SETTING_LOAD(m_maximumPasswordOnlyAttempts)},
        {SETTING_MEMBER(m_allowAutomaticPublicKeySaving), u"Allow automatic public key saving", nullptr, SETTING_LOAD(m_allowAutomaticPublicKeySaving)},
        {SETTING_MEMBER(m_logFilesMaintained), u"Log Files Maintained", nullptr, SETTING_LOAD(m_logFilesMaintained)},
        {SETTING_MEMBER(m_launchRemoteExecUsingCommandShell), u"Launch Remote Exec Using Command Shell", nullptr, SETTING_LOAD(m_launchRemoteExecUsingCommandShell)},
        {SETTING_MEMBER(m_userShell), u"User Shell", nullptr, SETTING_LOAD(m_userShell)},
        {SETTING_MEMBER(m_userShellArgs), u"User Shell Args", nullptr, SETTING_LOAD(m_userShellArgs)},
        {SETTING_MEMBER(m_forceTtyMode), u"Force TTY Mode", nullptr, SETTING_LOAD(m_forceTtyMode)},
        {SETTING_MEMBER(m_forceScreenScrapeMode), u"Force Screen Scrape Mode", nullptr, SETTING_LOAD(m_forceScreenScrapeMode)},
        {SETTING_MEMBER(m_motdPath), u"MOTD Path", nullptr, SETTING_LOAD(m_motdPath)},
        {SETTING_MEMBER(m_logFolder), u"Log Folder", nullptr, SETTING_LOAD(m_logFolder)},
        {SETTING_MEMBER(m_logTopicError), u"Log Topic Error", nullptr, SETTING_LOAD(m_logTopicError)},
        {SETTING_MEMBER(m_logTopicWarning), u"Log Topic Warning", nullptr, SETTING_LOAD(m_logTopicWarning)},
        {SETTING_MEMBER(m_logTopicInfo), u"Log Topic Info", nullptr, SETTING_LOAD(m_logTopicInfo)},
        {SETTING_MEMBER(m_logTopicLsa), u"Log Topic LSA", nullptr, SETTING_LOAD(m_logTopicLsa)},
        {SETTING_MEMBER(m_logTopicConnection), u"Log Topic Connection", nullptr, SETTING_LOAD(m_logTopicConnection)},
        {SETTING_MEMBER(m_logTopicAuthentication), u"Log Topic Authentication", nullptr, SETTING_LOAD(m_logTopicAuthentication)},
        {SETTING_MEMBER(m_logTopicSftp), u"Log Topic SFTP", nullptr, SETTING_LOAD(m_logTopicSftp)},
        {SETTING_MEMBER(m_logTopicForward), u"Log Topic Forward", nullptr, SETTING_LOAD(m_logTopicForward)},
        {SETTING_MEMBER(m_logTopicDebug), u"Log Topic Debug", nullptr, SETTING_LOAD(m_logTopicDebug)},
        {SETTING_MEMBER(m_logTopicDebugLevel), u"Log Topic Debug Level", nullptr, SETTING_LOAD(m_logTopicDebugLevel)},
        {SETTING_MEMBER(m_logTopicFtps), u"Log Topic FTPS", nullptr, SETTING_LOAD(m_logTopicFtps)},
        {SETTING_MEMBER(m_logTopicHttps), u"Log Topic HTTPS", nullptr, SETTING_LOAD(m_logTopicHttps)},
        {SETTING_MEMBER(m_useW3cLogging), u"Use W3C Logging", nullptr, SETTING_LOAD(m_useW3cLogging)},
        {SETTING_MEMBER(m_eventLogTopicError), u"Event Log Topic Error", nullptr, SETTING_LOAD(m_eventLogTopicError)},
        {SETTING_MEMBER(m_eventLogTopicWarning), u"Event Log Topic Warning", nullptr, SETTING_LOAD(m_eventLogTopicWarning)},
        {SETTING_MEMBER(m_eventLogTopicInfo), u"Event Log Topic Info", nullptr, SETTING_LOAD(m_eventLogTopicInfo)},
        {SETTING_MEMBER(m_eventLogTopicLsa), u"Event Log Topic LSA", nullptr, SETTING_LOAD(m_eventLogTopicLsa)},
        {SETTING_MEMBER(m_eventLogTopicConnection), u"Event Log Topic Connection", nullptr, SETTING_LOAD(m_eventLogTopicConnection)},
        {SETTING_MEMBER(m_eventLogTopicAuthentication), u"Event Log Topic Authentication", nullptr, SETTING_LOAD(m_eventLogTopicAuthentication)},
        {SETTING_MEMBER(m_eventLogTopicSftp), u"Event Log Topic SFTP", nullptr, SETTING_LOAD(m_eventLogTopicSftp)},
        {SETTING_MEMBER(m_eventLogTopicForward), u"Event Log Topic Forward", nullptr, SETTING_LOAD(m_eventLogTopicForward)},
        {SETTING_MEMBER(m_eventLogTopicDebug), u"Event Log Topic Debug", nullptr, SETTING_LOAD(m_eventLogTopicDebug)},
        {SETTING_MEMBER(m_eventLogTopicFtps), u"Event Log Topic FTPS", nullptr, SETTING_LOAD(m_eventLogTopicFtps)},
        {SETTING_MEMBER(m_eventLogTopicHttps), u"Event Log Topic HTTPS", nullptr, SETTING_LOAD(m_eventLogTopicHttps)},
        {SETTING_MEMBER(m_keyExchangeMethods), u"Key Exchange Methods", &CorvaneConfig::ValidateKexMethods, SETTING_LOAD(m_keyExchangeMethods)},
        {SETTING_MEMBER(m_serverToClientCiphers), u"Server To Client Ciphers", &CorvaneConfig::ValidateCiphers, SETTING_LOAD(m_serverToClientCiphers)},
        {SETTING_MEMBER(m_serverToClientMacs), u"Server To Client MACs", &CorvaneConfig::ValidateMacs, SETTING_LOAD(m_serverToClientMacs)},
        {SETTING_MEMBER(m_serverToClientCompressions), u"Server To Client Compressions", &CorvaneConfig::ValidateCompressions, SETTING_LOAD(m_serverToClientCompressions)},
        {SETTING_MEMBER(m_compressionLevel), u"Compression Level", &CorvaneConfig::ValidateCompressionLevel, SETTING_LOAD(m_compressionLevel)},
        {SETTING_MEMBER(m_connectionFilterTableV2), u"Connection Filter Table V2", nullptr, SETTING_LOAD(m_connectionFilterTableV2)},
        {SETTING_MEMBER(m_portForwardFilterTableV2), u"Port Forward Filter Table V2", nullptr, SETTING_LOAD(m_portForwardFilterTableV2)},
        {SETTING_MEMBER(m_enableAuthenticationBanner), u"Enable Authentication Banner", nullptr, SETTING_LOAD(m_enableAuthenticationBanner)},
        {SETTING_MEMBER(m_authenticationBannerPath), u"Authentication Banner Path", nullptr, SETTING_LOAD(m_authenticationBannerPath)},
        {SETTING_MEMBER(m_allowPasswordOnly), u"Allow Password Only", nullptr, SETTING_LOAD(m_allowPasswordOnly)},
        {SETTING_MEMBER(m_crlCheckingEnabled), u"CRL Checking Enabled", nullptr, SETTING_LOAD(m_crlCheckingEnabled)},
        {SETTING_MEMBER(m_crlChainOptions), u"CRL Chain Options", &CorvaneConfig::ValidateCrlChainOptions, SETTING_LOAD(m_crlChainOptions)},
        {SETTING_MEMBER(m_crlUseCacheOnly), u"CRL Use Cache Only", nullptr, SETTING_LOAD(m_crlUseCacheOnly)},
        {SETTING_MEMBER(m_autoCreateUserVirtualRootPath), u"Auto Create User Virtual Root Path", nullptr, SETTING_LOAD(m_autoCreateUserVirtualRootPath)},
        {SETTING_MEMBER(m_useShortUsernameForCertificateMap), u"Use Short Username for Certificate Map", nullptr, SETTING_LOAD(m_useShortUsernameForCertificateMap)},
        {SETTING_MEMBER(m_certificateMapListV2), u"Certificate Map List V2", nullptr, SETTING_LOAD(m_certificateMapListV2)},
        {SETTING_MEMBER(m_fireFileTriggersOnError), u"Fire File Triggers On Error", nullptr, SETTING_LOAD(m_fireFileTriggersOnError)},
        {SETTING_MEMBER(m_useShortUsernameForTriggers), u"Use Short Username For Triggers", nullptr, SETTING_LOAD(m_useShortUsernameForTriggers)},
        {SETTING_MEMBER(m_sendDisconnectErrorsToClient), u"Send Disconnect Errors To Client", nullptr, SETTING_LOAD(m_sendDisconnectErrorsToClient)},
        {SETTING_MEMBER(m_smtpUsername), u"SMTP Username", nullptr, SETTING_LOAD(m_smtpUsername)},
        {SETTING_MEMBER(m_smtpPassword), u"SMTP Password", nullptr, SETTING_LOAD(m_smtpPassword)},
        {SETTING_MEMBER(m_smtpPort), u"SMTP Port", nullptr, SETTING_LOAD(m_smtpPort)},
        {SETTING_MEMBER(m_smtpAddress), u"SMTP Address", nullptr, SETTING_LOAD(m_smtpAddress)},
        {SETTING_MEMBER(m_smtpEnableTls), u"SMTP Enable TLS", nullptr, SETTING_LOAD(m_smtpEnableTls)},
        // Before every list of accounts: names in text form are looked up in the database as they load.
        {SETTING_MEMBER(m_userDatabaseFile), u"User Database File", nullptr, LOAD_USER_DATABASE},
        {SETTING_MEMBER(m_triggers), u"Triggers", nullptr, SETTING_LOAD(m_triggers)},
        {SETTING_MEMBER(m_accessControl), u"Access Control", &CorvaneConfig::ValidateAccessControl, SETTING_LOAD(m_accessControl)},
        {SETTING_MEMBER(m_execMigrationDone), u"Exec Migration Done", nullptr, SETTING_LOAD(m_execMigrationDone)},
        {SETTING_MEMBER(m_virtualRoots), u"Virtual Roots", nullptr, SETTING_LOAD(m_virtualRoots)},
        {SETTING_MEMBER(m_loadUserEnvironment), u"Load User Environment", nullptr, SETTING_LOAD(m_loadUserEnvironment)},
        {SETTING_MEMBER(m_useSingleVirtualRoot), u"Use Single Virtual Root", nullptr, SETTING_LOAD(m_useSingleVirtualRoot)},
        {SETTING_MEMBER(m_sftpEnablePre26VirtualRootCompatibility), u"SFTP Enable Pre 2.6 Virtual Root Compatibility", nullptr, SETTING_LOAD(m_sftpEnablePre26VirtualRootCompatibility)},
        {SETTING_MEMBER(m_refreshFolderMetadataOnWrite), u"Refresh Folder Metadata On Write", nullptr, SETTING_LOAD(m_refreshFolderMetadataOnWrite)},
        {SETTING_MEMBER(m_suppressNotSupportedErrors), u"Suppress Not Supported Errors", nullptr, SETTING_LOAD(m_suppressNotSupportedErrors)},
        {SETTING_MEMBER(m_useKerberosProtocolTransition), u"Use Kerberos Protocol Transition", nullptr, SETTING_LOAD(m_useKerberosProtocolTransition)},
        {SETTING_MEMBER(m_maximumConnectionsPerUser), u"Maximum Connections Per User", nullptr, SETTING_LOAD(m_maximumConnectionsPerUser)},
        {SETTING_MEMBER(m_runAsEntries), u"RunAs Entries", nullptr, SETTING_LOAD(m_runAsEntries)},
        {SETTING_MEMBER(m_subconfigurationNetworkMap), u"Subconfiguration Network Map", nullptr, SETTING_LOAD(m_subconfigurationNetworkMap)},
        {SETTING_MEMBER(m_subconfigurationUserMap), u"Subconfiguration User Map", nullptr, SETTING_LOAD(m_subconfigurationUserMap)},
        {SETTING_MEMBER(m_authenticationsAllowed), u"Authentications Allowed", nullptr, SETTING_LOAD(m_authenticationsAllowed)},
        {SETTING_MEMBER(m_authenticationsRequired), u"Authentications Required", nullptr, SETTING_LOAD(m_authenticationsRequired)},
        {SETTING_MEMBER(m_enableDeprecatedGssapi), u"Enable Deprecated Gssapi", nullptr, SETTING_LOAD(m_enableDeprecatedGssapi)},
        {SETTING_MEMBER(m_radiusAuthenticationOrder), u"Radius Authentication Order", nullptr, SETTING_LOAD(m_radiusAuthenticationOrder)},
        {SETTING_MEMBER(m_radiusSharedSecret), u"Radius Shared Secret", nullptr, SETTING_LOAD(m_radiusSharedSecret)},
        {SETTING_MEMBER(m_radiusNasAddress), u"Radius NAS Address", nullptr, SETTING_LOAD(m_radiusNasAddress)},
        {SETTING_MEMBER(m_radiusNasPort), u"Radius NAS Port", nullptr, SETTING_LOAD(m_radiusNasPort)},
        {SETTING_MEMBER(m_radiusServerAddress), u"Radius Server Address", nullptr, SETTING_LOAD(m_radiusServerAddress)},
        {SETTING_MEMBER(m_radiusServerPort), u"Radius Server Port", nullptr, SETTING_LOAD(m_radiusServerPort)},
        {SETTING_MEMBER(m_radiusTimeout), u"Radius Timeout", nullptr, SETTING_LOAD(m_radiusTimeout)},
        {SETTING_MEMBER(m_radiusRetries), u"Radius Retries", nullptr, SETTING_LOAD(m_radiusRetries)},
        {SETTING_MEMBER(m_enableSharingForSftpOpen), u"Enable Sharing For SFTP Open", nullptr, SETTING_LOAD(m_enableSharingForSftpOpen)},
        {SETTING_MEMBER(m_useUnixFormatForSftpFileListing), u"Use UNIX Format For SFTP File Listing", nullptr, SETTING_LOAD(m_useUnixFormatForSftpFileListing)},
        {SETTING_MEMBER(m_useServerTimestampForSftpUploads), u"Use Server Timestamp for SFTP Uploads", nullptr, SETTING_LOAD(m_useServerTimestampForSftpUploads)},
        {SETTING_MEMBER(m_sessionChannelWindowSize), u"Session Channel Window Size", &CorvaneConfig::ValidateSessionChannelWindowSize, SETTING_LOAD(m_sessionChannelWindowSize)},
        {SETTING_MEMBER(m_sessionChannelMaximumPacket), u"Session Channel Maximum Packet", &CorvaneConfig::ValidateSessionChannelMaximumPacket, SETTING_LOAD(m_sessionChannelMaximumPacket)},
        {SETTING_MEMBER(m_syslogFacility), u"Syslog Facility", nullptr, SETTING_LOAD(m_syslogFacility)},
        {SETTING_MEMBER(m_syslogServer), u"Syslog Server", nullptr, SETTING_LOAD(m_syslogServer)},
        {SETTING_MEMBER(m_syslogSetting), u"Syslog Setting", nullptr, SETTING_LOAD(m_syslogSetting)},
        {SETTING_MEMBER(m_subsystemList), u"Subsystem List", nullptr, SETTING_LOAD(m_subsystemList)},
        {SETTING_MEMBER(m_ftpsPromptForCertificatePath), u"FTPS Prompt For Certificate Path", nullptr, SETTING_LOAD(m_ftpsPromptForCertificatePath)},
        {SETTING_MEMBER(m_ftpsImplicitListenAddressesV2), u"FTPS Implicit Listen Addresses V2", nullptr, SETTING_LOAD(m_ftpsImplicitListenAddressesV2)},
        {SETTING_MEMBER(m_ftpsExplicitListenAddressesV2), u"FTPS Explicit Listen Addresses V2", nullptr, SETTING_LOAD(m_ftpsExplicitListenAddressesV2)},
        {SETTING_MEMBER(m_ftpsEnablePassivePortRange), u"FTPS Enable Passive Port Range", nullptr, SETTING_LOAD(m_ftpsEnablePassivePortRange)},
        {SETTING_MEMBER(m_ftpsPassivePortRangeMinimum), u"FTPS Passive Port Range Minimum", nullptr, SETTING_LOAD(m_ftpsPassivePortRangeMinimum)},
        {SETTING_MEMBER(m_ftpsPassivePortRangeMaximum), u"FTPS Passive Port Range Maximum", nullptr, SETTING_LOAD(m_ftpsPassivePortRangeMaximum)},
        {SETTING_MEMBER(m_ftpsAlternatePasvAddress), u"FTPS Alternate PASV Address", nullptr, SETTING_LOAD(m_ftpsAlternatePasvAddress)},
        {SETTING_MEMBER(m_ftpsUseAlternatePasvAddress), u"FTPS Use Alternate PASV Address", nullptr, SETTING_LOAD(m_ftpsUseAlternatePasvAddress)},
        {SETTING_MEMBER(m_ftpsSystResponse), u"FTPS SYST Response", nullptr, SETTING_LOAD(m_ftpsSystResponse)},
        {SETTING_MEMBER(m_httpsServerResponseVersion), u"HTTPS Server Response Version", nullptr, SETTING_LOAD(m_httpsServerResponseVersion)},
        {SETTING_MEMBER(m_httpsRealmName), u"HTTPS Realm Name", nullptr, SETTING_LOAD(m_httpsRealmName)},
        {SETTING_MEMBER(m_httpListenAddresses), u"HTTP Listen Addresses", nullptr, SETTING_LOAD(m_httpListenAddresses)},
        {SETTING_MEMBER(m_httpsListenAddresses), u"HTTPS Listen Addresses", nullptr, SETTING_LOAD(m_httpsListenAddresses)},
        {SETTING_MEMBER(m_httpChunkSizeThreshold), u"HTTP Chunk Size Threshold", nullptr, SETTING_LOAD(m_httpChunkSizeThreshold)},
        {SETTING_MEMBER(m_userDatabaseLocalUserName), u"User Database Local User Name", nullptr, SETTING_LOAD(m_userDatabaseLocalUserName)},
        {SETTING_MEMBER(m_userDatabaseLocalUserPassword), u"User Database Local User Password", nullptr, SETTING_LOAD(m_userDatabaseLocalUserPassword)},
        {SETTING_MEMBER(m_userDatabaseHomeDirectory), u"User Database Home Directory", nullptr, SETTING_LOAD(m_userDatabaseHomeDirectory)},
        {SETTING_MEMBER(m_restrictUserLookupToLocalAccounts), u"Restrict User Lookup To Local Accounts", nullptr, SETTING_LOAD(m_restrictUserLookupToLocalAccounts)},
        {SETTING_MEMBER(m_serverPrincipleName), u"Server Principle Name", nullptr, SETTING_LOAD(m_serverPrincipleName)},
        {SETTING_MEMBER(m_sftpHashAlgorithms), u"Sftp Hash Algorithms", nullptr, SETTING_LOAD(m_sftpHashAlgorithms)},
        {SETTING_MEMBER(m_preferredSftpVersion), u"Preferred Sftp Version", nullptr, SETTING_LOAD(m_preferredSftpVersion)},
        {SETTING_MEMBER(m_environmentVariableFilter), u"Environment Variable Filter", nullptr, SETTING_LOAD(m_environmentVariableFilter)},
        {SETTING_MEMBER(m_transportWriteBufferSize), u"Transport Write Buffer Size", nullptr, SETTING_LOAD(m_transportWriteBufferSize)},
        {SETTING_MEMBER(m_transportWriteBufferCount), u"Transport Write Buffer Count", nullptr, SETTING_LOAD(m_transportWriteBufferCount)},
        {SETTING_MEMBER(m_transportReceiveBufferSize), u"Transport Receive Buffer Size", nullptr, SETTING_LOAD(m_transportReceiveBufferSize)},
        {SETTING_MEMBER(m_transportReceiveBufferCount), u"Transport Receive Buffer Count", nullptr, SETTING_LOAD(m_transportReceiveBufferCount)},
        {SETTING_MEMBER(m_portForwardReceiveWindow), u"Port Forward Receive Window", nullptr, SETTING_LOAD(m_portForwardReceiveWindow)},
        {SETTING_MEMBER(m_portForwardMaxPacket), u"Port Forward Max Packet", nullptr, SETTING_LOAD(m_portForwardMaxPacket)},
        {SETTING_MEMBER(m_portForwardBufferCount), u"Port Forward Buffer Count", nullptr, SETTING_LOAD(m_portForwardBufferCount)},
        {SETTING_MEMBER(m_portForwardBufferSize), u"Port Forward Buffer Size", nullptr, SETTING_LOAD(m_portForwardBufferSize)},
        {SETTING_MEMBER(m_bandwidthLimit), u"Bandwidth Limit", nullptr, SETTING_LOAD(m_bandwidthLimit)},
        {nullptr, nullptr, nullptr, nullptr},
    };
    // Only a bare pointer goes back, with no count, so the closing row of null pointers is what
    // tells a walk where to stop. A row added below it would not be reached, and without it a walk
    // would run past the array. A null validator alone does not end the table: Connection Limit
    // has none, while Maximum Authentication Retries names ValidateAuthenticationRetries.
    return kValueNames;
}

// Returns the path by value, so the caller's string does not change when another thread sets a new
// path later. Two calls can give different answers for the same reason; an operation that needs
// one path throughout should call once and keep the result.
VUnicodeString GetConfigurationKeyPath()
{
    const std::lock_guard<std::mutex> hold(g_configurationKeyPathLock);
    // The returned string is constructed before hold is destroyed, so the copy is made while the
    // mutex is still locked.
    return g_configurationKeyPath;
}

// Replaces the path for the whole process. It affects later calls of GetConfigurationKeyPath only:
// code that already fetched the path goes on with the old one, so it belongs before the work that
// depends on it.
void SetConfigurationKeyPath(const WCHAR* path)
{
    const std::lock_guard<std::mutex> hold(g_configurationKeyPathLock);
    g_configurationKeyPath = path;
}

namespace
{
// Another machine's configuration is saved in one batch, which its server applies under its own write lock, all of
// it or none. The settings count themselves saved as their writes join the batch; when the batch is not applied,
// they take that back, so that what was not written still shows as changed and the next save writes it. The reason
// of a failure is the end of the batch's, in the key's record and the last error: the server's answer to the
// commit, or the write that failed on this side and so broke the batch; the save's own only when the store failed
// nothing.
bool SaveRemote(CorvaneConfig& config, VProfileKey* key, bool force)
{
    // Taken before Save runs, because afterwards the configuration itself no longer tells which
    // settings were still unsaved. CorvaneConfigRef holds the copy, so the return paths below need
    // no release of their own.
    const CorvaneConfigRef before(new CorvaneConfig(config));
    // When the batch cannot start, Save has not been called, so there is nothing to undo and no
    // batch to end. The last error is left as BeginBatch set it.
    if (!key->BeginBatch())
        return false;
    // The result is kept and not returned at once, since a batch that was begun has to reach
    // EndBatch on failure too.
    const bool written = config.Save(key, force);
    // Read directly after Save, because EndBatch and UndoSave may replace the thread's last error.
    // The value matters in one case only, when Save failed but the batch still ended well.
    const DWORD error = GetLastError();
    // EndBatch learns from written whether the writes are to be applied, and its own result is a
    // separate matter. Both true is the one success. With written true and ended false, the
    // settings were sent but the batch was not applied. With written false and ended true, the
    // save failed by itself and the batch closed normally. With both false, the batch has a reason
    // of its own to report.
    const bool ended = key->EndBatch(written);
    if (written && ended)
        return true;
    // Needed even when the batch ended well but Save had failed, as settings ahead of the failing
    // one may already count as saved. If the third of five changed settings fails, the first two
    // must show as changed again, because their writes went down with the batch.
    config.UndoSave(*before.Get());
    // Put back last, since UndoSave runs in between and could change the last error. When ended is
    // false the value from Save is dropped, because the batch's reason takes precedence.
    if (ended)
        SetLastError(error);
    return false;
}
}

// Saves through the route that suits the key and passes force on unchanged in both. A false result
// covers a lock that was not obtained as well as a failed write. The local route does not call
// UndoSave, so a caller that wants the settings to show as changed again after a failure has to
// copy the configuration first, as SaveConfigWithUserDatabase does.
bool SaveConfigLocked(CorvaneConfig& config, VProfileKey* key, bool force)
{
    // Tested before the lock is constructed, so a remote save neither waits for this machine's
    // lock nor keeps local programs waiting during its traffic with the other server.
    if (key->IsRemote())
        return SaveRemote(config, key, force);
    // A save without the lock could interleave with another program's: when the lock cannot be had, nothing is
    // written and the caller shows why.
    const ConfigWriteLock lock;
    // The && keeps Save from running when the lock is not held. As a named local, lock lives until
    // the result has been computed, so it covers the whole of Save; an unnamed temporary would be
    // gone before Save began.
    return lock.Held() && config.Save(key, force);
}

// Writes the settings, then the database if asked, and commits the settings last. The database
// goes before the commit so that a failed database write can still keep the settings from being
// committed. The reverse failure cannot be hidden: once the database is written and the commit
// fails, the result is OnlyDatabaseWritten. databaseError is passed to the database's Write alone,
// so for the other failures the caller has to look at the last error.
ConfigSaveResult SaveConfigWithUserDatabase(CorvaneConfig& config, VProfileKey* key, bool force, bool writeDatabase,
                                            VReportMessageParams& databaseError)
{
    // Declared ahead of the other locals and so destroyed after them. Every return passes through
    // its destructor, and Commit is reached only when the steps before it succeeded.
    SettingsTransaction transaction;
    // Nothing has been saved at this point, so no copy and no undo are needed.
    if (!transaction.Begun())
        return ConfigSaveResult::SettingsNotWritten;
    // SaveRemote makes a copy too, but that one is gone when it returns. This one also serves a
    // failed local save, a failed database write and a failed commit, which come after settings
    // may have counted themselves saved.
    const CorvaneConfigRef before(new CorvaneConfig(config));
    // Null means that there is no database step, either because the caller did not ask for it or
    // because the configuration has no database to give. It is not an error: the save then covers
    // the settings alone. The pointer is only borrowed and is not released here.
    IUserDatabase* database = writeDatabase ? config.m_userDatabaseFile.GetUserDatabaseNoAddRef() : nullptr;
    ConfigSaveResult result = ConfigSaveResult::Saved;
    // The conditions do the work, so their order is the order of the steps, and the first failure
    // skips the rest. If the settings fail, neither Write nor Commit is called. If Write fails,
    // Commit is not called and the result is DatabaseNotWritten. If Commit fails, the result
    // depends on whether a database was written just before: with one it is OnlyDatabaseWritten,
    // without one SettingsNotWritten. When no condition holds, result keeps its starting value,
    // Saved.
    if (!SaveConfigLocked(config, key, force))
        result = ConfigSaveResult::SettingsNotWritten;
    else if (database != nullptr && !database->Write(databaseError))
        result = ConfigSaveResult::DatabaseNotWritten;
    else if (!transaction.Commit())
        result = database != nullptr ? ConfigSaveResult::OnlyDatabaseWritten : ConfigSaveResult::SettingsNotWritten;
    // Covers every failure after the copy was made, OnlyDatabaseWritten included, since the
    // settings are uncommitted there as well. After a failed remote save this is a second
    // UndoSave, with a copy of the same starting state.
    if (result != ConfigSaveResult::Saved)
    {
        // UndoSave may change the last error, so the reason left by the failing step is read
        // before it and set again after it for the caller to show.
        const DWORD error = GetLastError();
        config.UndoSave(*before.Get());
        SetLastError(error);
    }
    return result;
}
