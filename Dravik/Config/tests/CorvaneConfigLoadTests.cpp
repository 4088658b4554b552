#include "Config/CorvaneConfig.h"
#include "ConfigSettingsMessages.h"
#include "ConfigTestStore.h"
#include "ConfigTestText.h"
#include "TestSystemRoot.h"

#include "Core/VAcl.h"
#include "SSH2/Algorithms.h"
#include "Triggers/Trigger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace
{
CorvaneConfigRef Build(TestConfigurationKey& key, bool readOnly = false)
{
    return CorvaneConfigRef(new CorvaneConfig(key.Get(), readOnly));
}

VStringArray Strings(std::initializer_list<const WCHAR*> items)
{
    VStringArray list;
    for (const WCHAR* item : items)
        list.Add(VUnicodeString(item));
    return list;
}

// A key that is not new: it already holds the current listen list.
void MarkExisting(TestConfigurationKey& key)
{
    key.Get()->SetMultiString(u"Listen Addresses", Strings({u"0.0.0.0"}));
}
} // namespace

TEST(CorvaneConfigLoad, OlderListenAddressesTakeTheOlderPort)
{
    struct Case
    {
        DWORD port;
        const char* expected;
    };
    for (const Case& c : {Case{2222, "10.0.0.1:2222"}, Case{70000, "10.0.0.1:22"}})
    {
        TestConfigurationKey key;
        key.Get()->SetMultiString(u"Listen V4 Addresses", Strings({u"10.0.0.1", u"10.0.0.2:2200"}));
        key.Get()->SetDword(u"Port", c.port);
        CorvaneConfigRef config = Build(key);
        const VStringArray& listen = config->m_listenAddresses.GetValue();
        ASSERT_EQ(listen.GetCount(), 2u);
        EXPECT_EQ(Utf8(listen[0]), c.expected);
        EXPECT_EQ(Utf8(listen[1]), "10.0.0.2:2200");
        // The key was not new: nothing was saved.
        DWORD number = 0;
        EXPECT_FALSE(key.Get()->GetDword(u"Idle Timeout", number));
    }
}

TEST(CorvaneConfigLoad, OlderSingleValuesFillTheirLists)
{
    TestConfigurationKey key;
    MarkExisting(key);
    key.Get()->SetString(u"Host Key Filename", u"C:\\keys\\old");
    key.Get()->SetString(u"Host Key Fingerprint", u"aa:bb");
    key.Get()->SetMultiString(u"Connection Filter Table", Strings({u"I,deny,10.1.1.1:0,old"}));
    key.Get()->SetString(u"Server To Client Compressions", u"none,zlib");
    key.Get()->SetString(u"SFTP Root Folder", u"C:\\Sftp");
    key.Get()->SetDword(u"SFTP Loads User Environment", 0);
    CorvaneConfigRef config = Build(key);
    ASSERT_EQ(config->m_hostKeyFilenames.GetValue().GetCount(), 1u);
    EXPECT_EQ(Utf8(config->m_hostKeyFilenames.GetValue()[0]), "C:\\keys\\old");
    EXPECT_EQ(Utf8(config->m_hostKeyFingerprints.GetValue()[0]), "aa:bb");
    EXPECT_EQ(Utf8(config->m_connectionFilterTableV2.GetValue()[0]), "I,deny,10.1.1.1:0,old");
    EXPECT_EQ(Utf8(config->m_serverToClientCompressions.GetValue()),
              Utf8(VUnicodeString(SSH2::GetProtocolList(SSH2::GetCompressionAlgorithm, true))));
    EXPECT_EQ(config->m_loadUserEnvironment.GetValue(), 0);
    const VirtualRootArray& roots = config->m_virtualRoots.GetValue();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_TRUE(roots[0].IsUnrestricted());
    EXPECT_EQ(VAclIterator(roots[0].m_users.GetValue().GetDacl()).GetCount(), 0u);
    EXPECT_EQ(Utf8(roots[1].m_alias), "SFTP");
    EXPECT_EQ(Utf8(roots[1].m_path), "C:\\Sftp");
}

