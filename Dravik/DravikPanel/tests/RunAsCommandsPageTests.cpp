// The RunAs Commands page and its editor window: the rows of the stored commands, the editor that follows the
// selected row, the entry rules, the stored password that only typing replaces, the question that saves a half
// typed new command; and end to end, a command saved by the page is what OpenSSH's ssh runs by its alias, as the
// command's own account.
#include "RunAsCommandEditDialog.h"
#include "RunAsCommandsPage.h"

#include "KeyLogonServer.h"
#include "TestAccount.h"

#include "Config/RunAsCommand.h"

#include <filesystem>
#include <fstream>

namespace
{
struct StoredCommand
{
    const WCHAR* alias;
    const WCHAR* path;
    const WCHAR* arguments;
    const WCHAR* userName;
    const WCHAR* password;
    // The account allowed to use the command; none when null.
    const char* allowed = nullptr;
};

void StoreCommands(PanelConfiguration& configuration, std::initializer_list<StoredCommand> commands)
{
    CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
    for (const StoredCommand& stored : commands)
    {
        auto* command = new RunAsCommand;
        command->m_alias = stored.alias;
        command->m_commandPath = stored.path;
        command->m_commandArguments = stored.arguments;
        command->m_username = stored.userName;
        command->m_password = VUnicodeString(stored.password, Str::Sensitive);
        if (stored.allowed != nullptr)
        {
            VAcl acl;
            acl.GrantSid(SidOf(stored.allowed).Get(), 0x1, 0);
            command->m_acl.SetDacl(acl.Get());
        }
        config->m_runAsEntries.GetValue().Add(command);
    }
    ASSERT_TRUE(SaveConfigLocked(*config.Get(), configuration.Key(), false));
}

// Each saved command as "alias|path|arguments|user|password".
std::vector<std::string> SavedCommands(PanelConfiguration& configuration)
{
    CorvaneConfigRef saved = configuration.Reload();
    const RunAsCommandArray& commands = saved->m_runAsEntries.GetValue();
    std::vector<std::string> texts;
    for (std::uint32_t i = 0; i < commands.GetCount(); ++i)
    {
        const RunAsCommand* command = commands.GetAt(i);
        texts.push_back(Utf8(command->m_alias) + "|" + Utf8(command->m_commandPath) + "|" +
                        Utf8(command->m_commandArguments) + "|" + Utf8(command->m_username) + "|" +
                        Utf8(command->m_password));
    }
    return texts;
}

RunAsCommandsPage* Page(PanelDialog& panel)
{
    return static_cast<RunAsCommandsPage*>(CWnd::FromWidget(panel.Page()));
}

QTreeWidget* PageList(PanelDialog& panel)
{
    return Control<QTreeWidget>(panel.Page(), IDC_RUNAS_COMMANDS_LIST);
}

int SelectedRow(QTreeWidget* list)
{
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    return selected.size() == 1 ? list->indexOfTopLevelItem(selected[0]) : -1;
}

// The user picks the row, as a click on it does.
void ChooseRow(PanelDialog& panel, int row)
{
    PageList(panel)->setCurrentItem(PageList(panel)->topLevelItem(row));
}

QWidget* Editor(PanelDialog& panel)
{
    return Page(panel)->GetEditDialog()->GetWidget();
}

QString Text(QWidget* window, int id)
{
    return Control<QLineEdit>(window, id)->text();
}

bool Enabled(QWidget* window, int id)
{
    return FindDlgItem(window, id)->isEnabled();
}

void Press(QWidget* window, int id)
{
    Control<QPushButton>(window, id)->click();
}

// Types into the editor's field as the user does, in the editor's active window.
void Type(QWidget* editor, int id, const char* text)
{
    QApplication::setActiveWindow(editor);
    TypeInto(Control<QLineEdit>(editor, id), text);
}

void TypeCommand(QWidget* editor, const char* alias, const char* path, const char* userName)
{
    Type(editor, IDC_RUNAS_COMMAND_ALIAS, alias);
    Type(editor, IDC_RUNAS_COMMAND_PATH, path);
    Type(editor, IDC_RUNAS_COMMAND_USER_NAME, userName);
}

const std::string kSaveQuestion = "Do you wish to save the changes that have been made?\r\n";
} // namespace

