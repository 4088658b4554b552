// The Cipher / MAC and Key Exchange pages on WireCore's real tables, offscreen in the real dialog, and what the
// real server offers an OpenSSH client once the dialog saved them.

#include "CipherMacPage.h"
#include "ControlPanelDialog.h"
#include "KeyExchangePage.h"
#include "ServerControlPanelApp.h"

#include "ConfigTestStore.h"
#include "DravikProcess.h"
#include "GuiTest.h"

#include "Config/CorvaneConfig.h"
#include "Core/VProfileStore.h"
#include "Mfc/MessageBox.h"
#include "SSH2/Algorithms.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// The configuration a test edits: the one named after the test.
VUnicodeString TestConfigurationName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return VUnicodeString((std::string(info->test_suite_name()) + "." + info->name()).c_str());
}

std::string Narrow(const WCHAR* text)
{
    return QString::fromStdU16String(text).toStdString();
}

// The dialog over a configuration as the panel loads it, opened on one page; message boxes are answered and kept.
struct AlgorithmPanel
{
    AlgorithmPanel(VProfileKey& key, const WCHAR* configurationName)
        : config(LoadPanelConfiguration(key)), dialog(config.Get(), nullptr, u"Dravik", configurationName)
    {
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            messages.push_back(Narrow(request.text.c_str()));
            return IDOK;
        });
    }
    ~AlgorithmPanel() { SetMessageBoxAnswerer(nullptr); }

    void Open(const char* label)
    {
        QTreeWidget* tree = dialog.GetTree().Tree();
        for (QTreeWidgetItem* item = tree->topLevelItem(0); item != nullptr; item = tree->itemBelow(item))
            if (item->text(0) == QString::fromUtf8(label))
                tree->setCurrentItem(item);
    }
    QWidget* Page() { return dialog.GetCurrentPage()->GetWidget(); }
    QListWidget* List(int id) { return Control<QListWidget>(Page(), id); }
    // The rows as the user sees them: "+" before a checked one.
    std::vector<std::string> Rows(int id)
    {
        std::vector<std::string> rows;
        QListWidget* list = List(id);
        for (int i = 0; i < list->count(); ++i)
            rows.push_back((list->item(i)->checkState() == Qt::Checked ? "+" : "-") + list->item(i)->text().toStdString());
        return rows;
    }
    // A click on the row's check box, as the user makes it.
    void ClickCheck(int id, const char* text)
    {
        QListWidget* list = List(id);
        const QList<QListWidgetItem*> found = list->findItems(QString::fromUtf8(text), Qt::MatchExactly);
        if (found.size() != 1)
        {
            ADD_FAILURE() << "no row " << text;
            return;
        }
        list->scrollToItem(found[0]);
        QStyleOptionViewItem option;
        option.initFrom(list);
        option.rect = list->visualItemRect(found[0]);
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
        const QRect box = list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    }
    void Click(int id) { QTest::mouseClick(Control<QPushButton>(dialog.GetWidget(), id), Qt::LeftButton); }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(Page(), id); }
    void Type(int id, const char* text)
    {
        Edit(id)->selectAll();
        QTest::keyClicks(Edit(id), QString::fromUtf8(text));
    }

    CorvaneConfigRef config;
    ControlPanelDialog dialog;
    std::vector<std::string> messages;
};

std::string Setting(VProfileKey& key, const WCHAR* name)
{
    VUnicodeString text(u"(missing)");
    key.GetString(name, text);
    return Narrow(text);
}

// The display names of a WireCore table from an index on.
std::vector<std::string> Displays(const WCHAR* (*display)(int), int first)
{
    std::vector<std::string> names;
    for (int i = first; display(i) != nullptr; ++i)
        names.push_back("-" + Narrow(display(i)));
    return names;
}
} // namespace

