#include "Config/CertificateMap.h"
#include "Config/ListenAddress.h"
#include "Config/ProfileTriggers.h"
#include "Config/RunAsCommand.h"
#include "Config/VirtualRoot.h"
#include "ConfigSettingsMessages.h"
#include "ConfigTestStore.h"
#include "ConfigTestText.h"

#include "Core/VAcl.h"
#include "Core/VBlowfishString.h"
#include "Core/VFile.h"
#include "Core/VPath.h"
#include "Core/VSid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace
{
VSid Everyone()
{
    const SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    return VSid(world, 1, SECURITY_WORLD_RID);
}

VSecurityDescriptor Allowing(const VSecurityRight* rights, ACCESS_MASK mask)
{
    VAcl acl;
    acl.GrantSid(Everyone(), mask, 0);
    VSecurityDescriptor descriptor(rights);
    descriptor.SetDacl(acl.Get());
    return descriptor;
}

ACCESS_MASK FirstMask(const VSecurityDescriptor& descriptor)
{
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    entries.Next(type, sid, mask);
    return mask;
}

void WriteRoot(VProfileKey& roots, const WCHAR* subkey, const WCHAR* alias, const WCHAR* path, ACCESS_MASK mask,
               const DWORD* migrated)
{
    VProfileKey root(roots, subkey);
    if (alias != nullptr)
        root.SetString(u"Alias", alias);
    root.SetString(u"Path", path);
    root.SetSecurity(u"Users", Allowing(g_virtualRootRights, mask));
    if (migrated != nullptr)
        root.SetDword(u"Migrated Permissions", *migrated);
}
std::vector<std::string> Aliases(const RunAsCommandArray& commands)
{
    std::vector<std::string> aliases;
    for (std::uint32_t i = 0; i < commands.GetCount(); ++i)
        aliases.push_back(Utf8(commands.GetAt(i)->m_alias));
    return aliases;
}

void AddRunAsEntry(RunAsCommandArray& commands, int number)
{
    auto* command = new RunAsCommand;
    command->m_alias = VUnicodeString(("command" + std::to_string(number)).c_str());
    command->m_commandPath = u"C:\\run.exe";
    command->m_acl = Allowing(g_useRights, 0x1);
    commands.Add(command);
}
} // namespace

TEST(VirtualRoots, RootsLoadConvertAndSortAsStored)
{
    TestConfigurationKey key;
    {
        VProfileKey roots(*key.Get(), u"Virtual Roots");
        const DWORD one = 1;
        WriteRoot(roots, u"Virtual Root [0]", u"b", u"C:\\B", 0x1, nullptr);
        WriteRoot(roots, u"Virtual Root [7]", u"a", u"C:\\A", 0xDA50 | 0x10000, &one);
        WriteRoot(roots, u"VirtualRoot2", u"c", u"", 0x1, &one);
        WriteRoot(roots, u"Virtual Root [3]", nullptr, u"C:\\NoAlias", 0x1, &one);
        roots.SetString(u"Sort Order", u"Descending,Alias");
    }
    LoggedEvents logged;
    ProfileVirtualRoots setting;
    setting.SetName(u"Virtual Roots");
    ASSERT_TRUE(setting.Load(key.Get()));
    const VirtualRootArray& roots = setting.GetValue();
    ASSERT_EQ(roots.size(), 3u);
    // Unrestricted first, then by alias from Z to A.
    EXPECT_EQ(Utf8(roots[0].m_alias), "c");
    EXPECT_EQ(Utf8(roots[1].m_alias), "b");
    EXPECT_EQ(Utf8(roots[2].m_alias), "a");
    EXPECT_EQ(FirstMask(roots[1].m_users.GetValue()), 0xFFFFu);
    EXPECT_EQ(FirstMask(roots[2].m_users.GetValue()), 0xDA50u);
    const auto dropped = logged.Find(MSG_CONFIG_BAD_VIRTUAL_ROOT);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].inserts.at(0), u"Virtual Root [3]");
    EXPECT_EQ(dropped[0].topic, 1);

    // The legacy element is written under a new number and its old subkey goes, so it is read once only.
    setting.Save(key.Get(), true);
    VProfileKey stored(*key.Get(), u"Virtual Roots");
    EXPECT_FALSE(stored.SubkeyExists(u"VirtualRoot2"));
    EXPECT_TRUE(stored.SubkeyExists(u"Virtual Root [8]"));
    ProfileVirtualRoots again;
    again.SetName(u"Virtual Roots");
    ASSERT_TRUE(again.Load(key.Get()));
    EXPECT_EQ(again.GetValue().size(), 3u);
    EXPECT_FALSE(again.GetValue() != setting.GetValue());
}

