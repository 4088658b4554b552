#pragma once
// The server settings record: every setting of the SSH service (and of the FTPS and HTTP(S) services that share
// its configuration), each a typed setting bound to a value or subkey name under the configuration key. The service
// builds one at start and after every change of the key; sessions use it or a subconfigured copy; plug-ins read its
// members directly, so the order of the members below is part of their interface. The control panel and the
// configuration tool build the same record to edit the configuration and save it back.
//
// A record is filled, validated and saved on one thread and never changed while it is shared; readers on any thread
// read its members without a lock; its reference count is interlocked.

#include "Config/CertificateMap.h"
#include "Config/ConfigWriteLock.h"
#include "Config/ListenAddress.h"
#include "Config/ProfileFilterList.h"
#include "Config/ProfileTextValues.h"
#include "Config/ProfileTriggers.h"
#include "Config/ProfileUserDatabase.h"
#include "Config/ProfileValidatedSettings.h"
#include "Config/RunAsCommand.h"
#include "Config/SubconfigurationMaps.h"
#include "Config/VProfile.h"
#include "Config/VProfileBlowfishString.h"
#include "Config/VProfileStruct.h"
#include "Config/VirtualRoot.h"

#include "Core/ILookupEntity.h"
#include "Core/VArray.h"
#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"

class Trigger;

// The record's trigger face: the run-time triggers of an event, and the names of user-database entities.
class ITriggerHelper
{
public:
    // A new trigger for every enabled definition of the event, appended to the list with one reference each; true
    // when the list is not empty afterwards.
    virtual bool CreateTriggers(const WCHAR* event, VArray<Trigger*>& triggers) = 0;
    // "<internal>\name" of the user or group with the SID, empty when none has it; out is returned.
    virtual VUnicodeString& FindUserDatabaseEntityBySid(VUnicodeString& out, PSID sid) = 0;

protected:
    ~ITriggerHelper() = default;
};

