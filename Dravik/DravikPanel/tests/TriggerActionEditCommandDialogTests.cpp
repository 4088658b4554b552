#include "PanelTestDialog.h"
#include "TriggerActionEditCommandDialog.h"
#include "TriggerActionInfo.h"
#include "TriggerEvents.h"

namespace
{
struct CommandEditor : TriggerActionEditCommandDialog
{
    CommandEditor(int event, bool adding, TriggerActionInfoCommand& record)
        : TriggerActionEditCommandDialog(GetTriggerTitleName(event), adding, &record, GetSubstitutionLetters(event),
                                         GetSubstitutionHelp(event), event != TriggerFailedAuthentication, nullptr)
    {
    }
};
} // namespace

TEST(TriggerActionEditCommandDialog, OpensAQuotedProgramApartFromItsParametersAndStoresThemBack)
{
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
    EXPECT_EQ(Utf8(record.Command().m_commandLine), "\"C:\\Program Files\\notify.exe\" -u %U  \"two words\"");

    // A program without parameters is stored quoted, alone.
    CommandEditor changed(TriggerUpload, false, record);
    run.Run(changed, [](QWidget* window) {
        ModalRun::Edit(window, IDC_ACTION_COMMAND)->clear();
        ModalRun::Type(window, IDC_ACTION_COMMAND, "/usr/bin/logger");
        ModalRun::Edit(window, IDC_ACTION_PARAMETERS)->clear();
        ModalRun::Click(window, IDOK);
    });
    EXPECT_EQ(Utf8(record.Command().m_commandLine), "\"/usr/bin/logger\"");
    EXPECT_TRUE(run.boxes.empty());
}

TEST(TriggerActionEditCommandDialog, AcceptsOnlyTheEventsCodes)
{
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
        TriggerActionInfoCommand record;
        ModalRun run;
        CommandEditor editor(test.event, true, record);
        const INT_PTR result = run.Run(editor, [&](QWidget* window) {
            ModalRun::Type(window, IDC_ACTION_COMMAND, test.command);
            ModalRun::Type(window, IDC_ACTION_PARAMETERS, test.parameters);
            ModalRun::Click(window, IDOK);
            if (test.message != nullptr)
            {
                EXPECT_EQ(window->focusWidget(), ModalRun::Edit(window, test.field)) << test.parameters;
            }
        });
        EXPECT_EQ(result, test.message == nullptr ? IDOK : IDCANCEL) << test.command << " " << test.parameters;
        EXPECT_EQ(run.boxes, test.message == nullptr ? std::vector<std::string> {}
                                                     : std::vector<std::string> {test.message});
        if (test.message == nullptr)
        {
            EXPECT_EQ(Utf8(record.Command().m_commandLine),
                      std::string("\"") + test.command + "\" " + test.parameters);
        }
        else
        {
            EXPECT_TRUE(record.Command().m_commandLine.IsEmpty());
        }
    }
}
