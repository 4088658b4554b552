// The Cipher / MAC and Key Exchange pages on WireCore's real tables, offscreen in the real dialog, and what the
// real server offers an OpenSSH client once the dialog saved them.

#include "CipherMacPage.h"
#include "KeyExchangePage.h"

#include "DravikProcess.h"
#include "PanelTestDialog.h"

#include "SSH2/Algorithms.h"
#include "Win32/Text.h"

#include <QListWidget>
#include <QStyle>
#include <QStyleOptionViewItem>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// The page tests write algorithm names into a settings key, open the panel on it and act as the
// user from a queued lambda, while DoModal runs the loop. Lists are read and clicked by their
// display names through Rows and ClickCheck, whereas Setting reads back the protocol names that
// were stored, so both sides of WireCore's tables are checked. The last test saves through the
// dialog into the server's own key and only then starts the server, because the ssh clients are to
// meet the saved lists.
std::string Narrow(const WCHAR* text)
{
    return QString::fromStdU16String(text).toStdString();
}

// The rows as the user sees them: "+" before a checked one.
std::vector<std::string> Rows(QWidget* page, int id)
{
    std::vector<std::string> rows;
    auto* list = Control<QListWidget>(page, id);
    for (int i = 0; i < list->count(); ++i)
        rows.push_back((list->item(i)->checkState() == Qt::Checked ? "+" : "-") + list->item(i)->text().toStdString());
    return rows;
}

// A click on the check box of the row of that text, as the user makes it.
void ClickCheck(QWidget* page, int id, const std::string& text)
{
    auto* list = Control<QListWidget>(page, id);
    const QList<QListWidgetItem*> found = list->findItems(QString::fromStdString(text), Qt::MatchExactly);
    // The text must name exactly one row. A missing or doubled name is reported and nothing is
    // clicked, but the test goes on, as ADD_FAILURE does not end it.
    if (found.size() != 1)
    {
        ADD_FAILURE() << "no row " << text;
        return;
    }
    // A row scrolled out of view has its rectangle outside the viewport, and a click there would
    // miss it.
    list->scrollToItem(found[0]);
    QStyleOptionViewItem option;
    option.initFrom(list);
    option.rect = list->visualItemRect(found[0]);
    // The style reserves room for a check box only with this feature set; without it the rectangle
    // asked for below would be empty.
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect box = list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list);
    // The click goes to the viewport because visualItemRect gives viewport coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
}

// The preset text stays when the value cannot be read as a string, which tells a missing value
// from an empty one.
std::string Setting(VProfileKey& key, const WCHAR* name)
{
    VUnicodeString text(u"(missing)");
    key.GetString(name, text);
    return Narrow(text);
}

// The display names of a WireCore table from an index on.
std::vector<std::string> Displays(const WCHAR* (*display)(int), int first)
{
    // The "-" matches what Rows puts before an unchecked row, so the two lists can be compared
    // directly. The tables end with a null pointer.
    std::vector<std::string> names;
    for (int i = first; display(i) != nullptr; ++i)
        names.push_back("-" + Narrow(display(i)));
    return names;
}
} // namespace