TEST(VirtualRoots, TheOlderLayoutIsConvertedOnce)
{
    TestConfigurationKey key;
    VStringArray older;
    older.Add(VUnicodeString(u"docs,C:\\Docs"));
    older.Add(VUnicodeString(u"C:\\Pub"));
    key.Get()->SetMultiString(u"Sftp Roots", older);
    ProfileVirtualRoots setting;
    setting.SetName(u"Virtual Roots");
    ASSERT_TRUE(setting.Load(key.Get()));
    ASSERT_EQ(setting.GetValue().size(), 2u);
    EXPECT_EQ(Utf8(setting.GetValue()[0].m_alias), "docs");
    EXPECT_EQ(Utf8(setting.GetValue()[1].m_path), "C:\\Pub");
    VProfileKey stored(*key.Get(), u"Virtual Roots");
    VUnicodeString sortOrder;
    ASSERT_TRUE(stored.GetString(u"Sort Order", sortOrder));
    EXPECT_EQ(Utf8(sortOrder), "Ascending,Root");
    EXPECT_TRUE(stored.SubkeyExists(u"Virtual Root [1]"));

    ProfileVirtualRoots none;
    none.SetName(u"Virtual Roots");
    VProfileKey empty(*key.Get(), u"empty");
    EXPECT_FALSE(none.Load(&empty));
}

TEST(VirtualRoots, RootsOfEqualKeysKeepTheirSavedOrderPastTen)
{
    TestConfigurationKey key;
    std::vector<std::string> aliases;
    {
        ProfileVirtualRoots setting;
        setting.SetName(u"Virtual Roots");
        for (int i = 0; i < 12; ++i)
        {
            VirtualRoot root;
            aliases.push_back("share" + std::to_string(i));
            root.m_alias = VUnicodeString(aliases.back().c_str());
            root.m_path = u"C:\\Shared";
            setting.GetValue().push_back(root);
        }
        setting.Save(key.Get(), true);
    }
    ProfileVirtualRoots setting;
    setting.SetName(u"Virtual Roots");
    ASSERT_TRUE(setting.Load(key.Get()));
    std::vector<std::string> read;
    for (const VirtualRoot& root : setting.GetValue())
        read.push_back(Utf8(root.m_alias));
    EXPECT_EQ(read, aliases);
}

TEST(RunAsEntries, EntriesKeepTheirOrderPastTenThroughDeletionsAndAdditions)
{
    TestConfigurationKey key;
    {
        ProfileRunAsCommands setting;
        setting.SetName(u"RunAs Entries");
        for (int i = 0; i < 12; ++i)
            AddRunAsEntry(setting.GetValue(), i);
        setting.Save(key.Get(), true);
    }
    // As the administration tools edit the list: load, delete two entries and save, then append two and save.
    ProfileRunAsCommands edited;
    edited.SetName(u"RunAs Entries");
    ASSERT_TRUE(edited.Load(key.Get()));
    edited.GetValue().Remove(edited.GetValue().GetAt(11));
    edited.GetValue().Remove(edited.GetValue().GetAt(2));
    edited.Save(key.Get(), true);
    AddRunAsEntry(edited.GetValue(), 12);
    AddRunAsEntry(edited.GetValue(), 13);
    edited.Save(key.Get(), true);

    ProfileRunAsCommands setting;
    setting.SetName(u"RunAs Entries");
    ASSERT_TRUE(setting.Load(key.Get()));
    EXPECT_EQ(Aliases(setting.GetValue()),
              (std::vector<std::string>{"command0", "command1", "command3", "command4", "command5", "command6",
                                        "command7", "command8", "command9", "command10", "command12", "command13"}));
}

