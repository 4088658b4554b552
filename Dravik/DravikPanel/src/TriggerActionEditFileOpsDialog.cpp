/*
 * Builds the editor for copying or moving a file and carries its settings between the controls and
 * the record. OnInitDialog fills the operation list before the first exchange, and DoDataExchange
 * loads the controls or, on saving, checks the input and writes the record last. The filename box
 * can show a hint instead of a name, so its text is read together with m_placeholder. While
 * saving, the user may also be asked whether a missing destination folder should be created.
 */
#include "TriggerActionEditFileOpsDialog.h"

#include "DravikPanelMessages.h"
#include "TemplateParts.h"
#include "TriggerActionInfo.h"
#include "TriggerEvents.h"

#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VMessageBox.h"
#include "Win32/Errors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
constexpr WCHAR kFilenameHint[] = u"Enter different filename";

void BuildFileOpsEditor(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* grid = new QGridLayout;
    AddLabelledField(grid, "&Operation:", new QComboBox, IDC_ACTION_OPERATION, 0);
    AddLabelledField(grid, "&Destination Folder:", new QLineEdit, IDC_ACTION_FOLDER, 1);
    AddControl(grid, new QPushButton(QStringLiteral("...")), IDC_ACTION_FOLDER_BROWSE, 1, 2);
    AddLabelledField(grid, "Destination &Filename:", new QLineEdit, IDC_ACTION_FILENAME, 2);
    AddControl(grid, new QCheckBox(QStringLiteral("Overwrite on filename &collision")), IDC_ACTION_OVERWRITE, 3, 0, 3);
    layout->addLayout(grid);
    AddActionEditorCommonControls(window, layout, true);
}
// The number equals IDD_TRIGGER_ACTION_FILE_OPS, which the constructor passes to the base; change
// both together.
DRAVIK_DIALOG_TEMPLATE(1192, u"", WS_CAPTION, BuildFileOpsEditor);
} // namespace

// m_filename is initialised through m_placeholder, so m_placeholder must stay declared before it
// in the class: members are built in declaration order.
TriggerActionEditFileOpsDialog::TriggerActionEditFileOpsDialog(const VUnicodeString& titleName, bool adding,
                                                               TriggerActionInfoFileOp* record, CWnd* parent)
    : TriggerActionEditDialogBase(IDD_TRIGGER_ACTION_FILE_OPS, titleName, u"FileOp", adding, record,
                                  kFileOperationLetters, GetFileOperationHelp(), true, true, parent),
      m_fileOp(record), m_operation(record->FileOp().m_operation), m_folder(record->FileOp().m_destinationFolder),
      m_placeholder(kFilenameHint), m_filename(m_placeholder.InitialText(record->FileOp().m_destinationFilename)),
      m_overwrite(record->FileOp().m_overwrite)
{
}

BOOL TriggerActionEditFileOpsDialog::OnInitDialog()
{
    // The entries must exist before the base runs the first exchange, because DDX_CBStringExact
    // selects the stored operation among them.
    auto* operations = qobject_cast<QComboBox*>(FindDlgItem(GetWidget(), IDC_ACTION_OPERATION));
    operations->addItems({QStringLiteral("Copy"), QStringLiteral("Move")});
    TriggerActionEditDialogBase::OnInitDialog();
    m_placeholder.Watch(this, IDC_ACTION_FILENAME);
    AddAutoComplete(GetDlgItem(IDC_ACTION_FOLDER), true);
    return TRUE;
}

void TriggerActionEditFileOpsDialog::DoDataExchange(CDataExchange* exchange)
{
    TriggerActionEditDialogBase::DoDataExchange(exchange);
    DDX_CBStringExact(exchange, IDC_ACTION_OPERATION, m_operation);
    DDX_Text(exchange, IDC_ACTION_FOLDER, m_folder);
    DDX_Text(exchange, IDC_ACTION_FILENAME, m_filename);
    DDX_Check(exchange, IDC_ACTION_OVERWRITE, m_overwrite);
    if (!exchange->m_bSaveAndValidate)
        return;
    if (m_folder.IsEmpty())
    {
        VMessageBox(this, u"The destination folder cannot be empty.", MB_OK);
        exchange->PrepareEditCtrl(IDC_ACTION_FOLDER);
        exchange->Fail();
    }
    // This must run before the record is written, as it compares the typed folder with the stored
    // one. The folder is known not to be empty here, so the emptyAllowed argument below makes no
    // difference.
    OfferToCreateFolder();
    ValidateSubstitutions(exchange, u"The destination folder", m_folder, kFileOperationLetters, IDC_ACTION_FOLDER,
                          true);
    // While the hint is shown, m_filename holds the hint's text and not a name, so there is
    // nothing to check.
    if (!m_placeholder.IsShown())
        ValidateSubstitutions(exchange, u"The filename", m_filename, kFileOperationLetters, IDC_ACTION_FILENAME, true);
    ActionInfoFileOps& fileOp = m_fileOp->FileOp();
    fileOp.m_operation = m_operation;
    fileOp.m_destinationFolder = m_folder;
    // The text goes through Name() because it may be the hint, which must not be stored as a
    // filename.
    fileOp.m_destinationFilename = m_placeholder.Name(m_filename);
    fileOp.m_overwrite = m_overwrite;
}

// With "D:\In" stored, typing a missing "D:\Out" brings up the question, while leaving "D:\In"
// does not, even if that folder is gone.
void TriggerActionEditFileOpsDialog::OfferToCreateFolder()
{
    // A folder named by codes is made when the action runs.
    if (m_folder.Find(u'%') >= 0 || VFileInfo(static_cast<const WCHAR*>(m_folder)).Exists() ||
        m_folder == m_fileOp->FileOp().m_destinationFolder)
        return;
    VReportMessageParams question(MSG_PANEL_CREATE_DESTINATION_FOLDER);
    // The folder is created only after a Yes, since || stops at the first true operand. The code
    // goes on below only when creation was tried and failed.
    if (VMessageBox(this, &question, MB_YESNO) != IDYES || VCreateDirectoryTree(m_folder))
        return;
    // The error code is read before any other call can replace it. The failure is reported without
    // Fail(), so saving continues.
    VReportMessageParams error(GetLastError());
    VMessageBox(this, &error, MB_OK);
}

BOOL TriggerActionEditFileOpsDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (LOWORD(wParam) != IDC_ACTION_FOLDER_BROWSE || HIWORD(wParam) != BN_CLICKED)
        return TriggerActionEditDialogBase::OnCommand(wParam, lParam);
    CWnd* edit = GetDlgItem(IDC_ACTION_FOLDER);
    VUnicodeString folder(edit->GetWindowText().GetString());
    // The chosen folder goes into the edit control alone; m_folder receives it at the next
    // exchange. A cancelled browse leaves the text as it was.
    if (BrowseForLocalFolder(this, u"Select a destination folder:", folder))
        edit->SetWindowText(folder);
    return TRUE;
}
