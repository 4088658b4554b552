// The virtual root editor over the Virtual Roots page: the path and alias rules, the unrestricted root, the rights
// boxes and the masks they store, and homes that move between roots only when the user agrees.
#include "VirtualRootEditDialog.h"
#include "VirtualRootsPage.h"

#include "TestSystemRoot.h"
#include "VirtualRootTesting.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

namespace
{
const char* const kSaveQuestion = "Do you wish to save the changes that have been made?\r\n";

// The editor window the page's Add or Edit showed, as the user works it.
struct Editor
{
    explicit Editor(PanelDialog& panel)
        : page(dynamic_cast<VirtualRootsPage*>(CWnd::FromWidget(panel.Page())))
    {
    }

    QWidget* Window() const { return page->GetEditor()->GetWidget(); }
    QLineEdit* Edit(int id) const { return Control<QLineEdit>(Window(), id); }
    QCheckBox* Box(int id) const { return Control<QCheckBox>(Window(), id); }
    QPushButton* Button(int id) const { return Control<QPushButton>(Window(), id); }
    QTreeWidget* Accounts() const { return Control<QTreeWidget>(Window(), IDC_VIRTUAL_ROOT_ACCOUNTS); }
    void Click(int id) const { Button(id)->click(); }
    void Type(int id, const char* text) const
    {
        QLineEdit* edit = Edit(id);
        edit->selectAll();
        if (*text == 0)
            QTest::keyClick(edit, Qt::Key_Delete);
        else
            QTest::keyClicks(edit, QString::fromUtf8(text));
    }
    // The row of the account whose name ends with the text; null when none.
    QTreeWidgetItem* Row(const char* name) const
    {
        for (int row = 0; row < Accounts()->topLevelItemCount(); ++row)
            if (Accounts()->topLevelItem(row)->text(0).endsWith(QString::fromUtf8(name)))
                return Accounts()->topLevelItem(row);
        return nullptr;
    }
    void Select(const char* name) const { Accounts()->setCurrentItem(Row(name)); }
    // What the user clicked on the row's home mark gives.
    void SetHomeMark(const char* name, bool checked) const
    {
        Row(name)->setCheckState(2, checked ? Qt::Checked : Qt::Unchecked);
    }
    // -1 for a row without a mark.
    int HomeMark(const char* name) const
    {
        const QVariant mark = Row(name)->data(2, Qt::CheckStateRole);
        return mark.isValid() ? (mark.toInt() == Qt::Checked ? 1 : 0) : -1;
    }
    std::string Rights() const
    {
        std::string boxes;
        for (int id = IDC_VIRTUAL_ROOT_READ; id <= IDC_VIRTUAL_ROOT_DELETE_FOLDER; ++id)
            boxes += Box(id)->isEnabled() ? (Box(id)->isChecked() ? "x" : "-") : ".";
        return boxes;
    }

    VirtualRootsPage* page;
};

QPushButton* PageButton(PanelDialog& panel, int id)
{
    return Control<QPushButton>(panel.Page(), id);
}

QTreeWidget* PageList(PanelDialog& panel)
{
    return Control<QTreeWidget>(panel.Page(), IDC_VIRTUAL_ROOTS_LIST);
}

// Edits the root of the page's row.
void EditRow(PanelDialog& panel, int row)
{
    PageList(panel)->setCurrentItem(PageList(panel)->topLevelItem(row));
    PageButton(panel, IDC_VIRTUAL_ROOTS_EDIT)->click();
}

int FindPageRow(PanelDialog& panel, const char* alias)
{
    for (int row = 0; row < PageList(panel)->topLevelItemCount(); ++row)
        if (PageList(panel)->topLevelItem(row)->text(1) == QString::fromUtf8(alias))
            return row;
    return -1;
}
} // namespace