TEST(CorvaneConfigLoad, OlderTriggerValuesBecomeDefinitions)
{
    TestConfigurationKey key;
    MarkExisting(key);
    key.Get()->SetDword(u"Enable SFTP Upload Trigger", 1);
    key.Get()->SetString(u"SFTP Upload Command", u"notify.exe %F");
    key.Get()->SetDword(u"Trigger Wait Seconds", 5);
    key.Get()->SetString(u"Login Command", u"login.exe");
    CorvaneConfigRef config = Build(key);
    const TriggerGroup* upload = config->m_triggers.GetValue().Find(u"upload");
    ASSERT_NE(upload, nullptr);
    ASSERT_EQ(upload->GetCountOfDefinitions(), 1u);
    EXPECT_EQ(upload->GetAt(0)->m_enabled, 1);
    ASSERT_EQ(upload->GetAt(0)->GetActionCount(), 1u);
    EXPECT_EQ(Utf8(upload->GetAt(0)->GetAction(0)->GetDescription()), "notify.exe %F");
    EXPECT_EQ(upload->GetAt(0)->GetAction(0)->m_wait, 5u);
    const TriggerGroup* login = config->m_triggers.GetValue().Find(u"Login");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->GetAt(0)->m_enabled, 0);
    EXPECT_EQ(config->m_triggers.GetValue().Find(u"Logout"), nullptr);

    VArray<Trigger*> created;
    EXPECT_TRUE(config->CreateTriggers(u"UPLOAD", created));
    ASSERT_EQ(created.GetCount(), 1u);
    created[0]->Release();
    VArray<Trigger*> none;
    EXPECT_FALSE(config->CreateTriggers(u"Login", none));
}

TEST(CorvaneConfigLoad, OutOfRangeValuesAreBroughtIntoRange)
{
    struct Case
    {
        const WCHAR* name;
        DWORD stored;
        DWORD expected;
    };
    const Case cases[] = {
        {u"Maximum Authentication Retries", 0, 1},  {u"Authentication Timeout", 10, 30},
        {u"Key Re-Exchange Timeout", 0, 600},       {u"Key Re-Exchange Timeout", 10000000, 604800},
        {u"Idle NOOP Timeout", static_cast<DWORD>(-5), 0}, {u"Compression Level", 10, 5},
        {u"CRL Chain Options", 3, 0},               {u"Session Channel Window Size", 100, 256},
        {u"Session Channel Window Size", 0xFFFFFFFF, 134217727}, {u"Session Channel Maximum Packet", 40000, 35000},
    };
    TestConfigurationKey key;
    MarkExisting(key);
    for (const Case& c : cases)
    {
        key.Get()->SetDword(c.name, c.stored);
        CorvaneConfigRef config = Build(key);
        EXPECT_TRUE(config->IsChanged()) << Utf8(c.name);
        // The corrected value is what the next save writes.
        config->Save(key.Get(), false);
        DWORD saved = 0;
        ASSERT_TRUE(key.Get()->GetDword(c.name, saved));
        EXPECT_EQ(saved, c.expected) << Utf8(c.name);
    }
    key.Get()->SetDword(u"Maximum Authentication Retries", 50);
    key.Get()->SetDword(u"Limit Authentication Retries", 0);
    CorvaneConfigRef unlimited = Build(key);
    EXPECT_EQ(unlimited->m_maximumAuthenticationRetries.GetValue(), 50);
}

TEST(CorvaneConfigLoad, AlgorithmListsKeepWhatWireCoreKnows)
{
    TestConfigurationKey key;
    MarkExisting(key);
    key.Get()->SetString(u"Server To Client Ciphers", u"aes256-ctr,rot13,aes128-ctr");
    key.Get()->SetString(u"Key Exchange Methods", u"nothing-known");
    LoggedEvents logged;
    CorvaneConfigRef config = Build(key);
    EXPECT_EQ(Utf8(config->m_serverToClientCiphers.GetValue()), "aes256-ctr,aes128-ctr");
    EXPECT_TRUE(config->m_keyExchangeMethods.GetValue().IsEmpty());
    const auto empty = logged.Find(MSG_CONFIG_ALGORITHM_LIST_EMPTY);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].topic, 0);
    EXPECT_FALSE(config->Validate());
}

