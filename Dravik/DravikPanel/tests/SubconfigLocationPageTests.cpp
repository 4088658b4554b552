// The location subconfigurations: the stored entries as ordered rows, the add, edit, delete and move operations on
// the page's copy, the file rule of the entry dialog, the test that names the file a client would get, and, end to
// end, a location saved by the page whose file the real server gives an OpenSSH client from that address.
#include "SubconfigLocationDialog.h"
#include "SubconfigLocationPage.h"

#include "DravikPanelMessages.h"
#include "LogonInteropFixture.h"
#include "PanelPageTest.h"
#include "PanelTestDialog.h"
#include "WaitUntil.h"

#include <QComboBox>
#include <QLabel>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
using Texts = std::vector<std::string>;
// The value that holds the location entries; StoreMap writes it and StoredMap reads it back.
const WCHAR* const kNetworkMap = u"Subconfiguration Network Map";

// An empty subconfiguration file of that name in the test's folder; its path.
std::string MakeFile(const char* name)
{
    // The stream is a temporary, so the file is complete and closed before its path is returned.
    const std::string path = TestSystemRoot() + "/" + name;
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Dravik Version=\"4.1\">\n</Dravik>\n";
    return path;
}

void StoreMap(PanelConfiguration& configuration, const Texts& entries)
{
    VStringArray list;
    for (const std::string& entry : entries)
        list.Add(VUnicodeString(entry.c_str()));
    configuration.Key()->SetMultiString(kNetworkMap, list);
}

Texts StoredMap(PanelConfiguration& configuration)
{
    VStringArray list;
    // The key is opened anew, so the result is what was really stored and not what the page holds
    // in memory.
    configuration.key.Reopen(true)->GetMultiString(kNetworkMap, list);
    Texts texts;
    for (size_t i = 0; i < list.GetCount(); ++i)
        texts.push_back(Utf8(list[i]));
    return texts;
}

QTreeWidget* List(QWidget* page)
{
    return Control<QTreeWidget>(page, IDC_SUBCONFIG_LOCATION_LIST);
}

// The selected rows from top to bottom. Returning all of them lets a test notice a second
// selection as well as a missing one.
std::vector<int> Selected(QWidget* page)
{
    std::vector<int> rows;
    for (int row = 0; row < List(page)->topLevelItemCount(); ++row)
        if (List(page)->topLevelItem(row)->isSelected())
            rows.push_back(row);
    return rows;
}

// Makes the row the only selected one; a negative row leaves nothing selected.
void Select(QWidget* page, int row)
{
    List(page)->clearSelection();
    if (row >= 0)
        List(page)->topLevelItem(row)->setSelected(true);
}

bool Enabled(QWidget* page, int id)
{
    return FindDlgItem(page, id)->isEnabled();
}

// Fills the location dialog that the next click opens and presses OK; a mask makes it a network.
void EnterLocation(const std::string& address, const std::string& file, const char* mask = nullptr)
{
    // Everything is captured by value, because the steps run at a later click, when the arguments
    // of this call are gone. The file has to exist: a refused one would leave the dialog open, and
    // nothing here cancels it.
    PanelPageTest::OnNextModal([=](QWidget* dialog) {
        ASSERT_NE(dialog, nullptr);
        // The type comes first, as it decides whether the mask field is shown.
        Control<QComboBox>(dialog, IDC_SUBCONFIG_LOCATION_TYPE)
            ->setCurrentIndex(mask != nullptr ? SubconfigLocationDialog::NetmaskType
                                              : SubconfigLocationDialog::IpAddressType);
        Control<QLineEdit>(dialog, IDC_SUBCONFIG_LOCATION_ADDRESS)->setText(QString::fromStdString(address));
        if (mask != nullptr)
            Control<QLineEdit>(dialog, IDC_SUBCONFIG_LOCATION_MASK)->setText(QString::fromUtf8(mask));
        Control<QLineEdit>(dialog, IDC_SUBCONFIG_LOCATION_FILE)->setText(QString::fromStdString(file));
        Control<QPushButton>(dialog, IDOK)->click();
    });
}

// For buttons on the current page; those of the surrounding dialog, such as Apply, go through the
// panel's Click.
void Press(PanelDialog& panel, int id)
{
    Control<QPushButton>(panel.Page(), id)->click();
}
} // namespace