TEST(RunAsCommandsPage, ListsTheCommandsByAliasAndDeletesThemWithoutAsking)
{
    PanelConfiguration configuration;
    StoreCommands(configuration, {{u"zeta", u"/bin/echo", u"one two", u"alice", u""},
                                  {u"Alpha", u"/usr/bin/id", u"", u"bob", u""},
                                  {u"mid", u"/bin/true", u"x", u"carol", u""}});
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("RunAs Commands");
        QTreeWidget* list = PageList(panel);
        EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("Command"));
        // A command without arguments shows its path and one blank.
        EXPECT_EQ(RowTexts(list), (std::vector<std::string> {"Alpha|/usr/bin/id |bob", "mid|/bin/true x|carol",
                                                              "zeta|/bin/echo one two|alice"}));
        EXPECT_EQ(SelectedRow(list), 0);
        EXPECT_TRUE(Enabled(panel.Page(), IDC_RUNAS_COMMANDS_EDIT));

        // The last row deleted, the one before it is selected; another, the one that took its place.
        ChooseRow(panel, 2);
        Press(panel.Page(), IDC_RUNAS_COMMANDS_DELETE);
        EXPECT_EQ(SelectedRow(list), 1);
        ChooseRow(panel, 0);
        Press(panel.Page(), IDC_RUNAS_COMMANDS_DELETE);
        EXPECT_EQ(RowTexts(list), std::vector<std::string> {"mid|/bin/true x|carol"});
        EXPECT_EQ(SelectedRow(list), 0);

        // The only command deleted while the editor shows it: the editor shows an empty new command.
        Press(panel.Page(), IDC_RUNAS_COMMANDS_EDIT);
        EXPECT_EQ(Text(Editor(panel), IDC_RUNAS_COMMAND_ALIAS), QStringLiteral("mid"));
        Press(panel.Page(), IDC_RUNAS_COMMANDS_DELETE);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        EXPECT_TRUE(Editor(panel)->isVisible());
        EXPECT_TRUE(Page(panel)->GetEditDialog()->IsNewEntry());
        for (int id : {IDC_RUNAS_COMMAND_ALIAS, IDC_RUNAS_COMMAND_PATH, IDC_RUNAS_COMMAND_USER_NAME})
            EXPECT_EQ(Text(Editor(panel), id), QString()) << id;
        EXPECT_FALSE(Enabled(panel.Page(), IDC_RUNAS_COMMANDS_EDIT));
        EXPECT_FALSE(Enabled(panel.Page(), IDC_RUNAS_COMMANDS_DELETE));
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_TRUE(SavedCommands(configuration).empty());
}

