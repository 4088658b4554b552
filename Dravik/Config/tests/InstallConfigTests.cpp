#include "Config/ConfigLog.h"
#include "Config/CorvaneConfig.h"
#include "Config/InstallConfig.h"
#include "ConfigSettingsMessages.h"
#include "ConfigTestStore.h"

#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <vector>

TEST(InstallConfig, RemapPathMovesOnlyPathsInsideTheSourceFolder)
{
    const struct
    {
        const WCHAR* path;
        const WCHAR* moved;
    } cases[] = {
        {u"/opt/a/keys/host", u"/srv/b/keys/host"},
        {u"/opt/a", u"/srv/b"},
        {u"/opt/a\\keys\\host", u"/srv/b\\keys\\host"},
        // Linux names are compared exactly; a longer folder name is another folder.
        {u"/opt/A/keys/host", u"/opt/A/keys/host"},
        {u"/opt/ab/x", u"/opt/ab/x"},
        {u"/opt", u"/opt"},
        {u"", u""},
    };
    for (const auto& test : cases)
    {
        VUnicodeString path(test.path);
        RemapPath(VUnicodeString(u"/opt/a"), VUnicodeString(u"/srv/b"), path);
        EXPECT_EQ(path, VUnicodeString(test.moved)) << Utf16ToUtf8(test.path);
    }
    VUnicodeString untouched(u"/opt/a/x");
    RemapPath(VUnicodeString(), VUnicodeString(u"/srv/b"), untouched);
    EXPECT_EQ(untouched, VUnicodeString(u"/opt/a/x"));
}

TEST(InstallConfig, RecordPathsMoveButCertificateStoresStay)
{
    TestConfigurationKey key;
    CorvaneConfigRef config(new CorvaneConfig(key.Get(), false));
    config->m_motdPath.Set(VUnicodeString(u"/opt/a/motd.txt"));
    config->m_logFolder.Set(VUnicodeString(u"/var/log/dravik"));
    FtpsListenAddress store;
    store.m_certificatePath = u"capi:My::server";
    FtpsListenAddress file;
    file.m_certificatePath = u"/opt/a/server.pfx";
    config->m_ftpsImplicitListenAddressesV2.GetValue().Add(store);
    config->m_ftpsImplicitListenAddressesV2.GetValue().Add(file);
    NetmaskConfigItem lan;
    ASSERT_TRUE(lan.Set(u"N", u"10.0.0.0/255.0.0.0", u"/opt/a/lan.xml"));
    config->m_subconfigurationNetworkMap.GetValue().Add(lan);

    config->RemapPaths(VUnicodeString(u"/opt/a"), VUnicodeString(u"/srv/b"));
    EXPECT_EQ(config->m_motdPath.GetValue(), VUnicodeString(u"/srv/b/motd.txt"));
    EXPECT_EQ(config->m_logFolder.GetValue(), VUnicodeString(u"/var/log/dravik"));
    const auto& addresses = config->m_ftpsImplicitListenAddressesV2.GetValue();
    EXPECT_EQ(addresses.GetAt(addresses.GetCount() - 2).m_certificatePath, VUnicodeString(u"capi:My::server"));
    EXPECT_EQ(addresses.GetAt(addresses.GetCount() - 1).m_certificatePath, VUnicodeString(u"/srv/b/server.pfx"));
    const auto& map = config->m_subconfigurationNetworkMap.GetValue();
    EXPECT_EQ(map.GetAt(map.GetCount() - 1).GetSubconfiguration(), VUnicodeString(u"/srv/b/lan.xml"));
}

TEST(InstallConfig, NetworkMapItemsThatNoLongerMakeARuleKeepTheirFile)
{
    // The file is the folder itself: moved into an empty folder, the item would name no file.
    NetmaskConfigArray map;
    NetmaskConfigItem item;
    ASSERT_TRUE(item.Set(u"N", u"10.0.0.0/255.0.0.0", u"/opt/a"));
    map.Add(item);
    const LoggedEvents logged;
    map.RemapPaths(VUnicodeString(u"/opt/a"), VUnicodeString(u""));
    EXPECT_EQ(map.GetAt(0).GetSubconfiguration(), VUnicodeString(u"/opt/a"));
    const auto events = logged.Find(MSG_CONFIG_BAD_LOCATION_SUBCONFIG);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].topic, ConfigTopicValidation);
    EXPECT_EQ(events[0].inserts.at(0), u"N,10.0.0.0/255.0.0.0,/opt/a");
}

