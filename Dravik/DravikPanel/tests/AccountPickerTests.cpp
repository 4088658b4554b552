// Choosing accounts and naming them: the picker's answer read back as a SID, the names and icons of the rows of
// account lists for the machine's accounts (a locked one among them), built-in aliases, unknown SIDs and the
// internal user database's accounts.
#include "AccountPicker.h"
#include "PanelTestDialog.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"

#include "Config/UserDatabaseFile.h"
#include "Core/VLsaLookup.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

TEST(AccountPicker, ASelectionsPathOrNameGivesItsSid)
{
    const struct
    {
        const char16_t* name;
        const char16_t* path;
        const char16_t* sid;
    } cases[] = {
        {u"", u"LDAP://<SID=010100000000000512000000>", u"S-1-5-18"},
        {u"", u"ldap://<sid=01020000000000052000000020020000>", u"S-1-5-32-544"},
        // Digit counts that do not fit the sub-authority count, a digit that is none, another provider's path.
        {u"", u"LDAP://<SID=01010000000000051200000000>", u""},
        {u"", u"LDAP://<SID=0102000000000005120000>", u""},
        {u"", u"LDAP://<SID=0101000000000005120000zz>", u""},
        {u"", u"LDAP://<SID=>", u""},
        {u"root", u"WinNT://VM/root", u""},
        // No path: the name is looked up.
        {u"Everyone", u"", u"S-1-1-0"},
        {u"dvt-nobody-has-this-name", u"", u""},
    };
    for (const auto& test : cases)
    {
        const VSid sid = SidFromSelection({VUnicodeString(test.name), VUnicodeString(test.path)});
        EXPECT_EQ(std::u16string(VSidToString(sid)), std::u16string(test.sid)) << Utf8(VUnicodeString(test.path));
    }
    const VSid administrators = SidFromSelection({VUnicodeString(), SelectionPathOf(SidOf("BUILTIN\\Administrators"))});
    EXPECT_EQ(Utf8(VSidToString(administrators)), "S-1-5-32-544");
}

TEST(AccountPicker, ThePickerHandsBackTheChosenAccount)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "making accounts needs root";
    TestAccount account;
    ASSERT_TRUE(account.Made());
    TestApplication();

    WindowsObjectPicker picker(nullptr, false);
    QStringList shown;
    AnswerAccountPicker(account.Name(), true, &shown);
    ASSERT_EQ(picker.Show(), WindowsObjectPicker::Chosen);
    VSid chosen;
    picker.GetSelectedAccounts(chosen);
    EXPECT_TRUE(chosen.IsEqual(SidOf(account.Name())));
    EXPECT_TRUE(shown.contains(QStringLiteral("Everyone")));
    EXPECT_TRUE(shown.contains(QStringLiteral("BUILTIN\\Administrators")));

    // Users only: no groups, and a cancel hands back nothing.
    WindowsObjectPicker users(nullptr, true);
    shown.clear();
    AnswerAccountPicker(account.Name(), false, &shown);
    EXPECT_EQ(users.Show(), WindowsObjectPicker::Cancelled);
    users.GetSelectedAccounts(chosen);
    EXPECT_TRUE(chosen.IsNull());
    EXPECT_FALSE(shown.contains(QStringLiteral("Everyone")));
}

TEST(AccountEntry, NamesAndIconsOfSystemAndDatabaseAccounts)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "making accounts needs root";
    TestAccount active;
    TestAccount locked;
    ASSERT_TRUE(active.Made() && locked.Made() && locked.Lock());

    const std::string path = TestSystemRoot() + "/picker-userdb.txt";
    ASSERT_TRUE(WriteUserDatabase(path, {u"jane"}, {u"staff"}));
    PanelConfiguration configuration;
    configuration.UseUserDatabase(path);
    CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
    IUserDatabase* database = config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    ASSERT_NE(database, nullptr);
    UserDatabaseUser* jane = nullptr;
    UserDatabaseGroup* staff = nullptr;
    ASSERT_TRUE(database->FindUser(u"jane", &jane) && database->FindGroup(u"staff", &staff));

    const std::string machine = Utf8(VGetAccountDomainName());
    const VSid unknown = SidFromSelection({VUnicodeString(), VUnicodeString(u"LDAP://<SID=010500000000000515000000070000000800000009000000E8030000>")});
    const struct
    {
        VSid sid;
        std::string name;
        int kind;
    } cases[] = {
        {SidOf(active.Name()), machine + "\\" + active.Name(), AccountEntry::User},
        {SidOf(locked.Name()), machine + "\\" + locked.Name(), AccountEntry::DisabledUser},
        // A built-in alias carries this computer's name, not the built-in domain's.
        {SidOf("BUILTIN\\Administrators"), machine + "\\Administrators", AccountEntry::Group},
        {SidOf("Everyone"), "Everyone", AccountEntry::Group},
        {unknown, "S-1-5-21-7-8-9-1000", AccountEntry::User},
        // The database names its own accounts, whatever the system says of the SID.
        {staff->GetSid(), "<internal>\\staff", AccountEntry::User},
    };
    VLsaSidLookup lookup;
    for (const auto& test : cases)
        lookup.Sids().Add(test.sid);
    ASSERT_TRUE(lookup.Lookup());
    for (const auto& test : cases)
    {
        AccountEntry entry(*config.Get(), lookup);
        EXPECT_TRUE(entry.m_sid.IsEqual(test.sid)) << test.name;
        EXPECT_EQ(Utf8(entry.m_name), test.name);
        EXPECT_EQ(entry.m_kind, test.kind) << test.name;
        EXPECT_FALSE(entry.m_database) << test.name;
    }

    // Database entries: a user gets the user icon, a group the group icon.
    const AccountEntry user(*config.Get(), jane->GetSid());
    EXPECT_EQ(Utf8(user.m_name), "<internal>\\jane");
    EXPECT_EQ(user.m_kind, AccountEntry::User);
    EXPECT_TRUE(user.m_database);
    const AccountEntry group(*config.Get(), staff->GetSid());
    EXPECT_EQ(Utf8(group.m_name), "<internal>\\staff");
    EXPECT_EQ(group.m_kind, AccountEntry::Group);
    EXPECT_EQ(Utf8(config->GetAccountName(staff->GetSid())), "<internal>\\staff");
}
