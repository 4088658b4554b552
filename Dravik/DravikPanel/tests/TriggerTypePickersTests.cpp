/*
 * Checks the two dialogs that pick a trigger's event and its action. Each run hands ModalRun a
 * callback that receives the dialog's window, compares the combo box with the expected rows and,
 * where a choice is made, clicks OK. The choice is read from the dialog object after the run has
 * returned: an index for events, a type name for actions. The action rows depend on the event,
 * since GetActionChoices supplies them to the dialog's constructor.
 */
#include "PanelTestDialog.h"
#include "SelectTriggerActionDialog.h"
#include "SelectTriggerTypeDialog.h"
#include "TriggerEvents.h"

#include <QComboBox>

namespace
{
// Keeps the row order, so comparing the result with a list checks order and count as well as the
// texts.
QStringList Items(QComboBox* list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->itemText(i);
    return items;
}
} // namespace

TEST(SelectTriggerTypeDialog, OffersTheTenEventsFromLoginAndGivesTheChosenIndex)
{
    ModalRun run;
    SelectTriggerTypeDialog dialog;
    EXPECT_EQ(run.Run(dialog,
                      [](QWidget* window) {
                          EXPECT_EQ(window->windowTitle(), "Select Trigger");
                          auto* list = Control<QComboBox>(window, IDC_TRIGGER_TYPE_LIST);
                          EXPECT_EQ(Items(list), QStringList({"Login", "Logout", "Authentication failed",
                                                              "File uploaded", "File downloaded", "File renamed",
                                                              "File deleted", "Folder created", "Folder renamed",
                                                              "Folder deleted"}));
                          EXPECT_EQ(list->currentIndex(), 0);
                          // The enumerator is used directly as a row number, so the rows must stay
                          // in the order of the trigger events.
                          list->setCurrentIndex(TriggerFolderCreate);
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    EXPECT_EQ(dialog.m_selectedIndex, TriggerFolderCreate);

    // Opened again on that index, it starts there.
    EXPECT_EQ(run.Run(dialog,
                      [](QWidget* window) {
                          // This callback clicks nothing, and the run then ends with IDCANCEL.
                          EXPECT_EQ(Control<QComboBox>(window, IDC_TRIGGER_TYPE_LIST)->currentIndex(),
                                    TriggerFolderCreate);
                      }),
              IDCANCEL);
}

TEST(SelectTriggerActionDialog, OffersTheEventsKindsFromTheFirstAndGivesTheChosenType)
{
    ModalRun run;
    SelectTriggerActionDialog login(GetActionChoices(TriggerLogin));
    EXPECT_EQ(run.Run(login,
                      [](QWidget* window) {
                          EXPECT_EQ(window->windowTitle(), "Select Trigger Action");
                          auto* list = Control<QComboBox>(window, IDC_TRIGGER_ACTION_LIST);
                          EXPECT_EQ(Items(list), QStringList({"Command", "Send Email"}));
                          EXPECT_EQ(list->currentText(), "Command");
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    EXPECT_EQ(Utf8(login.GetSelectedType()), "Command");

    // The caption shown and the type returned differ: "Send Email" on screen comes back as
    // "Email". "Command", the same in both, is covered by the login case.
    const struct
    {
        const char* caption;
        const char* type;
    } choices[] = {{"Send Email", "Email"}, {"File Operation", "FileOp"}, {"SFTP Transfer", "Transfer"}};
    for (const auto& choice : choices)
    {
        // A new dialog for each choice keeps the previous selection from carrying over.
        SelectTriggerActionDialog upload(GetActionChoices(TriggerUpload));
        EXPECT_EQ(run.Run(upload,
                          [&](QWidget* window) {
                              auto* list = Control<QComboBox>(window, IDC_TRIGGER_ACTION_LIST);
                              EXPECT_EQ(Items(list), QStringList({"Command", "Send Email", "File Operation",
                                                                  "SFTP Transfer"}));
                              list->setCurrentText(QString::fromUtf8(choice.caption));
                              ModalRun::Click(window, IDOK);
                          }),
                  IDOK);
        EXPECT_EQ(Utf8(upload.GetSelectedType()), choice.type);
    }
}
