// What the trigger editors share: the event table, the %-codes each event accepts, the editor records of the four
// action kinds, the substitution check and the command line split and joined again.
#include "PanelTestDialog.h"
#include "TriggerActionInfo.h"
#include "TriggerEvents.h"

#include "Mfc/CDialog.h"
#include "Mfc/Ddx.h"
#include "Mfc/MessageBox.h"

#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
constexpr int kFieldEdit = 301;
// Must be the same number as in DRAVIK_DIALOG_TEMPLATE below, as this is the id by which the
// dialog asks for that template.
constexpr UINT kFieldTemplate = 6301;

// Puts a second line edit ahead of the checked one. With a single field, the focus could rest
// there from the start and would say nothing about the refusal.
void BuildField(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLineEdit(window));
    auto* field = new QLineEdit(window);
    SetDlgCtrlID(field, kFieldEdit);
    layout->addWidget(field);
}
DRAVIK_DIALOG_TEMPLATE(6301, u"Field", WS_CAPTION, BuildField);

// A shown dialog whose saving exchange checks one field; its message boxes are kept.
struct FieldDialog : CDialog
{
    FieldDialog() : CDialog(kFieldTemplate)
    {
        // Qt needs its application object before the first widget is made, so this comes before
        // Create.
        TestApplication();
        Create(kFieldTemplate);
        GetWidget()->show();
        QApplication::setActiveWindow(GetWidget());
        // Answering in code keeps the test from waiting at a real message box. The answerer
        // captures this, so it must not outlive the dialog; the destructor takes it away.
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            messages.push_back(QString::fromStdU16String(request.text).toStdString());
            return IDOK;
        });
    }
    ~FieldDialog() override { SetMessageBoxAnswerer(nullptr); }

    // Does not look at the direction of the exchange. The tests set text, letters and emptyAllowed
    // first and then call UpdateData(TRUE), which runs this check.
    void DoDataExchange(CDataExchange* exchange) override
    {
        ValidateSubstitutions(exchange, u"Command", text, letters, kFieldEdit, emptyAllowed);
    }

    VUnicodeString text;
    // Only a pointer is kept, so the string must live as long as the dialog; the tests pass
    // literals.
    const WCHAR* letters = u"";
    bool emptyAllowed = false;
    std::vector<std::string> messages;
};
} // namespace

TEST(TriggerEvents, TheTableAndWhatEachEventAccepts)
{
    // The letters are compared as one string, so their order counts as well as their presence. The
    // choices are 4 for the three events about a single file and 2 for the logins and folders.
    const struct
    {
        int event;
        const char* key;
        const char* display;
        const char* title;
        const char* letters;
        size_t choices;
    } cases[] = {
        {TriggerLogin, "Login", "Login", "Login", "UTGIDS", 2},
        {TriggerFailedAuthentication, "Failed Authentication", "Authentication failed", "Authentication Failed",
         "UTGIDS", 2},
        {TriggerUpload, "Upload", "File uploaded", "File Uploaded", "PUTGIBCDRS", 4},
        {TriggerDownload, "Download", "File downloaded", "File Downloaded", "PUTGIBCEDRS", 4},
        {TriggerFileRename, "File Rename", "File renamed", "File Renamed", "PUTGICODRS", 4},
        {TriggerFolderRename, "Folder Rename", "Folder renamed", "Folder Renamed", "PUTGICODRS", 2},
        {TriggerFolderDelete, "Folder Delete", "Folder deleted", "Folder Deleted", "PUTGICDRS", 2},
    };
    for (const auto& test : cases)
    {
        EXPECT_EQ(Utf8(GetTriggerEventKeyName(test.event)), test.key);
        EXPECT_EQ(Utf8(g_triggerEventDisplayNames[test.event]), test.display);
        EXPECT_EQ(Utf8(GetTriggerTitleName(test.event)), test.title);
        EXPECT_EQ(Utf8(GetSubstitutionLetters(test.event)), test.letters);
        EXPECT_EQ(GetActionChoices(test.event).size(), test.choices) << test.key;
        // Relies on the two authentication events having the lowest numbers. An event inserted
        // before them would break this comparison.
        EXPECT_EQ(IsAuthenticationEvent(test.event), test.event <= TriggerFailedAuthentication) << test.key;
    }
    // Numbers outside the event table, on either side, give an empty name and not a failure.
    EXPECT_EQ(Utf8(GetTriggerEventKeyName(10)), "");
    EXPECT_EQ(Utf8(GetTriggerEventKeyName(-1)), "");
    // The display name table has one entry past the last event, and it is empty, so this index is
    // valid to read.
    EXPECT_EQ(Utf8(g_triggerEventDisplayNames[kTriggerEventCount]), "");
    const std::vector<TriggerActionChoice> upload = GetActionChoices(TriggerUpload);
    EXPECT_EQ(Utf8(upload[2].caption), "File Operation");
    EXPECT_EQ(Utf8(upload[3].type), "Transfer");

    // Each help lists its codes one a line; a meaning of two lines goes on after a tab.
    EXPECT_EQ(Utf8(GetSubstitutionHelp(TriggerLogin)),
              "%D\tDate of occurrence\r\n%G\tSource port\r\n%I\tIP address of user\r\n%S\tSession ID\r\n"
              "%T\tTime of occurrence\r\n%U\tUser");
    // The help is sorted by code and not by the order of the letters: download has the letters
    // PUTGIBCEDRS, yet its help starts with %B, %C and %D. Position 0 in rfind ties the text to
    // the start.
    const std::string download = Utf8(GetSubstitutionHelp(TriggerDownload));
    EXPECT_EQ(download.rfind("%B\tBytes read or written\r\n%C\tError code: 0 indicates success, any other number is "
                             "an\r\n\toperating system error code\r\n%D\t",
                             0),
              0u)
        << download;
    EXPECT_NE(Utf8(GetSubstitutionHelp(TriggerFileRename)).find("%O\tOld path (complete file pathname)\r\n"
                                                                "%P\tCurrent path (complete file pathname)"),
              std::string::npos);
    // File operations have a help of their own in which case matters: %D is the day and %h the
    // hour.
    EXPECT_NE(Utf8(GetFileOperationHelp()).find("%D\tTwo-digit day of the month\r\n%h\tTwo-digit hour"),
              std::string::npos);
}