TEST(CipherMacPage, TheSettingsOrderTheListsAndTheCheckedRowsAreSaved)
{
    PanelConfiguration configuration;
    // The second and then the first of WireCore's ciphers, and a cipher it does not know.
    const std::string second = SSH2::GetCipherAlgorithm(1);
    const std::string first = SSH2::GetCipherAlgorithm(0);
    // Stored are table index 1, an unknown name and index 0. The page must show 1 and 0 checked in
    // that order, drop rot13 without a gap, and list the table from index 2 on unchecked.
    configuration.Key()->SetString(u"Server To Client Ciphers", VUnicodeString((second + ",rot13," + first).c_str()));
    configuration.Key()->SetString(u"Server To Client MACs", u"hmac-sha1");
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Cipher / MAC");
        std::vector<std::string> ciphers {"+" + Narrow(SSH2::GetCipherAlgorithmDisplay(1)),
                                          "+" + Narrow(SSH2::GetCipherAlgorithmDisplay(0))};
        const std::vector<std::string> rest = Displays(SSH2::GetCipherAlgorithmDisplay, 2);
        ciphers.insert(ciphers.end(), rest.begin(), rest.end());
        EXPECT_EQ(Rows(panel.Page(), IDC_CIPHER_LIST), ciphers);
        EXPECT_EQ(Control<QListWidget>(panel.Page(), IDC_CIPHER_LIST)->currentRow(), 0);
        EXPECT_EQ(Rows(panel.Page(), IDC_MAC_LIST)[0], "+HMAC SHA-1");

        // Allowing "None" warns once; taking it back says nothing.
        ClickCheck(panel.Page(), IDC_CIPHER_LIST, "None");
        ClickCheck(panel.Page(), IDC_CIPHER_LIST, "None");
        // This one stays checked, which is why "none" follows hmac-sha1 in the saved MACs below.
        ClickCheck(panel.Page(), IDC_MAC_LIST, "None");
        // Three clicks give two messages: checking the cipher "None" and checking the MAC "None"
        // each warn, unchecking the cipher does not.
        EXPECT_EQ(panel.messages.size(), 2u);
        EXPECT_NE(panel.messages.front().find("WILL NOT"), std::string::npos);
        EXPECT_NE(panel.messages.back().find("packet insertion"), std::string::npos);
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());

        // An algorithm checked anew joins below the configured ones.
        ClickCheck(panel.Page(), IDC_CIPHER_LIST, "AES-128 CTR");
        panel.Click(IDC_PROPERTY_APPLY);
        // The unknown rot13 is gone, and so is "None", which was checked and unchecked again. The
        // window is still open here, so Apply itself has stored the lists.
        EXPECT_EQ(Setting(*configuration.Key(), u"Server To Client Ciphers"), second + "," + first + ",aes128-ctr");
        EXPECT_EQ(Setting(*configuration.Key(), u"Server To Client MACs"), "hmac-sha1,none");
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
}

TEST(CipherMacPage, AnEmptyListKeepsThePageAndNothingReachesTheRegistry)
{
    PanelConfiguration configuration;
    configuration.Key()->SetString(u"Server To Client Ciphers", u"aes256-ctr");
    configuration.Key()->SetString(u"Server To Client MACs", u"hmac-sha2-256");
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Cipher / MAC");
        // A valid change to the MACs, made so that the refusal of the cipher list can be shown to
        // hold it back too.
        ClickCheck(panel.Page(), IDC_MAC_LIST, "HMAC SHA-1");
        // This was the only checked cipher, so the list is now empty.
        ClickCheck(panel.Page(), IDC_CIPHER_LIST, "AES-256 CTR");
        panel.Click(IDOK);
        EXPECT_EQ(panel.messages, std::vector<std::string> {"You must select at least one cipher."});
        EXPECT_TRUE(panel.Window()->isVisible());
        EXPECT_EQ(panel.Window()->focusWidget(), Control<QListWidget>(panel.Page(), IDC_CIPHER_LIST));
        // Still the value from the start: a refused page stores nothing, not even its valid half.
        EXPECT_EQ(Setting(*configuration.Key(), u"Server To Client MACs"), "hmac-sha2-256");
        // With the cipher back and both MACs unchecked, the second refusal can come only from the
        // MAC list.
        ClickCheck(panel.Page(), IDC_CIPHER_LIST, "AES-256 CTR");
        ClickCheck(panel.Page(), IDC_MAC_LIST, "HMAC SHA-1");
        ClickCheck(panel.Page(), IDC_MAC_LIST, "HMAC SHA-256");
        panel.Click(IDOK);
        EXPECT_EQ(panel.messages.back(), "You must select at least one MAC.");
        EXPECT_EQ(panel.Window()->focusWidget(), Control<QListWidget>(panel.Page(), IDC_MAC_LIST));
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(Setting(*configuration.Key(), u"Server To Client Ciphers"), "aes256-ctr");
}