TEST(CipherMacPage, TheSettingsOrderTheListsAndTheCheckedRowsAreSaved)
{
    TestConfigurationKey key;
    // The second and then the first of WireCore's ciphers, and a cipher it does not know.
    const std::string second = SSH2::GetCipherAlgorithm(1);
    const std::string first = SSH2::GetCipherAlgorithm(0);
    key.Get()->SetString(u"Server To Client Ciphers", VUnicodeString((second + ",rot13," + first).c_str()));
    key.Get()->SetString(u"Server To Client MACs", u"hmac-sha1");
    AlgorithmPanel panel(*key.Get(), TestConfigurationName());
    WhenRunning([&] {
        panel.Open("Cipher / MAC");
        std::vector<std::string> ciphers {"+" + Narrow(SSH2::GetCipherAlgorithmDisplay(1)),
                                          "+" + Narrow(SSH2::GetCipherAlgorithmDisplay(0))};
        const std::vector<std::string> rest = Displays(SSH2::GetCipherAlgorithmDisplay, 2);
        ciphers.insert(ciphers.end(), rest.begin(), rest.end());
        EXPECT_EQ(panel.Rows(IDC_CIPHER_LIST), ciphers);
        EXPECT_EQ(panel.List(IDC_CIPHER_LIST)->currentRow(), 0);
        EXPECT_EQ(panel.Rows(IDC_MAC_LIST)[0], "+HMAC SHA-1");

        // Allowing "None" warns once; taking it back says nothing.
        panel.ClickCheck(IDC_CIPHER_LIST, "None");
        panel.ClickCheck(IDC_CIPHER_LIST, "None");
        panel.ClickCheck(IDC_MAC_LIST, "None");
        EXPECT_EQ(panel.messages.size(), 2u);
        EXPECT_NE(panel.messages.front().find("WILL NOT"), std::string::npos);
        EXPECT_NE(panel.messages.back().find("packet insertion"), std::string::npos);
        EXPECT_TRUE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());

        // An algorithm checked anew joins below the configured ones.
        panel.ClickCheck(IDC_CIPHER_LIST, "AES-128 CTR");
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_EQ(Setting(*key.Get(), u"Server To Client Ciphers"), second + "," + first + ",aes128-ctr");
        EXPECT_EQ(Setting(*key.Get(), u"Server To Client MACs"), "hmac-sha1,none");
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
}

TEST(CipherMacPage, AnEmptyListKeepsThePageAndNothingReachesTheRegistry)
{
    TestConfigurationKey key;
    key.Get()->SetString(u"Server To Client Ciphers", u"aes256-ctr");
    key.Get()->SetString(u"Server To Client MACs", u"hmac-sha2-256");
    AlgorithmPanel panel(*key.Get(), TestConfigurationName());
    WhenRunning([&] {
        panel.Open("Cipher / MAC");
        panel.ClickCheck(IDC_MAC_LIST, "HMAC SHA-1");
        panel.ClickCheck(IDC_CIPHER_LIST, "AES-256 CTR");
        panel.Click(IDOK);
        EXPECT_EQ(panel.messages, std::vector<std::string> {"You must select at least one cipher."});
        EXPECT_TRUE(panel.dialog.GetWidget()->isVisible());
        EXPECT_EQ(panel.dialog.GetWidget()->focusWidget(), panel.List(IDC_CIPHER_LIST));
        EXPECT_EQ(Setting(*key.Get(), u"Server To Client MACs"), "hmac-sha2-256");
        panel.ClickCheck(IDC_CIPHER_LIST, "AES-256 CTR");
        panel.ClickCheck(IDC_MAC_LIST, "HMAC SHA-1");
        panel.ClickCheck(IDC_MAC_LIST, "HMAC SHA-256");
        panel.Click(IDOK);
        EXPECT_EQ(panel.messages.back(), "You must select at least one MAC.");
        EXPECT_EQ(panel.dialog.GetWidget()->focusWidget(), panel.List(IDC_MAC_LIST));
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(Setting(*key.Get(), u"Server To Client Ciphers"), "aes256-ctr");
}

TEST(KeyExchangePage, IntervalInMinutesAndTheMethods)
{
    struct Case
    {
        const char* typed;
        bool untick;
        DWORD savedSeconds;
    };
    // Seconds show as whole minutes; out of range counts only while re-exchange is on (0: refused, nothing saved).
    const Case cases[] = {
        {nullptr, false, 3540}, {"5", true, 300}, {"5", false, 0}, {"10081", false, 0}, {"10", false, 600},
    };
    for (const Case& c : cases)
    {
        TestConfigurationKey key;
        key.Get()->SetDword(u"Key Re-Exchange Timeout", 3599);
        key.Get()->SetDword(u"Enable Key Re-Exchange Compatibility", 1);
        key.Get()->SetString(u"Key Exchange Methods", u"nothing-known,ecdh-sha2-nistp256");
        AlgorithmPanel panel(*key.Get(), TestConfigurationName());
        const std::string label = std::string(c.typed != nullptr ? c.typed : "unchanged") + (c.untick ? " off" : "");
        WhenRunning([&] {
            panel.Open("Key Exchange");
            EXPECT_EQ(panel.Edit(IDC_REEXCHANGE_INTERVAL)->text(), QStringLiteral("59")) << label;
            const int ecdh = SSH2::FindAlgorithm(SSH2::GetKeyExchangeMethod, "ecdh-sha2-nistp256");
            EXPECT_EQ(panel.Rows(IDC_KEX_LIST)[0], "+" + Narrow(SSH2::GetKeyExchangeMethodDisplay(ecdh))) << label;
            if (c.typed != nullptr)
                panel.Type(IDC_REEXCHANGE_INTERVAL, c.typed);
            if (c.untick)
            {
                QTest::mouseClick(Control<QCheckBox>(panel.Page(), IDC_REEXCHANGE_CHECK), Qt::LeftButton,
                                  Qt::NoModifier, QPoint(5, 5));
                EXPECT_FALSE(panel.Edit(IDC_REEXCHANGE_INTERVAL)->isEnabled());
            }
            panel.Click(IDOK);
            if (c.savedSeconds == 0)
            {
                EXPECT_EQ(panel.messages.size(), 1u) << label;
                EXPECT_EQ(panel.dialog.GetWidget()->focusWidget(), panel.Edit(IDC_REEXCHANGE_INTERVAL)) << label;
                panel.Click(IDCANCEL);
            }
        });
        EXPECT_EQ(panel.dialog.DoModal(), c.savedSeconds == 0 ? IDCANCEL : IDOK) << label;
        DWORD saved = 0;
        key.Get()->GetDword(u"Key Re-Exchange Timeout", saved);
        EXPECT_EQ(saved, c.savedSeconds == 0 ? 3599u : c.savedSeconds) << label;
        // The unknown method is gone from the first save on.
        EXPECT_EQ(Setting(*key.Get(), u"Key Exchange Methods"),
                  c.savedSeconds == 0 ? "nothing-known,ecdh-sha2-nistp256" : "ecdh-sha2-nistp256")
            << label;
    }
}

TEST(KeyExchangePage, ReExchangeEnablesTheIntervalAndNoMethodIsRefused)
{
    TestConfigurationKey key;
    key.Get()->SetDword(u"Enable Key Re-Exchange Compatibility", 0);
    key.Get()->SetString(u"Key Exchange Methods", u"curve25519-sha256");
    AlgorithmPanel panel(*key.Get(), TestConfigurationName());
    WhenRunning([&] {
        panel.Open("Key Exchange");
        QTest::mouseClick(Control<QCheckBox>(panel.Page(), IDC_REEXCHANGE_CHECK), Qt::LeftButton, Qt::NoModifier,
                          QPoint(5, 5));
        EXPECT_TRUE(panel.Edit(IDC_REEXCHANGE_INTERVAL)->isEnabled());
        EXPECT_TRUE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());
        panel.ClickCheck(IDC_KEX_LIST, Narrow(SSH2::GetKeyExchangeMethodDisplay(0)).c_str());
        panel.Click(IDOK);
        EXPECT_EQ(panel.messages, std::vector<std::string> {"You must select at least one key exchange method."});
        EXPECT_EQ(panel.dialog.GetWidget()->focusWidget(), panel.List(IDC_KEX_LIST));
        EXPECT_EQ(Setting(*key.Get(), u"Enable Key Re-Exchange Compatibility"), "(missing)");
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
    DWORD stored = 7;
    key.Get()->GetDword(u"Enable Key Re-Exchange Compatibility", stored);
    EXPECT_EQ(stored, 0u);
}

// Only what the page saved is offered: an OpenSSH client that insists on an algorithm the page left unchecked
// finds no match, one that asks for a checked one gets as far as the logon.
TEST(CipherMacPage, TheServerOffersOnlyTheSavedAlgorithms)
{
    DravikProcess server;
    VProfileStore store;
    VProfileKey key(store.GetRootKey(), u"Server");
    key.SetString(u"Server To Client Ciphers", u"aes256-ctr,aes128-ctr");
    key.SetString(u"Server To Client MACs", u"hmac-sha2-256,hmac-sha1");
    key.SetString(u"Key Exchange Methods", u"curve25519-sha256,ecdh-sha2-nistp256");
    {
        AlgorithmPanel panel(key, u"Server");
        WhenRunning([&] {
            panel.Open("Cipher / MAC");
            panel.ClickCheck(IDC_CIPHER_LIST, "AES-128 CTR");
            panel.ClickCheck(IDC_MAC_LIST, "HMAC SHA-1");
            panel.Open("Key Exchange");
            panel.ClickCheck(IDC_KEX_LIST, Narrow(SSH2::GetKeyExchangeMethodDisplay(0)).c_str());
            panel.Click(IDOK);
        });
        ASSERT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_TRUE(panel.messages.empty());
        EXPECT_EQ(Setting(key, u"Server To Client Ciphers"), "aes256-ctr");
    }
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    struct Case
    {
        const char* options;
        const char* expected;
    };
    const Case cases[] = {
        {"-c aes128-ctr", "no matching cipher"},
        {"-c aes256-ctr -m hmac-sha1", "no matching MAC"},
        {"-o KexAlgorithms=curve25519-sha256", "no matching key exchange"},
        {"-c aes256-ctr -m hmac-sha2-256 -o KexAlgorithms=ecdh-sha2-nistp256", "Permission denied"},
    };
    for (const Case& c : cases)
    {
        std::string output;
        // The first value of an option counts: the refusal of a negotiation is told at the information level.
        RunShell(std::string("ssh -o LogLevel=INFO ") + c.options + " " + SshOptions(server.Port()) +
                     " -l nobody 127.0.0.1 true",
                 output);
        EXPECT_NE(output.find(c.expected), std::string::npos) << c.options << ": " << output;
    }
    EXPECT_EQ(server.Exit(), 0);
}