TEST(RunAsEntries, EntriesNeedEveryValueAndKeepTheirPasswordEnciphered)
{
    TestConfigurationKey key;
    {
        ProfileRunAsCommands setting;
        setting.SetName(u"RunAs Entries");
        auto* command = new RunAsCommand;
        command->m_alias = u"backup";
        command->m_commandPath = u"C:\\backup.exe";
        command->m_username = u"svc";
        command->m_password = u"pw";
        command->m_acl = Allowing(g_useRights, 0x1);
        setting.GetValue().Add(command);
        setting.Save(key.Get(), false);
    }
    VProfileKey entries(*key.Get(), u"RunAs Entries");
    VProfileKey entry(entries, u"Entry [0]");
    VUnicodeString stored;
    ASSERT_TRUE(entry.GetString(u"Password", stored));
    EXPECT_EQ(Utf8(VDecryptBlowfishString(stored)), "pw");
    {
        VProfileKey broken(entries, u"Entry [1]");
        broken.SetString(u"Alias", u"x");
        broken.SetString(u"Command Path", u"x.exe");
        broken.SetSecurity(u"ACL", Allowing(g_useRights, 0x1));
    }
    LoggedEvents logged;
    ProfileRunAsCommands setting;
    setting.SetName(u"RunAs Entries");
    ASSERT_TRUE(setting.Load(key.Get()));
    ASSERT_EQ(setting.GetValue().GetCount(), 1u);
    EXPECT_EQ(Utf8(setting.GetValue().GetAt(0)->m_password), "pw");
    EXPECT_EQ(logged.Find(MSG_CONFIG_BAD_RUNAS_COMMAND).size(), 1u);
}

TEST(ListenAddresses, OlderLevelsMissingCertificatesAndPasswordOnlyChanges)
{
    TestConfigurationKey key;
    {
        VProfileKey list(*key.Get(), u"FTPS Implicit Listen Addresses V2");
        VProfileKey first(list, u"Listen Address [0]");
        first.SetString(u"Address", u"0.0.0.0:990");
        first.SetString(u"Certificate Path", u"");
        first.SetDword(u"Require Encrypted Connections", 1);
        VProfileKey second(list, u"Listen Address [4]");
        second.SetString(u"Address", u"::");
    }
    LoggedEvents logged;
    ProfileFtpsListenAddresses setting(u"dravik-ftps.exe");
    setting.SetName(u"FTPS Implicit Listen Addresses V2");
    ASSERT_TRUE(setting.Load(key.Get()));
    ASSERT_EQ(setting.GetValue().GetCount(), 1u);
    EXPECT_EQ(setting.GetValue().GetAt(0).m_requiredEncryptionLevel, 2u);
    EXPECT_TRUE(setting.GetValue().GetAt(0).m_certificatePassword.IsEmpty());
    const auto dropped = logged.Find(MSG_CONFIG_BAD_LISTEN_ADDRESS_ENTRY);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].inserts.at(0), u"Listen Address [4]");

    // A new password alone is a change that a save without force writes.
    setting.GetValue().GetAt(0).m_certificatePassword = u"new";
    EXPECT_TRUE(setting.IsChanged());
    VReportMessageParams report;
    EXPECT_TRUE(setting.Validate(report));
    setting.GetValue().GetAt(0).m_address = u"gateway";
    EXPECT_FALSE(setting.Validate(report));
    EXPECT_EQ(report.GetMessageId(), MSG_CONFIG_BAD_LISTEN_ADDRESS);
}

