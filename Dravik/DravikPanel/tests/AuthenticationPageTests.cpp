/*
 * Drives the Authentication page inside the panel's dialog and checks what it shows, what it
 * refuses and what it saves. Each test prepares a configuration, hands its steps to WhenRunning,
 * and then calls DoModal, which runs the steps and returns once the dialog is closed. Saved
 * settings are afterwards read from a reloaded record, so that they are not confused with the one
 * the page edits. Method rows are clicked by position, which ties the tests to the order of the
 * check list and to the places of its column labels.
 */
#include "AuthenticationPage.h"

#include "PanelPageTest.h"

#include "PanelKit/Controls.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Names = std::vector<std::string>;

// Keeps the order of the list, so comparisons cover the order of the saved methods as well as
// their names.
Names NamesOf(const VStringArray& list)
{
    Names names;
    for (size_t i = 0; i < list.GetCount(); ++i)
        names.push_back(QString::fromStdU16String(static_cast<const WCHAR*>(list[i])).toStdString());
    return names;
}

VStringArray ListOf(const Names& names)
{
    VStringArray list;
    for (const std::string& name : names)
        list.Add(VUnicodeString(name.c_str()));
    return list;
}

// The values are the column indexes that GetCheckState takes, so they must follow the order of the
// check list's columns.
enum Column
{
    Allow = 0,
    Require = 1
};

// The Authentication page of a panel, with the method check list clicked where the user clicks it: under the
// column's label, in the row.
struct AuthenticationPanel : PanelPageTest
{
    explicit AuthenticationPanel(const Prepare& prepare = nullptr) : PanelPageTest(nullptr, prepare) {}
    // The cast gives null when the control is not wrapped as a check list, and the callers use the
    // result without a test.
    VCheckListBox* Methods() { return dynamic_cast<VCheckListBox*>(CWnd::FromWidget(Get<QWidget>(IDC_AUTH_METHODS))); }
    void ClickMethod(int row, Column column)
    {
        QWidget* list = Get<QWidget>(IDC_AUTH_METHODS);
        QWidget* label = Get<QWidget>(column == Allow ? IDC_AUTH_ALLOW_LABEL : IDC_AUTH_REQUIRE_LABEL);
        // Takes the middle of the label in page coordinates and subtracts the left edge of the
        // list. With a label at 300 that is 40 wide and a list at 20, the click goes to x = 300 +
        // 20 - 20 = 300 within the list.
        const int x = label->mapTo(Page(), QPoint(label->width() / 2, 0)).x() - list->mapTo(Page(), QPoint(0, 0)).x();
        const int rowHeight = Methods()->GetRowHeight();
        // Aims at the middle of the row: with rows 20 high, row 4 is clicked at 4 * 20 + 10 = 90.
        // The list is taken to be unscrolled.
        QTest::mouseClick(list, Qt::LeftButton, Qt::NoModifier, QPoint(x, row * rowHeight + rowHeight / 2));
    }
    // Gives the checked rows as text numbers, so they can be compared with a Names list and are
    // readable in a failure.
    Names Checked(Column column)
    {
        Names rows;
        for (int row = 0; row < Methods()->GetCount(); ++row)
            if (Methods()->GetCheckState(row, column) != 0)
                rows.push_back(std::to_string(row));
        return rows;
    }
    bool Ticked(int id) { return Get<QCheckBox>(id)->isChecked(); }
    bool Enabled(int id) { return Get<QWidget>(id)->isEnabled(); }
};
} // namespace