TEST(RunAsCommandsPage, TheEditorFollowsTheSelectionAndKeepsAStoredPasswordUntilOneIsTyped)
{
    PanelConfiguration configuration;
    StoreCommands(configuration, {{u"Backup", u"/usr/bin/rsync", u"-a", u"svc", u"stored secret", "root"},
                                  {u"Deploy", u"/opt/deploy", u"", u"ops", u""}});
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("RunAs Commands");
        Press(panel.Page(), IDC_RUNAS_COMMANDS_EDIT);
        QWidget* editor = Editor(panel);
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_ARGUMENTS), QStringLiteral("-a"));
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_USER_NAME), QStringLiteral("svc"));
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_PASSWORD), QStringLiteral("********"));
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_CONFIRM), QStringLiteral("********"));
        EXPECT_TRUE(Enabled(editor, IDC_RUNAS_COMMAND_CONFIRM));
        EXPECT_TRUE(Enabled(editor, IDOK));
        EXPECT_FALSE(Enabled(editor, IDC_RUNAS_COMMAND_APPLY));

        // Only the alias changes: its row follows, the stored password stays.
        Type(editor, IDC_RUNAS_COMMAND_ALIAS, "Backups");
        EXPECT_TRUE(Enabled(editor, IDC_RUNAS_COMMAND_APPLY));
        Press(editor, IDC_RUNAS_COMMAND_APPLY);
        EXPECT_FALSE(Enabled(editor, IDC_RUNAS_COMMAND_APPLY));
        EXPECT_EQ(RowTexts(PageList(panel))[0], "Backups|/usr/bin/rsync -a|svc");

        // The access list: its buttons act on a selected account, and a change is one to apply.
        auto* accounts = Control<QTreeWidget>(editor, IDC_RUNAS_COMMAND_ACCOUNTS);
        const std::vector<std::string> rows = RowTexts(accounts);
        EXPECT_TRUE(rows.size() == 1 && rows[0].ends_with("\\root|Allow")) << rows.size();
        EXPECT_FALSE(Enabled(editor, IDC_RUNAS_COMMAND_TOGGLE_ACCESS));
        accounts->setCurrentItem(accounts->topLevelItem(0));
        EXPECT_TRUE(Enabled(editor, IDC_RUNAS_COMMAND_REMOVE_ACCOUNT));
        Press(editor, IDC_RUNAS_COMMAND_TOGGLE_ACCESS);
        EXPECT_TRUE(Enabled(editor, IDC_RUNAS_COMMAND_APPLY));
        Press(editor, IDC_RUNAS_COMMAND_APPLY);

        // The other row chosen, the editor shows its command, which has no password.
        ChooseRow(panel, 1);
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_ALIAS), QStringLiteral("Deploy"));
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_PASSWORD), QString());
        EXPECT_FALSE(Enabled(editor, IDC_RUNAS_COMMAND_CONFIRM));
        EXPECT_FALSE(Enabled(editor, IDC_RUNAS_COMMAND_APPLY));
        Type(editor, IDC_RUNAS_COMMAND_PASSWORD, "typed secret");
        EXPECT_TRUE(Enabled(editor, IDC_RUNAS_COMMAND_CONFIRM));
        Type(editor, IDC_RUNAS_COMMAND_CONFIRM, "typed secret");
        Press(editor, IDOK);
        EXPECT_FALSE(editor->isVisible());
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_EQ(SavedCommands(configuration),
              (std::vector<std::string> {"Backups|/usr/bin/rsync|-a|svc|stored secret",
                                         "Deploy|/opt/deploy||ops|typed secret"}));
    EXPECT_EQ(DaclEntries(configuration.Reload()->m_runAsEntries.GetValue().GetAt(0)->m_acl),
              std::vector<std::string> {"deny " + Utf8(VSidToString(SidOf("root").Get())) + " 0x1"});
}

TEST(RunAsCommandsPage, TheEditorChecksEachFieldBeforeItStoresACommand)
{
    PanelConfiguration configuration;
    StoreCommands(configuration, {{u"Deploy", u"/opt/deploy", u"", u"ops", u""}});
    PanelDialog panel(configuration);
    const struct
    {
        const char* alias;
        const char* path;
        const char* userName;
        const char* password;
        const char* confirmation;
        int focus;
        std::string message;
    } kCases[] = {
        {"   ", "/bin/x", "u", "", "", IDC_RUNAS_COMMAND_ALIAS, "The alias cannot be empty.\r\n"},
        {"two words", "/bin/x", "u", "", "", IDC_RUNAS_COMMAND_ALIAS, "The alias cannot contain whitespace.\r\n"},
        {"DEPLOY", "/bin/x", "u", "", "", IDC_RUNAS_COMMAND_ALIAS, "The alias must be unique.\r\n"},
        {"new", " ", "u", "", "", IDC_RUNAS_COMMAND_PATH, "The Command Path cannot be empty.\r\n"},
        {"new", "/bin/x", "  ", "", "", IDC_RUNAS_COMMAND_USER_NAME, "The user name cannot be empty.\r\n"},
        {"new", "/bin/x", "u", "a", "A", IDC_RUNAS_COMMAND_PASSWORD, "The passwords do not match.\r\n"},
        {"new", "/bin/x", "u", "  ", "  ", IDC_RUNAS_COMMAND_PASSWORD,
         "Invalid password, a password cannot consist entirely of spaces.\r\n"},
    };
    WhenRunning([&] {
        panel.Show("RunAs Commands");
        for (const auto& entry : kCases)
        {
            panel.messages.clear();
            Press(panel.Page(), IDC_RUNAS_COMMANDS_ADD);
            QWidget* editor = Editor(panel);
            TypeCommand(editor, entry.alias, entry.path, entry.userName);
            if (*entry.password != 0)
            {
                Type(editor, IDC_RUNAS_COMMAND_PASSWORD, entry.password);
                Type(editor, IDC_RUNAS_COMMAND_CONFIRM, entry.confirmation);
            }
            Press(editor, IDOK);
            EXPECT_EQ(panel.messages, std::vector<std::string> {entry.message}) << entry.alias;
            EXPECT_TRUE(editor->isVisible());
            EXPECT_EQ(editor->focusWidget(), FindDlgItem(editor, entry.focus)) << entry.message;
            Press(editor, IDCANCEL);
            EXPECT_EQ(PageList(panel)->topLevelItemCount(), 1);
        }

        // Blanks around an alias are no blanks inside it: it is stored as typed.
        panel.messages.clear();
        Press(panel.Page(), IDC_RUNAS_COMMANDS_ADD);
        TypeCommand(Editor(panel), " padded ", "/bin/x", "u");
        Press(Editor(panel), IDOK);
        EXPECT_EQ(PageList(panel)->topLevelItemCount(), 2);

        // A command keeps its own alias, but the alias in other letters is taken, by the command itself too.
        ChooseRow(panel, 1);
        Press(panel.Page(), IDC_RUNAS_COMMANDS_EDIT);
        QWidget* editor = Editor(panel);
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_ALIAS), QStringLiteral("Deploy"));
        Type(editor, IDC_RUNAS_COMMAND_ARGUMENTS, "--all");
        Press(editor, IDC_RUNAS_COMMAND_APPLY);
        Type(editor, IDC_RUNAS_COMMAND_ALIAS, "deploy");
        Press(editor, IDOK);
        EXPECT_EQ(panel.messages, std::vector<std::string> {"The alias must be unique.\r\n"});
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_EQ(SavedCommands(configuration),
              (std::vector<std::string> {"Deploy|/opt/deploy|--all|ops|", " padded |/bin/x||u|"}));
}

