#include "ListenAddressesPage.h"

#include "DravikProcess.h"
#include "PanelPageTest.h"
#include "WaitUntil.h"

#include "Config/ListenAddress.h"
#include "Win32/Text.h"

#include <QHeaderView>

#include <gtest/gtest.h>

namespace
{
using Texts = std::vector<std::string>;

Texts Rows(QTreeWidget* list)
{
    Texts rows;
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        rows.push_back((list->topLevelItem(row)->text(0) + "|" + list->topLevelItem(row)->text(1)).toStdString());
    return rows;
}

Texts Stored(CorvaneConfig* config)
{
    Texts texts;
    const VStringArray& addresses = config->m_listenAddresses.GetValue();
    for (size_t i = 0; i < addresses.GetCount(); ++i)
        texts.push_back(QString::fromStdU16String(static_cast<const WCHAR*>(addresses[i])).toStdString());
    return texts;
}

// The entries stored before the page is opened.
void StoreAddresses(CorvaneConfig* config, std::initializer_list<const WCHAR*> texts)
{
    config->m_listenAddresses.Set(VStringArray());
    for (const WCHAR* text : texts)
        config->m_listenAddresses.GetValue().Add(VUnicodeString(text));
}

// Fills the address dialog the next click opens and presses OK; a refused entry is cancelled after its message.
void EnterAddress(const QString& host, const QString& port, bool* stayedOpen = nullptr)
{
    PanelPageTest::OnNextModal([host, port, stayedOpen](QWidget* dialog) {
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Listen Address"));
        Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_HOST)->setText(host);
        Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_PORT)->setText(port);
        Control<QPushButton>(dialog, IDOK)->click();
        if (stayedOpen != nullptr)
            *stayedOpen = dialog->isVisible();
        if (dialog->isVisible())
            Control<QPushButton>(dialog, IDCANCEL)->click();
    });
}
} // namespace

TEST(ListenAddressesPage, ShowsTheStoredAddressesAndStoresWhatIsAddedInItsTextForm)
{
    PanelPageTest panel;
    // The entries of a configuration from before ports were stored, and one FTPS entry, for the in-use check across the services.
    FtpsListenAddress ftps;
    ftps.m_address = u"10.0.0.3:990";
    panel.config->m_ftpsImplicitListenAddressesV2.GetValue().Add(ftps);
    StoreAddresses(panel.config.Get(), {u"0.0.0.0", u"::"});
    WhenRunning([&] {
        ASSERT_TRUE(panel.Open("Listen Addresses"));
        auto* list = panel.Get<QTreeWidget>(IDC_LISTEN_ADDRESS_LIST);
        // Without a port, an empty port cell.
        EXPECT_EQ(Rows(list), (Texts {"0.0.0.0|", "::|"}));
        EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("IP address"));
        EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("Port"));
        EXPECT_GT(list->columnWidth(0), 2 * list->columnWidth(1));
        EXPECT_FALSE(list->header()->sectionsClickable());
        EXPECT_FALSE(panel.Get<QPushButton>(IDC_LISTEN_ADDRESS_EDIT)->isEnabled());
        EXPECT_FALSE(panel.Get<QPushButton>(IDC_LISTEN_ADDRESS_DELETE)->isEnabled());

        struct Case
        {
            const char* host;
            const char* port;
            const char* stored;
            const char* message;
        };
        const char* const notNumeric = "The IP address is not a valid numeric address.";
        const char* const inUse = "The specified listen address and port are already in use by Dravik.\r\n";
        const Case cases[] = {
            {"10.0.0.1", "22", "10.0.0.1:22", nullptr},
            {"::1", "2222", "[::1]:2222", nullptr},
            {"  10.0.0.2 ", "65535", "10.0.0.2:65535", nullptr},
            {"10.0.0.4", "1", "10.0.0.4:1", nullptr},
            {"10.1", "22", nullptr, notNumeric},
            {"localhost", "22", nullptr, notNumeric},
            // The default "0.0.0.0" has no port: it holds every port of its address.
            {"0.0.0.0", "2222", nullptr, inUse},
            // An empty address is the unspecified one.
            {"", "2200", nullptr, inUse},
            {"10.0.0.1", "22", nullptr, inUse},
            {"10.0.0.3", "990", nullptr, inUse},
            {"10.0.0.5", "0", nullptr, ""},
            {"10.0.0.5", "65536", nullptr, ""},
            {"10.0.0.5", "port", nullptr, ""},
        };
        Texts expected = Stored(panel.config.Get());
        for (const Case& testCase : cases)
        {
            panel.messages.clear();
            bool stayedOpen = false;
            EnterAddress(QString::fromUtf8(testCase.host), QString::fromUtf8(testCase.port), &stayedOpen);
            panel.Click(IDC_LISTEN_ADDRESS_ADD);
            if (testCase.stored != nullptr)
                expected.push_back(testCase.stored);
            EXPECT_EQ(Stored(panel.config.Get()), expected) << testCase.host << " " << testCase.port;
            EXPECT_EQ(stayedOpen, testCase.message != nullptr) << testCase.host << " " << testCase.port;
            ASSERT_EQ(panel.messages.size(), testCase.message != nullptr ? 1u : 0u) << testCase.host;
            if (testCase.message != nullptr && *testCase.message != 0)
            {
                EXPECT_EQ(panel.messages[0], testCase.message) << testCase.host;
            }
        }
        // The rows show the addresses without brackets and with their ports.
        const Texts rows = Rows(list);
        EXPECT_EQ(Texts(rows.begin() + 2, rows.begin() + 5), (Texts {"10.0.0.1|22", "::1|2222", "10.0.0.2|65535"}));
        EXPECT_TRUE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());
        panel.dialog.EndDialog(IDCANCEL);
    });
    panel.dialog.DoModal();
}

