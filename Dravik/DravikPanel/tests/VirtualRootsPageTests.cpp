// The Virtual Roots page: its rows in the stored sort order with the first root always first, header sorting,
// removal, the three settings beside the list; and end to end, a root made on the page is what OpenSSH's sftp
// shows, with its rights enforced.
#include "VirtualRootEditDialog.h"
#include "VirtualRootsPage.h"

#include "KeyLogonServer.h"
#include "TestAccount.h"
#include "VirtualRootTesting.h"

#include <QComboBox>
#include <QLineEdit>
#include <QHeaderView>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
QTreeWidget* PageList(PanelDialog& panel)
{
    return Control<QTreeWidget>(panel.Page(), IDC_VIRTUAL_ROOTS_LIST);
}

// Gives the texts from top to bottom as displayed, so comparing them checks the sort order as well
// as the content.
QStringList Column(QTreeWidget* list, int column)
{
    QStringList texts;
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        texts << list->topLevelItem(row)->text(column);
    return texts;
}

// Gives -1 both when nothing is selected and when several rows are.
int SelectedRow(QTreeWidget* list)
{
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    return selected.size() == 1 ? list->indexOfTopLevelItem(selected[0]) : -1;
}

// Sends a real click, 5 pixels inside the section's left edge and at half height. The section
// position is in viewport coordinates, which is why the viewport receives the event.
void ClickHeader(QTreeWidget* list, int column)
{
    QHeaderView* header = list->header();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
}
} // namespace