TEST(TriggerActionInfo, SubstitutionCodesAreCheckedWithTheirCase)
{
    // A null message means the text passes. There is no escape for a percent sign: in 100%% the
    // second sign is read as the code, and a sign at the end is reported as a bare %. For the same
    // text with %P and %O, only the letters decide, so it fails for an upload and passes for a
    // rename.
    const struct
    {
        const char16_t* text;
        const char16_t* letters;
        bool emptyAllowed;
        const char* message;
    } cases[] = {
        {u"notify %U at %T", u"UTGIDS", false, nullptr},
        {u"notify %u", u"UTGIDS", false, "%u is not a valid substitution."},
        {u"100%%", u"UTGIDS", false, "%% is not a valid substitution."},
        {u"ends in %", u"UTGIDS", false, "% is not a valid substitution."},
        {u"%P", u"", false, "%P is not a valid substitution."},
        {u"copy %P from %O", u"PUTGIBCDRS", false, "%O is not a valid substitution."},
        {u"copy %P from %O", u"PUTGICODRS", false, nullptr},
        {u"", u"UTGIDS", false, "Command cannot be empty."},
        {u"", u"UTGIDS", true, nullptr},
    };
    for (const auto& test : cases)
    {
        // A new dialog for each case starts with no messages, so a text left from an earlier case
        // cannot satisfy the comparison.
        FieldDialog dialog;
        dialog.text = test.text;
        dialog.letters = test.letters;
        dialog.emptyAllowed = test.emptyAllowed;
        // UpdateData returns FALSE when the exchange fails, so passed is false exactly when the
        // check refused the text.
        const bool passed = dialog.UpdateData(TRUE) != FALSE;
        const std::string label = Utf8(VUnicodeString(test.text));
        EXPECT_EQ(passed, test.message == nullptr) << label;
        if (test.message != nullptr)
        {
            EXPECT_EQ(dialog.messages, std::vector<std::string> {test.message}) << label;
            // The refusal has to move the focus to the field whose id was passed to the check.
            EXPECT_EQ(dialog.GetWidget()->focusWidget(), FindDlgItem(dialog.GetWidget(), kFieldEdit)) << label;
        }
        else
            EXPECT_TRUE(dialog.messages.empty()) << label;
        // Closes the window while the dialog object is still whole, before the loop destroys it.
        dialog.DestroyWindow();
    }
}