TEST(ListenAddressesPage, EditAndDeleteWorkOnTheSelectedEntry)
{
    PanelPageTest panel;
    StoreAddresses(panel.config.Get(), {u"0.0.0.0", u"10.0.0.1:22", u"not an address", u"10.0.0.2:22"});
    WhenRunning([&] {
        ASSERT_TRUE(panel.Open("Listen Addresses"));
        auto* list = panel.Get<QTreeWidget>(IDC_LISTEN_ADDRESS_LIST);
        EXPECT_EQ(Rows(list), (Texts {"0.0.0.0|", "10.0.0.1|22", "not an address|", "10.0.0.2|22"}));
        // An entry without a port opens with port 0, which OK refuses until a port is entered.
        list->setCurrentItem(list->topLevelItem(0));
        EXPECT_TRUE(panel.Get<QPushButton>(IDC_LISTEN_ADDRESS_EDIT)->isEnabled());
        PanelPageTest::OnNextModal([&](QWidget* dialog) {
            EXPECT_EQ(Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_HOST)->text(), QStringLiteral("0.0.0.0"));
            EXPECT_EQ(Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_PORT)->text(), QStringLiteral("0"));
            Control<QPushButton>(dialog, IDOK)->click();
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_EQ(panel.messages.size(), 1u);
            // Confirmed unchanged but for the port: the entry itself is not "in use".
            Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_PORT)->setText(QStringLiteral("2022"));
            Control<QPushButton>(dialog, IDOK)->click();
        });
        panel.Click(IDC_LISTEN_ADDRESS_EDIT);
        // An entry that does not parse starts from "0.0.0.0" and the proposed port.
        list->setCurrentItem(list->topLevelItem(2));
        PanelPageTest::OnNextModal([&](QWidget* dialog) {
            EXPECT_EQ(Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_HOST)->text(), QStringLiteral("0.0.0.0"));
            EXPECT_EQ(Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_PORT)->text(), QStringLiteral("22"));
            // Another entry's address and port are refused.
            Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_HOST)->setText(QStringLiteral("10.0.0.2"));
            Control<QPushButton>(dialog, IDOK)->click();
            EXPECT_TRUE(dialog->isVisible());
            Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_HOST)->setText(QStringLiteral("::"));
            Control<QPushButton>(dialog, IDOK)->click();
        });
        panel.Click(IDC_LISTEN_ADDRESS_EDIT);
        EXPECT_EQ(Stored(panel.config.Get()),
                  (Texts {"0.0.0.0:2022", "10.0.0.1:22", "[::]:22", "10.0.0.2:22"}));
        EXPECT_EQ(Rows(list), (Texts {"0.0.0.0|2022", "10.0.0.1|22", "::|22", "10.0.0.2|22"}));

        // Deleting the last row selects the new last one; deleting every row leaves Edit and Delete disabled.
        list->setCurrentItem(list->topLevelItem(3));
        panel.Click(IDC_LISTEN_ADDRESS_DELETE);
        EXPECT_EQ(list->currentItem(), list->topLevelItem(2));
        EXPECT_TRUE(list->topLevelItem(2)->isSelected());
        list->setCurrentItem(list->topLevelItem(0));
        panel.Click(IDC_LISTEN_ADDRESS_DELETE);
        EXPECT_TRUE(list->topLevelItem(0)->isSelected());
        EXPECT_EQ(Stored(panel.config.Get()), (Texts {"10.0.0.1:22", "[::]:22"}));
        panel.Click(IDC_LISTEN_ADDRESS_DELETE);
        panel.Click(IDC_LISTEN_ADDRESS_DELETE);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        EXPECT_FALSE(panel.Get<QPushButton>(IDC_LISTEN_ADDRESS_EDIT)->isEnabled());
        EXPECT_FALSE(panel.Get<QPushButton>(IDC_LISTEN_ADDRESS_DELETE)->isEnabled());
        // With no other entry, an empty address is stored as such.
        EnterAddress(QString(), QStringLiteral("22"));
        panel.Click(IDC_LISTEN_ADDRESS_ADD);
        EXPECT_EQ(Stored(panel.config.Get()), (Texts {"[]:22"}));
        EXPECT_EQ(Rows(list), (Texts {"|22"}));
        panel.dialog.EndDialog(IDCANCEL);
    });
    panel.dialog.DoModal();
}