// The steps build on one another, so each row number depends on the operations before it. The
// final order is checked in the store.
TEST(SubconfigLocationPage, EntriesAreAddedEditedMovedAndDeletedInTheirOrder)
{
    const std::string a = MakeFile("a.xml");
    const std::string b = MakeFile("b.xml");
    const std::string c = MakeFile("c.xml");
    PanelConfiguration configuration;
    StoreMap(configuration, {"I,10.0.0.1," + a, "N,10.0.0.0/255.0.0.0," + b});
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Location");
        QWidget* page = panel.Page();
        EXPECT_EQ(List(page)->headerItem()->text(0), QStringLiteral("Source"));
        EXPECT_EQ(List(page)->headerItem()->text(1), QStringLiteral("Subconfiguration"));
        // The type letter is not shown; a network is told from an address by its mask.
        EXPECT_EQ(RowTexts(List(page)), (Texts {"10.0.0.1|" + a, "10.0.0.0/255.0.0.0|" + b}));
        EXPECT_EQ(Selected(page), (std::vector<int> {0}));
        EXPECT_FALSE(Enabled(page, IDC_SUBCONFIG_LOCATION_UP));
        EXPECT_TRUE(Enabled(page, IDC_SUBCONFIG_LOCATION_DOWN));
        // No host has been typed yet, so there is nothing to test.
        EXPECT_FALSE(Enabled(page, IDC_SUBCONFIG_LOCATION_TEST));

        // With the first row selected the new entry comes second; without a selection it comes last.
        EnterLocation("10.0.0.2", c);
        // EnterLocation above only prepares the answer; this click opens the dialog and returns
        // once it is filled and closed.
        Press(panel, IDC_SUBCONFIG_LOCATION_ADD);
        EXPECT_EQ(RowTexts(List(page))[1], "10.0.0.2|" + c);
        EXPECT_EQ(Selected(page), (std::vector<int> {1}));
        Select(page, -1);
        EXPECT_FALSE(Enabled(page, IDC_SUBCONFIG_LOCATION_EDIT));
        EXPECT_FALSE(Enabled(page, IDC_SUBCONFIG_LOCATION_DELETE));
        EXPECT_FALSE(Enabled(page, IDC_SUBCONFIG_LOCATION_UP));
        EnterLocation("192.168.0.0", a, "24");
        Press(panel, IDC_SUBCONFIG_LOCATION_ADD);
        EXPECT_EQ(RowTexts(List(page)).back(), "192.168.0.0/24|" + a);
        EXPECT_EQ(Selected(page), (std::vector<int> {3}));
        EXPECT_FALSE(Enabled(page, IDC_SUBCONFIG_LOCATION_DOWN));

        // The network opens as a network, split into its address and mask; Edit replaces it in its place.
        Select(page, 2);
        PanelPageTest::OnNextModal([&](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Edit Location Subconfiguration"));
            EXPECT_EQ(Control<QComboBox>(dialog, IDC_SUBCONFIG_LOCATION_TYPE)->currentText(), QStringLiteral("Netmask"));
            EXPECT_EQ(Control<QLabel>(dialog, IDC_SUBCONFIG_LOCATION_ADDRESS_LABEL)->text(), QStringLiteral("Net&work:"));
            EXPECT_EQ(Control<QLineEdit>(dialog, IDC_SUBCONFIG_LOCATION_ADDRESS)->text(), QStringLiteral("10.0.0.0"));
            EXPECT_EQ(Control<QLineEdit>(dialog, IDC_SUBCONFIG_LOCATION_MASK)->text(), QStringLiteral("255.0.0.0"));
            // Changing the type inside the open dialog has to hide the mask and rename the address
            // label at once.
            Control<QComboBox>(dialog, IDC_SUBCONFIG_LOCATION_TYPE)->setCurrentIndex(SubconfigLocationDialog::IpAddressType);
            EXPECT_TRUE(FindDlgItem(dialog, IDC_SUBCONFIG_LOCATION_MASK)->isHidden());
            EXPECT_EQ(Control<QLabel>(dialog, IDC_SUBCONFIG_LOCATION_ADDRESS_LABEL)->text(), QStringLiteral("&IP address:"));
            Control<QPushButton>(dialog, IDOK)->click();
        });
        Press(panel, IDC_SUBCONFIG_LOCATION_EDIT);
        EXPECT_EQ(RowTexts(List(page))[2], "10.0.0.0|" + b);

        // The arrows move the selected entry; the first row cannot go up.
        Press(panel, IDC_SUBCONFIG_LOCATION_UP);
        // The second press works only because the selection moved along with the entry: row 2 to
        // 1, then 1 to 0.
        Press(panel, IDC_SUBCONFIG_LOCATION_UP);
        EXPECT_EQ(Selected(page), (std::vector<int> {0}));
        EXPECT_FALSE(Enabled(page, IDC_SUBCONFIG_LOCATION_UP));
        Select(page, 1);
        Press(panel, IDC_SUBCONFIG_LOCATION_DOWN);
        EXPECT_EQ(Selected(page), (std::vector<int> {2}));

        // Deleting the last row selects the new last one, without a question.
        Select(page, 3);
        Press(panel, IDC_SUBCONFIG_LOCATION_DELETE);
        EXPECT_EQ(Selected(page), (std::vector<int> {2}));
        EXPECT_TRUE(panel.messages.empty());
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Click(IDC_PROPERTY_APPLY);
        // Cancel after Apply closes the dialog but must not take back what Apply saved.
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    // front() is evaluated only if the check fails, and then there is a message to show.
    EXPECT_TRUE(panel.messages.empty()) << panel.messages.front();
    EXPECT_EQ(StoredMap(configuration), (Texts {"I,10.0.0.0," + b, "I,10.0.0.2," + c, "I,10.0.0.1," + a}));
}

