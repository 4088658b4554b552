// The user and group subconfigurations: the setting's entries as rows with the selected one's accounts below, the
// entry dialog that edits the file and the accounts, removal, and, end to end, entries saved by the page of which the
// real server applies the upper one that admits the user.
#include "SubconfigUserDialog.h"
#include "SubconfigUserPage.h"

#include "LogonInteropFixture.h"
#include "PanelPageTest.h"
#include "PanelTestDialog.h"
#include "WaitUntil.h"

#include "Config/SubconfigurationMaps.h"
#include "Core/VAcl.h"

#include <QLabel>

#include <filesystem>
#include <fstream>

namespace
{
using Texts = std::vector<std::string>;

// A subconfiguration file of that name in the folder, holding the lists given; its path.
std::string MakeFile(const std::string& folder, const char* name,
                     const std::vector<std::pair<std::string, Texts>>& lists = {})
{
    const std::string path = folder + "/" + name;
    std::ofstream file(path);
    file << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Dravik Version=\"4.1\">\n";
    for (const auto& [setting, items] : lists)
    {
        file << "  <" << setting << " Type=\"array\">";
        for (const std::string& item : items)
            file << "<Item Type=\"string\">" << item << "</Item>";
        file << "</" << setting << ">\n";
    }
    file << "</Dravik>\n";
    return path;
}

// An entry of the file for the accounts, appended to the record's map.
void AddEntry(CorvaneConfig& config, const std::string& path, std::initializer_list<const char*> accounts)
{
    auto* entry = new UserConfigEntry;
    entry->m_path = VUnicodeString(path.c_str());
    InitDefaultSecurityDescriptor(entry->m_users.GetValue());
    VAcl dacl;
    for (const char* account : accounts)
        dacl.GrantSid(SidOf(account), 1, 0);
    entry->m_users.GetValue().SetDacl(dacl.Get());
    config.m_subconfigurationUserMap.GetValue().Add(entry);
}

// Each entry of the record's map: its path, then its DACL's entries.
std::vector<Texts> Entries(CorvaneConfig& config)
{
    std::vector<Texts> entries;
    const UserConfigArray& map = config.m_subconfigurationUserMap.GetValue();
    for (std::uint32_t i = 0; i < map.GetCount(); ++i)
    {
        Texts entry {Utf8(map.GetAt(i)->m_path)};
        for (const std::string& line : DaclEntries(map.GetAt(i)->m_users.GetValue()))
            entry.push_back(line);
        entries.push_back(entry);
    }
    return entries;
}

std::string Allowed(const char* account)
{
    return "allow " + Utf8(VSidToString(SidOf(account))) + " 0x1";
}

struct UserPage
{
    explicit UserPage(PanelPageTest& panel) : panel(panel) {}

    QTreeWidget* EntryList() { return panel.Get<QTreeWidget>(IDC_SUBCONFIG_USER_LIST); }
    QTreeWidget* Accounts() { return panel.Get<QTreeWidget>(IDC_SUBCONFIG_USER_PAGE_ACCOUNTS); }
    Texts Rows() { return RowTexts(EntryList()); }
    Texts AccountRows() { return RowTexts(Accounts()); }
    std::string Label() { return panel.Get<QLabel>(IDC_SUBCONFIG_USER_LABEL)->text().toStdString(); }
    int SelectedRow()
    {
        const auto selected = EntryList()->selectedItems();
        return selected.isEmpty() ? -1 : EntryList()->indexOfTopLevelItem(selected.first());
    }
    void Select(int row) { EntryList()->setCurrentItem(EntryList()->topLevelItem(row)); }
    bool Enabled(int id) { return panel.Get<QPushButton>(id)->isEnabled(); }

    PanelPageTest& panel;
};

// Runs the steps in the entry dialog that the next click opens.
void InEntryDialog(std::function<void(QWidget*)> steps)
{
    PanelPageTest::OnNextModal([steps = std::move(steps)](QWidget* dialog) {
        ASSERT_NE(dialog, nullptr);
        QApplication::setActiveWindow(dialog);
        steps(dialog);
    });
}
} // namespace

