/*
 * Builds and runs the dialog that names the user database's file. Text moves between the edit and
 * m_fileName in DoDataExchange; a saving exchange, from OK or after browsing, first checks the
 * name with DDV_DatabaseFileName and then has the database create the file if it is missing. A
 * refusal at either step is reported against the name edit. The database pointer is only borrowed,
 * so the database must outlive the dialog.
 */
#include "UserDatabaseFileDialog.h"

#include "TemplateParts.h"
#include "Validators.h"

#include "DravikPanelMessages.h"

#include "Config/UserDatabaseFile.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VFileDialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace
{
void BuildFileDialog(QWidget* window)
{
    auto* grid = new QGridLayout(window);
    auto* edit = new QLineEdit(window);
    auto* label = new QLabel(QStringLiteral("&Filename:"), window);
    label->setBuddy(edit);
    grid->addWidget(label, 0, 0);
    AddControl(grid, edit, IDC_USER_DATABASE_FILE_NAME, 0, 1);
    AddControl(grid, new QPushButton(QStringLiteral("..."), window), IDC_USER_DATABASE_FILE_BROWSE, 0, 2);
    grid->addLayout(AddOkCancelRow(window), 1, 0, 1, 3);
    window->resize(460, 90);
}
DRAVIK_DIALOG_TEMPLATE(1178, u"User Database File", WS_CAPTION, BuildFileDialog);

// The directory flag is one bit among others, so it is masked rather than compared: a hidden
// folder has attributes 0x12, and 0x12 & 0x10 is not zero.
bool IsFolder(const BY_HANDLE_FILE_INFORMATION& information)
{
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
} // namespace

UserDatabaseFileDialog::UserDatabaseFileDialog(IUserDatabase* database, const WCHAR* fileName, CWnd* parent)
    : CDialog(IDD_USER_DATABASE_FILE, parent), m_fileName(fileName), m_database(database)
{
}

BOOL UserDatabaseFileDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    AddAutoComplete(GetDlgItem(IDC_USER_DATABASE_FILE_NAME), false);
    return TRUE;
}

bool UserDatabaseFileDialog::DDV_DatabaseFileName(CDataExchange* exchange, const VUnicodeString& name)
{
    if (name.IsEmpty())
        return true;
    BY_HANDLE_FILE_INFORMATION information {};
    bool usable = false;
    if (VQueryFileInformation(name, information) == 0)
        usable = !IsFolder(information);
    else
        usable = VQueryFileInformation(VGetParentPath(name), information) == 0 && IsFolder(information);
    if (usable || exchange == nullptr)
        return usable;
    VReportMessageParams message(MSG_PANEL_DENY_HOSTS_FILE_FOLDER);
    message.AddString(name);
    DDV_FailWithMessage(exchange, &message, IDC_USER_DATABASE_FILE_NAME);
}

void UserDatabaseFileDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_USER_DATABASE_FILE_NAME, m_fileName);
    if (!exchange->m_bSaveAndValidate)
        return;
    // This check has to come before the creation below: a refused name ends the exchange here, so
    // no file is made for it.
    DDV_DatabaseFileName(exchange, m_fileName);
    BY_HANDLE_FILE_INFORMATION information {};
    if (VQueryFileInformation(m_fileName, information) == 0 || m_database->CreateDatabaseFile(m_fileName))
        return;
    VReportMessageParams message(MSG_PANEL_USER_DATABASE_FOLDER_NOT_WRITABLE);
    DDV_FailWithMessage(exchange, &message, IDC_USER_DATABASE_FILE_NAME);
}

void UserDatabaseFileDialog::OnBrowse()
{
    CWnd* edit = GetDlgItem(IDC_USER_DATABASE_FILE_NAME);
    VFileDialog dialog(true, u".txt", edit->GetWindowText(), OFN_HIDEREADONLY | OFN_SHOWHELP,
                       u"Text Files (*.txt)|*.txt||", this);
    if (dialog.DoModal() != IDOK)
        return;
    // The edit must show the new path before UpdateData runs, because the exchange reads the name
    // back from the edit into m_fileName.
    edit->SetWindowText(dialog.GetPathName());
    m_fileName = dialog.GetPathName();
    // A new name is checked and its file made at once.
    UpdateData(TRUE);
}

BOOL UserDatabaseFileDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED || LOWORD(wParam) != IDC_USER_DATABASE_FILE_BROWSE)
        return CDialog::OnCommand(wParam, lParam);
    OnBrowse();
    return TRUE;
}
