// The connection and port-forward filter pages: the stored rules as rows (an invalid one kept in its place), the
// add, edit, delete and move operations on the working copy, the test of a host against the rules as they stand,
// and, end to end, rules saved by the page that the real server then enforces on OpenSSH clients.
#include "ConnectionFilterDialog.h"
#include "ConnectionFilterPage.h"

#include "LogonInteropFixture.h"
#include "PanelPageTest.h"
#include "PanelTestDialog.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>


namespace
{
using Texts = std::vector<std::string>;

void StoreRules(PanelConfiguration& configuration, const WCHAR* setting, std::initializer_list<const WCHAR*> rules)
{
    VStringArray list;
    for (const WCHAR* rule : rules)
        list.Add(VUnicodeString(rule));
    configuration.Key()->SetMultiString(setting, list);
}

Texts StoredRules(PanelConfiguration& configuration, const WCHAR* setting)
{
    VStringArray list;
    configuration.key.Reopen(true)->GetMultiString(setting, list);
    Texts texts;
    for (size_t i = 0; i < list.GetCount(); ++i)
        texts.push_back(Utf8(list[i]));
    return texts;
}

QTreeWidget* List(QWidget* page)
{
    return Control<QTreeWidget>(page, IDC_FILTER_LIST);
}

Texts Rows(QWidget* page)
{
    Texts rows;
    QTreeWidget* list = List(page);
    for (int row = 0; row < list->topLevelItemCount(); ++row)
    {
        const QTreeWidgetItem* item = list->topLevelItem(row);
        rows.push_back((item->text(0) + "|" + item->text(1) + "|" + item->text(2)).toStdString());
    }
    return rows;
}

std::vector<int> Selected(QWidget* page)
{
    std::vector<int> rows;
    QTreeWidget* list = List(page);
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        if (list->topLevelItem(row)->isSelected())
            rows.push_back(row);
    return rows;
}

void Select(QWidget* page, std::initializer_list<int> rows)
{
    QTreeWidget* list = List(page);
    list->clearSelection();
    for (int row : rows)
        list->topLevelItem(row)->setSelected(true);
}

bool Enabled(QWidget* page, int id)
{
    return FindDlgItem(page, id)->isEnabled();
}

// Fills the rule dialog that the next click opens with a rule of that type and address, with the port when one is
// given (port-forward rules), and presses OK.
void EnterRule(int type, const char* address, const char* port = nullptr, bool deny = false)
{
    PanelPageTest::OnNextModal([=](QWidget* dialog) {
        ASSERT_NE(dialog, nullptr);
        Control<QRadioButton>(dialog, deny ? IDC_FILTER_DENY : IDC_FILTER_ALLOW)->click();
        Control<QComboBox>(dialog, IDC_FILTER_TYPE)->setCurrentIndex(type);
        Control<QLineEdit>(dialog, IDC_FILTER_ADDRESS)->setText(QString::fromUtf8(address));
        if (port != nullptr)
        {
            Control<QRadioButton>(dialog, IDC_FILTER_ONE_PORT)->click();
            Control<QLineEdit>(dialog, IDC_FILTER_PORT)->setText(QString::fromUtf8(port));
        }
        Control<QPushButton>(dialog, IDOK)->click();
    });
}

// A button of the page shown.
void Press(PanelDialog& panel, int id)
{
    Control<QPushButton>(panel.Page(), id)->click();
}

QString Result(QWidget* page)
{
    return Control<QLabel>(page, IDC_FILTER_TEST_RESULT)->text();
}

const WCHAR* const kConnection = u"Connection Filter Table V2";
const WCHAR* const kPortForward = u"Port Forward Filter Table V2";
} // namespace

