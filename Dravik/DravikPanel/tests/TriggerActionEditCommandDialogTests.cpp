/*
 * Drives the command action editor as a user would: a record goes into the dialog, a callback
 * works on its controls while it runs modally, and the test then reads the record back. The first
 * two tests stay within the dialog and check how the command line is split and joined, and which
 * substitutions each event accepts. The last one carries the edited record on through the panel's
 * configuration to a running server and reads what the command wrote at logon.
 */
#include "LogonInteropFixture.h"
#include "PanelPageTest.h"
#include "PanelTestDialog.h"
#include "TriggerActionEditCommandDialog.h"
#include "TriggerActionInfo.h"
#include "TriggerEvents.h"
#include "TestSystemRoot.h"
#include "Win32/Text.h"

namespace
{
// Takes title, substitution letters and help from the event number, so a test names only the
// event. The record is passed by address and receives the result, so it must outlive the editor.
struct CommandEditor : TriggerActionEditCommandDialog
{
    CommandEditor(int event, bool adding, TriggerActionInfoCommand& record)
        : TriggerActionEditCommandDialog(GetTriggerTitleName(event), adding, &record, GetSubstitutionLetters(event),
                                         GetSubstitutionHelp(event), event != TriggerFailedAuthentication, nullptr)
    {
    }
};
} // namespace

// Both editors work on the same record, so the second opens on the command line that the first
// stored.
TEST(TriggerActionEditCommandDialog, OpensAQuotedProgramApartFromItsParametersAndStoresThemBack)
{
    // One string holds program and parameters. The quotes mark where the program ends despite its
    // space, and the two spaces before "two words" must survive the round trip.
    ActionInfoCommand stored(u"\"C:\\Program Files\\notify.exe\" -u %U  \"two words\"", 0);
    TriggerActionInfoCommand record(stored);
    ModalRun run;
    CommandEditor editor(TriggerUpload, false, record);
    EXPECT_EQ(run.Run(editor,
                      [](QWidget* window) {
                          EXPECT_EQ(window->windowTitle(), "Edit File Uploaded Command");
                          EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_COMMAND)->text(),
                                    "C:\\Program Files\\notify.exe");
                          EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_PARAMETERS)->text(), "-u %U  \"two words\"");
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    // OK without a change gives the same text: the program gets its quotes back, then one space,
    // then the parameters as they stood.
    EXPECT_EQ(Utf8(record.Command().m_commandLine), "\"C:\\Program Files\\notify.exe\" -u %U  \"two words\"");

    // A program chosen by "..." replaces the program only; without parameters it is stored quoted, alone.
    std::vector<FileDialogRequest> requests;
    SetFileDialogAnswerer([&](const FileDialogRequest& request) {
        requests.push_back(request);
        return std::u16string(u"/usr/bin/logger");
    });
    CommandEditor changed(TriggerUpload, false, record);
    run.Run(changed, [](QWidget* window) {
        // The field still holds the stored parameters, so it is emptied before typing.
        ModalRun::Edit(window, IDC_ACTION_PARAMETERS)->clear();
        ModalRun::Type(window, IDC_ACTION_PARAMETERS, "-t dravik");
        ModalRun::Click(window, IDC_ACTION_COMMAND_BROWSE);
        EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_COMMAND)->text(), "/usr/bin/logger");
        EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_PARAMETERS)->text(), "-t dravik");
        ModalRun::Edit(window, IDC_ACTION_PARAMETERS)->clear();
        ModalRun::Click(window, IDOK);
    });
    // The answerer holds a reference to the local requests, so it is removed before the ASSERT
    // below, which may leave the function early.
    SetFileDialogAnswerer(nullptr);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].open);
    // The dialog is given the Linux path the program's Windows path names.
    EXPECT_EQ(requests[0].initialPath, Utf8ToUtf16(TestSystemRoot() + "/drive_c/Program Files/notify.exe"));
    // With the parameters emptied, nothing follows the closing quote, not even the separating
    // space.
    EXPECT_EQ(Utf8(record.Command().m_commandLine), "\"/usr/bin/logger\"");
    EXPECT_TRUE(run.boxes.empty());
}

TEST(TriggerActionEditCommandDialog, AcceptsOnlyTheEventsCodes)
{
    // A null message marks an accepted row, whose field is unused. In the other rows, field is the
    // control that must have the focus after the refusal. The same letter can pass or fail by
    // event: %O is accepted for a rename and refused for an upload, %P is accepted for an upload
    // and refused for a login.
    const struct
    {
        int event;
        const char* command;
        const char* parameters;
        const char* message;
        int field;
    } cases[] = {
        {TriggerUpload, "/opt/scan %P", "--size %B", nullptr, 0},
        {TriggerUpload, "/opt/scan", "%O", "%O is not a valid substitution.", IDC_ACTION_PARAMETERS},
        {TriggerFileRename, "/opt/scan", "%O %P", nullptr, 0},
        {TriggerLogin, "/opt/%P", "", "%P is not a valid substitution.", IDC_ACTION_COMMAND},
        {TriggerLogin, "", "-u %U", "Command cannot be empty.", IDC_ACTION_COMMAND},
    };
    for (const auto& test : cases)
    {
        // A fresh record for each row, so that an empty command line afterwards proves that a
        // refused OK stored nothing.
        TriggerActionInfoCommand record;
        ModalRun run;
        CommandEditor editor(test.event, true, record);
        const INT_PTR result = run.Run(editor, [&](QWidget* window) {
            ModalRun::Type(window, IDC_ACTION_COMMAND, test.command);
            ModalRun::Type(window, IDC_ACTION_PARAMETERS, test.parameters);
            ModalRun::Click(window, IDOK);
            // A refused OK leaves the dialog open, so the focus is checked here, while the window
            // is still up.
            if (test.message != nullptr)
            {
                EXPECT_EQ(window->focusWidget(), ModalRun::Edit(window, test.field)) << test.parameters;
            }
        });
        // The refused OK does not end the dialog with IDOK; the run then comes back as IDCANCEL.
        EXPECT_EQ(result, test.message == nullptr ? IDOK : IDCANCEL) << test.command << " " << test.parameters;
        EXPECT_EQ(run.boxes, test.message == nullptr ? std::vector<std::string> {}
                                                     : std::vector<std::string> {test.message});
        if (test.message == nullptr)
        {
            // The program is quoted even without a space in it: "/opt/scan" with %O %P is stored
            // as "/opt/scan" %O %P, the quotes included.
            EXPECT_EQ(Utf8(record.Command().m_commandLine),
                      std::string("\"") + test.command + "\" " + test.parameters);
        }
        else
        {
            EXPECT_TRUE(record.Command().m_commandLine.IsEmpty());
        }
    }
}

