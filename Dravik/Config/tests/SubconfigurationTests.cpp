#include "Config/CorvaneConfig.h"
#include "ConfigSettingsMessages.h"
#include "ConfigTestStore.h"
#include "ConfigTestText.h"
#include "TestSystemRoot.h"

#include "Core/VAcl.h"
#include "Core/VUnicodeStringI.h"
#include "Core/VXmlFileStore.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{
// An XML subconfiguration file "<name>.xml" in a folder of the test's own, holding one DWORD.
class SubconfigurationFile
{
public:
    SubconfigurationFile(const char* folder, const WCHAR* value, DWORD number)
        : m_folder((std::filesystem::path(TestSystemRoot()) / folder).string()),
          m_factory(VUnicodeString(m_folder.c_str()), u"Configuration", u"1")
    {
        std::filesystem::create_directories(m_folder);
        VProfileStore store(false, &m_factory);
        VProfileKey file(store.GetRootKey(), u"sub");
        file.SetDword(value, number);
    }

    // The file's configuration key, read-only as the service opens it.
    std::unique_ptr<VProfileKey> Open()
    {
        VProfileStore store(true, &m_factory);
        return std::make_unique<VProfileKey>(store.GetRootKey(), u"sub");
    }

private:
    std::string m_folder;
    VXmlFileStoreFactoryObsolete m_factory;
};
} // namespace

TEST(Subconfiguration, AFileOverridesOnlyWhatItHoldsAndKeepsTheServersTriggers)
{
    TestConfigurationKey key;
    key.Get()->SetMultiString(u"Listen Addresses", VStringArray());
    key.Get()->SetString(u"Login Command", u"login.exe");
    key.Get()->SetDword(u"Enable Login Trigger", 1);
    auto* server = new CorvaneConfig(key.Get(), false);
    ASSERT_NE(server->m_triggers.GetValue().Find(u"Login"), nullptr);

    SubconfigurationFile file("subconfig", u"Idle Timeout", 120);
    const std::unique_ptr<VProfileKey> fileKey = file.Open();
    auto* copy = new CorvaneConfig(*server);
    copy->Load(fileKey.get(), false);
    EXPECT_EQ(copy->m_idleTimeout.GetValue(), 120);
    EXPECT_EQ(server->m_idleTimeout.GetValue(), 1800);
    EXPECT_EQ(copy->m_keyReExchangeTimeout.GetValue(), server->m_keyReExchangeTimeout.GetValue());
    const TriggerGroup* login = copy->m_triggers.GetValue().Find(u"Login");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->GetCountOfDefinitions(), 1u);

    // A list of the copy is its own.
    copy->m_subsystemList.GetValue().Add(VUnicodeString(u"x=y"));
    EXPECT_EQ(server->m_subsystemList.GetValue().GetCount(), 0u);

    // The copy resolves accounts through itself, also once the record it came from is gone.
    EXPECT_EQ(copy->m_accessControl.GetLookupEntity(), static_cast<ILookupEntity*>(copy));
    server->Release();
    VUnicodeStringI name;
    EXPECT_EQ(copy->LookupSid(GetUserDatabaseDomainSid(), &name), ILookupEntity::SidOmitted);
    copy->Release();
}

TEST(Subconfiguration, TheNetworkMapPicksTheFirstMatchingFile)
{
    TestConfigurationKey key;
    key.Get()->SetMultiString(u"Listen Addresses", VStringArray());
    VStringArray map;
    for (const WCHAR* item : {u"N,10.0.0.0/255.0.0.0,C:\\sub\\lan.xml", u"I,10.1.2.3,C:\\sub\\host.xml",
                              u"X,10.1.2.3,C:\\bad.xml", u"N,10.0.0.0/255.0.0.0", u"n,10.0.0.0/255.0.0.0,f.xml"})
        map.Add(VUnicodeString(item));
    key.Get()->SetMultiString(u"Subconfiguration Network Map", map);
    LoggedEvents logged;
    CorvaneConfigRef config(new CorvaneConfig(key.Get(), false));
    EXPECT_EQ(config->m_subconfigurationNetworkMap.GetValue().GetCount(), 2u);
    // Entries that make no item are warnings: the topic they had reached no destination.
    const auto invalid = logged.Find(MSG_CONFIG_BAD_LOCATION_SUBCONFIG);
    ASSERT_EQ(invalid.size(), 3u);
    EXPECT_EQ(invalid[0].topic, 1);

    for (const auto& [client, file] : {std::pair{"10.1.2.3", "C:\\sub\\lan.xml"}, std::pair{"192.168.1.1", ""}})
    {
        IInternetAddress* address = CreateInternetAddressFromText(client);
        EXPECT_EQ(Utf8(config->m_subconfigurationNetworkMap.FindSubconfiguration(address)), file) << client;
        address->Release();
    }

    // Files differ by the case of their names on this system; types and addresses do not.
    NetmaskConfigArray a;
    NetmaskConfigArray b;
    NetmaskConfigItem item;
    // A lower-case type passes the type test but makes no filter.
    EXPECT_FALSE(item.Set(u"n", u"10.0.0.0/255.0.0.0", u"lan.xml"));
    ASSERT_TRUE(item.Set(u"I", u"fe80::a", u"lan.xml"));
    a.Add(item);
    ASSERT_TRUE(item.Set(u"I", u"FE80::A", u"lan.xml"));
    b.Add(item);
    EXPECT_FALSE(a != b);
    ASSERT_TRUE(item.Set(u"I", u"fe80::a", u"LAN.xml"));
    b[0] = item;
    EXPECT_TRUE(a != b);
}