// The real server takes an address added on the page once Apply wrote it: it accepts there after its reload.
TEST(ListenAddressesPage, TheServerAcceptsOnAnAddedAddressAfterApply)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const int added = FreePort();
    ASSERT_LT(ConnectFrom("127.0.0.1", added), 0);
    {
        // The panel writes every setting, the host key's default path beside this test program among them: the
        // server's key stays in its own folder of the test, where other tests do not find it.
        PanelPageTest panel(u"Server", [&server](CorvaneConfig& config) {
            VStringArray hostKeys;
            hostKeys.Add(VUnicodeString(Utf8ToUtf16(server.ProgramFolder() + "/hostkey").c_str()));
            config.m_hostKeyFilenames.Set(hostKeys);
        });
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("Listen Addresses"));
            EnterAddress(QStringLiteral("127.0.0.1"), QString::number(added));
            panel.Click(IDC_LISTEN_ADDRESS_ADD);
            panel.ClickDialogButton(IDC_PROPERTY_APPLY);
            EXPECT_TRUE(panel.messages.empty());
            panel.ClickDialogButton(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    }
    ASSERT_TRUE(server.WaitForReloads(1)) << server.Output();
    EXPECT_TRUE(WaitUntil([&] { return ReadAllFrom("127.0.0.1", added, 1).rfind("SSH-2.0-", 0) == 0; }));
    EXPECT_EQ(ReadAllFrom("127.0.0.1", server.Port(), 1).rfind("SSH-2.0-", 0), 0u);
    EXPECT_EQ(server.Exit(), 0);
}