TEST(SubconfigUserPage, EntriesShowTheirAccountsAndAreAddedEditedAndRemovedInTheSetting)
{
    const std::string folder = TestSystemRoot();
    const std::string a = MakeFile(folder, "a.xml");
    const std::string b = MakeFile(folder, "b.xml");
    const std::string c = MakeFile(folder, "c.xml");
    PanelPageTest panel(nullptr, [&](CorvaneConfig& config) {
        AddEntry(config, a, {"Everyone"});
        AddEntry(config, b, {"Everyone", "root"});
        AddEntry(config, c, {});
    });
    UserPage page(panel);
    WhenRunning([&] {
        ASSERT_TRUE(panel.Open("User/Group"));
        EXPECT_EQ(page.EntryList()->headerItem()->text(0), QStringLiteral("Subconfiguration"));
        EXPECT_EQ(page.Rows(), (Texts {a, b, c}));
        EXPECT_EQ(page.SelectedRow(), 0);
        EXPECT_EQ(page.Label(), "Subconfiguration: " + a);
        EXPECT_EQ(page.AccountRows(), (Texts {"Everyone"}));
        page.Select(1);
        EXPECT_EQ(page.Label(), "Subconfiguration: " + b);
        ASSERT_EQ(page.AccountRows().size(), 2u);

        // A double click on an account opens its entry with that account selected; a folder is refused and the
        // entry stays as it was.
        const int rootRow = page.AccountRows()[0] == "Everyone" ? 1 : 0;
        InEntryDialog([&](QWidget* dialog) {
            EXPECT_EQ(ModalRun::Edit(dialog, IDC_SUBCONFIG_USER_FILE)->text().toStdString(), b);
            auto* accounts = Control<QTreeWidget>(dialog, IDC_SUBCONFIG_USER_ACCOUNTS);
            ASSERT_EQ(accounts->selectedItems().size(), 1);
            EXPECT_EQ(accounts->indexOfTopLevelItem(accounts->selectedItems().first()), rootRow);
            EXPECT_TRUE(FindDlgItem(dialog, IDC_SUBCONFIG_USER_REMOVE)->isEnabled());
            // The internal user database is off.
            EXPECT_FALSE(FindDlgItem(dialog, IDC_SUBCONFIG_USER_ADD_DATABASE)->isEnabled());
            ModalRun::Click(dialog, IDC_SUBCONFIG_USER_REMOVE);
            ModalRun::Edit(dialog, IDC_SUBCONFIG_USER_FILE)->setText(QString::fromStdString(folder));
            ModalRun::Click(dialog, IDOK);
            EXPECT_EQ(panel.messages, (Texts {"The specified path does not exist or is not a file.\r\n"}));
            ModalRun::Click(dialog, IDCANCEL);
        });
        emit page.Accounts()->itemDoubleClicked(page.Accounts()->topLevelItem(rootRow), 0);
        EXPECT_EQ(Entries(*panel.config.Get())[1], (Texts {b, Allowed("Everyone"), Allowed("root")}));
        EXPECT_FALSE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());

        // Edit writes the file and the accounts into the entry.
        panel.messages.clear();
        InEntryDialog([&](QWidget* dialog) {
            auto* accounts = Control<QTreeWidget>(dialog, IDC_SUBCONFIG_USER_ACCOUNTS);
            accounts->setCurrentItem(accounts->topLevelItem(rootRow));
            ModalRun::Click(dialog, IDC_SUBCONFIG_USER_REMOVE);
            ModalRun::Edit(dialog, IDC_SUBCONFIG_USER_FILE)->setText(QString::fromStdString(c));
            ModalRun::Click(dialog, IDOK);
        });
        panel.Click(IDC_SUBCONFIG_USER_EDIT);
        EXPECT_EQ(page.Rows(), (Texts {a, c, c}));
        EXPECT_EQ(page.Label(), "Subconfiguration: " + c);
        EXPECT_EQ(page.AccountRows(), (Texts {"Everyone"}));

        // Removing the first of three entries selects the new first one.
        page.Select(0);
        panel.Click(IDC_SUBCONFIG_USER_DELETE);
        EXPECT_EQ(page.SelectedRow(), 0);
        EXPECT_EQ(page.Rows(), (Texts {c, c}));

        // A cancelled new entry leaves the setting alone; an accepted one comes last, selected, with its account.
        InEntryDialog([](QWidget* dialog) {
            EXPECT_TRUE(Control<QTreeWidget>(dialog, IDC_SUBCONFIG_USER_ACCOUNTS)->topLevelItemCount() == 0);
            EXPECT_FALSE(FindDlgItem(dialog, IDC_SUBCONFIG_USER_REMOVE)->isEnabled());
            ModalRun::Click(dialog, IDCANCEL);
        });
        panel.Click(IDC_SUBCONFIG_USER_ADD);
        EXPECT_EQ(Entries(*panel.config.Get()).size(), 2u);
        std::vector<FileDialogRequest> browsed;
        SetFileDialogAnswerer([&](const FileDialogRequest& request) {
            browsed.push_back(request);
            return QString::fromStdString(a).toStdU16String();
        });
        InEntryDialog([&](QWidget* dialog) {
            AnswerAccountPicker("Everyone", true);
            ModalRun::Click(dialog, IDC_SUBCONFIG_USER_ADD_WINDOWS);
            ModalRun::Click(dialog, IDC_SUBCONFIG_USER_BROWSE);
            EXPECT_EQ(ModalRun::Edit(dialog, IDC_SUBCONFIG_USER_FILE)->text().toStdString(), a);
            ModalRun::Click(dialog, IDOK);
        });
        panel.Click(IDC_SUBCONFIG_USER_ADD);
        SetFileDialogAnswerer(nullptr);
        ASSERT_EQ(browsed.size(), 1u);
        EXPECT_TRUE(browsed[0].open);
        EXPECT_EQ(QString::fromStdU16String(browsed[0].filter).toStdString(), "XML Files (*.xml)");
        EXPECT_EQ(page.Rows(), (Texts {c, c, a}));
        EXPECT_EQ(page.SelectedRow(), 2);
        EXPECT_EQ(page.AccountRows(), (Texts {"Everyone"}));
        EXPECT_TRUE(panel.messages.empty());
        panel.ClickDialogButton(IDC_PROPERTY_APPLY);
        panel.ClickDialogButton(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    CorvaneConfigRef saved = panel.Reload();
    EXPECT_EQ(Entries(*saved.Get()), (std::vector<Texts> {{c, Allowed("Everyone")}, {c}, {a, Allowed("Everyone")}}));
}

TEST(SubconfigUserPage, RemovingTheOnlyEntryEmptiesTheAccountsAndDisablesEditAndRemove)
{
    const std::string a = MakeFile(TestSystemRoot(), "only.xml");
    PanelPageTest panel(nullptr, [&](CorvaneConfig& config) { AddEntry(config, a, {"Everyone"}); });
    UserPage page(panel);
    WhenRunning([&] {
        ASSERT_TRUE(panel.Open("User/Group"));
        EXPECT_TRUE(page.Enabled(IDC_SUBCONFIG_USER_DELETE));
        // While the accounts have the focus, Remove would seem to remove an account.
        QApplication::setActiveWindow(panel.dialog.GetWidget());
        page.Accounts()->setFocus();
        EXPECT_FALSE(page.Enabled(IDC_SUBCONFIG_USER_DELETE));
        page.EntryList()->setFocus();
        EXPECT_TRUE(page.Enabled(IDC_SUBCONFIG_USER_DELETE));
        panel.Click(IDC_SUBCONFIG_USER_DELETE);
        EXPECT_TRUE(page.Rows().empty());
        EXPECT_TRUE(page.AccountRows().empty());
        EXPECT_FALSE(page.Enabled(IDC_SUBCONFIG_USER_EDIT));
        EXPECT_FALSE(page.Enabled(IDC_SUBCONFIG_USER_DELETE));
        EXPECT_TRUE(Entries(*panel.config.Get()).empty());
        panel.ClickDialogButton(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}

TEST(SubconfigUserPage, DatabaseAccountsAreAddedAndShownUnderTheirNewNamesOnceTheDatabaseChanged)
{
    const std::string file = MakeFile(TestSystemRoot(), "staff.xml");
    const std::string database = TestSystemRoot() + "/subconfig-userdb.txt";
    ASSERT_TRUE(WriteUserDatabase(database, {u"alice"}));
    PanelConfiguration configuration;
    configuration.UseUserDatabase(database);
    PanelDialog panel(configuration);
    // The page reads the entries when it is first shown.
    AddEntry(*panel.config.Get(), file, {});
    auto accountRows = [&] { return RowTexts(Control<QTreeWidget>(panel.Page(), IDC_SUBCONFIG_USER_PAGE_ACCOUNTS)); };
    WhenRunning([&] {
        panel.Show("User/Group");
        InEntryDialog([&](QWidget* dialog) {
            ASSERT_TRUE(FindDlgItem(dialog, IDC_SUBCONFIG_USER_ADD_DATABASE)->isEnabled());
            ChooseInDatabasePicker("alice");
            ModalRun::Click(dialog, IDC_SUBCONFIG_USER_ADD_DATABASE);
            ModalRun::Click(dialog, IDOK);
        });
        Control<QPushButton>(panel.Page(), IDC_SUBCONFIG_USER_EDIT)->click();
        EXPECT_EQ(accountRows(), (Texts {"<internal>\\alice"}));

        IUserDatabase* users = panel.config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
        UserDatabaseUser renamed;
        ASSERT_TRUE(users->GetUser(u"alice", renamed));
        renamed.SetName(u"alicia", nullptr);
        VReportMessageParams message;
        ASSERT_TRUE(users->UpdateUser(u"alice", renamed, message));
        // The User Database page tells the pages that show database accounts.
        panel.Show("User Database");
        static_cast<UserDbPage*>(panel.dialog.GetCurrentPage())->NotifyDisplaySinks();
        panel.Show("User/Group");
        EXPECT_EQ(accountRows(), (Texts {"<internal>\\alicia"}));
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}

namespace
{
// The real server with an account that logs on by password.
class UserSubconfiguredServer : public LogonInterop
{
};
} // namespace

TEST_F(UserSubconfiguredServer, OfTwoEntriesThatAdmitTheUserTheUpperOneIsApplied)
{
    // The upper entry's file shuts the client's address out once the user is logged on; the lower one's changes
    // nothing, so only the upper one can end the connection.
    const std::string upper =
        MakeFile(m_folder.string(), "upper.xml", {{"ConnectionFilterTableV2", {"I,deny,127.0.0.1,0"}}});
    const std::string lower = MakeFile(m_folder.string(), "lower.xml");
    StartServer();
    {
        PanelPageTest panel(u"Server");
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("User/Group"));
            for (const auto& [file, account] : {std::pair {upper, std::string("Everyone")},
                                                std::pair {lower, m_account->Name()}})
            {
                InEntryDialog([&](QWidget* dialog) {
                    AnswerAccountPicker(account, true);
                    ModalRun::Click(dialog, IDC_SUBCONFIG_USER_ADD_WINDOWS);
                    ModalRun::Edit(dialog, IDC_SUBCONFIG_USER_FILE)->setText(QString::fromStdString(file));
                    ModalRun::Click(dialog, IDOK);
                });
                panel.Click(IDC_SUBCONFIG_USER_ADD);
            }
            ASSERT_EQ(panel.Get<QTreeWidget>(IDC_SUBCONFIG_USER_LIST)->topLevelItemCount(), 2);
            panel.ClickDialogButton(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_TRUE(panel.messages.empty());
    }
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    // The server may reload while the save is still being written: the client tries until the reload took it.
    const std::string password = Ssh("-o PreferredAuthentications=password", m_account->Password());
    CommandRun run;
    EXPECT_TRUE(WaitUntil([&] { return (run = RunCommand(password)).status != 0; }, 60000)) << run.output;
    EXPECT_TRUE(m_server.WaitForOutput("Connection filtered by subconfiguration")) << Log();
    // The logon that was refused loaded the upper entry's file.
    const std::string log = Log();
    const std::string loaded = "Loading user/group subconfig '" + upper + "'";
    const size_t last = log.rfind("Loading user/group subconfig '");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_EQ(log.substr(last, loaded.size()), loaded) << log;
}