TEST(ConnectionFilterPage, ShowsTheStoredRulesAndWritesThemBackWithAnInvalidOneInItsPlace)
{
    PanelConfiguration configuration;
    StoreRules(configuration, kConnection, {});
    StoreRules(configuration, kPortForward,
               {u"I,allow,10.0.0.1,0,office", u"N,deny,10.0.0.0/255.0.0.0,0", u"X,allow,1.2.3.4,0",
                u"I,allow,fe80::1,22", u"H,deny,gw.example.com,22", u"N,allow,0.0.0.0/0.0.0.0:0,old form"});
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Connection Filters");
        QWidget* connections = panel.Page();
        EXPECT_TRUE(Rows(connections).empty());
        EXPECT_EQ(List(connections)->headerItem()->text(1), QStringLiteral("Source"));
        for (int id : {IDC_FILTER_UP, IDC_FILTER_DOWN, IDC_FILTER_EDIT, IDC_FILTER_DELETE, IDC_FILTER_TEST})
            EXPECT_FALSE(Enabled(connections, id)) << id;
        EXPECT_TRUE(FindDlgItem(connections, IDC_FILTER_TEST_PORT)->isHidden());

        panel.Show("Port-Forward Filtering");
        QWidget* forwards = panel.Page();
        EXPECT_EQ(Control<QLabel>(panel.Window(), IDC_PROPERTY_CAPTION)->text().trimmed(),
                  QStringLiteral("Port-Forward Filters"));
        EXPECT_EQ(List(forwards)->headerItem()->text(0), QStringLiteral("Action"));
        EXPECT_EQ(List(forwards)->headerItem()->text(1), QStringLiteral("Target"));
        EXPECT_EQ(List(forwards)->headerItem()->text(2), QStringLiteral("Comment"));
        EXPECT_FALSE(FindDlgItem(forwards, IDC_FILTER_TEST_PORT)->isHidden());
        EXPECT_EQ(Rows(forwards), (Texts {"Allow|10.0.0.1|office", "Deny|10.0.0.0/255.0.0.0|",
                                          "Invalid|X,allow,1.2.3.4,0|", "Allow|[fe80::1]:22|",
                                          "Deny|gw.example.com:22|", "Allow|0.0.0.0/0.0.0.0|old form"}));
        EXPECT_EQ(Selected(forwards), (std::vector<int> {0}));
        EXPECT_FALSE(Enabled(forwards, IDC_FILTER_UP));
        EXPECT_TRUE(Enabled(forwards, IDC_FILTER_DOWN));
        EXPECT_TRUE(Enabled(forwards, IDC_FILTER_EDIT));
        // The invalid row can be moved and deleted, not edited.
        Select(forwards, {2});
        EXPECT_FALSE(Enabled(forwards, IDC_FILTER_EDIT));
        EXPECT_TRUE(Enabled(forwards, IDC_FILTER_DELETE));
        EXPECT_TRUE(Enabled(forwards, IDC_FILTER_UP));
        Press(panel, IDC_FILTER_UP);
        EXPECT_EQ(Rows(forwards)[1], "Invalid|X,allow,1.2.3.4,0|");
        EXPECT_EQ(Selected(forwards), (std::vector<int> {1}));
        EXPECT_FALSE(Enabled(forwards, IDC_FILTER_EDIT));
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    // A rule of the earlier form goes back in the current one.
    EXPECT_EQ(StoredRules(configuration, kPortForward),
              (Texts {"I,allow,10.0.0.1,0,office", "X,allow,1.2.3.4,0", "N,deny,10.0.0.0/255.0.0.0,0",
                      "I,allow,fe80::1,22", "H,deny,gw.example.com,22", "N,allow,0.0.0.0/0.0.0.0,0,old form"}));
    EXPECT_TRUE(StoredRules(configuration, kConnection).empty());
}