class CorvaneConfig final : public VProfileStruct<CorvaneConfig>,
                      public ILookupEntity,
                      public ITriggerHelper,
                      public VUnknown<IUnknown>
{
public:
    // The record of the process's configuration: defaults, then what the configuration key holds, with the
    // one-time migrations; a read-only record never writes to the key.
    explicit CorvaneConfig(bool readOnly);
    // The same over a configuration key the caller opened. With writesWaitForSave the one-time writes of a load
    // (the key's protection, every default of a key that held none) are left to the first save, so that an editor
    // the user leaves without saving writes nothing.
    CorvaneConfig(VProfileKey* key, bool readOnly, bool writesWaitForSave = false);
    // A copy for a subconfiguration: every value, the user database shared. Accounts resolve through the copy.
    CorvaneConfig(const CorvaneConfig& other);
    CorvaneConfig& operator=(const CorvaneConfig&) = delete;

    static const VProfileStructEntry<CorvaneConfig>* GetValueNameTable();

    void SetDefaults(VProfileKey* key);
    void Load(VProfileKey* key, bool migrate);
    // Saves like every structure; the first save after a load whose writes wait also makes those writes, and then
    // writes every value.
    bool Save(VProfileKey* key, bool force) override;
    // Takes back a save that the store did not apply: the settings' marks, and the writes that waited for it.
    void UndoSave(const VProfileData& before) override;

    // ILookupEntity: accounts of the internal user database.
    int LookupSid(PSID sid, IString* name) override;
    int LookupName(const WCHAR* name, PSID* sid) override;
    // ITriggerHelper.
    bool CreateTriggers(const WCHAR* event, VArray<Trigger*>& triggers) override;
    VUnicodeString& FindUserDatabaseEntityBySid(VUnicodeString& out, PSID sid) override;

    // "publickey" is one of the required authentications (exactly).
    bool IsPublicKeyRequired() const;
    // The internal database's name of the SID, else the system's display name; empty when neither knows it.
    VUnicodeString GetAccountName(PSID sid);
    // The internal database's SID of the name, else the system's; empty, with the system's error as the thread's
    // last error, when neither knows it.
    VSid GetAccountSid(const WCHAR* name);
    // The system's SID of the name alone; empty, with the system's error as the thread's last error, when it has
    // none.
    static VSid GetSystemAccountSid(const WCHAR* name);
    // The effective allowed authentications: "Authentications Allowed", with "password" when "Allow Password Only".
    void RefreshAuthenticationMethods();
    // Clears or sets every credential switch: with it clear no stored credential is read or written.
    void SetCredentials(bool credentials);
    // The settings that name files and folders of an installation (deny hosts, banners, logs, key folders,
    // certificates outside the certificate stores, host keys, virtual roots, subconfigurations), moved from the
    // source install folder into the target (RemapPath) ...
    void RemapPaths(const VUnicodeString& source, const VUnicodeString& target);
    // ... or brought into their long form.
    void NormalizePaths();
    // The settings that still hold the defaults of another program folder (the one the configuration was first
    // served from, since moved or removed) take this program folder's: its host key (made at the next start where
    // there is no file, as on a first start), its key folder and, unless chosen by hand, its log folder. Both key
    // settings must hold the other folder's defaults; a path chosen by hand stays. The record changes, not the store.
    void FollowProgramFolder();

    // WireCore's outcome when the defaults were set (message id 0 when it initialised).
    const VReportMessageParams& GetInitError() const
    {
        return m_initError;
    }
    bool IsReadOnly() const
    {
        return m_readOnly;
    }

    // The public-key algorithms the server offers for host keys and accepts for user keys, handed to WireCore.
    static void ApplyPublicKeyAlgorithms();
    // Brings an algorithm list to the names WireCore accepts; false (and logged) when none is left.
    static bool ValidateAlgorithmList(VProfile2<VUnicodeString, VProfileSz>& setting,
                                      void (*validator)(const char*, IString*), const char* (*lookup)(int),
                                      IProfileTextReader* reader, int reserved);

    // The members, in the order the plug-ins rely on.
    VProfile2<VStringArray, VProfileMultiSz> m_listenAddresses;
    VProfile<bool> m_keepAlive;
    ProfileFilenameArray m_hostKeyFilenames;
    VProfile2<VStringArray, VProfileMultiSz> m_hostKeyFingerprints;
    bool m_hostKeyListFound;
    VProfile<bool> m_autoGenerateHostKey;
    VProfile<int> m_connectionLimit;
    VProfile<bool> m_revealVersionInfo;
    VProfile2<VUnicodeString, VProfileSz> m_identProduct;
    VProfile2<VUnicodeString, VProfileSz> m_identVersion;
    VProfile2<VUnicodeString, VProfileSz> m_ftpsIdentVersion;
    VProfile2<VUnicodeString, VProfileSz> m_identComment;
    VProfile<int> m_offerHelp;
    VProfile<int> m_oee;
    VProfile<bool> m_limitAuthenticationRetries;
    VProfile<int> m_maximumAuthenticationRetries;
    VProfile<bool> m_useAuthenticationTimeout;
    ProfileTimeDuration m_authenticationTimeout;
    VProfile<bool> m_disallowBlankPasswords;
    VProfile<bool> m_enableDomainControllerUser;
    ProfileCredential<VProfileBlowfishString> m_domainControllerUsername;
    ProfileCredential<VProfileBlowfishString> m_domainControllerPassword;
    ProfileTimeDuration m_keyReExchangeTimeout;
    VProfile<bool> m_enableKeyReExchangeCompatibility;
    VProfile<unsigned int> m_keyReExchangeMb;
    ProfileTimeDuration m_idleTimeout;
    VProfile<bool> m_enableIdleTimeout;
    ProfileTimeDuration m_idleNoopTimeout;
    ProfileFilename m_denyHostsFile;
    VProfile<unsigned int> m_denyHostAfterFailureCount;
    VProfile<bool> m_denyHostAfterFailure;
    VProfile<bool> m_enableUserDatabase;
    bool m_fipsMode;
    ProfilePathname m_publicKeyFolder;
    ProfilePathname m_commonPublicKeyFolder;
    VProfile<bool> m_rejectRsaPublicKeysWithExponent3;
    VProfile<int> m_maximumPasswordOnlyAttempts;
    VProfile<bool> m_allowAutomaticPublicKeySaving;
    VProfile<unsigned long> m_logFilesMaintained;
    VProfile<bool> m_launchRemoteExecUsingCommandShell;
    VProfile2<VUnicodeString, VProfileSz> m_userShell;
    VProfile2<VUnicodeString, VProfileSz> m_userShellArgs;
    ProfileFilename m_motdPath;
    VProfile<bool> m_forceTtyMode;
    VProfile<bool> m_forceScreenScrapeMode;
    ProfilePathname m_logFolder;
    VProfile<bool> m_logTopicError;
    VProfile<bool> m_logTopicWarning;
    VProfile<bool> m_logTopicInfo;
    VProfile<bool> m_logTopicLsa;
    VProfile<bool> m_logTopicConnection;
    VProfile<bool> m_logTopicAuthentication;
    VProfile<bool> m_logTopicSftp;
    VProfile<bool> m_logTopicForward;
    VProfile<bool> m_logTopicDebug;
    VProfile<int> m_logTopicDebugLevel;
    VProfile<bool> m_logTopicFtps;
    VProfile<bool> m_logTopicHttps;
    VProfile<bool> m_useW3cLogging;
    VProfile<bool> m_eventLogTopicError;
    VProfile<bool> m_eventLogTopicWarning;
    VProfile<bool> m_eventLogTopicInfo;
    VProfile<bool> m_eventLogTopicLsa;
    VProfile<bool> m_eventLogTopicConnection;
    VProfile<bool> m_eventLogTopicAuthentication;
    VProfile<bool> m_eventLogTopicSftp;
    VProfile<bool> m_eventLogTopicForward;
    VProfile<bool> m_eventLogTopicDebug;
    VProfile<bool> m_eventLogTopicFtps;
    VProfile<bool> m_eventLogTopicHttps;
    VProfile2<VUnicodeString, VProfileSz> m_keyExchangeMethods;
    VProfile2<VUnicodeString, VProfileSz> m_serverToClientCiphers;
    VProfile2<VUnicodeString, VProfileSz> m_serverToClientMacs;
    VProfile2<VUnicodeString, VProfileSz> m_serverToClientCompressions;
    VProfile<int> m_compressionLevel;
    ProfileFilterList m_connectionFilterTableV2{false};
    ProfileFilterList m_portForwardFilterTableV2{true};
    VProfile2<VStringArray, VProfileMultiSz> m_subsystemList;
    VProfile<bool> m_enableAuthenticationBanner;
    ProfileFilename m_authenticationBannerPath;
    VProfile<bool> m_fireFileTriggersOnError;
    VProfile<bool> m_useShortUsernameForTriggers;
    ProfileCredential<VProfileBlowfishString> m_smtpUsername;
    ProfileCredential<VProfileBlowfishString> m_smtpPassword;
    VProfile<unsigned short> m_smtpPort;
    VProfile2<VUnicodeString, VProfileSz> m_smtpAddress;
    VProfile<bool> m_smtpEnableTls;
    ProfileTriggers m_triggers;
    VProfile<bool> m_sendDisconnectErrorsToClient;
    VProfile2<VStringArray, VProfileMultiSz> m_authenticationsAllowed;
    VProfile2<VStringArray, VProfileMultiSz> m_effectiveAuthentications;
    VProfile2<VStringArray, VProfileMultiSz> m_authenticationsRequired;
    VProfile<bool> m_enableDeprecatedGssapi;
    ProfileNetmaskConfig m_subconfigurationNetworkMap;
    ProfileUserConfigMap m_subconfigurationUserMap;
    VProfile<unsigned int> m_radiusAuthenticationOrder;
    ProfileCredential<VProfileBlowfishString> m_radiusSharedSecret;
    VProfile2<VUnicodeString, VProfileSz> m_radiusNasAddress;
    VProfile<unsigned int> m_radiusNasPort;
    VProfile2<VUnicodeString, VProfileSz> m_radiusServerAddress;
    VProfile<int> m_radiusServerPort;
    VProfile<int> m_radiusTimeout;
    VProfile<int> m_radiusRetries;
    VProfile<bool> m_enableSharingForSftpOpen;
    VProfile<bool> m_useUnixFormatForSftpFileListing;
    VProfile<bool> m_useServerTimestampForSftpUploads;
    VProfile<unsigned int> m_sessionChannelWindowSize;
    VProfile<unsigned int> m_sessionChannelMaximumPacket;
    VProfile<bool> m_allowPasswordOnly;
    VProfile<bool> m_crlCheckingEnabled;
    VProfile<int> m_crlChainOptions;
    VProfile<bool> m_crlUseCacheOnly;
    VProfile<bool> m_autoCreateUserVirtualRootPath;
    VProfile<bool> m_useShortUsernameForCertificateMap;
    VProfile2<CertificateMapArray, ProfileCertificateMaps> m_certificateMapListV2;
    ProfileSecurityDescriptor m_accessControl{g_accessControlRights};
    VProfile<bool> m_execMigrationDone;
    ProfileVirtualRoots m_virtualRoots;
    VProfile<int> m_loadUserEnvironment;
    VProfile<bool> m_useSingleVirtualRoot;
    VProfile<bool> m_sftpEnablePre26VirtualRootCompatibility;
    VProfile<bool> m_refreshFolderMetadataOnWrite;
    VProfile<bool> m_suppressNotSupportedErrors;
    VProfile<bool> m_useKerberosProtocolTransition;
    VProfile<unsigned int> m_maximumConnectionsPerUser;
    ProfileRunAsCommands m_runAsEntries;
    ProfileSyslog m_syslogFacility;
    VProfile2<VUnicodeString, VProfileSz> m_syslogServer;
    ProfileSyslogSetting m_syslogSetting;
    VProfile<bool> m_ftpsPromptForCertificatePath;
    ProfileFtpsListenAddresses m_ftpsImplicitListenAddressesV2{u"dravik-ftps.exe"};
    ProfileFtpsListenAddresses m_ftpsExplicitListenAddressesV2{u"dravik-ftps.exe"};
    VProfile<bool> m_ftpsEnablePassivePortRange;
    VProfile<unsigned short> m_ftpsPassivePortRangeMinimum;
    VProfile<unsigned short> m_ftpsPassivePortRangeMaximum;
    VProfile2<VUnicodeString, VProfileSz> m_ftpsAlternatePasvAddress;
    VProfile<bool> m_ftpsUseAlternatePasvAddress;
    VProfile2<VUnicodeString, VProfileSz> m_ftpsSystResponse;
    VProfile2<VUnicodeString, VProfileSz> m_httpsServerResponseVersion;
    VProfile2<VUnicodeString, VProfileSz> m_httpsRealmName;
    ProfileHttpListenAddresses m_httpListenAddresses{u"dravik-https.exe"};
    ProfileHttpListenAddresses m_httpsListenAddresses{u"dravik-https.exe"};
    VProfile<unsigned int> m_httpChunkSizeThreshold;
    ProfileUserDatabase m_userDatabaseFile;
    ProfileCredential<VProfile2<VUnicodeString, VProfileSz>> m_userDatabaseLocalUserName;
    ProfileCredential<VProfileBlowfishString> m_userDatabaseLocalUserPassword;
    VProfile2<VUnicodeString, VProfileSz> m_userDatabaseHomeDirectory;
    VProfile<bool> m_restrictUserLookupToLocalAccounts;
    VProfile2<VUnicodeString, VProfileSz> m_serverPrincipleName;
    VProfile2<VUnicodeString, VProfileSz> m_sftpHashAlgorithms;
    ProfileReceiptConfig m_readReceiptPolicy;
    ProfileReceiptConfig m_writeReceiptPolicy;
    bool m_deleteUnreceiptedFiles;
    VProfile<unsigned int> m_preferredSftpVersion;
    VProfile2<VStringArray, VProfileMultiSz> m_environmentVariableFilter;
    VProfile<unsigned long> m_transportWriteBufferSize;
    VProfile<unsigned long> m_transportWriteBufferCount;
    VProfile<unsigned long> m_transportReceiveBufferSize;
    VProfile<unsigned long> m_transportReceiveBufferCount;
    VProfile<unsigned long> m_portForwardReceiveWindow;
    VProfile<unsigned long> m_portForwardMaxPacket;
    VProfile<unsigned long> m_portForwardBufferCount;
    VProfile<unsigned long> m_portForwardBufferSize;
    VProfile<unsigned int> m_bandwidthLimit;

    // The last Release deletes the whole record.
    ULONG Release() override;
    void DeleteThis() override;

private:
    ~CorvaneConfig() override;
    void Construct(VProfileKey* key);
    void HandOutLookupFace();
    bool SetDefaultsFailed() const;
    void SetDefaultAuthentications(VStringArray& list);
    void MigrateFtpsListenAddresses(VProfileKey* key, ProfileFtpsListenAddresses& setting, const WCHAR* olderName,
                                    const VUnicodeString& certificatePath, const VStringArray& defaults);
    void SetDefaultHttpListenAddresses(ProfileHttpListenAddresses& setting, const VStringArray& addresses);
    bool ListenAddressesMissing(VProfileKey* key) const;
    void MigrateTriggers(VProfileKey* key);
    void CheckRequiredAuthentications();
    void BuildEffectiveAuthentications();
    void ApplySecurityFixup(VProfileKey* key);
    // Calls rewrite on every path setting but the network map's files, in their fixed order.
    template <class Rewrite>
    void RewritePaths(Rewrite rewrite);

    bool ValidateAuthenticationRetries(IProfileTextReader* reader, int reserved);
    bool ValidateAuthenticationTimeout(IProfileTextReader* reader, int reserved);
    bool ValidateKeyReExchangeTimeout(IProfileTextReader* reader, int reserved);
    bool ValidateIdleTimeout(IProfileTextReader* reader, int reserved);
    bool ValidateIdleNoopTimeout(IProfileTextReader* reader, int reserved);
    bool ValidateCompressionLevel(IProfileTextReader* reader, int reserved);
    bool ValidateCrlChainOptions(IProfileTextReader* reader, int reserved);
    bool ValidateSessionChannelWindowSize(IProfileTextReader* reader, int reserved);
    bool ValidateSessionChannelMaximumPacket(IProfileTextReader* reader, int reserved);
    bool ValidateKexMethods(IProfileTextReader* reader, int reserved);
    bool ValidateCiphers(IProfileTextReader* reader, int reserved);
    bool ValidateMacs(IProfileTextReader* reader, int reserved);
    bool ValidateCompressions(IProfileTextReader* reader, int reserved);
    bool ValidateAccessControl(IProfileTextReader* reader, int reserved);

public:
    // Trailing fields: WireCore's initialisation, what the last load found in the key, the read-only switch.
    VReportMessageParams m_initError;
    bool m_listenAddressesFound;
    bool m_hostKeyFingerprintsFound;
    bool m_connectionFilterTableFound;
    bool m_portForwardFilterTableFound;
    bool m_enableUploadTriggerFound;
    bool m_enableDownloadTriggerFound;
    bool m_triggersSubkeyFound;
    bool m_uploadCommandFound;
    bool m_downloadCommandFound;
    bool m_readOnly;

private:
    bool m_initFailed;
    bool m_writesWaitForSave = false;
    // The load's one-time writes that wait for the first save.
    bool m_securityFixupWaits = false;
    bool m_defaultsWait = false;
};