TEST(AuthenticationPage, UnknownAndOtherCaseMethodNamesAreKeptAfterTheListedOnes)
{
    // The checked lists hold row numbers: 0 is password, 1 publickey, 3 gssapi-keyex and 4
    // keyboard-interactive. The saved lists hold names.
    struct Case
    {
        Names allowed;
        Names required;
        Names allowChecked;
        Names requireChecked;
        Names savedAllowed;
        Names savedRequired;
    };
    // In the second case "PublicKey" matches no row because of its capitals, so only row 0 is
    // checked under Allow. On saving, the checked rows come first in row order and the unmatched
    // name follows, which gives "password", "PublicKey".
    const Case cases[] = {
        {{"password", "hostbased"}, {}, {"0"}, {}, {"password", "hostbased"}, {}},
        {{"PublicKey", "password"}, {"publickey"}, {"0"}, {"1"}, {"password", "PublicKey"}, {"publickey"}},
        // A required method need not be allowed in the record: untouched, the page keeps it so.
        {{"keyboard-interactive", "gssapi-keyex"},
         {"none", "publickey"},
         {"3", "4"},
         {"1"},
         {"gssapi-keyex", "keyboard-interactive"},
         {"publickey", "none"}},
    };
    for (const Case& testCase : cases)
    {
        AuthenticationPanel panel([&](CorvaneConfig& config) {
            config.m_authenticationsAllowed.Set(ListOf(testCase.allowed));
            config.m_authenticationsRequired.Set(ListOf(testCase.required));
        });
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("Authentication"));
            EXPECT_EQ(panel.Checked(Allow), testCase.allowChecked);
            EXPECT_EQ(panel.Checked(Require), testCase.requireChecked);
            // Nothing is edited before the two clicks, so any change in the saved lists comes from
            // the page's own ordering.
            panel.ClickDialogButton(IDC_PROPERTY_APPLY);
            panel.ClickDialogButton(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_EQ(NamesOf(panel.Reload()->m_authenticationsAllowed.GetValue()), testCase.savedAllowed);
        EXPECT_EQ(NamesOf(panel.Reload()->m_authenticationsRequired.GetValue()), testCase.savedRequired);
    }
}