TEST(Triggers, DefinitionsActionsAndConditionsRoundTrip)
{
    TestConfigurationKey key;
    {
        VProfileKey triggers(*key.Get(), u"Triggers");
        VProfileKey good(triggers, u"Upload Trigger [0]");
        good.SetDword(u"Enabled", 1);
        good.SetDword(u"Fire Trigger For All", 1);
        for (const auto& [subkey, sequence, command] :
             {std::tuple{u"Action [0]", 2, u"second.exe"}, std::tuple{u"Action [1]", 0, u"first.exe"},
              std::tuple{u"Action [2]", -1, u"last.exe"}})
        {
            VProfileKey action(good, subkey);
            action.SetString(u"Type", u"command");
            action.SetString(u"Action", command);
            action.SetDword(u"Wait", 0);
            if (sequence >= 0)
                action.SetDword(u"Sequence", static_cast<DWORD>(sequence));
        }
        VProfileKey mail(good, u"Action [3]");
        mail.SetString(u"Type", u"email");
        for (const WCHAR* value : {u"From", u"To", u"Subject", u"Body"})
            mail.SetString(value, u"x");
        mail.SetDword(u"Wait", 0);
        mail.SetDword(u"Sequence", 1);
        VProfileKey bad(triggers, u"Upload Trigger [1]");
        bad.SetDword(u"Enabled", 1);
        bad.SetDword(u"Fire Trigger For All", 1);
        VProfileKey beep(bad, u"Action [0]");
        beep.SetString(u"Type", u"Beep");
        beep.SetDword(u"Wait", 0);
        VProfileKey later(triggers, u"Upload Trigger [2]");
        later.SetDword(u"Enabled", 0);
        later.SetDword(u"Fire Trigger For All", 0);
        VProfileKey login(triggers, u"Login Trigger [0]");
        login.SetDword(u"Enabled", 1);
        login.SetDword(u"Fire Trigger For All", 1);
    }
    LoggedEvents logged;
    ProfileTriggers setting;
    setting.SetName(u"Triggers");
    ASSERT_TRUE(setting.Load(key.Get()));
    const TriggerGroup* upload = setting.GetValue().Find(u"Upload");
    ASSERT_NE(upload, nullptr);
    // The unreadable definition is skipped alone: the one after it still loads.
    ASSERT_EQ(upload->GetCountOfDefinitions(), 2u);
    EXPECT_EQ(logged.Find(MSG_CONFIG_BAD_TRIGGER).size(), 1u);
    const TriggerInfo* first = upload->GetAt(0);
    ASSERT_EQ(first->GetActionCount(), 4u);
    EXPECT_EQ(Utf8(first->GetAction(0)->GetDescription()), "first.exe");
    EXPECT_EQ(Utf8(first->GetAction(1)->m_type), "email");
    EXPECT_EQ(Utf8(first->GetAction(2)->GetDescription()), "second.exe");
    EXPECT_EQ(Utf8(first->GetAction(3)->GetDescription()), "last.exe");

    // Deleting the Upload definitions removes their subkeys, but not the unreadable one nor other events'.
    setting.GetValue().ClearEvent(u"Upload");
    setting.Save(key.Get(), true);
    VProfileKey stored(*key.Get(), u"Triggers");
    EXPECT_FALSE(stored.SubkeyExists(u"Upload Trigger [0]"));
    EXPECT_FALSE(stored.SubkeyExists(u"Upload Trigger [2]"));
    EXPECT_TRUE(stored.SubkeyExists(u"Upload Trigger [1]"));
    EXPECT_TRUE(stored.SubkeyExists(u"Login Trigger [0]"));

    ProfileTriggers again;
    again.SetName(u"Triggers");
    ASSERT_TRUE(again.Load(key.Get()));
    EXPECT_EQ(again.GetValue().Find(u"Upload"), nullptr);
    ASSERT_NE(again.GetValue().Find(u"login"), nullptr);
    EXPECT_EQ(again.GetValue().Find(u"login")->GetCountOfDefinitions(), 1u);
}

