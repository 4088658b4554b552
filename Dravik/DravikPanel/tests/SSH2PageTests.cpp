/*
 * Drives the panel's SSH2 page through its real dialog and checks what reaches the stored
 * configuration. Each test builds an Ssh2Panel, where a prepare function can fill the
 * configuration first, hands its steps to WhenRunning and then calls DoModal, during which the
 * steps run. The steps have to end with a button that closes the dialog, or DoModal would not
 * return. Message boxes are collected in messages and compared there, and Reload gives the
 * configuration as it was saved.
 */
#include "SSH2Page.h"

#include "PanelPageTest.h"

#include "SSH2/Algorithms.h"

#include <QHeaderView>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using Texts = std::vector<std::string>;

std::string Utf8(const VUnicodeString& text)
{
    // The string is read through its UTF-16 pointer, so the copy ends at the first null character.
    return QString::fromStdU16String(static_cast<const WCHAR*>(text)).toStdString();
}

struct Ssh2Panel : PanelPageTest
{
    explicit Ssh2Panel(const Prepare& prepare = nullptr) : PanelPageTest(nullptr, prepare) {}

    QTreeWidget* Filters() { return Get<QTreeWidget>(IDC_SSH2_FILTERS); }
    // The names in the order shown, which is how the tests see sorting as well as content.
    Texts Rows()
    {
        Texts rows;
        for (int row = 0; row < Filters()->topLevelItemCount(); ++row)
            rows.push_back(Filters()->topLevelItem(row)->text(0).toStdString());
        return rows;
    }
    // Opens the filter dialog with the button, types the name and presses OK; a refused name is cancelled.
    void EnterFilter(int button, const char* name)
    {
        // The steps are registered before the click below, because the click opens a modal dialog
        // and comes back only when that dialog has closed.
        OnNextModal([name](QWidget* dialog) {
            ASSERT_NE(dialog, nullptr);
            Control<QLineEdit>(dialog, IDC_ENVIRONMENT_FILTER_NAME)->setText(QString::fromUtf8(name));
            Control<QPushButton>(dialog, IDOK)->click();
            // A refused name leaves the dialog open after OK; without Cancel the click that opened
            // it would never return.
            if (dialog->isVisible())
                Control<QPushButton>(dialog, IDCANCEL)->click();
        });
        Click(button);
    }
    void Select(int row) { Filters()->setCurrentItem(Filters()->topLevelItem(row)); }
};

VStringArray ListOf(const Texts& texts)
{
    VStringArray list;
    for (const std::string& text : texts)
        list.Add(VUnicodeString(text.c_str()));
    return list;
}

Texts TextsOf(const VStringArray& list)
{
    Texts texts;
    for (size_t i = 0; i < list.GetCount(); ++i)
        texts.push_back(Utf8(list[i]));
    return texts;
}
} // namespace

// Every case gets a panel of its own, so neither a message nor a stored shell carries over to the
// next one.
TEST(SSH2Page, TheShellIsLookedForAndAFullPathIsStored)
{
    struct Case
    {
        const char* typed;
        int answer;
        const char* message;
        bool saved;
    };
    // A null message means that no box may appear. The two "sh" cases differ only in the answer to
    // the question: Yes stores the path found, No keeps the page open.
    const Case cases[] = {
        {"", IDOK, nullptr, true},
        {"  /bin/sh  ", IDOK, nullptr, true},
        {"sh", IDYES, "Dravik requires a full path to the command shell.\nThe path found was:\n\n", true},
        {"sh", IDNO, "Dravik requires a full path to the command shell.\nThe path found was:\n\n", false},
        {"no-such-shell-here", IDOK, "File not found:\nno-such-shell-here", false},
    };
    for (const Case& testCase : cases)
    {
        Ssh2Panel panel;
        // Set before the dialog runs, since the box is answered while the click on OK is still
        // being handled.
        panel.answer = testCase.answer;
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("SSH2"));
            panel.Type(IDC_SSH2_SHELL, QString::fromUtf8(testCase.typed));
            panel.ClickDialogButton(IDOK);
            ASSERT_EQ(panel.messages.size(), testCase.message != nullptr ? 1u : 0u) << testCase.typed;
            if (testCase.message != nullptr)
            {
                // Only the beginning is compared here, because the path that follows it depends on
                // the machine. The full text is checked once the stored path is known.
                EXPECT_EQ(panel.messages[0].rfind(testCase.message, 0), 0u) << panel.messages[0];
            }
            if (!testCase.saved)
            {
                // A refused shell leaves the dialog open, with the focus back in the field and the
                // typed text untouched.
                EXPECT_EQ(panel.dialog.GetWidget()->focusWidget(), panel.Get<QWidget>(IDC_SSH2_SHELL));
                EXPECT_EQ(panel.Get<QLineEdit>(IDC_SSH2_SHELL)->text().toStdString(), testCase.typed);
                panel.ClickDialogButton(IDCANCEL);
            }
        });
        EXPECT_EQ(panel.dialog.DoModal(), testCase.saved ? IDOK : IDCANCEL) << testCase.typed;
        const std::string stored = Utf8(panel.Reload()->m_userShell.GetValue());
        // The empty shell is handled first: front() below needs at least one character.
        if (std::string(testCase.typed).empty())
            EXPECT_EQ(stored, "");
        else if (testCase.saved)
        {
            // A full path of a program that exists, named as typed.
            EXPECT_EQ(stored.front(), '/') << stored;
            // This holds for "  /bin/sh  " too, so the blanks around a typed path must be gone
            // from the stored one.
            EXPECT_EQ(std::filesystem::path(stored).filename(), "sh") << stored;
            EXPECT_TRUE(std::filesystem::exists(stored)) << stored;
            if (testCase.message != nullptr)
            {
                // The stored path is put into the question, so the path the user confirmed has to
                // be the very one that was saved.
                EXPECT_EQ(panel.messages[0], testCase.message + stored + "\n\nIs this path correct?");
            }
        }
        else
            EXPECT_NE(stored, testCase.typed);
    }
}

