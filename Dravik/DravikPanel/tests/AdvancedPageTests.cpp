// The Advanced page in the panel's dialog: the user database's switch with the User Database page it shows and
// hides, the system account and its password as the registry keeps them, the database file it creates, and a
// switch saved on the page that the running server follows.
#include "AdvancedPage.h"
#include "InternalAddEditUserDialog.h"
#include "PanelPageTest.h"
#include "PanelTestDialog.h"
#include "UserDatabaseFileDialog.h"
#include "UserDbPage.h"

#include "DravikProcess.h"
#include "LogonInteropFixture.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include "Core/VBlowfishString.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/VPropertyTreeDialog.h"

#include <QTreeWidget>

#include <sys/stat.h>

namespace
{
// The reason ends in its own line break and Invalid adds another, so the whole expected message
// ends in two.
const std::string kNotUser =
    "Windows groups or built-in security principles are not valid for use as the system account.\r\n";
// Expected unwrapped, without the lead sentence of Invalid, because it is a warning that does not
// stop the save.
const std::string kAccountRequired = "In order to use the Dravik User Database a system account is required to "
                                     "obtain security information.\r\n";

// Builds the complete text of a refusal: the lead sentence, an empty line, the reason and a
// closing line break. The tests compare whole messages, so a change of wording or of a line break
// on the page has to be repeated here.
std::string Invalid(const std::string& reason)
{
    return "The specified Dravik User Database system account is not valid:\r\n\r\n" + reason + "\r\n";
}

// The controls that the switch enables and disables.
constexpr int kSwitched[] = {IDC_ADVANCED_USER_NAME_LABEL, IDC_ADVANCED_USER_NAME, IDC_ADVANCED_PICK_USER,
                             IDC_ADVANCED_PASSWORD_LABEL,  IDC_ADVANCED_PASSWORD,  IDC_ADVANCED_FILE_LABEL,
                             IDC_ADVANCED_CREATE_DATABASE};

// A configuration with a user database file of the test's own, empty or holding the user jane, the switch as
// given and the system account stored as given (an empty password stores none).
struct AdvancedConfiguration : PanelConfiguration
{
    // The base is constructed before the path, so Name() can be used in the initialiser. The file
    // and the values have to be in place before a PanelDialog is built on this configuration, as
    // the dialog shows what is stored at that time.
    AdvancedConfiguration(bool enabled, bool withUser, const char* userName = "", const char* password = "")
        : path(TestSystemRoot() + "/" + Utf8(Name()) + ".txt")
    {
        // Writes the file anew each time, so a test that loops over cases starts every round with
        // the same content.
        EXPECT_TRUE(withUser ? WriteUserDatabase(path, {u"jane"}) : WriteUserDatabase(path, {}));
        Key()->SetDword(u"Enable User Database", enabled ? 1 : 0);
        Key()->SetString(u"User Database File", VUnicodeString(path.c_str()));
        Key()->SetString(u"User Database Local User Name", VUnicodeString(userName));
        // With an empty password no value is written at all, which differs from storing an
        // encrypted empty text.
        if (*password != 0)
            Key()->SetString(u"User Database Local User Password", VUnicodeString(Protected(password).c_str()));
    }
    // Reads from the registry key and not from the panel's record, so a test can tell what was
    // saved from what is only held in memory.
    std::string String(const WCHAR* name)
    {
        VUnicodeString stored;
        key.Reopen(true)->GetString(name, stored);
        return Utf8(stored);
    }
    // The password is kept as a Blowfish string, so it is decrypted here before a test compares it
    // with plain text.
    std::string StoredPassword()
    {
        VUnicodeString stored;
        key.Reopen(true)->GetString(u"User Database Local User Password", stored);
        return Utf8(VDecryptBlowfishString(stored));
    }

    std::string path;
};

// Qt reports a widget as disabled when a parent is disabled too, so this is the state the user
// meets. The id must exist on the page, since the result of the search is used at once.
bool Enabled(QWidget* page, int id)
{
    return FindDlgItem(page, id)->isEnabled();
}
} // namespace

