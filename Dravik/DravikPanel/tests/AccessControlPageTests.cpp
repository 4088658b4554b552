// The Access Control page in the panel's dialog: the rights it reads from the stored descriptor, the descriptor
// Apply writes, the Allow and Deny pairs, adding and removing accounts, and a descriptor without a DACL.
#include "AccessControlPage.h"
#include "PanelPageTest.h"
#include "PanelTestDialog.h"

#include "LogonInteropFixture.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include "Core/VAcl.h"

namespace
{
// In the order the page shows the rights.
constexpr int kAllowBoxes[] = {IDC_ACCESS_LOGON_ALLOW,
                               IDC_ACCESS_SHELL_ALLOW,
                               IDC_ACCESS_REMOTE_EXECUTION_ALLOW,
                               IDC_ACCESS_SCP_ALLOW,
                               IDC_ACCESS_SFTP_ALLOW,
                               IDC_ACCESS_PORT_FORWARDING_ALLOW,
                               IDC_ACCESS_REMOTE_PORT_FORWARDING_ALLOW,
                               IDC_ACCESS_FTPS_ALLOW,
                               IDC_ACCESS_HTTPS_ALLOW};
constexpr int kDenyBoxes[] = {IDC_ACCESS_LOGON_DENY,
                              IDC_ACCESS_SHELL_DENY,
                              IDC_ACCESS_REMOTE_EXECUTION_DENY,
                              IDC_ACCESS_SCP_DENY,
                              IDC_ACCESS_SFTP_DENY,
                              IDC_ACCESS_PORT_FORWARDING_DENY,
                              IDC_ACCESS_REMOTE_PORT_FORWARDING_DENY,
                              IDC_ACCESS_FTPS_DENY,
                              IDC_ACCESS_HTTPS_DENY};

std::string SidText(PSID sid)
{
    return Utf8(VSidToString(sid));
}

struct Ace
{
    BYTE type;
    PSID sid;
    ACCESS_MASK mask;
};

// "Access Control" stored as a DACL of the entries in order, or without a DACL for none at all.
void StoreAccessControl(PanelConfiguration& configuration, std::initializer_list<Ace> entries, bool withDacl = true)
{
    VSecurityDescriptor descriptor;
    InitDefaultSecurityDescriptor(descriptor);
    VAcl dacl;
    for (const Ace& entry : entries)
    {
        VAclIterator it(dacl);
        it.SetIndex(static_cast<int>(it.GetCount()));
        it.Insert(entry.type, entry.sid, entry.mask, 0);
    }
    descriptor.SetDacl(withDacl ? dacl.Get() : nullptr);
    ASSERT_TRUE(configuration.Key()->SetSecurity(u"Access Control", descriptor));
    // As the panel leaves it: remote execution is a right of its own.
    configuration.Key()->SetDword(u"Exec Migration Done", 1);
}

std::vector<std::string> StoredEntries(PanelConfiguration& configuration)
{
    return DaclEntries(configuration.Reload()->m_accessControl.GetValue());
}

// A user database of alice and bob, switched on.
void UseDatabase(PanelConfiguration& configuration)
{
    const std::string path = TestSystemRoot() + "/access-userdb.txt";
    ASSERT_TRUE(WriteUserDatabase(path, {u"alice", u"bob"}));
    configuration.UseUserDatabase(path);
}

VSid DatabaseSid(PanelDialog& panel, const WCHAR* name)
{
    UserDatabaseUser* user = nullptr;
    VSid sid;
    if (panel.config->m_userDatabaseFile.GetUserDatabaseNoAddRef()->FindUser(name, &user))
        sid.Set(user->GetSid());
    return sid;
}

struct AccessPage
{
    explicit AccessPage(PanelDialog& panel) : panel(panel) {}