TEST(CorvaneConfigLoad, ExecuteRightFollowsTheShellRightOnce)
{
    TestConfigurationKey key;
    MarkExisting(key);
    const SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    VSid everyone(world, 1, SECURITY_WORLD_RID);
    VSid users(nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
    VAcl acl;
    acl.GrantSid(everyone, 0x3, 0);
    acl.GrantSid(users, 0x21, 0);
    VSecurityDescriptor descriptor(g_accessControlRights);
    descriptor.SetDacl(acl.Get());
    key.Get()->SetSecurity(u"Access Control", descriptor);

    CorvaneConfigRef config = Build(key);
    EXPECT_TRUE(config->m_execMigrationDone.GetValue());
    VAclIterator entries(config->m_accessControl.GetValue().GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    ASSERT_TRUE(entries.Next(type, sid, mask));
    EXPECT_EQ(mask, 0x23u);
    ASSERT_TRUE(entries.Next(type, sid, mask));
    EXPECT_EQ(mask, 0x1u);

    config->Save(key.Get(), false);
    CorvaneConfigRef again = Build(key);
    EXPECT_FALSE(again->m_accessControl.IsChanged());
}

TEST(CorvaneConfigLoad, ADescriptorWithoutDaclKeepsAllowingEveryone)
{
    TestConfigurationKey key;
    MarkExisting(key);
    VSecurityDescriptor descriptor(g_accessControlRights);
    descriptor.SetDacl(nullptr);
    key.Get()->SetSecurity(u"Access Control", descriptor);

    CorvaneConfigRef config = Build(key);
    EXPECT_TRUE(config->m_execMigrationDone.GetValue());
    EXPECT_EQ(config->m_accessControl.GetValue().GetDacl(), nullptr);
}

TEST(CorvaneConfigLoad, RequiredMethodsThatAreNotAllowedAreReported)
{
    TestConfigurationKey key;
    MarkExisting(key);
    key.Get()->SetMultiString(u"Authentications Allowed", Strings({u"publickey"}));
    key.Get()->SetMultiString(u"Authentications Required",
                              Strings({u"publickey", u"keyboard-interactive", u"gssapi-with-mic"}));
    key.Get()->SetDword(u"Allow Password Only", 1);
    LoggedEvents logged;
    CorvaneConfigRef config = Build(key);
    const auto warnings = logged.Find(MSG_CONFIG_REQUIRED_NOT_ALLOWED);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].topic, 1);
    EXPECT_EQ(warnings[0].inserts.at(0), u"keyboard-interactive, gssapi-with-mic");
    const VStringArray& effective = config->m_effectiveAuthentications.GetValue();
    ASSERT_EQ(effective.GetCount(), 2u);
    EXPECT_EQ(Utf8(effective[1]), "password");
    EXPECT_EQ(config->m_authenticationsAllowed.GetValue().GetCount(), 1u);
    EXPECT_TRUE(config->IsPublicKeyRequired());
}

TEST(CorvaneConfigLoad, TheUserShellDefaultIsTheCommandShellOnTheSearchPath)
{
    {
        TestConfigurationKey key;
        CorvaneConfigRef config = Build(key, true);
        EXPECT_TRUE(config->m_userShell.GetValue().IsEmpty());
    }
    const std::string folder = TestSystemRoot() + "/shell-on-path";
    mkdir(folder.c_str(), 0755);
    std::fclose(std::fopen((folder + "/CMD.EXE").c_str(), "w"));
    const std::string oldPath = std::getenv("PATH");
    setenv("PATH", (oldPath + ":" + folder).c_str(), 1);
    TestConfigurationKey key;
    CorvaneConfigRef config = Build(key, true);
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(Utf8(config->m_userShell.GetValue()), folder + "/CMD.EXE");
    EXPECT_TRUE(config->m_userShellArgs.GetValue().IsEmpty());
}

TEST(CorvaneConfigLoad, TriggerUsersInTextFormKeepTheUserDatabaseNames)
{
    const std::string database = TestSystemRoot() + "/trigger-users-userdb.txt";
    std::ofstream(database, std::ios::binary) << "Auditors::S-1-1146246731-9-8-7-6:G:Audit team::\r\n"
                                                 "jane:abc:S-1-1146246731-1-2-3-4:u:Jane Doe::\r\n";
    TestConfigurationKey key;
    MarkExisting(key);
    key.Get()->SetDword(u"Enable User Database", 1);
    key.Get()->SetString(u"User Database File", VUnicodeString(database.c_str()));
    {
        VProfileKey triggers(*key.Get(), u"Triggers");
        VProfileKey upload(triggers, u"Upload Trigger [0]");
        upload.SetDword(u"Enabled", 1);
        upload.SetDword(u"Fire Trigger For All", 0);
        VProfileKey condition(upload, u"Condition [0]");
        condition.SetString(u"Virtual Root", u"");
        condition.SetDword(u"Fire Trigger For All Virtual Roots", 1);
        condition.SetMultiString(u"Users", Strings({u"Auditors,allow,use", u"jane,deny,use"}));
        condition.SetDword(u"Fire Trigger For All Users", 0);
    }
    CorvaneConfigRef config = Build(key);
    const TriggerGroup* upload = config->m_triggers.GetValue().Find(u"Upload");
    ASSERT_NE(upload, nullptr);
    ASSERT_EQ(upload->GetCountOfDefinitions(), 1u);
    ASSERT_EQ(upload->GetAt(0)->GetConditionCount(), 1u);
    TriggerCondition* condition = upload->GetAt(0)->GetCondition(0);
    // The denied account comes first, as the list keeps denials ahead of grants.
    EXPECT_EQ(Utf8(condition->GetUserListText(config.Get())), "<internal>\\jane,<internal>\\Auditors");
}