TEST(SSH2Page, CompressionIsOnForAnyNameButNoneAndOnAgainWritesTheFullList)
{
    // Taken from the same algorithm list the program uses, so the expected value follows when an
    // algorithm is added or dropped.
    const std::string everything = static_cast<const char*>(SSH2::GetProtocolList(SSH2::GetCompressionAlgorithm, true));
    struct Case
    {
        const char* stored;
        bool shownOn;
        bool click;
        // Null stands for the full list in everything.
        const char* saved;
    };
    const Case cases[] = {
        // Off is written as "none".
        {"none,NONE", false, false, "none"},
        {"", false, false, "none"},
        // On, the administrator's own list stays.
        {"zlib@openssh.com,none", true, false, "zlib@openssh.com,none"},
        {"zlib@openssh.com", true, true, "none"},
        // Turned on, WireCore's whole list.
        {"None", false, true, nullptr},
    };
    for (const Case& testCase : cases)
    {
        Ssh2Panel panel([&](CorvaneConfig& config) {
            config.m_serverToClientCompressions.Set(VUnicodeString(testCase.stored));
        });
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("SSH2"));
            EXPECT_EQ(panel.Get<QCheckBox>(IDC_SSH2_COMPRESSION)->isChecked(), testCase.shownOn) << testCase.stored;
            // The level can be edited just when compression is shown as on.
            EXPECT_EQ(panel.Get<QWidget>(IDC_SSH2_COMPRESSION_LEVEL)->isEnabled(), testCase.shownOn);
            if (testCase.click)
                panel.Tick(IDC_SSH2_COMPRESSION);
            // Apply saves and OK then goes over the page again; the value read below has to
            // survive both.
            panel.ClickDialogButton(IDC_PROPERTY_APPLY);
            panel.ClickDialogButton(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_EQ(Utf8(panel.Reload()->m_serverToClientCompressions.GetValue()),
                  testCase.saved != nullptr ? testCase.saved : everything)
            << testCase.stored;
    }
}