TEST(AuthenticationPage, ARequiredMethodIsAllowedAndThePasswordOnlyOptionsFollowTheRequiredPublicKey)
{
    // Starts with the public key required and password-only on, the state in which the dependent
    // options are enabled.
    AuthenticationPanel panel([](CorvaneConfig& config) {
        config.m_authenticationsAllowed.Set(ListOf({"password", "publickey"}));
        config.m_authenticationsRequired.Set(ListOf({"publickey"}));
        config.m_allowPasswordOnly.Set(true);
        config.m_allowAutomaticPublicKeySaving.Set(false);
    });
    WhenRunning([&] {
        ASSERT_TRUE(panel.Open("Authentication"));
        EXPECT_TRUE(panel.Ticked(IDC_AUTH_PASSWORD_ONLY_CHECK));
        EXPECT_TRUE(panel.Enabled(IDC_AUTH_PASSWORD_ONLY));
        // Require sets Allow; Allow cleared while Require stays is set again at once.
        panel.ClickMethod(4, Require);
        // Rows 0 and 1 were allowed from the start. Row 4 was added by the click in the other
        // column.
        EXPECT_EQ(panel.Checked(Allow), (Names {"0", "1", "4"}));
        EXPECT_TRUE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());
        panel.ClickMethod(4, Allow);
        EXPECT_EQ(panel.Checked(Allow), (Names {"0", "1", "4"}));
        // The two password-only options exclude each other.
        panel.Tick(IDC_AUTH_AUTOMATIC_KEY_SAVING);
        EXPECT_FALSE(panel.Ticked(IDC_AUTH_PASSWORD_ONLY_CHECK));
        panel.Tick(IDC_AUTH_PASSWORD_ONLY_CHECK);
        EXPECT_FALSE(panel.Ticked(IDC_AUTH_AUTOMATIC_KEY_SAVING));
        // The public key no longer required: the options are cleared and disabled.
        panel.ClickMethod(1, Require);
        // Clearing Require for the public key leaves only row 4 required.
        EXPECT_EQ(panel.Checked(Require), (Names {"4"}));
        for (int id : {IDC_AUTH_PASSWORD_ONLY_CHECK, IDC_AUTH_AUTOMATIC_KEY_SAVING})
        {
            EXPECT_FALSE(panel.Ticked(id)) << id;
            EXPECT_FALSE(panel.Enabled(id)) << id;
        }
        EXPECT_FALSE(panel.Enabled(IDC_AUTH_PASSWORD_ONLY));
        panel.ClickDialogButton(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    CorvaneConfigRef saved = panel.Reload();
    // The public key is no longer required but stays allowed, since only its Require box was
    // cleared.
    EXPECT_EQ(NamesOf(saved->m_authenticationsAllowed.GetValue()), (Names {"password", "publickey", "keyboard-interactive"}));
    EXPECT_EQ(NamesOf(saved->m_authenticationsRequired.GetValue()), (Names {"keyboard-interactive"}));
    // This was stored as true, so the clearing on the page has to reach the record and not only
    // the check box.
    EXPECT_FALSE(saved->m_allowPasswordOnly.GetValue());
    EXPECT_FALSE(saved->m_allowAutomaticPublicKeySaving.GetValue());
}

TEST(AuthenticationPage, BothPasswordOnlyOptionsStoredShowOnlyAutomaticSavingAndSaveSo)
{
    AuthenticationPanel panel([](CorvaneConfig& config) {
        // The public key has to be required here, or the page would clear both options and the
        // test could not show which of them wins.
        config.m_authenticationsRequired.Set(ListOf({"publickey"}));
        config.m_allowPasswordOnly.Set(true);
        config.m_allowAutomaticPublicKeySaving.Set(true);
    });
    WhenRunning([&] {
        ASSERT_TRUE(panel.Open("Authentication"));
        EXPECT_FALSE(panel.Ticked(IDC_AUTH_PASSWORD_ONLY_CHECK));
        EXPECT_TRUE(panel.Ticked(IDC_AUTH_AUTOMATIC_KEY_SAVING));
        panel.ClickDialogButton(IDC_PROPERTY_APPLY);
        panel.ClickDialogButton(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    // The page saves what it shows, so the stored pair of true values is reduced to automatic
    // saving alone, without the user touching either box.
    EXPECT_FALSE(panel.Reload()->m_allowPasswordOnly.GetValue());
    EXPECT_TRUE(panel.Reload()->m_allowAutomaticPublicKeySaving.GetValue());
}

// A bad value keeps the page with one message and the focus on its control; a page that failed writes nothing
// of its checks' later settings.
TEST(AuthenticationPage, BadValuesKeepThePageWithOneMessageAndTheirControlFocused)
{
    // The edit makes one control invalid and the focused id names the control that must then hold
    // the focus. A null message means that only the number of messages is checked, not the text.
    struct Case
    {
        const char* name;
        std::function<void(AuthenticationPanel&)> edit;
        int focused;
        const char* message;
        bool kerberosWritten;
    };
    // The folder case fails on letter case alone, as %user% does not count as %USER%. The two
    // numeric cases lie one step outside the accepted range: 29 below 30, and 21 above 20.
    const Case cases[] = {
        {"no user in the per-user folder",
         [](AuthenticationPanel& panel) { panel.Type(IDC_AUTH_USER_FOLDER, QStringLiteral("/keys/%user%")); },
         IDC_AUTH_USER_FOLDER, "The public key path must include %USER% as a component of the path.\r\n", false},
        {"no method allowed",
         [](AuthenticationPanel& panel) {
             for (int row : {0, 1, 2, 3})
                 panel.ClickMethod(row, Allow);
         },
         IDC_AUTH_METHODS, "Please check at least one allowed authentication method.\r\n", false},
        {"a time-out below 30 seconds",
         [](AuthenticationPanel& panel) { panel.Type(IDC_AUTH_TIMEOUT, QStringLiteral("29")); }, IDC_AUTH_TIMEOUT,
         nullptr, false},
        {"21 failed attempts", [](AuthenticationPanel& panel) { panel.Type(IDC_AUTH_LIMIT, QStringLiteral("21")); },
         IDC_AUTH_LIMIT, nullptr, false},
    };
    for (const Case& testCase : cases)
    {
        AuthenticationPanel panel([](CorvaneConfig& config) {
            // Allows exactly the rows 0 to 3, so the four clicks of the second case leave no
            // method checked.
            config.m_authenticationsAllowed.Set(ListOf({"password", "publickey", "gssapi-with-mic", "gssapi-keyex"}));
        });
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("Authentication"));
            // This valid change serves as a probe: if it turns up in the record after the refused
            // OK, the page wrote settings although a check had failed.
            panel.Tick(IDC_AUTH_KERBEROS);
            testCase.edit(panel);
            panel.ClickDialogButton(IDOK);
            EXPECT_EQ(panel.messages.size(), 1u) << testCase.name;
            // The count above is only expected, not asserted, so an empty list must be ruled out
            // before its first element is read.
            if (testCase.message != nullptr && !panel.messages.empty())
            {
                EXPECT_EQ(panel.messages[0], testCase.message) << testCase.name;
            }
            EXPECT_TRUE(panel.dialog.GetWidget()->isVisible()) << testCase.name;
            EXPECT_EQ(panel.dialog.GetWidget()->focusWidget(), panel.Get<QWidget>(testCase.focused)) << testCase.name;
            EXPECT_FALSE(panel.config->m_useKerberosProtocolTransition.GetValue()) << testCase.name;
            // The refused OK left the dialog open, so it is cancelled here to let DoModal return.
            panel.ClickDialogButton(IDCANCEL);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
        EXPECT_FALSE(panel.Reload()->m_useKerberosProtocolTransition.GetValue()) << testCase.name;
    }
}

TEST(AuthenticationPage, ANumberInADisabledEditPassesAndKeepsTheStoredValue)
{
    AuthenticationPanel panel([](CorvaneConfig& config) {
        config.m_limitAuthenticationRetries.Set(false);
        config.m_maximumAuthenticationRetries.Set(7);
        config.m_authenticationTimeout.Set(90);
    });
    WhenRunning([&] {
        ASSERT_TRUE(panel.Open("Authentication"));
        EXPECT_FALSE(panel.Enabled(IDC_AUTH_LIMIT));
        // Setting the text from code works on a disabled edit, where typing would not. The 50 is
        // beyond the accepted range, yet it neither raises a message nor replaces the stored 7.
        panel.Get<QLineEdit>(IDC_AUTH_LIMIT)->setText(QStringLiteral("50"));
        EXPECT_EQ(panel.Get<QLineEdit>(IDC_AUTH_TIMEOUT)->text(), QStringLiteral("90"));
        panel.ClickDialogButton(IDC_PROPERTY_APPLY);
        panel.ClickDialogButton(IDOK);
        EXPECT_TRUE(panel.messages.empty());
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_FALSE(panel.Reload()->m_limitAuthenticationRetries.GetValue());
    EXPECT_EQ(panel.Reload()->m_maximumAuthenticationRetries.GetValue(), 7);
    EXPECT_EQ(panel.Reload()->m_authenticationTimeout.GetValue(), 90);
}

TEST(AuthenticationPage, ABrowsedPerUserFolderGetsTheUsersFolderBelowIt)
{
    struct Case
    {
        const char* chosen;
        int edit;
        int button;
        const char* shown;
    };
    // Only the per-user edit gets /%USER% added to the chosen folder. The common folder is shown
    // exactly as chosen.
    const Case cases[] = {
        {"/srv/keys", IDC_AUTH_USER_FOLDER, IDC_AUTH_USER_FOLDER_BROWSE, "/srv/keys/%USER%"},
        {"/", IDC_AUTH_USER_FOLDER, IDC_AUTH_USER_FOLDER_BROWSE, "/"},
        {"/srv/keys", IDC_AUTH_COMMON_FOLDER, IDC_AUTH_COMMON_FOLDER_BROWSE, "/srv/keys"},
    };
    for (const Case& testCase : cases)
    {
        AuthenticationPanel panel;
        std::u16string started;
        // Stands in for the folder browser and notes the folder it was opened with, which must be
        // the text then in the edit.
        SetFolderBrowserAnswerer([&](const FolderBrowserRequest& request) {
            EXPECT_EQ(request.title, u"Select a folder for Dravik public key files:");
            started = request.startFolder;
            return QString::fromUtf8(testCase.chosen).toStdU16String();
        });
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("Authentication"));
            panel.Get<QLineEdit>(testCase.edit)->setText(QStringLiteral("/old"));
            panel.Click(testCase.button);
            EXPECT_EQ(started, u"/old");
            EXPECT_EQ(panel.Get<QLineEdit>(testCase.edit)->text().toStdString(), testCase.shown);
            panel.ClickDialogButton(IDOK);
            // A drive's root stays as chosen, and then fails the rule.
            EXPECT_EQ(panel.messages.size(), std::string(testCase.shown) == "/" ? 1u : 0u);
            // After "/" the dialog is still open because OK was refused, and this call closes it.
            // In the other cases OK was accepted without a message.
            panel.dialog.EndDialog(IDCANCEL);
        });
        panel.dialog.DoModal();
        // The answerer refers to locals of this loop round, so it has to be removed before they go
        // out of scope.
        SetFolderBrowserAnswerer(nullptr);
    }
}