TEST(RunAsCommandsPage, AHalfTypedNewCommandIsOfferedForSavingWhenAnotherRowIsChosen)
{
    PanelConfiguration configuration;
    StoreCommands(configuration,
                  {{u"Alpha", u"/bin/a", u"", u"ua", u""}, {u"Beta", u"/bin/b", u"", u"ub", u""}});
    PanelDialog panel(configuration);
    panel.answer = IDYES;
    WhenRunning([&] {
        panel.Show("RunAs Commands");
        QTreeWidget* list = PageList(panel);
        Press(panel.Page(), IDC_RUNAS_COMMANDS_ADD);
        QWidget* editor = Editor(panel);
        RunAsCommandEditDialog* dialog = Page(panel)->GetEditDialog();
        Type(editor, IDC_RUNAS_COMMAND_ALIAS, "Gamma");
        Type(editor, IDC_RUNAS_COMMAND_PATH, "/bin/g");
        EXPECT_FALSE(Enabled(editor, IDOK));
        Type(editor, IDC_RUNAS_COMMAND_USER_NAME, "ug");
        EXPECT_TRUE(Enabled(editor, IDOK));

        // Yes: the command gets its row, which keeps the selection.
        ChooseRow(panel, 1);
        EXPECT_EQ(panel.messages, std::vector<std::string> {kSaveQuestion});
        EXPECT_EQ(list->topLevelItemCount(), 3);
        EXPECT_EQ(SelectedRow(list), 2);
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_ALIAS), QStringLiteral("Gamma"));
        EXPECT_FALSE(dialog->IsNewEntry());

        // Yes, but the command fails a check: the row does not change and the typed command stays.
        Press(panel.Page(), IDC_RUNAS_COMMANDS_ADD);
        panel.messages.clear();
        TypeCommand(editor, "beta", "/bin/other", "uo");
        ChooseRow(panel, 0);
        EXPECT_EQ(panel.messages, (std::vector<std::string> {kSaveQuestion, "The alias must be unique.\r\n"}));
        EXPECT_EQ(SelectedRow(list), 2);
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_ALIAS), QStringLiteral("beta"));
        EXPECT_TRUE(dialog->IsNewEntry());
        EXPECT_EQ(list->topLevelItemCount(), 3);

        // Asked again, No drops it and the chosen row's command is shown.
        panel.answer = IDNO;
        panel.messages.clear();
        ChooseRow(panel, 0);
        EXPECT_EQ(panel.messages, std::vector<std::string> {kSaveQuestion});
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_ALIAS), QStringLiteral("Alpha"));
        EXPECT_FALSE(dialog->IsNewEntry());

        // A new command left empty goes without a question, and a new one cancelled is not stored.
        panel.messages.clear();
        Press(panel.Page(), IDC_RUNAS_COMMANDS_ADD);
        ChooseRow(panel, 1);
        EXPECT_EQ(Text(editor, IDC_RUNAS_COMMAND_ALIAS), QStringLiteral("Beta"));
        Press(panel.Page(), IDC_RUNAS_COMMANDS_ADD);
        TypeCommand(editor, "Delta", "/bin/d", "ud");
        Press(editor, IDCANCEL);
        EXPECT_FALSE(editor->isVisible());
        EXPECT_TRUE(panel.messages.empty());
        EXPECT_EQ(list->topLevelItemCount(), 3);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_EQ(SavedCommands(configuration),
              (std::vector<std::string> {"Alpha|/bin/a||ua|", "Beta|/bin/b||ub|", "Gamma|/bin/g||ug|"}));
}