TEST(KeyExchangePage, IntervalInMinutesAndTheMethods)
{
    struct Case
    {
        // Null leaves the interval as the page shows it.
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
        PanelConfiguration configuration;
        // 3599 seconds are 59 whole minutes and 59 seconds. The page shows 59, and OK on the
        // untouched field stores 59 * 60 = 3540, so the odd seconds are lost on saving.
        configuration.Key()->SetDword(u"Key Re-Exchange Timeout", 3599);
        configuration.Key()->SetDword(u"Enable Key Re-Exchange Compatibility", 1);
        configuration.Key()->SetString(u"Key Exchange Methods", u"nothing-known,ecdh-sha2-nistp256");
        PanelDialog panel(configuration);
        const std::string label = std::string(c.typed != nullptr ? c.typed : "unchanged") + (c.untick ? " off" : "");
        WhenRunning([&] {
            panel.Show("Key Exchange");
            EXPECT_EQ(panel.Edit(IDC_REEXCHANGE_INTERVAL)->text(), QStringLiteral("59")) << label;
            // Looked up by protocol name, as the row's text comes from the display table at the
            // same index. It is row 0 because the unknown method before it is dropped.
            const int ecdh = SSH2::FindAlgorithm(SSH2::GetKeyExchangeMethod, "ecdh-sha2-nistp256");
            EXPECT_EQ(Rows(panel.Page(), IDC_KEX_LIST)[0], "+" + Narrow(SSH2::GetKeyExchangeMethodDisplay(ecdh))) << label;
            // Typing comes before the untick, which disables the edit.
            if (c.typed != nullptr)
                panel.Type(IDC_REEXCHANGE_INTERVAL, c.typed);
            if (c.untick)
            {
                QTest::mouseClick(Control<QCheckBox>(panel.Page(), IDC_REEXCHANGE_CHECK), Qt::LeftButton,
                                  Qt::NoModifier, QPoint(5, 5));
                // Disabled, but not ignored: the interval typed before is still saved, 5 minutes
                // as 300 seconds.
                EXPECT_FALSE(panel.Edit(IDC_REEXCHANGE_INTERVAL)->isEnabled());
                EXPECT_FALSE(FindDlgItem(panel.Page(), IDC_REEXCHANGE_SPIN)->isEnabled());
            }
            panel.Click(IDOK);
            // A refused page keeps the window open, so the test must cancel it or DoModal would
            // not return.
            if (c.savedSeconds == 0)
            {
                EXPECT_EQ(panel.messages.size(), 1u) << label;
                EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(IDC_REEXCHANGE_INTERVAL)) << label;
                panel.Click(IDCANCEL);
            }
        });
        EXPECT_EQ(panel.dialog.DoModal(), c.savedSeconds == 0 ? IDCANCEL : IDOK) << label;
        DWORD saved = 0;
        configuration.Key()->GetDword(u"Key Re-Exchange Timeout", saved);
        // After a refusal the key keeps its 3599, not the rounded 3540.
        EXPECT_EQ(saved, c.savedSeconds == 0 ? 3599u : c.savedSeconds) << label;
        // The unknown method is gone from the first save on.
        EXPECT_EQ(Setting(*configuration.Key(), u"Key Exchange Methods"),
                  c.savedSeconds == 0 ? "nothing-known,ecdh-sha2-nistp256" : "ecdh-sha2-nistp256")
            << label;
    }
}

TEST(KeyExchangePage, ReExchangeEnablesTheIntervalAndNoMethodIsRefused)
{
    PanelConfiguration configuration;
    configuration.Key()->SetDword(u"Enable Key Re-Exchange Compatibility", 0);
    configuration.Key()->SetString(u"Key Exchange Methods", u"curve25519-sha256");
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Key Exchange");
        QTest::mouseClick(Control<QCheckBox>(panel.Page(), IDC_REEXCHANGE_CHECK), Qt::LeftButton, Qt::NoModifier,
                          QPoint(5, 5));
        EXPECT_TRUE(panel.Edit(IDC_REEXCHANGE_INTERVAL)->isEnabled());
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // This relies on the first method of the table being curve25519-sha256, the only one
        // configured. With another entry at index 0 the click would check a second method and
        // nothing would be refused.
        ClickCheck(panel.Page(), IDC_KEX_LIST, Narrow(SSH2::GetKeyExchangeMethodDisplay(0)));
        panel.Click(IDOK);
        EXPECT_EQ(panel.messages, std::vector<std::string> {"You must select at least one key exchange method."});
        EXPECT_EQ(panel.Window()->focusWidget(), Control<QListWidget>(panel.Page(), IDC_KEX_LIST));
        EXPECT_EQ(Setting(*configuration.Key(), u"Enable Key Re-Exchange Compatibility"), "(missing)");
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
    // Neither 0 nor 1, so a failed read cannot pass for the stored value.
    DWORD stored = 7;
    configuration.Key()->GetDword(u"Enable Key Re-Exchange Compatibility", stored);
    EXPECT_EQ(stored, 0u);
}