TEST(Triggers, ActionsWithoutAPositionRunInTheListOrderAndNewDefinitionsSpareUnreadableOnes)
{
    TestConfigurationKey key;
    std::vector<std::string> commands;
    {
        VProfileKey triggers(*key.Get(), u"Triggers");
        VProfileKey login(triggers, u"Login Trigger [0]");
        login.SetDword(u"Enabled", 1);
        login.SetDword(u"Fire Trigger For All", 1);
        for (int i = 0; i < 12; ++i)
        {
            commands.push_back("step" + std::to_string(i) + ".exe");
            VProfileKey action(login, VUnicodeString(("Action [" + std::to_string(i) + "]").c_str()));
            action.SetString(u"Type", u"command");
            action.SetString(u"Action", VUnicodeString(commands.back().c_str()));
            action.SetDword(u"Wait", 0);
        }
        // Without "Enabled" the definition cannot be read; saving keeps it as it stands.
        VProfileKey unreadable(triggers, u"Upload Trigger [0]");
        unreadable.SetString(u"Comment", u"kept");
    }
    ProfileTriggers setting;
    setting.SetName(u"Triggers");
    ASSERT_TRUE(setting.Load(key.Get()));
    const TriggerGroup* login = setting.GetValue().Find(u"Login");
    ASSERT_NE(login, nullptr);
    std::vector<std::string> read;
    for (size_t i = 0; i < login->GetAt(0)->GetActionCount(); ++i)
        read.push_back(Utf8(login->GetAt(0)->GetAction(i)->GetDescription()));
    EXPECT_EQ(read, commands);

    // The first readable definition of an event is named above the unreadable one's number, not over it.
    auto* added = new TriggerInfo(nullptr);
    added->m_enabled = 1;
    setting.GetValue().Add(u"Upload", added);
    setting.Save(key.Get(), true);
    VProfileKey stored(*key.Get(), u"Triggers");
    ASSERT_TRUE(stored.SubkeyExists(u"Upload Trigger [1]"));
    VProfileKey kept(stored, u"Upload Trigger [0]");
    VUnicodeString comment;
    EXPECT_TRUE(kept.GetString(u"Comment", comment));
    EXPECT_EQ(Utf8(comment), "kept");
    DWORD enabled = 0;
    EXPECT_FALSE(kept.GetDword(u"Enabled", enabled));
}

TEST(CertificateMaps, StoredMapsReadBackAndOlderValuesAreRead)
{
    TestConfigurationKey key;
    CertificateMapArray maps;
    CertificateMap map;
    map.SetIssuerBlobFromHex(u"30 0A");
    map.SetSerialNumberFromHex(u"01 0203");
    map.m_mapFile = u"C:\\maps.txt";
    maps.Add(map);
    ProfileCertificateMaps::WriteMaps(key.Get(), u"Certificate Map List V2", maps);
    VStringArray lines;
    ASSERT_TRUE(key.Get()->GetMultiString(u"Certificate Map List V2", lines));
    EXPECT_EQ(Utf8(lines[2]), "IssuerBlob=30 0A ");
    EXPECT_EQ(Utf8(lines[3]), "SerialNumber=01 0203");
    CertificateMapArray read;
    ASSERT_TRUE(ProfileCertificateMaps::ReadMaps(key.Get(), u"Certificate Map List V2", read));
    EXPECT_FALSE(read != maps);

    // A blob that is not an encoded name has no readable form.
    EXPECT_EQ(Utf8(lines[1]), "IssuerName=");

    VStringArray older;
    for (const WCHAR* line : {u"CN=Other", u"ff", u"C:\\one.txt", u"CN=Other", u"ff"})
        older.Add(VUnicodeString(line));
    key.Get()->SetMultiString(u"Certificate Map List", older);
    ASSERT_TRUE(ProfileCertificateMaps::ReadMaps(key.Get(), u"Certificate Map List", read));
    ASSERT_EQ(read.GetCount(), 1u);
    EXPECT_EQ(Utf8(read[0].m_mapFile), "C:\\one.txt");
    EXPECT_FALSE(ProfileCertificateMaps::ReadMaps(key.Get(), u"absent", read));
}

