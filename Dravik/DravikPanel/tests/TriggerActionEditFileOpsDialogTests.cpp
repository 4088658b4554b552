/*
 * Runs the file operation editor against real folders and checks the stored record, the message
 * boxes and the disk. The first test follows the filename hint, which is shown as grey text but
 * must never be stored as a name, and the check of the codes in a name. The second follows the
 * question about a missing destination folder through the answers No and Yes and through a folder
 * that cannot be made. Within each test one record passes through several editors in turn, so each
 * later step starts from what the earlier one saved.
 */
#include "PanelTestDialog.h"
#include "TestTools.h"
#include "TriggerActionEditFileOpsDialog.h"
#include "TriggerActionInfo.h"
#include "TriggerEvents.h"

#include <QComboBox>

#include <filesystem>

namespace
{
struct FileOpsEditor : TriggerActionEditFileOpsDialog
{
    FileOpsEditor(bool adding, TriggerActionInfoFileOp& record)
        : TriggerActionEditFileOpsDialog(GetTriggerTitleName(TriggerUpload), adding, &record, nullptr)
    {
    }
};

// The hint is ordinary text in the line edit, not a Qt placeholder, so text() returns it. The grey
// text colour is what sets it apart from a name the user typed.
bool Greyed(QLineEdit* edit)
{
    return edit->palette().color(QPalette::Text) == QColor(128, 128, 128);
}

const char* const kHint = "Enter different filename";
// Compared whole with the box text, so the line breaks and the space after the question mark
// count.
const char* const kCreate = "The destination folder does not exist.\r\n\r\nWould you like to create it? \r\n";
} // namespace