TEST(TriggerActionInfo, ACommandLineSplitsIntoCommandAndParametersAndJoinsBack)
{
    // The joined text may differ from the line, since joining always quotes the command: /bin/true
    // comes back as "/bin/true" in quotes. The parameters keep their own quotes, as in "two
    // words", and an empty line joins to a pair of quotes.
    const struct
    {
        const char16_t* line;
        const char16_t* command;
        const char16_t* parameters;
        const char16_t* joined;
    } cases[] = {
        {u"\"C:\\Program Files\\notify.exe\" -u %U \"two words\"", u"C:\\Program Files\\notify.exe",
         u"-u %U \"two words\"", u"\"C:\\Program Files\\notify.exe\" -u %U \"two words\""},
        {u"/usr/bin/logger -t dravik", u"/usr/bin/logger", u"-t dravik", u"\"/usr/bin/logger\" -t dravik"},
        {u"/bin/true", u"/bin/true", u"", u"\"/bin/true\""},
        {u"\"/opt/my tool\"", u"/opt/my tool", u"", u"\"/opt/my tool\""},
        {u"", u"", u"", u"\"\""},
    };
    for (const auto& test : cases)
    {
        VUnicodeString command;
        VUnicodeString parameters;
        // The two halves come back through the references, and the same two strings are then
        // joined again below.
        SplitCommandLine(VUnicodeString(test.line), command, parameters);
        const std::string label = Utf8(VUnicodeString(test.line));
        EXPECT_EQ(Utf8(command), Utf8(VUnicodeString(test.command))) << label;
        EXPECT_EQ(Utf8(parameters), Utf8(VUnicodeString(test.parameters))) << label;
        EXPECT_EQ(Utf8(JoinCommandLine(command, parameters)), Utf8(VUnicodeString(test.joined))) << label;
    }
    // The command's own quotes are dropped; it is quoted once.
    EXPECT_EQ(Utf8(JoinCommandLine(VUnicodeString(u"\"a\"b"), VUnicodeString())), "\"ab\"");
}

TEST(TriggerActionInfo, EachKindShowsItsTextsOnACopyOfTheDefinition)
{
    // The 5 is the wait of the command, which is checked at the end to survive a change of the
    // command line.
    ActionInfoCommand command(u"\"/opt/my tool\" --user %U", 5);
    ActionInfoEmail email;
    email.m_from = u"dravik@example.com";
    email.m_to = u"admin@example.com";
    ActionInfoFileOps fileOp;
    fileOp.m_operation = u"Move";
    fileOp.m_destinationFolder = u"C:\\out";
    fileOp.m_destinationFilename = u"%U.txt";
    ActionInfoTransfer transfer;
    transfer.m_transferUsername = u"backup";
    transfer.m_hostname = u"files.example.com";
    // The expected texts show how each kind is put together: the file operation joins folder and
    // filename with a backslash, and the transfer reads user@host#port, with 22 as the port of a
    // new transfer.
    const struct
    {
        const ActionInfo* definition;
        const char* command;
        const char* parameters;
    } cases[] = {
        {&command, "/opt/my tool", "--user %U"},
        {&email, "Send email", "From: dravik@example.com To: admin@example.com"},
        {&fileOp, "Move", "C:\\out\\%U.txt"},
        {&transfer, "SFTP Transfer", "backup@files.example.com#22"},
    };
    for (const auto& test : cases)
    {
        std::unique_ptr<TriggerActionInfo> record = CreateTriggerActionInfo(*test.definition);
        ASSERT_NE(record, nullptr) << test.command;
        EXPECT_EQ(Utf8(record->GetCommandText()), test.command);
        EXPECT_EQ(Utf8(record->GetParametersText()), test.parameters);
        // Comparing the addresses proves that the record has a copy, and the next line that the
        // copy has the same content. Edits in a record can then be dropped without touching the
        // stored trigger.
        EXPECT_NE(&record->GetDefinition(), test.definition);
        EXPECT_FALSE(record->GetDefinition() != *test.definition) << test.command;
    }
    auto record = std::make_unique<TriggerActionInfoCommand>(command);
    record->SetCommandLine(VUnicodeString(u"/bin/echo"), VUnicodeString(u"%U"));
    EXPECT_EQ(Utf8(record->Command().m_commandLine), "\"/bin/echo\" %U");
    // Only the copy in the record was given the new line. The original keeps its text, so the
    // caller has to take the definition from the record to keep the change.
    EXPECT_EQ(Utf8(command.m_commandLine), "\"/opt/my tool\" --user %U");
    EXPECT_EQ(record->Command().m_wait, 5u);

    // A new record holds a new definition of its kind; a type the editors do not know has none.
    std::unique_ptr<TriggerActionInfo> fresh = CreateNewTriggerActionInfo(u"transfer");
    ASSERT_NE(fresh, nullptr);
    // The kind is found regardless of case, and the definition has the usual spelling: "transfer"
    // gives "Transfer".
    EXPECT_EQ(Utf8(fresh->GetDefinition().m_type), "Transfer");
    EXPECT_FALSE(static_cast<TriggerActionInfoTransfer&>(*fresh).Transfer().m_acceptHostKey);
    ActionInfoEmail unknown;
    // The record is chosen by the type text and not by the C++ class: this is still an
    // ActionInfoEmail, but as "Fax" it gets no record. Callers must therefore be ready for null
    // from both functions.
    unknown.m_type = u"Fax";
    EXPECT_EQ(CreateTriggerActionInfo(unknown), nullptr);
    EXPECT_EQ(CreateNewTriggerActionInfo(u"Fax"), nullptr);
}