namespace
{
// A user whose token the test decides: it is granted what the descriptor allows a given SID.
struct TestUser
{
    PSID sid;
    bool IsAccessAllowed(VSecurityDescriptor& descriptor, DWORD mask)
    {
        VAclIterator entries(descriptor.GetDacl());
        BYTE type = 0;
        PSID entrySid = nullptr;
        ACCESS_MASK granted = 0;
        while (entries.Next(type, entrySid, granted))
            if (type == ACCESS_ALLOWED_ACE_TYPE && EqualSid(entrySid, sid) && (granted & mask) == mask)
                return true;
        return false;
    }
};
} // namespace

TEST(Subconfiguration, TheUserMapIsStoredInNumberedSubkeysAndPicksTheFirstEntryThatAdmits)
{
    TestConfigurationKey key;
    key.Get()->SetMultiString(u"Listen Addresses", VStringArray());
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    VSid alice(nt, 5, 21, 1, 2, 3, 1001);
    VSid bob(nt, 5, 21, 1, 2, 3, 1002);
    {
        CorvaneConfigRef config(new CorvaneConfig(key.Get(), false));
        UserConfigArray& map = config->m_subconfigurationUserMap.GetValue();
        for (const auto& [path, sid] : {std::pair{u"alice.xml", static_cast<PSID>(alice)},
                                        std::pair{u"bob.xml", static_cast<PSID>(bob)}})
        {
            auto* entry = new UserConfigEntry;
            entry->m_path = path;
            VAcl acl;
            acl.GrantSid(sid, 0x1, 0);
            VSecurityDescriptor users(g_useRights);
            users.SetDacl(acl.Get());
            entry->m_users.Set(users);
            map.Add(entry);
        }
        config->Save(key.Get(), false);
    }
    VProfileKey stored(*key.Get(), u"Subconfiguration User Map");
    EXPECT_TRUE(stored.SubkeyExists(u"Subconfig [0]"));
    EXPECT_TRUE(stored.SubkeyExists(u"Subconfig [1]"));

    CorvaneConfigRef config(new CorvaneConfig(key.Get(), false));
    TestUser bobUser{bob};
    VSid system(nt, 1, 18);
    TestUser nobody{system};
    const UserConfigArray& map = config->m_subconfigurationUserMap.GetValue();
    EXPECT_EQ(Utf8(map.FindSubconfiguration(&bobUser)), "bob.xml");
    EXPECT_EQ(Utf8(map.FindSubconfiguration(&nobody)), "");

    // A removed entry's subkey goes; a new entry takes the next number, not the freed one.
    config->m_subconfigurationUserMap.GetValue().RemoveAt(0);
    auto* added = new UserConfigEntry;
    added->m_path = u"new.xml";
    config->m_subconfigurationUserMap.GetValue().Add(added);
    config->Save(key.Get(), false);
    EXPECT_FALSE(stored.SubkeyExists(u"Subconfig [0]"));
    EXPECT_TRUE(stored.SubkeyExists(u"Subconfig [2]"));
}

TEST(Subconfiguration, TheUserMapKeepsItsOrderPastTenEntries)
{
    TestConfigurationKey key;
    key.Get()->SetMultiString(u"Listen Addresses", VStringArray());
    std::vector<std::string> paths;
    {
        CorvaneConfigRef config(new CorvaneConfig(key.Get(), false));
        for (int i = 0; i < 12; ++i)
        {
            paths.push_back("entry" + std::to_string(i) + ".xml");
            auto* entry = new UserConfigEntry;
            entry->m_path = VUnicodeString(paths.back().c_str());
            config->m_subconfigurationUserMap.GetValue().Add(entry);
        }
        config->Save(key.Get(), false);
    }
    CorvaneConfigRef config(new CorvaneConfig(key.Get(), false));
    std::vector<std::string> read;
    const UserConfigArray& map = config->m_subconfigurationUserMap.GetValue();
    for (std::uint32_t i = 0; i < map.GetCount(); ++i)
        read.push_back(Utf8(map.GetAt(i)->m_path));
    EXPECT_EQ(read, paths);
}