// The holder of one reference to a settings record, released at the end of its scope.
class CorvaneConfigRef
{
public:
    explicit CorvaneConfigRef(CorvaneConfig* config) : m_config(config)
    {
    }
    ~CorvaneConfigRef()
    {
        if (m_config != nullptr)
            m_config->Release();
    }
    CorvaneConfigRef(const CorvaneConfigRef&) = delete;
    CorvaneConfigRef& operator=(const CorvaneConfigRef&) = delete;

    CorvaneConfig* operator->() const
    {
        return m_config;
    }
    CorvaneConfig* Get() const
    {
        return m_config;
    }
    // Releases the record before the end of the scope.
    void Reset()
    {
        if (m_config != nullptr)
            m_config->Release();
        m_config = nullptr;
    }

private:
    CorvaneConfig* m_config;
};

// The path of the process's configuration key below the root of its store: the configuration name ("Server").
VUnicodeString GetConfigurationKeyPath();
void SetConfigurationKeyPath(const WCHAR* path);
// The protection the configuration key gets once ("Security Fixup Done"): full control for the administrators, the
// system and the account running the program, an empty entry for Everyone, all inherited by the subkeys.
VSecurityDescriptor GetConfigurationFixupSecurity();
// A descriptor owned by the Administrator account, with the group BUILTIN\\Administrators and, unless the rights
// are 0, one entry that allows Everyone the rights.
VSecurityDescriptor AdministratorOwnedDescriptor(const VSecurityRight* rights, ACCESS_MASK everyone,
                                                 ILookupEntity* resolver);