TEST(SubconfigLocationPage, OnlyAnExistingFileIsTakenAndARelativeNameBecomesItsFullPath)
{
    MakeFile("relative.xml");
    // A folder exists but is not a file, so it must be refused just like a missing name.
    const std::string folder = TestSystemRoot() + "/a-folder";
    std::filesystem::create_directories(folder);
    const std::string notAFile = "The specified path does not exist or is not a file.\r\n";
    // An empty message marks a name that is accepted. The text shown is the one after OK: even a
    // missing file appears with its full path, while an empty field stays empty.
    const struct
    {
        std::string typed;
        std::string shown;
        std::string message;
    } cases[] = {{"relative.xml", TestSystemRoot() + "/relative.xml", ""},
                 {"./relative.xml", TestSystemRoot() + "/relative.xml", ""},
                 {folder, folder, notAFile},
                 {"missing.xml", TestSystemRoot() + "/missing.xml", notAFile},
                 {"", "", notAFile}};
    // The working directory belongs to the whole process, so it is kept here and put back after
    // the loop for the tests that follow.
    const std::string before = std::filesystem::current_path();
    ASSERT_EQ(chdir(TestSystemRoot().c_str()), 0);
    for (const auto& c : cases)
    {
        SubconfigLocationDialog dialog(nullptr);
        ModalRun run;
        QString shown;
        // The steps never press Cancel, yet a refused name has to end in IDCANCEL: the run itself
        // closes a dialog that its steps leave open.
        const INT_PTR result = run.Run(dialog, [&](QWidget* window) {
            ModalRun::Edit(window, IDC_SUBCONFIG_LOCATION_ADDRESS)->setText(QStringLiteral("10.0.0.1"));
            ModalRun::Edit(window, IDC_SUBCONFIG_LOCATION_FILE)->setText(QString::fromStdString(c.typed));
            ModalRun::Click(window, IDOK);
            // Read within the steps, while the window is still there, and after OK, which replaces
            // the typed name.
            shown = ModalRun::Edit(window, IDC_SUBCONFIG_LOCATION_FILE)->text();
            if (!c.message.empty())
            {
                EXPECT_TRUE(ModalRun::Edit(window, IDC_SUBCONFIG_LOCATION_FILE)->hasFocus()) << c.typed;
            }
        });
        EXPECT_EQ(result, c.message.empty() ? IDOK : IDCANCEL) << c.typed;
        EXPECT_EQ(shown.toStdString(), c.shown) << c.typed;
        EXPECT_EQ(run.boxes, c.message.empty() ? Texts {} : Texts {c.message}) << c.typed;
        NetmaskConfigItem item;
        if (c.message.empty())
        {
            // The entry must carry the full path, not the typed name, which would depend on the
            // working directory of whoever reads it.
            EXPECT_TRUE(dialog.BuildEntry(item)) << c.typed;
            EXPECT_EQ(Utf8(item.GetSubconfiguration()), c.shown);
        }
    }
    ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST(SubconfigLocationPage, TheTestNamesTheFileOfTheUpperMatchingEntryAndSelectsIt)
{
    const std::string one = MakeFile("one.xml");
    const std::string net = MakeFile("net.xml");
    PanelConfiguration configuration;
    StoreMap(configuration, {"I,10.9.9.9," + one, "I,127.0.0.1," + one, "N,127.0.0.0/255.0.0.0," + net});
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Location");
        QWidget* page = panel.Page();
        auto test = [&](const char* host) {
            panel.Type(IDC_SUBCONFIG_LOCATION_TEST_HOST, host);
            Press(panel, IDC_SUBCONFIG_LOCATION_TEST);
            return panel.Edit(IDC_SUBCONFIG_LOCATION_TEST_RESULT)->text().toStdString();
        };
        // Blanks alone count as no host.
        panel.Type(IDC_SUBCONFIG_LOCATION_TEST_HOST, "   ");
        EXPECT_FALSE(Enabled(page, IDC_SUBCONFIG_LOCATION_TEST));
        // Both lower entries match 127.0.0.1: the upper one is the client's.
        EXPECT_EQ(test("127.0.0.1"), one);
        EXPECT_EQ(Selected(page), (std::vector<int> {1}));
        EXPECT_EQ(test("127.0.0.5"), net);
        EXPECT_EQ(Selected(page), (std::vector<int> {2}));
        EXPECT_EQ(test("10.1.2.3"), "No match.");
        // A test without a match also clears the selection left by the one before.
        EXPECT_TRUE(Selected(page).empty());
        // Names under .invalid are reserved and never resolve, so the lookup fails on any machine.
        EXPECT_EQ(test("no-such-host.invalid"), "Hostname lookup failed.");
        // Return in the field runs the test too.
        panel.Type(IDC_SUBCONFIG_LOCATION_TEST_HOST, "10.9.9.9");
        // Return must run the test and not press a default button, which could close the dialog.
        QTest::keyClick(panel.Edit(IDC_SUBCONFIG_LOCATION_TEST_HOST), Qt::Key_Return);
        EXPECT_EQ(panel.Edit(IDC_SUBCONFIG_LOCATION_TEST_RESULT)->text().toStdString(), one);
        EXPECT_EQ(Selected(page), (std::vector<int> {0}));
        // Testing changes nothing to save.
        EXPECT_FALSE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}

namespace
{
// The real server with an account that logs on by password.
class LocationServer : public LogonInterop
{
};
} // namespace

TEST_F(LocationServer, ASubconfigurationSavedByThePageGivesTheClientsOfItsLocationTheirSettings)
{
    // The file lets its clients log on by key only.
    const std::string file = (m_folder / "keys-only.xml").string();
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Dravik Version=\"4.1\">\n"
                           "  <AuthenticationsAllowed Type=\"array\"><Item Type=\"string\">publickey</Item>"
                           "</AuthenticationsAllowed>\n</Dravik>\n";
    const std::string port = std::to_string(m_server.Port());
    // The server listens on both loopback addresses, so that one machine can supply clients from
    // two locations.
    SetConfigMultiString("Listen Addresses", {"127.0.0.1:" + port, "[::1]:" + port});
    // Started before the page saves, so the new entry can reach the server only by a reload.
    StartServer();
    {
        // The block ends the panel's life before the server and the clients are looked at.
        PanelPageTest panel(u"Server");
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("Location"));
            EnterLocation("127.0.0.1", file);
            panel.Click(IDC_SUBCONFIG_LOCATION_ADD);
            ASSERT_EQ(panel.Get<QTreeWidget>(IDC_SUBCONFIG_LOCATION_LIST)->topLevelItemCount(), 1);
            panel.ClickDialogButton(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_TRUE(panel.messages.empty());
    }
    // Without a reload the client below would merely test the old settings until its time ran out.
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    // The server may reload while the save is still being written: the client tries until the reload took it.
    const std::string password = Ssh("-b 127.0.0.1 -o PreferredAuthentications=password", m_account->Password());
    CommandRun refused;
    // Each try overwrites refused, so the checks below see the output of the last one. A status of
    // 0 means the password was still accepted.
    EXPECT_TRUE(WaitUntil([&] { return (refused = RunCommand(password)).status != 0; }, 60000)) << refused.output;
    EXPECT_NE(refused.output.find("Authentications that can continue: publickey"), std::string::npos)
        << refused.output;
    // A comma after publickey would mean that the server offers a further method.
    EXPECT_EQ(refused.output.find("can continue: publickey,"), std::string::npos) << refused.output;
    EXPECT_TRUE(m_server.WaitForOutput("Loading location subconfig '" + file + "'")) << Log();
    // The same account and password from ::1, outside the saved location, so a failure above
    // cannot come from the account itself.
    const CommandRun served =
        RunCommand(Ssh("-o HostName=::1 -b ::1 -o PreferredAuthentications=password", m_account->Password()));
    EXPECT_EQ(served.status, 0) << served.output << Log();
}