TEST(SSH2Page, FiltersAreAddedEditedAndDeletedOnceEachWithoutRegardToCase)
{
    // Stored with LC_* first, while the page shows LANG first: the rows are sorted, not kept in
    // stored order.
    Ssh2Panel panel([](CorvaneConfig& config) { config.m_environmentVariableFilter.Set(ListOf({"LC_*", "LANG"})); });
    WhenRunning([&] {
        ASSERT_TRUE(panel.Open("SSH2"));
        EXPECT_EQ(panel.Rows(), (Texts {"LANG", "LC_*"}));
        EXPECT_TRUE(panel.Get<QPushButton>(IDC_SSH2_FILTER_EDIT)->isEnabled());

        // "lang" collides with the stored LANG although the case differs.
        panel.EnterFilter(IDC_SSH2_FILTER_ADD, "lang");
        panel.EnterFilter(IDC_SSH2_FILTER_ADD, "");
        EXPECT_EQ(panel.messages, (Texts {"The variable name already exists.", "The variable name cannot be empty."}));
        panel.messages.clear();
        panel.EnterFilter(IDC_SSH2_FILTER_ADD, "TZ");
        panel.EnterFilter(IDC_SSH2_FILTER_ADD, "EDITOR");
        EXPECT_EQ(panel.Rows(), (Texts {"EDITOR", "LANG", "LC_*", "TZ"}));
        // The name just added becomes the current row wherever sorting puts it, here row 0.
        EXPECT_EQ(panel.Filters()->currentItem()->text(0), QStringLiteral("EDITOR"));
        EXPECT_TRUE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());

        // Only the case of the edited name may change; another filter's name is refused.
        panel.Select(1);
        // Row 1 is LANG. The new name equals its own old one apart from case, which must not count
        // as a duplicate.
        panel.EnterFilter(IDC_SSH2_FILTER_EDIT, "Lang");
        panel.Select(2);
        // Row 2 is LC_*, and "tz" belongs to TZ in row 3, so this edit is refused and the row
        // stays.
        panel.EnterFilter(IDC_SSH2_FILTER_EDIT, "tz");
        EXPECT_EQ(panel.messages, (Texts {"The variable name already exists."}));
        EXPECT_EQ(panel.Rows(), (Texts {"EDITOR", "Lang", "LC_*", "TZ"}));

        // The header reverses the order.
        QHeaderView* header = panel.Filters()->header();
        // The click goes to the viewport, the widget of a Qt header that receives the mouse, near
        // the left edge of the only column the tests read.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, header->height() / 2));
        EXPECT_EQ(panel.Rows(), (Texts {"TZ", "LC_*", "Lang", "EDITOR"}));

        // Deleting the last row selects the new last one.
        panel.Select(3);
        panel.Click(IDC_SSH2_FILTER_DELETE);
        EXPECT_EQ(panel.Rows(), (Texts {"TZ", "LC_*", "Lang"}));
        EXPECT_EQ(panel.Filters()->currentItem()->text(0), QStringLiteral("Lang"));
        panel.ClickDialogButton(IDC_PROPERTY_APPLY);
        // The list is saved in the order shown, here the reversed one.
        EXPECT_EQ(TextsOf(panel.Reload()->m_environmentVariableFilter.GetValue()), (Texts {"TZ", "LC_*", "Lang"}));

        // No row is selected between the clicks: each deletion has to leave another row selected
        // for the next.
        for (int left = 3; left > 0; --left)
            panel.Click(IDC_SSH2_FILTER_DELETE);
        EXPECT_TRUE(panel.Rows().empty());
        EXPECT_FALSE(panel.Get<QPushButton>(IDC_SSH2_FILTER_EDIT)->isEnabled());
        EXPECT_FALSE(panel.Get<QPushButton>(IDC_SSH2_FILTER_DELETE)->isEnabled());
        panel.ClickDialogButton(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_TRUE(TextsOf(panel.Reload()->m_environmentVariableFilter.GetValue()).empty());
}

TEST(SSH2Page, KeepAlivesReportAChangeAndBadValuesKeepThePage)
{
    // The page checks that the file exists, so a real one is needed for the accepted case.
    const std::string motd = std::filesystem::temp_directory_path() / "dravik-ssh2-page-motd.txt";
    std::ofstream(motd) << "Welcome\n";
    Ssh2Panel panel([](CorvaneConfig& config) {
        // Keep-alives start off so that the tick is a change, and compression starts on so that
        // the level gets checked.
        config.m_keepAlive.Set(false);
        config.m_serverToClientCompressions.Set(VUnicodeString(u"zlib@openssh.com"));
    });
    WhenRunning([&] {
        ASSERT_TRUE(panel.Open("SSH2"));
        QWidget* apply = Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY);
        EXPECT_FALSE(apply->isEnabled());
        panel.Tick(IDC_SSH2_KEEP_ALIVE);
        EXPECT_TRUE(apply->isEnabled());

        panel.Type(IDC_SSH2_MOTD, QStringLiteral("/no/such/motd"));
        panel.ClickDialogButton(IDOK);
        EXPECT_EQ(panel.messages, (Texts {"The file '/no/such/motd' was not found."}));
        EXPECT_EQ(panel.dialog.GetWidget()->focusWidget(), panel.Get<QWidget>(IDC_SSH2_MOTD));
        // The refused page has written nothing, not even the valid tick made before it.
        EXPECT_FALSE(panel.config->m_keepAlive.GetValue());
        panel.Type(IDC_SSH2_MOTD, QString::fromStdString(motd));

        // A level out of range is refused while compression is on, and taken as it is once it is off.
        panel.messages.clear();
        panel.Type(IDC_SSH2_COMPRESSION_LEVEL, QStringLiteral("10"));
        panel.ClickDialogButton(IDOK);
        EXPECT_EQ(panel.messages.size(), 1u);
        EXPECT_EQ(panel.dialog.GetWidget()->focusWidget(), panel.Get<QWidget>(IDC_SSH2_COMPRESSION_LEVEL));
        // The level still reads 10; turning compression off is all that lets the same page
        // through.
        panel.Tick(IDC_SSH2_COMPRESSION);
        panel.ClickDialogButton(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    CorvaneConfigRef saved = panel.Reload();
    EXPECT_TRUE(saved->m_keepAlive.GetValue());
    EXPECT_EQ(Utf8(saved->m_motdPath.GetValue()), motd);
    EXPECT_EQ(Utf8(saved->m_serverToClientCompressions.GetValue()), "none");
    std::filesystem::remove(motd);
}