// Settings that hold another folder's defaults for both the host key and the key folder take this program folder's;
// anything chosen by hand stays, and so does everything once either key setting was chosen by hand.
TEST(InstallConfig, ThisFoldersDefaultsReplaceThoseOfAnotherFolder)
{
    const VUnicodeString here = GetServerProgramFolder();
    const VUnicodeString keyHere = here + VUnicodeString(u"/hostkey");
    const VUnicodeString keysHere = here + VUnicodeString(u"/PublicKey/%USER%");
    const VUnicodeString logHere = here + VUnicodeString(u"/Log");
    const struct
    {
        const char* name;
        std::vector<VUnicodeString> hostKeys;
        VUnicodeString keyFolder;
        VUnicodeString logFolder;
        std::vector<VUnicodeString> movedHostKeys;
        VUnicodeString movedKeyFolder;
        VUnicodeString movedLogFolder;
    } cases[] = {
        {"every default", {u"/old/a/hostkey"}, u"/old/a/PublicKey/%USER%", u"/old/a/Log", {keyHere}, keysHere, logHere},
        {"a log folder of its own", {u"/old/a/hostkey"}, u"/old/a/PublicKey/%USER%", u"/var/log/dravik", {keyHere},
         keysHere, u"/var/log/dravik"},
        {"a host key of its own", {u"/etc/dravik/hostkey-rsa"}, u"/old/a/PublicKey/%USER%", u"/old/a/Log",
         {u"/etc/dravik/hostkey-rsa"}, u"/old/a/PublicKey/%USER%", u"/old/a/Log"},
        {"a key folder of its own", {u"/old/a/hostkey"}, u"/srv/keys/%USER%", u"/old/a/Log", {u"/old/a/hostkey"},
         u"/srv/keys/%USER%", u"/old/a/Log"},
        {"the two defaults of different folders", {u"/old/a/hostkey"}, u"/old/b/PublicKey/%USER%", u"/old/a/Log",
         {u"/old/a/hostkey"}, u"/old/b/PublicKey/%USER%", u"/old/a/Log"},
        {"a second host key", {u"/old/a/hostkey", u"/old/a/hostkey-ecdsa"}, u"/old/a/PublicKey/%USER%", u"/old/a/Log",
         {u"/old/a/hostkey", u"/old/a/hostkey-ecdsa"}, u"/old/a/PublicKey/%USER%", u"/old/a/Log"},
        {"this folder's defaults", {keyHere}, keysHere, logHere, {keyHere}, keysHere, logHere},
    };
    for (const auto& test : cases)
    {
        TestConfigurationKey key;
        CorvaneConfigRef config(new CorvaneConfig(key.Get(), false));
        VStringArray hostKeys;
        for (const VUnicodeString& path : test.hostKeys)
            hostKeys.Add(path);
        config->m_hostKeyFilenames.Set(hostKeys);
        config->m_publicKeyFolder.Set(test.keyFolder);
        config->m_logFolder.Set(test.logFolder);
        config->m_autoGenerateHostKey.Set(false);

        config->FollowProgramFolder();
        const VStringArray& moved = config->m_hostKeyFilenames.GetValue();
        ASSERT_EQ(moved.GetCount(), test.movedHostKeys.size()) << test.name;
        for (size_t i = 0; i < moved.GetCount(); ++i)
            EXPECT_EQ(moved.GetAt(i), test.movedHostKeys[i]) << test.name;
        EXPECT_EQ(config->m_publicKeyFolder.GetValue(), test.movedKeyFolder) << test.name;
        EXPECT_EQ(config->m_logFolder.GetValue(), test.movedLogFolder) << test.name;
        // A key made where this folder has none, as on a first start.
        const bool followed = test.movedHostKeys[0] == keyHere && test.hostKeys[0] != keyHere;
        EXPECT_EQ(config->m_autoGenerateHostKey.GetValue(), followed) << test.name;
    }
}