// The action as the editor leaves it runs on the real server: an OpenSSH logon runs the command, as another
// account logged on with the password typed in the editor, with its quoted parameter kept whole and %U replaced.
class CommandActionInterop : public LogonInterop
{
};

// Two accounts take part: m_account logs on over SSH, and other is the one the command must run
// as. The output file tells them apart, with the uid of other on its first line and the name of
// m_account, from %U, on its second.
TEST_F(CommandActionInterop, ACommandTypedInTheEditorRunsAsItsAccountOnLogon)
{
    TestAccount other("Juniper-Lantern-58");
    ASSERT_TRUE(other.Made());
    const fs::path output = m_folder / "login";
    TriggerActionInfoCommand record;
    {
        ModalRun run;
        CommandEditor editor(TriggerLogin, true, record);
        ASSERT_EQ(run.Run(editor,
                          [&](QWidget* window) {
                              ModalRun::Type(window, IDC_ACTION_COMMAND, "/bin/sh");
                              // The script is one quoted parameter, so its spaces and semicolons
                              // must reach the shell as a single argument of -c. It writes to a
                              // .tmp file and renames it last, so the final name only ever shows a
                              // complete file.
                              ModalRun::Type(window, IDC_ACTION_PARAMETERS,
                                             ("-c \"id -u > " + output.string() + ".tmp; echo 'user=%U' >> " +
                                              output.string() + ".tmp; mv " + output.string() + ".tmp " +
                                              output.string() + "\"")
                                                 .c_str());
                              Control<QCheckBox>(window, IDC_ACTION_WAIT)->click();
                              // The seconds can be edited only once the wait box is ticked, and
                              // the field already holds a number, so it is emptied first.
                              ModalRun::Edit(window, IDC_ACTION_WAIT_SECONDS)->clear();
                              ModalRun::Type(window, IDC_ACTION_WAIT_SECONDS, "30");
                              Control<QCheckBox>(window, IDC_ACTION_RUN_AS)->click();
                              ModalRun::Type(window, IDC_ACTION_USERNAME, other.Name().c_str());
                              ModalRun::Type(window, IDC_ACTION_PASSWORD, other.Password().c_str());
                              ModalRun::Type(window, IDC_ACTION_CONFIRM, other.Password().c_str());
                              ModalRun::Click(window, IDOK);
                          }),
                  IDOK)
            << (run.boxes.empty() ? "" : run.boxes.front());
    }
    // Saved by the panel's OK with a Login trigger for everyone that holds the action. The server makes its host
    // key and log in the test's folder, not beside the panel's program, where the panel's own defaults put them.
    {
        PanelPageTest panel(u"Server", [&](CorvaneConfig& config) {
            VStringArray hostKeys;
            hostKeys.Add(VUnicodeString((m_folder / "hostkey").c_str()));
            config.m_hostKeyFilenames.Set(hostKeys);
            config.m_logFolder.Set(VUnicodeString((m_folder / "Log").c_str()));
            // A local array built from the configured triggers; the new trigger reaches the
            // configuration only through the Set below.
            TriggerInfoArray triggers(config.m_triggers.GetValue());
            auto* trigger = new TriggerInfo(nullptr);
            trigger->m_enabled = 1;
            trigger->m_fireForAll = 1;
            trigger->AddAction(record.GetDefinition().Clone());
            triggers.Add(u"Login", trigger);
            config.m_triggers.Set(triggers);
        });
        // DoModal blocks until the dialog closes, so the click on OK has to be arranged
        // beforehand.
        WhenRunning([&] { panel.ClickDialogButton(IDOK); });
        ASSERT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_TRUE(panel.messages.empty());
    }
    StartServer();
    std::string ssh;
    EXPECT_EQ(RunShell(Ssh("", m_account->Password()), ssh), 0) << ssh;
    // The shell's exit code is that of its last command, the rename, so after this message the
    // output file is in place and can be read.
    ASSERT_TRUE(m_server.WaitForOutput("Login trigger info: Trigger completed with exit code 0x00000000")) << Log();
    std::ifstream file(output);
    std::string uid;
    std::string user;
    std::getline(file, uid);
    std::getline(file, user);
    EXPECT_EQ(uid, std::to_string(other.Uid()));
    // Keeps what follows the backslash, so user=HOST\name gives name. Without a backslash, npos +
    // 1 wraps to 0 and the whole line is compared, which fails because of its user= prefix.
    EXPECT_EQ(user.substr(user.find('\\') + 1), m_account->Name()) << user;
}