TEST(ConnectionFilterPage, AddEditDeleteAndMoveWorkOnTheSelectedRows)
{
    PanelConfiguration configuration;
    StoreRules(configuration, kConnection,
               {u"I,allow,10.0.0.0,0", u"I,allow,10.0.0.1,0", u"I,allow,10.0.0.2,0", u"I,allow,10.0.0.3,0",
                u"I,allow,10.0.0.4,0", u"I,allow,10.0.0.5,0", u"I,allow,10.0.0.6,0"});
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Connection Filters");
        QWidget* page = panel.Page();
        auto address = [&](int row) { return List(page)->topLevelItem(row)->text(1).toStdString(); };
        // With two rows selected the new rule follows the last of them; Edit and the arrows need one row.
        Select(page, {2, 5});
        EXPECT_FALSE(Enabled(page, IDC_FILTER_EDIT));
        EXPECT_FALSE(Enabled(page, IDC_FILTER_UP));
        EXPECT_FALSE(Enabled(page, IDC_FILTER_DOWN));
        EXPECT_TRUE(Enabled(page, IDC_FILTER_DELETE));
        EnterRule(ConnectionFilterDialog::IpAddressType, "10.0.0.9");
        Press(panel, IDC_FILTER_ADD);
        EXPECT_EQ(address(6), "10.0.0.9");
        EXPECT_EQ(Selected(page), (std::vector<int> {6}));
        // Without a selection it goes last.
        List(page)->clearSelection();
        EnterRule(ConnectionFilterDialog::HostnameType, "gw.example.com", nullptr, true);
        Press(panel, IDC_FILTER_ADD);
        EXPECT_EQ(Rows(page).back(), "Deny|gw.example.com|");
        EXPECT_EQ(Selected(page), (std::vector<int> {8}));

        // The last row moves up, the first one down; the arrows stop at the ends.
        Press(panel, IDC_FILTER_UP);
        EXPECT_EQ(address(7), "gw.example.com");
        Select(page, {0});
        Press(panel, IDC_FILTER_DOWN);
        EXPECT_EQ(address(0), "10.0.0.1");
        EXPECT_EQ(address(1), "10.0.0.0");
        EXPECT_EQ(Selected(page), (std::vector<int> {1}));

        // Edit replaces the row in its place.
        PanelPageTest::OnNextModal([](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Edit Connection Filter"));
            EXPECT_EQ(Control<QLineEdit>(dialog, IDC_FILTER_ADDRESS)->text(), QStringLiteral("10.0.0.0"));
            Control<QRadioButton>(dialog, IDC_FILTER_DENY)->click();
            Control<QLineEdit>(dialog, IDC_FILTER_COMMENT)->setText(QStringLiteral("edited"));
            Control<QPushButton>(dialog, IDOK)->click();
        });
        Press(panel, IDC_FILTER_EDIT);
        EXPECT_EQ(Rows(page)[1], "Deny|10.0.0.0|edited");
        EXPECT_EQ(Selected(page), (std::vector<int> {1}));

        // Delete asks first; No keeps everything.
        panel.answer = IDNO;
        Select(page, {0, 2});
        Press(panel, IDC_FILTER_DELETE);
        ASSERT_EQ(panel.messages.size(), 1u);
        EXPECT_EQ(panel.messages[0], "Are you sure you want to delete the selected filter(s)?\r\n");
        EXPECT_EQ(Rows(page).size(), 9u);
        panel.answer = IDYES;
        panel.Click(IDC_PROPERTY_APPLY);
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(StoredRules(configuration, kConnection),
              (Texts {"I,allow,10.0.0.1,0", "I,deny,10.0.0.0,0,edited", "I,allow,10.0.0.2,0", "I,allow,10.0.0.3,0",
                      "I,allow,10.0.0.4,0", "I,allow,10.0.0.5,0", "I,allow,10.0.0.9,0", "H,deny,gw.example.com,0",
                      "I,allow,10.0.0.6,0"}));
}