// The roots are stored by path descending, with the unrestricted one second, to show that it comes
// first whatever the column or direction. The steps build on each other: the sort order and the
// selection left by one are the start of the next.
TEST(VirtualRootsPage, RowsSortByTheHeaderWithTheFirstRootFirstAndRemoveTheOthers)
{
    PanelConfiguration configuration;
    StoreRoots(configuration,
               {MakeRoot(u"Alpha", u"/srv/c", u"beta"), MakeRoot(u"", u"<unrestricted>", u""),
                MakeRoot(u"Docs", u"/srv/b", u"zeta"), MakeRoot(u"Mid", u"/srv/a", u"alpha")},
               0, 1);
    PanelDialog panel(configuration);
    // The steps are only handed over here; they run while DoModal below keeps the panel open.
    WhenRunning([&] {
        panel.Show("Virtual Roots");
        QTreeWidget* list = PageList(panel);
        auto* remove = Control<QPushButton>(panel.Page(), IDC_VIRTUAL_ROOTS_REMOVE);
        auto* edit = Control<QPushButton>(panel.Page(), IDC_VIRTUAL_ROOTS_EDIT);
        EXPECT_EQ(Column(list, 0), (QStringList {"<Unrestricted>", "/srv/c", "/srv/b", "/srv/a"}));
        EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Virtual Root"));
        EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("Comment"));
        EXPECT_EQ(SelectedRow(list), 0);
        // The first root can be edited but not removed.
        EXPECT_FALSE(remove->isEnabled());
        EXPECT_TRUE(edit->isEnabled());
        // A new column keeps the direction; the same column flips it.
        ClickHeader(list, 1);
        EXPECT_EQ(Column(list, 1), (QStringList {"", "Mid", "Docs", "Alpha"}));
        ClickHeader(list, 1);
        EXPECT_EQ(Column(list, 1), (QStringList {"", "Alpha", "Docs", "Mid"}));
        ClickHeader(list, 2);
        // The direction was left ascending by the second click on the alias column, and the new
        // column takes it over.
        EXPECT_EQ(Column(list, 2), (QStringList {"", "alpha", "beta", "zeta"}));
        // Back to aliases, still ascending: row 3 is now Mid, and column 1 is the sort column that
        // gets saved.
        ClickHeader(list, 1);

        // Removing the last row selects the new last one; removing the only removable one leaves the first.
        list->setCurrentItem(list->topLevelItem(3));
        EXPECT_TRUE(remove->isEnabled());
        remove->click();
        EXPECT_EQ(Column(list, 1), (QStringList {"", "Alpha", "Docs"}));
        EXPECT_EQ(SelectedRow(list), 2);
        list->setCurrentItem(list->topLevelItem(1));
        remove->click();
        // Docs moved up into the row that Alpha left and is selected there, so the next click
        // removes it without another selection.
        EXPECT_EQ(SelectedRow(list), 1);
        remove->click();
        EXPECT_EQ(Column(list, 0), QStringList {"<Unrestricted>"});
        EXPECT_EQ(SelectedRow(list), 0);
        EXPECT_FALSE(remove->isEnabled());

        // The click is aimed at the box itself; the default is the widget's centre, which can lie
        // beyond the label, where a click does nothing.
        QTest::mouseClick(panel.Check(IDC_VIRTUAL_ROOTS_SINGLE_ROOT), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QTest::mouseClick(panel.Check(IDC_VIRTUAL_ROOTS_AUTO_CREATE), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        Control<QComboBox>(panel.Page(), IDC_VIRTUAL_ROOTS_LOAD_ENVIRONMENT)->setCurrentIndex(1);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    // Reads the settings back from the store, so the checks below cover what was written and not
    // what the panel held in memory.
    CorvaneConfigRef saved = configuration.Reload();
    const VirtualRootArray& roots = saved->m_virtualRoots.GetValue();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_TRUE(roots[0].IsUnrestricted());
    // The roots were stored with column 0 and descending 1, so both values show that the header
    // clicks were saved.
    EXPECT_EQ(roots.m_sortColumn, 1u);
    EXPECT_EQ(roots.m_descending, 0u);
    EXPECT_FALSE(saved->m_useSingleVirtualRoot.GetValue());
    EXPECT_TRUE(saved->m_autoCreateUserVirtualRootPath.GetValue());
    EXPECT_EQ(saved->m_loadUserEnvironment.GetValue(), 1);
}

// A root saved by the page with an alias and only the rights to read and list: OpenSSH's sftp sees the alias at
// the top, downloads from it and is refused an upload into it.
TEST(VirtualRootsPage, TheServerShowsASavedRootByItsAliasWithItsRights)
{
    // Making a system account and giving files to it both take root, so elsewhere the test is
    // skipped instead of failing.
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    namespace fs = std::filesystem;
    TestPamService pam;
    TestAccount account;
    ASSERT_TRUE(account.Made());
    const fs::path shared = fs::path(account.Home()) / "shared";
    fs::create_directories(shared);
    std::ofstream(shared / "readme.txt") << "shared text\n";
    // The test runs as root and would otherwise own these. With the account as owner, the file
    // system itself would let it write, so the refused upload below comes from the root's rights.
    for (const fs::path& path : {shared, shared / "readme.txt"})
        ASSERT_EQ(chown(path.c_str(), account.Uid(), account.Gid()), 0);

    // Declared after the account and the PAM service, so it is destroyed before them.
    DravikProcess server;
    KeyLogonServer logon(server, account.Name());
    std::string output;
    ASSERT_TRUE(logon.MakeKey(output)) << output;
    std::vector<std::string> messages;
    const INT_PTR result = logon.RunPanel(
        [&](ControlPanelDialog& dialog) {
            auto* roots = static_cast<VirtualRootsPage*>(KeyLogonServer::ShowPage(dialog, "Virtual Roots"));
            QWidget* page = roots->GetWidget();
            // The setting starts switched on, so one click clears it.
            QTest::mouseClick(Control<QCheckBox>(page, IDC_VIRTUAL_ROOTS_SINGLE_ROOT), Qt::LeftButton,
                              Qt::NoModifier, QPoint(5, 5));
            // The unrestricted root stays, open to nobody.
            Control<QPushButton>(page, IDC_VIRTUAL_ROOTS_EDIT)->click();
            QWidget* editor = roots->GetEditor()->GetWidget();
            auto* accounts = Control<QTreeWidget>(editor, IDC_VIRTUAL_ROOT_ACCOUNTS);
            // The root comes with a single account entry; removing it leaves the list empty.
            ASSERT_EQ(accounts->topLevelItemCount(), 1);
            accounts->setCurrentItem(accounts->topLevelItem(0));
            Control<QPushButton>(editor, IDC_VIRTUAL_ROOT_REMOVE_ACCOUNT)->click();
            Control<QPushButton>(editor, IDOK)->click();

            // The editor was closed: Add makes a new one.
            Control<QPushButton>(page, IDC_VIRTUAL_ROOTS_ADD)->click();
            // Fetched again, because the earlier pointer belongs to the editor that OK closed.
            editor = roots->GetEditor()->GetWidget();
            for (const auto& [id, text] : {std::pair {IDC_VIRTUAL_ROOT_PATH, shared.string()},
                                           std::pair {IDC_VIRTUAL_ROOT_ALIAS, std::string("pub")}})
                QTest::keyClicks(Control<QLineEdit>(editor, id), QString::fromStdString(text));
            // The answer is prepared before the click, since the click is what opens the picker.
            AnswerAccountPicker(account.Name(), true);
            Control<QPushButton>(editor, IDC_VIRTUAL_ROOT_ADD_ACCOUNT)->click();
            // An added account starts with all six rights, so clearing these four leaves reading
            // and listing.
            for (int id : {IDC_VIRTUAL_ROOT_WRITE, IDC_VIRTUAL_ROOT_DELETE_FILE, IDC_VIRTUAL_ROOT_CREATE,
                           IDC_VIRTUAL_ROOT_DELETE_FOLDER})
                QTest::mouseClick(Control<QCheckBox>(editor, id), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
            // The editor's OK hands the root to the page, and the panel's OK then saves the
            // settings; the other way round the new root would miss the save.
            Control<QPushButton>(editor, IDOK)->click();
            QTest::mouseClick(Control<QPushButton>(dialog.GetWidget(), IDOK), Qt::LeftButton);
        },
        messages);
    ASSERT_EQ(result, IDOK) << (messages.empty() ? "" : messages[0]);

    // Started only after the panel has saved, so that it loads the new roots. Waiting for its
    // message keeps sftp from connecting too early.
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const fs::path& client = logon.Folder();
    // Runs the commands as one sftp batch and returns the exit status. The stream is a temporary,
    // closed at the end of its statement, so the batch file is complete before sftp reads it.
    // Changing to the client folder makes relative names such as fetched.txt land there. In batch
    // mode sftp stops at the first failing command with a non-zero status, and error text is
    // merged into the output.
    const auto sftp = [&](const std::string& commands, std::string& out) {
        std::ofstream(client / "batch") << commands;
        return RunShell("cd " + client.string() + " && sftp " + logon.ClientOptions() + " -P " +
                            std::to_string(server.Port()) + " -b batch " + account.Name() + "@127.0.0.1 2>&1",
                        out);
    };
    std::string listing;
    // Status 0 means that both listings and the download succeeded.
    ASSERT_EQ(sftp("ls -1 /\nls -1 /pub\nget /pub/readme.txt fetched.txt\n", listing), 0) << listing << server.Output();
    // The top holds the one root the account may use, by its alias.
    EXPECT_NE(listing.find("sftp> ls -1 /\n/pub\nsftp> "), std::string::npos) << listing;
    EXPECT_NE(listing.find("\n/pub/readme.txt\n"), std::string::npos) << listing;
    std::ifstream fetched(client / "fetched.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fetched), {}), "shared text\n");
    std::string upload;
    // A batch with one command, so the non-zero status belongs to the upload.
    EXPECT_NE(sftp("put fetched.txt /pub/uploaded.txt\n", upload), 0) << upload;
    EXPECT_NE(upload.find("denied"), std::string::npos) << upload;
    // Looks at the disk directly: the refusal must not leave even an empty file behind.
    EXPECT_FALSE(fs::exists(shared / "uploaded.txt"));
    EXPECT_EQ(server.Exit(), 0);
}

// A root removed while the editor holds a new root does not come back when that new root is saved afterwards.
TEST(VirtualRootsPage, ARemovedRootStaysRemovedWhenTheEditorSavesANewRoot)
{
    // Loading sorts by path, which makes Logs row 2. It stays selected while Add opens the editor
    // on a new root, so removing it happens with unsaved input pending.
    PanelConfiguration configuration;
    StoreRoots(configuration, {MakeRoot(u"", u"", u""), MakeRoot(u"Docs", u"/srv/docs", u""),
                               MakeRoot(u"Logs", u"/var/log", u"")});
    PanelDialog panel(configuration);
    // Set in advance, because the question comes up inside the click on Remove and is answered
    // there.
    panel.answer = IDYES;
    WhenRunning([&] {
        panel.Show("Virtual Roots");
        QTreeWidget* list = PageList(panel);
        list->setCurrentItem(list->topLevelItem(2));
        Control<QPushButton>(panel.Page(), IDC_VIRTUAL_ROOTS_ADD)->click();
        auto* page = static_cast<VirtualRootsPage*>(CWnd::FromWidget(panel.Page()));
        QWidget* editor = page->GetEditor()->GetWidget();
        QTest::keyClicks(Control<QLineEdit>(editor, IDC_VIRTUAL_ROOT_PATH), QStringLiteral("/srv/new"));
        QTest::keyClicks(Control<QLineEdit>(editor, IDC_VIRTUAL_ROOT_ALIAS), QStringLiteral("New"));
        // Removing the selected row moves the selection, and the editor offers to save the new root first.
        Control<QPushButton>(panel.Page(), IDC_VIRTUAL_ROOTS_REMOVE)->click();
        // Exactly one message: the save question, with no complaint about the new root's path or
        // alias.
        EXPECT_EQ(panel.messages,
                  std::vector<std::string> {"Do you wish to save the changes that have been made?\r\n"});
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    CorvaneConfigRef saved = configuration.Reload();
    std::vector<std::string> aliases;
    for (const VirtualRoot& root : saved->m_virtualRoots.GetValue())
        aliases.push_back(Utf8(root.m_alias));
    // New is stored and Logs stays gone, so saving the new root did not bring back the list as it
    // was when the editor opened. The order is by path: /srv/docs comes before /srv/new.
    EXPECT_EQ(aliases, (std::vector<std::string> {"", "Docs", "New"}));
}