// A command saved by the page, with the password of its account and the client's account allowed to use it:
// OpenSSH's ssh, logged on as the client's account, runs the command's program by its alias as the command's
// account, which the server logs on with the stored password.
TEST(RunAsCommandsPage, TheServerRunsASavedCommandAsItsAccount)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    namespace fs = std::filesystem;
    TestPamService pam;
    TestAccount client;
    TestAccount owner("Lantern-Quay-58");
    ASSERT_TRUE(client.Made());
    ASSERT_TRUE(owner.Made());
    DravikProcess server;
    KeyLogonServer logon(server, client.Name());
    std::string output;
    ASSERT_TRUE(logon.MakeKey(output)) << output;
    const fs::path program = fs::path(TestSystemRoot()) / "whoami.sh";
    std::ofstream(program) << "#!/bin/sh\nid -un\necho \"[$*]\"\n";
    fs::permissions(program, fs::perms(0755));
    std::vector<std::string> messages;
    const INT_PTR result = logon.RunPanel(
        [&](ControlPanelDialog& dialog) {
            CWnd* page = KeyLogonServer::ShowPage(dialog, "RunAs Commands");
            Press(page->GetWidget(), IDC_RUNAS_COMMANDS_ADD);
            QWidget* editor = static_cast<RunAsCommandsPage*>(page)->GetEditDialog()->GetWidget();
            TypeCommand(editor, "as-owner", program.c_str(), owner.Name().c_str());
            Type(editor, IDC_RUNAS_COMMAND_ARGUMENTS, "fixed");
            Type(editor, IDC_RUNAS_COMMAND_PASSWORD, owner.Password().c_str());
            Type(editor, IDC_RUNAS_COMMAND_CONFIRM, owner.Password().c_str());
            AnswerAccountPicker(client.Name(), true);
            Press(editor, IDC_RUNAS_COMMAND_ADD_ACCOUNT);
            Press(editor, IDOK);
            QTest::mouseClick(Control<QPushButton>(dialog.GetWidget(), IDOK), Qt::LeftButton);
        },
        messages);
    ASSERT_EQ(result, IDOK) << (messages.empty() ? "" : messages[0]);

    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const auto ssh = [&](const std::string& remote, std::string& out) {
        return RunShell("ssh " + logon.ClientOptions() + " -o BatchMode=yes -o LogLevel=ERROR -p " +
                            std::to_string(server.Port()) + " " + client.Name() + "@127.0.0.1 " + remote + " 2>&1",
                        out);
    };
    std::string run;
    EXPECT_EQ(ssh("as-owner extra", run), 0) << run << server.Output();
    EXPECT_EQ(run, owner.Name() + "\n[fixed extra]\n");
    // The stored password is what logs the account on: with another one the command does not run.
    ASSERT_TRUE(owner.SetPassword("Changed-Harbour-93"));
    std::string refused;
    EXPECT_NE(ssh("as-owner", refused), 0) << refused;
    EXPECT_EQ(refused.find(owner.Name()), std::string::npos) << refused;
    EXPECT_EQ(server.Exit(), 0);
}