TEST(ConnectionFilterPage, DeleteSelectsTheRowThatTookThePlaceOfTheLastOneDeleted)
{
    const struct
    {
        std::initializer_list<int> selected;
        size_t left;
        std::vector<int> selectedAfter;
    } cases[] = {{{1, 3}, 3, {2}}, {{4}, 4, {3}}, {{0, 1, 2, 3, 4}, 0, {}}};
    for (const auto& c : cases)
    {
        PanelConfiguration configuration;
        StoreRules(configuration, kConnection,
                   {u"I,allow,10.0.0.0,0", u"I,allow,10.0.0.1,0", u"I,allow,10.0.0.2,0", u"I,allow,10.0.0.3,0",
                    u"I,allow,10.0.0.4,0"});
        PanelDialog panel(configuration);
        panel.answer = IDYES;
        WhenRunning([&] {
            panel.Show("Connection Filters");
            QWidget* page = panel.Page();
            Select(page, c.selected);
            Press(panel, IDC_FILTER_DELETE);
            EXPECT_EQ(Rows(page).size(), c.left);
            EXPECT_EQ(Selected(page), c.selectedAfter);
            if (c.left == 3)
            {
                EXPECT_EQ(Rows(page), (Texts {"Allow|10.0.0.0|", "Allow|10.0.0.2|", "Allow|10.0.0.4|"}));
            }
            panel.Click(IDCANCEL);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    }
}

TEST(ConnectionFilterPage, TheTestTriesTheRulesAsTheyStandOnThePage)
{
    PanelConfiguration configuration;
    StoreRules(configuration, kPortForward, {u"X,allow,1.2.3.4,0", u"I,deny,127.0.0.2,0", u"I,allow,127.0.0.1,22"});
    StoreRules(configuration, kConnection, {u"H,deny,gw.example.invalid,0", u"I,allow,127.0.0.1,0"});
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Port-Forward Filtering");
        QWidget* page = panel.Page();
        EXPECT_FALSE(Enabled(page, IDC_FILTER_TEST));
        panel.Type(IDC_FILTER_TEST_HOSTNAME, "  ");
        EXPECT_FALSE(Enabled(page, IDC_FILTER_TEST));
        panel.Type(IDC_FILTER_TEST_HOSTNAME, "127.0.0.1");
        EXPECT_TRUE(Enabled(page, IDC_FILTER_TEST));
        panel.Type(IDC_FILTER_TEST_PORT, "22");
        Press(panel, IDC_FILTER_TEST);
        // The invalid row takes no part, and the deciding rule's own row is selected.
        EXPECT_EQ(Result(page), QStringLiteral("Access allowed."));
        EXPECT_EQ(Selected(page), (std::vector<int> {2}));
        panel.Type(IDC_FILTER_TEST_PORT, "23");
        QTest::keyClick(panel.Edit(IDC_FILTER_TEST_PORT), Qt::Key_Return);
        EXPECT_EQ(Result(page), QStringLiteral("Access denied.  No match."));
        EXPECT_TRUE(Selected(page).empty());
        panel.Type(IDC_FILTER_TEST_HOSTNAME, "no-such-host.invalid");
        Press(panel, IDC_FILTER_TEST);
        EXPECT_EQ(Result(page), QStringLiteral("Access denied.  Hostname lookup failed."));
        // Return runs the test whatever the host field holds.
        panel.Type(IDC_FILTER_TEST_HOSTNAME, "   ");
        QTest::keyClick(panel.Edit(IDC_FILTER_TEST_HOSTNAME), Qt::Key_Return);
        EXPECT_EQ(Result(page), QStringLiteral("Access denied.  Hostname lookup failed."));

        // The host-name rule needs the name of the address, which it does not have.
        panel.Show("Connection Filters");
        page = panel.Page();
        panel.Type(IDC_FILTER_TEST_HOSTNAME, "127.0.0.77");
        Press(panel, IDC_FILTER_TEST);
        EXPECT_EQ(Result(page), QStringLiteral("Access denied.  Reverse IP lookup failed."));
        panel.Type(IDC_FILTER_TEST_HOSTNAME, "127.0.0.1");
        Press(panel, IDC_FILTER_TEST);
        EXPECT_EQ(Result(page), QStringLiteral("Access allowed."));
        EXPECT_EQ(Selected(page), (std::vector<int> {1}));
        // Testing changes nothing to save.
        EXPECT_FALSE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}

namespace
{
// The client's output holds a line that the forward brought: the greeting of the SSH server it reached.
bool HasBannerLine(const std::string& output)
{
    return output.rfind("SSH-2.0-", 0) == 0 || output.find("\nSSH-2.0-") != std::string::npos;
}

// The real server with an account that logs on by password, and the page that saves the rules it enforces.
class FilteredServer : public LogonInterop
{
protected:
    // Adds the deny rule through the page's dialog, moves it to the top of the list, and saves.
    static void AddRuleOnTop(PanelPageTest& panel, const char* page, int type, const char* address, const char* port)
    {
        ASSERT_TRUE(panel.Open(page));
        auto* list = panel.Get<QTreeWidget>(IDC_FILTER_LIST);
        list->clearSelection();
        EnterRule(type, address, port, true);
        panel.Click(IDC_FILTER_ADD);
        while (panel.Get<QPushButton>(IDC_FILTER_UP)->isEnabled())
            panel.Click(IDC_FILTER_UP);
        ASSERT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("Deny"));
        panel.ClickDialogButton(IDOK);
    }

    void SaveRuleOnTop(const char* page, const char* address, const char* port)
    {
        // The first start saves the new key's settings, which is a change of its own: the save's reload is the
        // one after it.
        ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
        const int reloads = m_server.Reloads();
        PanelPageTest panel(u"Server");
        WhenRunning([&] { AddRuleOnTop(panel, page, ConnectionFilterDialog::IpAddressType, address, port); });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_TRUE(panel.messages.empty());
        ASSERT_TRUE(m_server.WaitForReloads(reloads + 1)) << Log();
    }
};
} // namespace

TEST_F(FilteredServer, AConnectionFilterSavedByThePageRefusesOneAddressAndServesAnother)
{
    const std::string port = std::to_string(m_server.Port());
    SetConfigMultiString("Listen Addresses", {"127.0.0.1:" + port, "[::1]:" + port});
    StartServer();
    SaveRuleOnTop("Connection Filters", "127.0.0.1", nullptr);
    const CommandRun refused = RunCommand(Ssh("-b 127.0.0.1", m_account->Password()));
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_TRUE(m_server.WaitForOutput("Connection from 127.0.0.1 rejected by filter 1")) << Log();
    // The same account logs on from ::1 and runs its command.
    const CommandRun served = RunCommand(Ssh("-o HostName=::1 -b ::1", m_account->Password()));
    EXPECT_EQ(served.status, 0) << served.output << Log();
}

TEST_F(FilteredServer, APortForwardFilterSavedByThePageRefusesOneTargetAndLetsAnotherThrough)
{
    const int second = FreePort();
    SetConfigMultiString("Listen Addresses",
                         {"127.0.0.1:" + std::to_string(m_server.Port()), "127.0.0.1:" + std::to_string(second)});
    StartServer();
    SaveRuleOnTop("Port-Forward Filtering", "127.0.0.1", std::to_string(second).c_str());
    // Both targets are the server's own listeners: only the filter tells them apart.
    const CommandRun refused =
        RunCommand(Ssh("-W 127.0.0.1:" + std::to_string(second), m_account->Password()) + " < /dev/null");
    EXPECT_FALSE(HasBannerLine(refused.output)) << refused.output;
    EXPECT_TRUE(m_server.WaitForOutput("Port forward to 127.0.0.1:" + std::to_string(second) + " rejected by filter 1"))
        << Log();
    const CommandRun through =
        RunCommand(Ssh("-W 127.0.0.1:" + std::to_string(m_server.Port()), m_account->Password()) + " < /dev/null");
    EXPECT_TRUE(HasBannerLine(through.output)) << through.output << Log();
}