// Saves the record into the key under the write lock, waiting for it as long as it takes: with force every setting,
// without only the changed ones. The thread's last error stays that of the save. False when a setting could not be
// written (it stays marked), and when the lock could not be made or waited for: then nothing is written and the last
// error says why. Another machine's configuration is saved whole or not at all, under that machine's lock only;
// when its save fails, every setting stays marked as it was.
bool SaveConfigLocked(CorvaneConfig& config, VProfileKey* key, bool force);

// How a save of this machine's settings together with the user database file ended.
enum class ConfigSaveResult
{
    Saved,               // both written
    SettingsNotWritten,  // nothing written: the lock, the registry or a setting failed, as the last error says
    DatabaseNotWritten,  // nothing written: the file could not be, as the save's message says
    OnlyDatabaseWritten, // the file was written, but the settings' writes could not be applied (the last error)
};
// Saves this machine's settings as SaveConfigLocked does and, with writeDatabase, the user database file, both or
// neither: the settings' writes are one registry transaction under the write lock, applied only once the file is
// written. Unless both were written, every setting stays marked as it was, so that the next save writes it.
ConfigSaveResult SaveConfigWithUserDatabase(CorvaneConfig& config, VProfileKey* key, bool force, bool writeDatabase,
                                            VReportMessageParams& databaseError);