TEST(TriggerActionEditFileOpsDialog, ShowsTheFilenameHintAndStoresTheOperation)
{
    const std::string folder = TestFolder();
    TriggerActionInfoFileOp record;
    ModalRun run;
    FileOpsEditor editor(true, record);
    EXPECT_EQ(run.Run(editor,
                      [&](QWidget* window) {
                          EXPECT_EQ(window->windowTitle(), "Add File Uploaded FileOp");
                          auto* operation = Control<QComboBox>(window, IDC_ACTION_OPERATION);
                          EXPECT_EQ(operation->count(), 2);
                          EXPECT_EQ(operation->itemText(1), "Move");
                          EXPECT_EQ(operation->currentText(), "Copy");
                          QLineEdit* filename = ModalRun::Edit(window, IDC_ACTION_FILENAME);
                          EXPECT_EQ(filename->text(), kHint);
                          EXPECT_TRUE(Greyed(filename));
                          // An empty folder is refused; a folder of codes is taken without a question.
                          ModalRun::Click(window, IDOK);
                          // The refused OK must leave the dialog open, since the same window is
                          // filled in and saved by the next steps.
                          EXPECT_TRUE(window->isVisible());
                          EXPECT_EQ(window->focusWidget(), ModalRun::Edit(window, IDC_ACTION_FOLDER));
                          ModalRun::Type(window, IDC_ACTION_FOLDER, (folder + "/%U/%Y-%M-%D").c_str());
                          operation->setCurrentText("Move");
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    EXPECT_EQ(run.boxes, std::vector<std::string> {"The destination folder cannot be empty."});
    EXPECT_EQ(Utf8(record.FileOp().m_operation), "Move");
    EXPECT_EQ(Utf8(record.FileOp().m_destinationFolder), folder + "/%U/%Y-%M-%D");
    // The hint was still in the field when OK was clicked, so saving has to turn it into an empty
    // name.
    EXPECT_TRUE(record.FileOp().m_destinationFilename.IsEmpty());
    // A folder with codes has no fixed path until they are replaced, so saving must neither ask
    // about it nor create a folder literally named %U.
    EXPECT_FALSE(std::filesystem::exists(folder + "/%U"));

    // Entering the field takes the hint away; a name is checked for its codes and stored.
    FileOpsEditor named(false, record);
    run.Run(named, [](QWidget* window) {
        EXPECT_EQ(Control<QComboBox>(window, IDC_ACTION_OPERATION)->currentText(), "Move");
        QLineEdit* filename = ModalRun::Edit(window, IDC_ACTION_FILENAME);
        filename->setFocus();
        EXPECT_EQ(filename->text(), "");
        EXPECT_FALSE(Greyed(filename));
        ModalRun::Edit(window, IDC_ACTION_FOLDER)->setFocus();
        EXPECT_EQ(filename->text(), kHint);
        EXPECT_TRUE(Greyed(filename));
        ModalRun::Type(window, IDC_ACTION_FILENAME, "%X.txt");
        Control<QCheckBox>(window, IDC_ACTION_OVERWRITE)->click();
        ModalRun::Click(window, IDOK);
        // The refusal of %X keeps the window open and returns the focus to the name, which is then
        // cleared and typed anew. The overwrite box was clicked once before the refusal and must
        // still be ticked at the second OK.
        EXPECT_EQ(window->focusWidget(), filename);
        filename->clear();
        ModalRun::Type(window, IDC_ACTION_FILENAME, "%U-%h%m%s%t.txt");
        ModalRun::Click(window, IDOK);
    });
    // The run is shared by both editors and its boxes add up, so the first entry is still the
    // empty folder message and the new one is at the back.
    EXPECT_EQ(run.boxes.back(), "%X is not a valid substitution.");
    EXPECT_EQ(Utf8(record.FileOp().m_destinationFilename), "%U-%h%m%s%t.txt");
    EXPECT_TRUE(record.FileOp().m_overwrite);
}

TEST(TriggerActionEditFileOpsDialog, OffersToCreateAMissingFolderOnce)
{
    const std::string declined = TestFolder() + "/declined/inbox";
    const std::string accepted = TestFolder() + "/accepted/inbox";
    TriggerActionInfoFileOp record;
    {
        // The argument is the answer given to message boxes. The block ends this run before
        // another one is built with IDYES.
        ModalRun run(IDNO);
        FileOpsEditor editor(true, record);
        EXPECT_EQ(run.Run(editor,
                          [&](QWidget* window) {
                              ModalRun::Type(window, IDC_ACTION_FOLDER, declined.c_str());
                              ModalRun::Click(window, IDOK);
                          }),
                  IDOK);
        EXPECT_EQ(run.boxes, std::vector<std::string> {kCreate});
        EXPECT_FALSE(std::filesystem::exists(declined));
        // Answering No declines the creation only; the dialog still closes with IDOK and the path
        // is stored.
        EXPECT_EQ(Utf8(record.FileOp().m_destinationFolder), declined);

        // The stored folder, still missing, is not asked about again.
        FileOpsEditor reopened(false, record);
        EXPECT_EQ(run.Run(reopened, [](QWidget* window) { ModalRun::Click(window, IDOK); }), IDOK);
        // The count stays at 1 because the folder was not changed: the question belongs to a newly
        // entered path, not to each save.
        EXPECT_EQ(run.boxes.size(), 1u);
    }
    ModalRun run(IDYES);
    FileOpsEditor editor(false, record);
    run.Run(editor, [&](QWidget* window) {
        // The editor opens with the declined folder in the field, so it is emptied before the new
        // path is typed.
        ModalRun::Edit(window, IDC_ACTION_FOLDER)->clear();
        ModalRun::Type(window, IDC_ACTION_FOLDER, accepted.c_str());
        ModalRun::Click(window, IDOK);
    });
    EXPECT_EQ(run.boxes, std::vector<std::string> {kCreate});
    EXPECT_TRUE(std::filesystem::is_directory(accepted));
    EXPECT_EQ(Utf8(record.FileOp().m_destinationFolder), accepted);

    // A folder that cannot be made is reported, and the action is still saved.
    const std::string blocked = TestFolder() + "/file";
    // A plain file in the place of the parent folder makes it impossible to create blocked +
    // "/inbox" for every user, which taking away permissions would not do for root.
    ASSERT_EQ(RunCommand("touch " + blocked).status, 0);
    FileOpsEditor failing(false, record);
    EXPECT_EQ(run.Run(failing,
                      [&](QWidget* window) {
                          ModalRun::Edit(window, IDC_ACTION_FOLDER)->clear();
                          ModalRun::Type(window, IDC_ACTION_FOLDER, (blocked + "/inbox").c_str());
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    // One box came from the accepted folder above, then this run adds the question and the error:
    // 1 + 2 = 3, with the error at index 2.
    ASSERT_EQ(run.boxes.size(), 3u);
    // rfind with position 0 can match at the start only, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(run.boxes[2].rfind("The file cannot be created because it already exists.", 0), 0u) << run.boxes[2];
    EXPECT_EQ(Utf8(record.FileOp().m_destinationFolder), blocked + "/inbox");
}