TEST(AdvancedPage, TheSwitchShowsAndHidesTheUserDatabasePageAtOnce)
{
    AdvancedConfiguration configuration(false, false);
    PanelDialog panel(configuration);
    // The steps are handed over before DoModal, which runs them and returns only when one of them
    // closes the dialog. They hold references to the locals, and what was finally saved can be
    // checked only after DoModal.
    WhenRunning([&] {
        EXPECT_FALSE(panel.Labels().contains(QStringLiteral("User Database")));
        panel.Show("Advanced");
        QCheckBox* box = panel.Check(IDC_ADVANCED_ENABLE_DATABASE);
        EXPECT_FALSE(box->isChecked());
        // The stored file name is shown even while the switch is off.
        EXPECT_EQ(panel.Edit(IDC_ADVANCED_FILE)->text().toStdString(), configuration.path);
        for (int id : kSwitched)
            EXPECT_FALSE(Enabled(panel.Page(), id)) << id;

        box->click();
        // Skips the first label and takes the next three, which shows that the new page appears
        // between its two neighbours and not at the end of the tree.
        EXPECT_EQ(panel.Labels().mid(1, 3),
                  (QStringList {"Access Control", "User Database", "Connection Filters"}));
        for (int id : kSwitched)
            EXPECT_TRUE(Enabled(panel.Page(), id)) << id;
        // The file changes only through "Create Database".
        EXPECT_FALSE(panel.Edit(IDC_ADVANCED_FILE)->isEnabled());
        // The click on the switch alone has to count as a change. Apply then writes the 1 while
        // the dialog stays open, so the final 0 below must come from OK.
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_EQ(configuration.Dword(u"Enable User Database"), 1u);

        // A name typed before the switch goes off is neither checked (a group would be refused) nor saved, but
        // stays in its field.
        panel.Type(IDC_ADVANCED_USER_NAME, "adm");
        // The second click turns the switch off again, this time with unsaved text in the name
        // field.
        box->click();
        EXPECT_FALSE(panel.Labels().contains(QStringLiteral("User Database")));
        EXPECT_FALSE(Enabled(panel.Page(), IDC_ADVANCED_USER_NAME));
        EXPECT_EQ(panel.Edit(IDC_ADVANCED_USER_NAME)->text(), QStringLiteral("adm"));
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_TRUE(panel.messages.empty());
    // OK wrote 0 over the 1 that Apply had stored, and the name is still the empty one from the
    // start, not "adm".
    EXPECT_EQ(configuration.Dword(u"Enable User Database"), 0u);
    EXPECT_EQ(configuration.String(u"User Database Local User Name"), "");
}

TEST(AdvancedPage, AnAccountThatIsNoUserIsRefusedAtTheNameField)
{
    // The expected reason for an unknown name is taken from the system's own text for the error,
    // so the test does not fix that wording.
    VReportMessageParams unknown(ERROR_NONE_MAPPED);
    const struct
    {
        const char* name;
        std::string message;
    } cases[] = {
        {"adm", Invalid(kNotUser)},
        {"Everyone", Invalid(kNotUser)},
        {"BUILTIN\\Administrators", Invalid(kNotUser)},
        {"no-such-account-adv", Invalid(Utf8(unknown.GetText()))},
    };
    for (const auto& test : cases)
    {
        // A valid name is stored first, so that a refused name reaching the record would show as
        // something other than "root".
        AdvancedConfiguration configuration(true, false, "root");
        PanelDialog panel(configuration);
        WhenRunning([&] {
            panel.Show("Advanced");
            panel.Type(IDC_ADVANCED_USER_NAME, test.name);
            panel.Click(IDOK);
            // Comparing the whole list also proves that the refusal is reported once and that no
            // second message follows.
            EXPECT_EQ(panel.messages, std::vector<std::string> {test.message}) << test.name;
            EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(IDC_ADVANCED_USER_NAME)) << test.name;
            // Neither the name nor the password reached the record.
            EXPECT_EQ(Utf8(panel.config->m_userDatabaseLocalUserName.GetValue()), "root") << test.name;
            // The refused OK leaves the dialog open, so the test has to cancel it or DoModal would
            // not return. The IDCANCEL result below confirms that OK did not close it.
            panel.Click(IDCANCEL);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL) << test.name;
    }
}

TEST(AdvancedPage, TheStoredPasswordStaysBehindThePlaceholderUntilANewOneIsTyped)
{
    AdvancedConfiguration configuration(true, true, "root", "old pass");
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Advanced");
        QLineEdit* password = panel.Edit(IDC_ADVANCED_PASSWORD);
        EXPECT_EQ(panel.Edit(IDC_ADVANCED_USER_NAME)->text(), QStringLiteral("root"));
        // The field holds asterisks in place of "old pass", so the stored text cannot be read from
        // the widget, whatever its echo mode.
        EXPECT_EQ(password->text(), QStringLiteral("********"));
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        // Entering the field empties it and counts as a change; leaving it untouched brings the placeholder back.
        password->setFocus();
        EXPECT_EQ(password->text(), QString());
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // Moving the focus to another field is what makes the password field restore its
        // placeholder.
        panel.Edit(IDC_ADVANCED_USER_NAME)->setFocus();
        EXPECT_EQ(password->text(), QStringLiteral("********"));
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_TRUE(panel.messages.empty());
        // Apply ran with the placeholder in the field. The asterisks must not be taken for a new
        // password, so the old one is still stored.
        EXPECT_EQ(configuration.StoredPassword(), "old pass");

        panel.Type(IDC_ADVANCED_PASSWORD, "New Pass");
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_TRUE(panel.messages.empty());
    EXPECT_EQ(configuration.StoredPassword(), "New Pass");
    // A freshly loaded record gives the password in plain text, so loading has to decrypt what the
    // registry holds.
    const CorvaneConfigRef saved = configuration.Reload();
    EXPECT_TRUE(saved->m_enableUserDatabase.GetValue());
    EXPECT_EQ(Utf8(saved->m_userDatabaseLocalUserName.GetValue()), "root");
    EXPECT_EQ(Utf8(saved->m_userDatabaseLocalUserPassword.GetValue()), "New Pass");
    EXPECT_EQ(Utf8(saved->m_userDatabaseFile.GetValue()), configuration.path);
}

// The warning needs both users in the file and a missing name or password. "root" without a
// password warns, while an empty database with no account at all does not. In every case OK still
// closes the dialog.
TEST(AdvancedPage, ADatabaseWithUsersButNoCompleteAccountOnlyWarns)
{
    const struct
    {
        const char* what;
        bool withUser;
        const char* userName;
        const char* password;
        bool warned;
    } cases[] = {
        {"users without an account", true, "", "", true},
        {"users with an account without its password", true, "root", "", true},
        {"no users and no account", false, "", "", false},
        {"users with a whole account", true, "root", "pw", false},
    };
    for (const auto& test : cases)
    {
        // No account is stored beforehand, so what is saved comes from the typed texts alone.
        AdvancedConfiguration configuration(true, test.withUser);
        PanelDialog panel(configuration);
        WhenRunning([&] {
            panel.Show("Advanced");
            panel.Type(IDC_ADVANCED_USER_NAME, test.userName);
            panel.Type(IDC_ADVANCED_PASSWORD, test.password);
            panel.Click(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK) << test.what;
        const std::vector<std::string> expected =
            test.warned ? std::vector<std::string> {kAccountRequired} : std::vector<std::string> {};
        EXPECT_EQ(panel.messages, expected) << test.what;
        // Checked for the warned cases as well: the incomplete account, such as "root" with no
        // password, is saved as typed.
        EXPECT_EQ(configuration.String(u"User Database Local User Name"), test.userName) << test.what;
        EXPECT_EQ(configuration.StoredPassword(), test.password) << test.what;
    }
}

TEST(AdvancedPage, CreateDatabaseMakesAnEmptyFileOnlyRootMayUse)
{
    AdvancedConfiguration configuration(true, true, "root", "pw");
    const std::string created = TestSystemRoot() + "/created-users.txt";
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("User Database");
        auto* users = Control<QTreeWidget>(panel.Page(), IDC_USER_DATABASE_USERS);
        EXPECT_EQ(RowTexts(users), std::vector<std::string> {"jane||"});
        panel.Show("Advanced");
        // Has to be arranged before the button is clicked, because the click does not return until
        // the file dialog is closed.
        ActInNextModal([&](QWidget* dialog) {
            TypeInto(Control<QLineEdit>(dialog, IDC_USER_DATABASE_FILE_NAME), created.c_str());
            Control<QPushButton>(dialog, IDOK)->click();
        });
        Control<QPushButton>(panel.Page(), IDC_ADVANCED_CREATE_DATABASE)->click();
        // The edit shows the new file at once, while the record still names the old one until
        // another page is shown.
        EXPECT_EQ(panel.Edit(IDC_ADVANCED_FILE)->text().toStdString(), created);
        // The setting follows when the page is left; the User Database page then shows the new, empty file.
        EXPECT_EQ(Utf8(panel.config->m_userDatabaseFile.GetValue()), configuration.path);
        panel.Show("User Database");
        EXPECT_EQ(RowTexts(Control<QTreeWidget>(panel.Page(), IDC_USER_DATABASE_USERS)), std::vector<std::string> {});
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_TRUE(panel.messages.empty());
    EXPECT_EQ(configuration.String(u"User Database File"), created);
    struct stat made {};
    // Asserted, since the checks below read the structure that a failed stat would leave zeroed,
    // and zeros would pass the first two.
    ASSERT_EQ(stat(created.c_str(), &made), 0);
    EXPECT_EQ(made.st_size, 0);
    // The mask keeps the permission bits of group and others: mode 0600 gives 0 and passes, mode
    // 0640 gives 040 and fails.
    EXPECT_EQ(made.st_mode & 077, 0u);
    // The owner is the effective user of the test process, which is the one that created the file.
    EXPECT_EQ(made.st_uid, geteuid());
}

// A file the dialog could not create, then cancelled: the users are still written to the file in use.
TEST(AdvancedPage, ACancelledCreationKeepsTheFileInUse)
{
    AdvancedConfiguration configuration(true, true, "root", "pw");
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Advanced");
        ActInNextModal([](QWidget* dialog) {
            // A folder whose files only the system makes.
            TypeInto(Control<QLineEdit>(dialog, IDC_USER_DATABASE_FILE_NAME), "/proc/dravik-advanced-users.txt");
            // This attempt fails and leaves the file dialog open, so the Cancel button can still
            // be clicked on the next line.
            Control<QPushButton>(dialog, IDOK)->click();
            Control<QPushButton>(dialog, IDCANCEL)->click();
        });
        Control<QPushButton>(panel.Page(), IDC_ADVANCED_CREATE_DATABASE)->click();
        EXPECT_EQ(panel.Edit(IDC_ADVANCED_FILE)->text().toStdString(), configuration.path);
        panel.Show("User Database");
        auto* add = Control<QPushButton>(panel.Page(), IDC_USER_DATABASE_ADD_USER);
        // A click on a disabled button opens nothing, so the steps for the user dialog would never
        // get their turn. The test reports the failure and cancels the panel instead.
        if (!add->isEnabled())
        {
            ADD_FAILURE() << "users cannot be added: the database names a file that does not exist";
            panel.Click(IDCANCEL);
            return;
        }
        ActInNextModal([](QWidget* dialog) {
            // The name field gets "joe", and the password and its confirmation both get "pw" so
            // that they match.
            for (int id : {IDC_USER_DATABASE_USER_NAME, IDC_USER_DATABASE_USER_PASSWORD, IDC_USER_DATABASE_USER_CONFIRM})
                TypeInto(Control<QLineEdit>(dialog, id), id == IDC_USER_DATABASE_USER_NAME ? "joe" : "pw");
            Control<QPushButton>(dialog, IDOK)->click();
        });
        add->click();
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    // The only message comes from the failed creation. The account is complete, so the warning
    // about a missing one is not added.
    EXPECT_EQ(panel.messages,
              std::vector<std::string> {"The folder specified for the User Database file is not writable.\r\n"});
    // The object is reference counted, so it is created on the heap and given up with Release
    // instead of delete.
    auto* saved = new UserDatabaseFile;
    saved->SetFilename(VUnicodeString(configuration.path.c_str()));
    VReportMessageParams message;
    EXPECT_TRUE(saved->Read(message));
    // Both names must be there: "jane" shows that the old content was kept, "joe" that the new
    // user went to this file.
    EXPECT_TRUE(saved->UserExists(u"jane"));
    EXPECT_TRUE(saved->UserExists(u"joe"));
    saved->Release();
}

TEST(AdvancedPage, TheSystemUserIsPickedAmongTheMachinesUsers)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestAccount account;
    ASSERT_TRUE(account.Made());
    AdvancedConfiguration configuration(true, false);
    PanelDialog panel(configuration);
    std::string picked;
    WhenRunning([&] {
        panel.Show("Advanced");
        // Each answer is set before the click that opens the picker. The first one cancels, and
        // the name field must stay empty.
        AnswerAccountPicker(account.Name(), false);
        Control<QPushButton>(panel.Page(), IDC_ADVANCED_PICK_USER)->click();
        EXPECT_EQ(panel.Edit(IDC_ADVANCED_USER_NAME)->text(), QString());
        AnswerAccountPicker(account.Name(), true);
        Control<QPushButton>(panel.Page(), IDC_ADVANCED_PICK_USER)->click();
        picked = panel.Edit(IDC_ADVANCED_USER_NAME)->text().toStdString();
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_EQ(panel.messages, std::vector<std::string> {});
    // The machine's name before the account's, as the system names it.
    EXPECT_EQ(picked.substr(picked.find('\\') + 1), account.Name());
    // Needed beside the check above: without a backslash, find gives npos, adding 1 wraps to 0 and
    // the whole text is compared, so a bare account name would pass there.
    EXPECT_NE(picked.find('\\'), std::string::npos);
    EXPECT_EQ(configuration.String(u"User Database Local User Name"), picked);
}

namespace
{
// Adds nothing to the fixture and only gives the test below a suite name of its own.
class AdvancedPageLogon : public LogonInterop
{
};
} // namespace

// The real server: a database user cannot log on while the database is off, and logs on with OpenSSH's password
// prompt once the switch and the system account saved on the page reached the running server.
TEST_F(AdvancedPageLogon, TheSwitchSavedOnThePageLetsADatabaseUserLogOnWithOpenSsh)
{
    fs::create_directories(m_folder / "database");
    const std::string path = (m_folder / "database" / "userdb.txt").string();
    ASSERT_TRUE(WriteUserDatabase(path, {u"dbadvanced"}));
    // The switch is stored as off before the server starts, so a later logon can succeed only if
    // the running server takes up the change.
    SetConfigDword("Enable User Database", 0);
    SetConfigString("User Database File", path);
    StartServer();
    // Restricts the client to a single password prompt, so no other method can let the user in and
    // a refusal ends the command instead of asking again.
    const std::string user = "-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 -l dbadvanced";
    // The same command with the same password must fail first, otherwise its success later would
    // prove nothing.
    ASSERT_NE(RunCommand(Ssh(user, "pw")).status, 0);
    {
        PanelPageTest panel(u"Server");
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("Advanced"));
            panel.Tick(IDC_ADVANCED_ENABLE_DATABASE);
            // The system account is the fixture's own machine account. It is not the database user
            // who logs on.
            panel.Type(IDC_ADVANCED_USER_NAME, QString::fromStdString(m_account->Name()));
            panel.Type(IDC_ADVANCED_PASSWORD, QString::fromStdString(m_account->Password()));
            panel.ClickDialogButton(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_TRUE(panel.messages.empty());
    }
    // The server takes up the saved settings in its own time, so the logon is repeated until it
    // succeeds or the wait runs out.
    EXPECT_TRUE(WaitUntil([&] { return RunCommand(Ssh(user, "pw")).status == 0; })) << Log();
    // A wrong password must still fail, which shows that the password is checked and not merely
    // accepted.
    EXPECT_NE(RunCommand(Ssh(user, "not the password")).status, 0);
}