TEST(VirtualRootEditor, PathAndAliasRulesKeepTheEditorOpenWithOneMessage)
{
    PanelConfiguration configuration;
    StoreRoots(configuration, {MakeRoot(u"", u"", u""), MakeRoot(u"Docs", u"/srv/docs", u"")});
    PanelDialog panel(configuration);
    panel.answer = IDNO;
    const std::string aliasRule = "The root alias cannot be empty and cannot\r\ncontain whitespace or any of the "
                                  "following\r\ncharacters:   \\  /  :  *  ?  \"  <  >  |";
    const std::string homeRule =
        "The %HOME% substitution can only be used at the beginning of the Virtual Root path.\r\n";
    struct Case
    {
        const char* path;
        const char* alias;
        std::string message;
    };
    const Case cases[] = {
        {"%HOME%\\sftp", "home", ""},
        {"c:\\%home%", "one", homeRule},
        {"%HOME%\\%HOME%", "two", homeRule},
        {"   ", "three", "The Virtual Root cannot be empty.\r\n"},
        {"/srv/a", "a b", aliasRule},
        {"/srv/a", "a/b", aliasRule},
        {"/srv/a", "a|b", aliasRule},
        {"/srv/a", ".hidden", "The root alias cannot begin with a '.' character."},
        {"/srv/a", "DOCS", "The root alias must be unique."},
        {"/srv/b", "Files", ""},
    };
    WhenRunning([&] {
        panel.Show("Virtual Roots");
        Editor editor(panel);
        for (const Case& test : cases)
        {
            panel.messages.clear();
            PageButton(panel, IDC_VIRTUAL_ROOTS_ADD)->click();
            ASSERT_TRUE(editor.Window()->isVisible());
            editor.Type(IDC_VIRTUAL_ROOT_PATH, test.path);
            editor.Type(IDC_VIRTUAL_ROOT_ALIAS, test.alias);
            editor.Click(IDC_VIRTUAL_ROOT_APPLY);
            const bool added = FindPageRow(panel, test.alias) >= 0;
            EXPECT_EQ(added, test.message.empty()) << test.alias;
            std::vector<std::string> shown = panel.messages;
            // A new root that was typed into is offered for saving when the editor moves on: refused here.
            std::erase(shown, std::string(kSaveQuestion));
            const std::vector<std::string> expected =
                test.message.empty() ? std::vector<std::string>() : std::vector<std::string> {test.message};
            EXPECT_EQ(shown, expected) << test.alias;
            if (!test.message.empty())
            {
                const int failing = test.message.find("alias") != std::string::npos ? IDC_VIRTUAL_ROOT_ALIAS
                                                                                    : IDC_VIRTUAL_ROOT_PATH;
                EXPECT_EQ(editor.Window()->focusWidget(), editor.Edit(failing)) << test.alias;
            }
        }
        // Switching away from a new root whose alias was typed asks whether to save it.
        PageButton(panel, IDC_VIRTUAL_ROOTS_ADD)->click();
        editor.Type(IDC_VIRTUAL_ROOT_ALIAS, "typed");
        panel.messages.clear();
        EditRow(panel, FindPageRow(panel, "Docs"));
        EXPECT_EQ(panel.messages, std::vector<std::string> {kSaveQuestion});
        // Renaming a root only in case passes, although a root of that name exists.
        editor.Type(IDC_VIRTUAL_ROOT_ALIAS, "docs");
        editor.Type(IDC_VIRTUAL_ROOT_COMMENT, "renamed");
        panel.messages.clear();
        editor.Click(IDOK);
        EXPECT_TRUE(panel.messages.empty());
        // Switching away from an existing root that was edited does not ask.
        PageButton(panel, IDC_VIRTUAL_ROOTS_ADD)->click();
        EditRow(panel, 0);
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    CorvaneConfigRef saved = configuration.Reload();
    std::vector<std::string> stored;
    for (const VirtualRoot& root : saved->m_virtualRoots.GetValue())
        stored.push_back(Utf8(root.m_alias) + "|" + Utf8(root.m_path) + "|" + Utf8(root.m_comment));
    // Loading sorts them by path.
    EXPECT_EQ(stored, (std::vector<std::string> {"||", "home|%HOME%\\sftp|", "Files|/srv/b|",
                                                 "docs|/srv/docs|renamed"}));
}

// The unrestricted root keeps its path, alias and comment; only its accounts and their allow or deny change.
TEST(VirtualRootEditor, TheUnrestrictedRootChangesOnlyItsAccounts)
{
    const VSid everyone = SidOf("Everyone");
    PanelConfiguration configuration;
    StoreRoots(configuration, {MakeRoot(u"", u"<unRESTRICTED>", u"everything", {{false, everyone, 0x1FFFF}}),
                               MakeRoot(u"Docs", u"/srv/docs", u"")});
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Virtual Roots");
        EXPECT_EQ(PageList(panel)->topLevelItem(0)->text(0), QStringLiteral("<Unrestricted>"));
        EditRow(panel, 0);
        Editor editor(panel);
        EXPECT_EQ(editor.Window()->windowTitle(), QStringLiteral("Virtual Root Path"));
        EXPECT_EQ(editor.Edit(IDC_VIRTUAL_ROOT_PATH)->text(), QStringLiteral("<Unrestricted>"));
        for (int id : {IDC_VIRTUAL_ROOT_PATH, IDC_VIRTUAL_ROOT_ALIAS, IDC_VIRTUAL_ROOT_COMMENT})
            EXPECT_FALSE(editor.Edit(id)->isEnabled()) << id;
        EXPECT_FALSE(editor.Button(IDC_VIRTUAL_ROOT_BROWSE)->isEnabled());
        EXPECT_TRUE(editor.Button(IDOK)->isEnabled());
        EXPECT_FALSE(editor.Button(IDC_VIRTUAL_ROOT_APPLY)->isEnabled());
        editor.Select("Everyone");
        EXPECT_EQ(editor.Rights(), "......");
        EXPECT_EQ(editor.HomeMark("Everyone"), -1);
        EXPECT_EQ(editor.Row("Everyone")->text(1), QStringLiteral("Allow"));
        editor.Click(IDC_VIRTUAL_ROOT_TOGGLE_ACCESS);
        EXPECT_EQ(editor.Row("Everyone")->text(1), QStringLiteral("Deny"));
        EXPECT_TRUE(editor.Button(IDC_VIRTUAL_ROOT_APPLY)->isEnabled());
        editor.Click(IDOK);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    CorvaneConfigRef saved = configuration.Reload();
    const VirtualRootArray& roots = saved->m_virtualRoots.GetValue();
    // Denied, the account's home mark goes with it.
    EXPECT_EQ(RootEntries(roots, u"*"), std::vector<std::string> {EntryText(true, everyone.Get(), 0xFFFF)});
    EXPECT_EQ(Utf8(roots[0].m_path), "<unRESTRICTED>");
    EXPECT_EQ(Utf8(roots[0].m_comment), "everything");
}

// The six boxes show and write the rights of the selected account; the stored mask always holds the access bit.
// Added accounts, of the system or of the user database, may do everything.
TEST(VirtualRootEditor, RightsBoxesWriteTheMaskOfTheSelectedAccount)
{
    const VSid daemon = SidOf("daemon");
    const VSid bin = SidOf("bin");
    ASSERT_FALSE(daemon.IsNull());
    const std::string database = TestSystemRoot() + "/roots-users.txt";
    ASSERT_TRUE(WriteUserDatabase(database, {u"jane"}));
    PanelConfiguration configuration;
    configuration.Key()->SetDword(u"Enable User Database", 1);
    configuration.Key()->SetString(u"User Database File", VUnicodeString(database.c_str()));
    StoreRoots(configuration,
               {MakeRoot(u"", u"", u""), MakeRoot(u"Docs", u"/srv/docs", u"", {{false, daemon, 0x5811}})});
    PanelDialog panel(configuration);
    UserDatabaseUser* jane = nullptr;
    ASSERT_TRUE(panel.config->m_userDatabaseFile.GetUserDatabaseNoAddRef()->FindUser(u"jane", &jane));
    WhenRunning([&] {
        panel.Show("Virtual Roots");
        EditRow(panel, FindPageRow(panel, "Docs"));
        Editor editor(panel);
        // Nothing selected: no rights to show.
        EXPECT_EQ(editor.Rights(), "......");
        EXPECT_FALSE(editor.Button(IDC_VIRTUAL_ROOT_TOGGLE_ACCESS)->isEnabled());
        // The common bits alone are no right.
        editor.Select("daemon");
        EXPECT_EQ(editor.Rights(), "------");
        EXPECT_EQ(editor.HomeMark("daemon"), 0);
        QTest::mouseClick(editor.Box(IDC_VIRTUAL_ROOT_READ), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        EXPECT_TRUE(editor.Button(IDC_VIRTUAL_ROOT_APPLY)->isEnabled());

        // An added account may do everything and has no home.
        AnswerAccountPicker("bin", true);
        editor.Click(IDC_VIRTUAL_ROOT_ADD_ACCOUNT);
        ASSERT_NE(editor.Row("bin"), nullptr);
        EXPECT_TRUE(editor.Row("bin")->isSelected());
        EXPECT_EQ(editor.Rights(), "xxxxxx");
        EXPECT_EQ(editor.HomeMark("bin"), 0);
        // Home alone: every box cleared, then the mark.
        for (int id = IDC_VIRTUAL_ROOT_READ; id <= IDC_VIRTUAL_ROOT_DELETE_FOLDER; ++id)
            QTest::mouseClick(editor.Box(id), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        EXPECT_EQ(editor.Rights(), "------");
        editor.SetHomeMark("bin", true);
        EXPECT_EQ(editor.HomeMark("bin"), 1);

        ASSERT_TRUE(editor.Button(IDC_VIRTUAL_ROOT_ADD_DATABASE_ACCOUNT)->isEnabled());
        ChooseInDatabasePicker("jane");
        editor.Click(IDC_VIRTUAL_ROOT_ADD_DATABASE_ACCOUNT);
        ASSERT_NE(editor.Row("<internal>\\jane"), nullptr);
        EXPECT_EQ(editor.Rights(), "xxxxxx");
        editor.Click(IDC_VIRTUAL_ROOT_APPLY);
        EXPECT_FALSE(editor.Button(IDC_VIRTUAL_ROOT_APPLY)->isEnabled());
        EXPECT_TRUE(panel.messages.empty()) << panel.messages[0];

        // Another page switched the user database off: the open editor offers no database accounts.
        panel.config->m_enableUserDatabase.Set(false);
        editor.page->UpdateOpenEditor();
        EXPECT_FALSE(editor.Button(IDC_VIRTUAL_ROOT_ADD_DATABASE_ACCOUNT)->isEnabled());
        panel.config->m_enableUserDatabase.Set(true);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    CorvaneConfigRef saved = configuration.Reload();
    EXPECT_EQ(RootEntries(saved->m_virtualRoots.GetValue(), u"Docs"),
              (std::vector<std::string> {EntryText(false, daemon.Get(), 0x5813), EntryText(false, bin.Get(), 0x10001),
                                         EntryText(false, jane->GetSid().Get(), 0xFFFF)}));
}

// A home moves from one root to another only when the user agrees; a deny entry and a root not yet applied are
// nobody's home; one Apply writes both roots.
TEST(VirtualRootEditor, AHomeMovesBetweenRootsWhenTheUserAgrees)
{
    const VSid daemon = SidOf("daemon");
    const VSid bin = SidOf("bin");
    PanelConfiguration configuration;
    StoreRoots(configuration, {MakeRoot(u"", u"", u""),
                               MakeRoot(u"A", u"/srv/a", u"", {{false, daemon, 0x1FFFF}}),
                               MakeRoot(u"B", u"/srv/b", u"", {{true, bin, 0xFFFF}, {false, daemon, 0xFFFF}})});
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Virtual Roots");
        EditRow(panel, FindPageRow(panel, "B"));
        Editor editor(panel);
        EXPECT_EQ(editor.HomeMark("bin"), -1);
        EXPECT_EQ(editor.HomeMark("daemon"), 0);

        panel.answer = IDNO;
        editor.SetHomeMark("daemon", true);
        ASSERT_EQ(panel.messages.size(), 1u);
        EXPECT_NE(panel.messages[0].find("daemon is already assigned the following home directory:\r\n\r\n"
                                         "\tPath: /srv/a\r\n\tAlias: A\r\n"),
                  std::string::npos)
            << panel.messages[0];
        EXPECT_EQ(editor.HomeMark("daemon"), 0);
        EXPECT_FALSE(editor.Button(IDC_VIRTUAL_ROOT_APPLY)->isEnabled());

        panel.answer = IDYES;
        editor.SetHomeMark("daemon", true);
        EXPECT_EQ(editor.HomeMark("daemon"), 1);
        editor.Click(IDC_VIRTUAL_ROOT_APPLY);
        const VirtualRootArray& roots = panel.config->m_virtualRoots.GetValue();
        EXPECT_EQ(RootEntries(roots, u"A"), std::vector<std::string> {EntryText(false, daemon.Get(), 0xFFFF)});
        EXPECT_EQ(RootEntries(roots, u"B"), (std::vector<std::string> {EntryText(true, bin.Get(), 0xFFFF),
                                                                        EntryText(false, daemon.Get(), 0x1FFFF)}));

        // Denied, the account's home in this root goes.
        editor.Select("daemon");
        editor.Click(IDC_VIRTUAL_ROOT_TOGGLE_ACCESS);
        EXPECT_EQ(editor.HomeMark("daemon"), -1);
        editor.Click(IDC_VIRTUAL_ROOT_APPLY);
        EXPECT_EQ(RootEntries(roots, u"B"), (std::vector<std::string> {EntryText(true, bin.Get(), 0xFFFF),
                                                                        EntryText(true, daemon.Get(), 0xFFFF)}));

        // A new root is nobody's home until it is applied.
        panel.messages.clear();
        PageButton(panel, IDC_VIRTUAL_ROOTS_ADD)->click();
        AnswerAccountPicker("daemon", true);
        editor.Click(IDC_VIRTUAL_ROOT_ADD_ACCOUNT);
        editor.SetHomeMark("daemon", true);
        EXPECT_EQ(editor.HomeMark("daemon"), 0);
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}