// Only what the page saved is offered: an OpenSSH client that insists on an algorithm the page left unchecked
// finds no match, one that asks for a checked one gets as far as the logon.
TEST(CipherMacPage, TheServerOffersOnlyTheSavedAlgorithms)
{
    DravikProcess server;
    VProfileStore store;
    VProfileKey key(store.GetRootKey(), u"Server");
    // Two names in each list, of which the dialog takes one away. The other stays as the only
    // algorithm the server may offer.
    key.SetString(u"Server To Client Ciphers", u"aes256-ctr,aes128-ctr");
    key.SetString(u"Server To Client MACs", u"hmac-sha2-256,hmac-sha1");
    key.SetString(u"Key Exchange Methods", u"curve25519-sha256,ecdh-sha2-nistp256");
    // The panel writes every setting, the host key's default path beside this test program among them: the server
    // makes its key in its own folder of the test instead.
    VStringArray hostKeys;
    hostKeys.Add(VUnicodeString(Utf8ToUtf16(server.ProgramFolder() + "/hostkey").c_str()));
    key.SetMultiString(u"Host Key Filenames", hostKeys);
    {
        // The panel edits the configuration the server reads.
        CorvaneConfigRef config(LoadPanelConfiguration(key));
        ControlPanelDialog dialog(config.Get(), nullptr, u"Dravik", u"Server");
        // Selects the page first, since GetCurrentPage follows the tree. MatchRecursive is needed
        // to find entries below the top level, and the label must exist because the first match is
        // taken unchecked.
        const auto show = [&dialog](const char* label) {
            QTreeWidget* tree = dialog.GetTree().Tree();
            tree->setCurrentItem(tree->findItems(QString::fromUtf8(label), Qt::MatchExactly | Qt::MatchRecursive)[0]);
            return dialog.GetCurrentPage()->GetWidget();
        };
        WhenRunning([&] {
            QWidget* page = show("Cipher / MAC");
            ClickCheck(page, IDC_CIPHER_LIST, "AES-128 CTR");
            ClickCheck(page, IDC_MAC_LIST, "HMAC SHA-1");
            ClickCheck(show("Key Exchange"), IDC_KEX_LIST, Narrow(SSH2::GetKeyExchangeMethodDisplay(0)));
            QTest::mouseClick(Control<QPushButton>(dialog.GetWidget(), IDOK), Qt::LeftButton);
        });
        std::vector<std::string> messages;
        // Answers message boxes at once, so that a refusal cannot block the loop, and keeps their
        // text for the failure message below.
        SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
            messages.push_back(QString::fromStdU16String(request.text).toStdString());
            return IDOK;
        });
        const INT_PTR result = dialog.DoModal();
        // Removed before the ASSERT, which may leave the test: the answerer refers to the local
        // messages.
        SetMessageBoxAnswerer(nullptr);
        ASSERT_EQ(result, IDOK) << (messages.empty() ? "" : messages[0]);
        EXPECT_EQ(Setting(key, u"Server To Client Ciphers"), "aes256-ctr");
    }
    // Started only after the dialog and its configuration are gone, so the server reads what was
    // saved.
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    struct Case
    {
        const char* options;
        const char* expected;
    };
    // Each of the first three rows insists on one algorithm that was unchecked, and the text names
    // the kind that failed. The last row asks for the three that remain; its refusal comes from
    // the logon, which an ssh client reaches only after the negotiation has succeeded.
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
    // The refused negotiations must not have brought the server down or spoiled its exit code.
    EXPECT_EQ(server.Exit(), 0);
}