TEST(CertificateMaps, OlderIssuerTextBecomesTheNamesDerAndSurvivesASave)
{
    TestConfigurationKey key;
    VStringArray older;
    for (const WCHAR* line : {u"CN=Test CA, O=Example, C=US", u"0a0b", u"C:\\one.txt", u"CN=\"unclosed", u"01",
                              u"C:\\two.txt"})
        older.Add(VUnicodeString(line));
    key.Get()->SetMultiString(u"Certificate Map List", older);
    CertificateMapArray read;
    ASSERT_TRUE(ProfileCertificateMaps::ReadMaps(key.Get(), u"Certificate Map List", read));
    ASSERT_EQ(read.GetCount(), 2u);
    // The DER of that name as an independent ASN.1 generator writes it: text order, PrintableStrings.
    CertificateMap expected;
    expected.SetIssuerBlobFromHex(u"30313110300e06035504031307546573742043413110300e060355040a13074578616d706c65"
                                  u"310b3009060355040613025553");
    EXPECT_EQ(Utf8(BlobToSpacedHexString(read[0].m_issuerBlob)), Utf8(BlobToSpacedHexString(expected.m_issuerBlob)));
    // A name that cannot be encoded leaves the issuer empty.
    EXPECT_EQ(read[1].m_issuerBlob.GetLength(), 0u);

    read.RemoveAt(1);
    ProfileCertificateMaps::WriteMaps(key.Get(), u"Certificate Map List V2", read);
    VStringArray lines;
    ASSERT_TRUE(key.Get()->GetMultiString(u"Certificate Map List V2", lines));
    EXPECT_EQ(Utf8(lines[1]), "IssuerName=CN=Test CA, O=Example, C=US");
    CertificateMapArray again;
    ASSERT_TRUE(ProfileCertificateMaps::ReadMaps(key.Get(), u"Certificate Map List V2", again));
    EXPECT_FALSE(again != read);
}

TEST(ListenAddresses, WrittenOnlyBesideTheirServiceAndFailedWritesAreReported)
{
    TestConfigurationKey key;
    ProfileHttpListenAddresses setting(u"dravik-https.exe");
    setting.SetName(u"HTTPS Listen Addresses");
    ListenAddress address;
    address.m_address = u"0.0.0.0:443";
    address.m_certificatePassword = u"pw";
    setting.GetValue().Add(address);
    setting.Save(key.Get(), true);
    EXPECT_FALSE(key.Get()->SubkeyExists(u"HTTPS Listen Addresses"));

    // The service's program beside this one: the list is written, the password enciphered.
    const VUnicodeString program = VJoinPath(VGetModuleDirectory(), u"dravik-https.exe");
    struct Marker
    {
        explicit Marker(const VUnicodeString& path) : path(path)
        {
            VFile file;
            file.Open(path, GENERIC_WRITE, CREATE_ALWAYS);
        }
        ~Marker()
        {
            VFile::Delete(path);
        }
        VUnicodeString path;
    } marker(program);
    setting.Save(key.Get(), true);
    VProfileKey list(*key.Get(), u"HTTPS Listen Addresses");
    VProfileKey stored(list, u"Listen Address [0]");
    VUnicodeString password;
    ASSERT_TRUE(stored.GetString(u"Certificate Password", password));
    EXPECT_EQ(Utf8(VDecryptBlowfishString(password)), "pw");

    // A store that refuses the write: the address is reported.
    const std::unique_ptr<VProfileKey> readOnly = key.Reopen(true);
    VProfileKey elsewhere(*readOnly, u"elsewhere");
    LoggedEvents logged;
    setting.Save(&elsewhere, true);
    const auto failed = logged.Find(MSG_CONFIG_LISTEN_ADDRESS_WRITE_FAILED);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].topic, 0);
    EXPECT_EQ(failed[0].inserts.at(0), u"0.0.0.0:443");
}