    QTreeWidget* List() { return Control<QTreeWidget>(panel.Page(), IDC_ACCESS_ACCOUNTS); }
    AccessControlPage* Page() { return static_cast<AccessControlPage*>(panel.dialog.GetCurrentPage()); }
    QStringList Names()
    {
        QStringList names;
        for (int i = 0; i < List()->topLevelItemCount(); ++i)
            names << List()->topLevelItem(i)->text(0);
        return names;
    }
    void Select(const std::string& name)
    {
        const auto found = List()->findItems(QString::fromStdString(name), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << name;
        List()->setCurrentItem(found.first());
    }
    std::string Selected()
    {
        const auto selected = List()->selectedItems();
        return selected.isEmpty() ? std::string() : selected.first()->text(0).toStdString();
    }
    // One letter a right in the page's order: A allowed, D denied, . neither.
    std::string Boxes()
    {
        std::string states;
        for (size_t i = 0; i < std::size(kAllowBoxes); ++i)
        {
            const bool allow = panel.Check(kAllowBoxes[i])->isChecked();
            const bool deny = panel.Check(kDenyBoxes[i])->isChecked();
            states += allow && deny ? '!' : allow ? 'A' : deny ? 'D' : '.';
        }
        return states;
    }
    // Every box and "Remove" are enabled, or all of them disabled; "mixed" otherwise.
    std::string Enabled()
    {
        int enabled = Button(IDC_ACCESS_REMOVE)->isEnabled() ? 1 : 0;
        for (size_t i = 0; i < std::size(kAllowBoxes); ++i)
            enabled +=
                (panel.Check(kAllowBoxes[i])->isEnabled() ? 1 : 0) + (panel.Check(kDenyBoxes[i])->isEnabled() ? 1 : 0);
        return enabled == 19 ? "enabled" : enabled == 0 ? "disabled" : "mixed";
    }
    // The boxes have no text of their own: a click lands on the indicator.
    void Click(int id) { panel.Check(id)->click(); }
    // Other pages' controls share these ids: the page's own are looked up.
    QPushButton* Button(int id) { return Control<QPushButton>(panel.Page(), id); }
    void Press(int id) { QTest::mouseClick(Button(id), Qt::LeftButton); }

    PanelDialog& panel;
};
} // namespace

TEST(AccessControlPage, EachAccountShowsTheRightsOfItsEntries)
{
    PanelConfiguration configuration;
    UseDatabase(configuration);
    VSid alice;
    {
        PanelDialog panel(configuration);
        alice = DatabaseSid(panel, u"alice");
    }
    const VSid everyone = SidOf("Everyone");
    const VSid root = SidOf("root");
    const VSid databaseDomain = GetUserDatabaseDomainSid();
    // The later deny of Shell overrides the allow before it; the database's own domain SID is no account.
    StoreAccessControl(configuration, {{ACCESS_ALLOWED_ACE_TYPE, root, 0x3},
                                       {ACCESS_ALLOWED_ACE_TYPE, databaseDomain, 0x1},
                                       {ACCESS_DENIED_ACE_TYPE, root, 0x2},
                                       {ACCESS_ALLOWED_ACE_TYPE, everyone, 0x45},
                                       {ACCESS_ALLOWED_ACE_TYPE, alice, 0x100}});
    PanelDialog panel(configuration);
    AccessPage page(panel);
    const std::string rootName = Utf8(VGetAccountDomainName()) + "\\root";
    WhenRunning([&] {
        panel.Show("Access Control");
        QStringList expected {"Everyone", QString::fromStdString(rootName), "<internal>\\alice"};
        std::sort(expected.begin(), expected.end(),
                  [](const QString& a, const QString& b) { return a.toUpper() < b.toUpper(); });
        EXPECT_EQ(page.Names(), expected);
        EXPECT_EQ(page.Selected(), expected.first().toStdString());
        EXPECT_EQ(page.List()->headerItem()->text(0), QStringLiteral("Name"));
        EXPECT_TRUE(page.Button(IDC_ACCESS_ADD_DATABASE)->isEnabled());
        const struct
        {
            std::string name;
            const char* boxes;
        } rows[] = {
            // Logon, Shell, Remote Execution, SCP, SFTP, Port Forwarding, Remote Port Forwarding, FTPS, HTTPS.
            {"Everyone", "A..AA...."},
            {rootName, "AD......."},
            {"<internal>\\alice", "........A"},
        };
        for (const auto& row : rows)
        {
            page.Select(row.name);
            EXPECT_EQ(page.Boxes(), row.boxes) << row.name;
            EXPECT_EQ(page.Enabled(), "enabled");
        }
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}

TEST(AccessControlPage, ApplyWritesTheDeniesFirstThenTheAllowsInListOrder)
{
    PanelConfiguration configuration;
    UseDatabase(configuration);
    VSid alice;
    VSid bob;
    {
        PanelDialog panel(configuration);
        alice = DatabaseSid(panel, u"alice");
        bob = DatabaseSid(panel, u"bob");
    }
    StoreAccessControl(configuration, {{ACCESS_ALLOWED_ACE_TYPE, bob, 0x1},
                                       {ACCESS_ALLOWED_ACE_TYPE, GetUserDatabaseDomainSid(), 0x1},
                                       {ACCESS_ALLOWED_ACE_TYPE, alice, 0x1}});
    PanelDialog panel(configuration);
    AccessPage page(panel);
    WhenRunning([&] {
        panel.Show("Access Control");
        page.Select("<internal>\\bob");
        page.Click(IDC_ACCESS_SHELL_DENY);
        EXPECT_EQ(page.Boxes(), "AD.......");
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    // The database's domain SID is not written back.
    EXPECT_EQ(StoredEntries(configuration),
              (std::vector<std::string> {"deny " + SidText(bob) + " 0x2", "allow " + SidText(alice) + " 0x1",
                                         "allow " + SidText(bob) + " 0x1"}));
}

TEST(AccessControlPage, AllowAndDenyArePairsAndAnAccountWithoutRightsIsRefused)
{
    PanelConfiguration configuration;
    const VSid root = SidOf("root");
    const VSid everyone = SidOf("Everyone");
    StoreAccessControl(configuration, {{ACCESS_ALLOWED_ACE_TYPE, root, 0x1}});
    PanelDialog panel(configuration);
    AccessPage page(panel);
    const std::string rootName = Utf8(VGetAccountDomainName()) + "\\root";
    WhenRunning([&] {
        panel.Show("Access Control");
        // The database is switched off: its button stays disabled.
        EXPECT_FALSE(page.Button(IDC_ACCESS_ADD_DATABASE)->isEnabled());
        AnswerAccountPicker("Everyone", true);
        page.Press(IDC_ACCESS_ADD_WINDOWS);
        EXPECT_EQ(page.Names().size(), 2);
        EXPECT_EQ(page.Selected(), "Everyone");
        EXPECT_EQ(page.Boxes(), ".........");
        EXPECT_EQ(page.Enabled(), "enabled");

        // Leaving with a row that has no right at all keeps the page, with that row selected.
        page.Select(rootName);
        panel.Click(IDC_PROPERTY_APPLY);
        ASSERT_EQ(panel.messages.size(), 1u);
        EXPECT_EQ(panel.messages[0],
                  "Permissions for Everyone are empty.\n\nAt least one allow or deny must be selected");
        EXPECT_EQ(page.Selected(), "Everyone");
        EXPECT_EQ(panel.dialog.GetCurrentPage(), page.Page());
        EXPECT_EQ(page.Page()->GetResourceID(), static_cast<UINT>(IDD_ACCESS_CONTROL_PAGE));

        // Deny over a ticked Allow leaves Deny alone; Deny clicked again leaves neither.
        const struct
        {
            int box;
            const char* boxes;
        } clicks[] = {
            {IDC_ACCESS_LOGON_ALLOW, "A........"}, {IDC_ACCESS_LOGON_DENY, "D........"},
            {IDC_ACCESS_LOGON_DENY, "........."},  {IDC_ACCESS_SFTP_DENY, "....D...."},
            {IDC_ACCESS_SFTP_ALLOW, "....A...."},  {IDC_ACCESS_LOGON_ALLOW, "A...A...."},
        };
        for (const auto& click : clicks)
        {
            page.Click(click.box);
            EXPECT_EQ(page.Boxes(), click.boxes);
        }
        // The states stay with the account's record across selections.
        page.Select(rootName);
        EXPECT_EQ(page.Boxes(), "A........");
        page.Select("Everyone");
        EXPECT_EQ(page.Boxes(), "A...A....");

        // Adding a listed account only selects it.
        page.Select(rootName);
        page.Page()->AddAccountBySid(everyone);
        EXPECT_EQ(page.Names().size(), 2);
        EXPECT_EQ(page.Selected(), "Everyone");
        panel.messages.clear();
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    // Allows in list order, which is by name.
    std::vector<std::string> allows {"allow " + SidText(root) + " 0x1", "allow " + SidText(everyone) + " 0x5"};
    if (QStringLiteral("EVERYONE") < QString::fromStdString(rootName).toUpper())
        std::swap(allows[0], allows[1]);
    EXPECT_EQ(StoredEntries(configuration), allows);
}

TEST(AccessControlPage, RemovingEveryAccountLeavesNoOneAllowed)
{
    PanelConfiguration configuration;
    const VSid root = SidOf("root");
    const VSid everyone = SidOf("Everyone");
    StoreAccessControl(configuration, {{ACCESS_ALLOWED_ACE_TYPE, root, 0x1}, {ACCESS_DENIED_ACE_TYPE, everyone, 0x2}});
    PanelDialog panel(configuration);
    AccessPage page(panel);
    WhenRunning([&] {
        panel.Show("Access Control");
        ASSERT_EQ(page.Names().size(), 2);
        // The Delete key in the list removes the selected row; the row now in its place is selected.
        page.Select(page.Names()[0].toStdString());
        const std::string second = page.Names()[1].toStdString();
        page.List()->setFocus();
        QTest::keyClick(page.List(), Qt::Key_Delete);
        EXPECT_EQ(page.Names().size(), 1);
        EXPECT_EQ(page.Selected(), second);
        EXPECT_EQ(page.Enabled(), "enabled");
        page.Press(IDC_ACCESS_REMOVE);
        EXPECT_TRUE(page.Names().isEmpty());
        EXPECT_EQ(page.Boxes(), ".........");
        EXPECT_EQ(page.Enabled(), "disabled");
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_EQ(StoredEntries(configuration), std::vector<std::string>());
}

TEST(AccessControlPage, ADescriptorWithoutDaclKeepsEveryoneAllowedUntilAnAccountIsSaved)
{
    PanelConfiguration configuration;
    StoreAccessControl(configuration, {}, false);
    const VSid everyone = SidOf("Everyone");
    {
        PanelDialog panel(configuration);
        AccessPage page(panel);
        WhenRunning([&] {
            panel.Show("Access Control");
            EXPECT_TRUE(page.Names().isEmpty());
            EXPECT_EQ(page.Enabled(), "disabled");
            // An account nobody knows is reported, then listed by its SID; added and removed again, it leaves
            // the list as it was.
            const SID_IDENTIFIER_AUTHORITY nt SECURITY_NT_AUTHORITY;
            page.Page()->AddAccountBySid(VSid(nt, 5, 21, 7, 8, 9, 1000));
            ASSERT_EQ(panel.messages.size(), 1u);
            EXPECT_EQ(panel.messages[0].rfind("Failed to resolve the selected SID:\r\n\r\n  ", 0), 0u)
                << panel.messages[0];
            EXPECT_EQ(page.Names(), QStringList {"S-1-5-21-7-8-9-1000"});
            page.Press(IDC_ACCESS_REMOVE);
            panel.Click(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_EQ(StoredEntries(configuration), std::vector<std::string> {"no DACL"});
    }
    PanelDialog panel(configuration);
    AccessPage page(panel);
    WhenRunning([&] {
        panel.Show("Access Control");
        page.Page()->AddAccountBySid(everyone);
        page.Click(IDC_ACCESS_SCP_DENY);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_EQ(StoredEntries(configuration), std::vector<std::string> {"deny " + SidText(everyone) + " 0x40"});
}

// What the page saves is what the real server enforces on OpenSSH's clients once it reloaded the settings.
class AccessControlEndToEnd : public LogonInterop
{
protected:
    // One visit of the page on the server's configuration: the account is listed and the rights' Deny boxes ticked.
    void Deny(std::initializer_list<int> denyBoxes)
    {
        const int before = m_server.Reloads();
        {
            PanelPageTest panel(u"Server");
            WhenRunning([&] {
                ASSERT_TRUE(panel.Open("Access Control"));
                static_cast<AccessControlPage*>(panel.dialog.GetCurrentPage())
                    ->AddAccountBySid(SidOf(m_account->Name().c_str()));
                for (int box : denyBoxes)
                    if (!panel.Get<QCheckBox>(box)->isChecked())
                        panel.Get<QCheckBox>(box)->click();
                panel.ClickDialogButton(IDOK);
                EXPECT_TRUE(panel.messages.empty());
            });
            EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        }
        ASSERT_TRUE(m_server.WaitForReloads(before + 1)) << Log();
    }

    std::string Options()
    {
        return "-F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o BatchMode=yes "
               "-o IdentitiesOnly=yes -o ConnectTimeout=10 -i " +
               m_key;
    }
    // A shell without a terminal, fed one command.
    CommandRun Shell()
    {
        return RunCommand("echo 'echo shell-ran' | ssh -T " + Options() + " -p " + std::to_string(m_port) + " " +
                          m_account->Name() + "@127.0.0.1 2>&1");
    }
    CommandRun Sftp()
    {
        const std::string batch = (m_folder / "batch").string();
        std::ofstream(batch) << "pwd\n";
        return RunCommand("sftp " + Options() + " -P " + std::to_string(m_port) + " -b " + batch + " " +
                          m_account->Name() + "@127.0.0.1 2>&1");
    }
    // An upload in the SCP protocol (not over SFTP).
    CommandRun Scp()
    {
        const std::string local = (m_folder / "upload.txt").string();
        std::ofstream(local) << "copied\n";
        return RunCommand("scp -O " + Options() + " -P " + std::to_string(m_port) + " " + local + " " +
                          m_account->Name() + "@127.0.0.1:upload.txt 2>&1");
    }

    std::string m_key;
};

TEST_F(AccessControlEndToEnd, DeniedRightsRefuseTheirServicesToOpenSsh)
{
    m_key = MakeKey("access_key", "ecdsa", 256);
    Authorize(m_key);
    StartServer();
    // The first start saves the new key's settings, which is a change of its own.
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    CommandRun shell = Shell();
    ASSERT_EQ(shell.status, 0) << shell.output << Log();
    EXPECT_NE(shell.output.find("shell-ran"), std::string::npos) << shell.output;
    const CommandRun scp = Scp();
    ASSERT_EQ(scp.status, 0) << scp.output << Log();

    // The server logs a change before it reads the settings again: the clients try until the reload took it.
    Deny({IDC_ACCESS_SHELL_DENY});
    EXPECT_TRUE(WaitUntil([&] { return (shell = Shell()).status != 0; }, 60000)) << shell.output << Log();
    EXPECT_EQ(shell.output.find("shell-ran"), std::string::npos) << shell.output;
    EXPECT_TRUE(m_server.WaitForOutput("Shell access has been disabled by the system administrator")) << Log();
    CommandRun sftp = Sftp();
    EXPECT_EQ(sftp.status, 0) << sftp.output << Log();
    EXPECT_NE(sftp.output.find("Remote working directory"), std::string::npos) << sftp.output;

    Deny({IDC_ACCESS_SCP_DENY});
    CommandRun refused;
    EXPECT_TRUE(WaitUntil([&] { return (refused = Scp()).status != 0; }, 60000)) << refused.output << Log();
    EXPECT_TRUE(m_server.WaitForOutput("SCP access is denied")) << Log();
    sftp = Sftp();
    EXPECT_EQ(sftp.status, 0) << sftp.output << Log();

    Deny({IDC_ACCESS_LOGON_DENY});
    const std::string logonCommand = Ssh("-o PreferredAuthentications=password", m_account->Password());
    CommandRun logon;
    EXPECT_TRUE(WaitUntil([&] { return (logon = RunCommand(logonCommand)).status != 0; }, 60000)) << logon.output;
    EXPECT_EQ(logon.output.find("Authenticated to 127.0.0.1"), std::string::npos) << logon.output;
    EXPECT_TRUE(m_server.WaitForOutput("Login access denied for user")) << Log();
    EXPECT_NE(Sftp().status, 0);
}

TEST(AccessControlPage, DatabaseAccountsAreAddedAndRenamedOnesShowAfterTheDatabaseChanged)
{
    PanelConfiguration configuration;
    UseDatabase(configuration);
    StoreAccessControl(configuration, {{ACCESS_ALLOWED_ACE_TYPE, SidOf("Everyone"), 0x1}});
    PanelDialog panel(configuration);
    AccessPage page(panel);
    IUserDatabase* database = panel.config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    WhenRunning([&] {
        panel.Show("Access Control");
        ASSERT_TRUE(page.Button(IDC_ACCESS_ADD_DATABASE)->isEnabled());
        AccessControlPage* accessControl = page.Page();
        ChooseInDatabasePicker("alice");
        page.Press(IDC_ACCESS_ADD_DATABASE);
        EXPECT_EQ(page.Selected(), "<internal>\\alice");
        EXPECT_EQ(page.Boxes(), ".........");
        page.Click(IDC_ACCESS_LOGON_ALLOW);

        // Leaving and coming back keeps what the page holds.
        panel.Show("Deny Host");
        panel.Show("Access Control");
        page.Select("<internal>\\alice");
        EXPECT_EQ(page.Boxes(), "A........");

        // Once the database changed, the next visit reads the list again, under the new name.
        UserDatabaseUser renamed;
        ASSERT_TRUE(database->GetUser(u"alice", renamed));
        renamed.SetName(u"alicia", nullptr);
        VReportMessageParams message;
        ASSERT_TRUE(database->UpdateUser(u"alice", renamed, message));
        panel.Show("Deny Host");
        accessControl->OnUserDatabaseChanged();
        panel.Show("Access Control");
        EXPECT_EQ(page.Names().size(), 2);
        page.Select("<internal>\\alicia");
        EXPECT_EQ(page.Boxes(), "A........");
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}
