/*
 * Edits the settings of the internal user database: its switch, its file and the system account
 * name and password that go with it. The constructor copies the settings into members,
 * DoDataExchange moves these to and from the controls, and a saving exchange checks the account
 * and writes the settings back. The button handlers change only members and control texts, then
 * call OnChange and leave the settings to the next exchange. Ticking or clearing the box also
 * shows or hides the User Database page at once.
 */
#include "AdvancedPage.h"

#include "AccountPicker.h"
#include "PageHelpers.h"
#include "TemplateParts.h"
#include "UserDatabaseFileDialog.h"
#include "UserDbPage.h"
#include "VirtualRootsPage.h"

#include "DravikPanelMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VLsaLookup.h"
#include "Core/VSid.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VMessageBox.h"
#include "PanelKit/VPropertyTreeDialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
void BuildAdvancedPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* group = new QGroupBox(QStringLiteral("User &database"), window);
    auto* grid = new QGridLayout(group);
    AddControl(grid, new QCheckBox(QStringLiteral("&Enable user database"), group), IDC_ADVANCED_ENABLE_DATABASE, 0, 0,
               3);
    auto* userName = new QLineEdit(group);
    auto* userLabel = AddControl(grid, new QLabel(QStringLiteral("System &username:"), group),
                                 IDC_ADVANCED_USER_NAME_LABEL, 1, 0);
    // The buddy lets the label's mnemonic, Alt+U, move the focus to the edit field.
    userLabel->setBuddy(userName);
    AddControl(grid, userName, IDC_ADVANCED_USER_NAME, 1, 1);
    AddControl(grid, new QPushButton(QStringLiteral("..."), group), IDC_ADVANCED_PICK_USER, 1, 2);
    auto* password = new QLineEdit(group);
    password->setEchoMode(QLineEdit::Password);
    auto* passwordLabel =
        AddControl(grid, new QLabel(QStringLiteral("&Password:"), group), IDC_ADVANCED_PASSWORD_LABEL, 2, 0);
    passwordLabel->setBuddy(password);
    AddControl(grid, password, IDC_ADVANCED_PASSWORD, 2, 1);
    AddControl(grid, new QLabel(QStringLiteral("Database file"), group), IDC_ADVANCED_FILE_LABEL, 3, 0);
    // Only "Create Database" changes the file, so the field is never editable.
    AddControl(grid, new QLineEdit(group), IDC_ADVANCED_FILE, 3, 1)->setEnabled(false);
    AddControl(grid, new QPushButton(QStringLiteral("&Create Database"), group), IDC_ADVANCED_CREATE_DATABASE, 3, 2);
    layout->addWidget(group);
    layout->addStretch();
}
DRAVIK_DIALOG_TEMPLATE(1181, u"Advanced\nAdvanced", WS_CHILD, BuildAdvancedPage);

// The name held by the database object wins over the setting's own value, which serves only when
// there is no such object.
VUnicodeString StoredFileName(CorvaneConfig* config)
{
    IUserDatabase* database = config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    return database != nullptr ? database->GetFilename() : config->m_userDatabaseFile.GetValue();
}
} // namespace

// The initialiser of m_placeholder reads m_userName, so the class must declare m_userName first:
// members are initialised in declaration order, not in the order of this list. The placeholder is
// told that a password is stored only when both the name and the password are non-empty.
AdvancedPage::AdvancedPage(CorvaneConfig* config, UserDbPage* userDbPage, VirtualRootsPage* virtualRootsPage,
                           IPropertyTreeDialog* dialog)
    : VPropertyTreePage(IDD_ADVANCED_PAGE), m_fileName(StoredFileName(config)),
      m_userName(config->m_userDatabaseLocalUserName.GetValue()), m_config(config),
      m_enabled(config->m_enableUserDatabase.GetValue()),
      m_placeholder(!m_userName.IsEmpty() && !config->m_userDatabaseLocalUserPassword.GetValue().IsEmpty()),
      m_userDbPage(userDbPage), m_virtualRootsPage(virtualRootsPage), m_dialog(dialog)
{
    m_password = m_placeholder.InitialText();
}

BOOL AdvancedPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    m_passwordEdit.SubclassDlgItem(IDC_ADVANCED_PASSWORD, this);
    m_placeholder.Watch(this, {IDC_ADVANCED_PASSWORD});
    return TRUE;
}

void AdvancedPage::UpdateControls()
{
    const BOOL enabled = m_enabled ? TRUE : FALSE;
    // The file field is left out because it stays disabled in both states, and the check box
    // because it must remain usable to switch the database on again.
    for (int id : {IDC_ADVANCED_FILE_LABEL, IDC_ADVANCED_CREATE_DATABASE, IDC_ADVANCED_PICK_USER,
                   IDC_ADVANCED_PASSWORD_LABEL, IDC_ADVANCED_USER_NAME_LABEL, IDC_ADVANCED_USER_NAME,
                   IDC_ADVANCED_PASSWORD})
        if (CWnd* control = GetDlgItem(id))
            control->EnableWindow(enabled);
}

void AdvancedPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_ADVANCED_FILE, m_fileName);
    DDX_Text(exchange, IDC_ADVANCED_USER_NAME, m_userName);
    DDX_Text(exchange, IDC_ADVANCED_PASSWORD, m_password);
    DDX_Check(exchange, IDC_ADVANCED_ENABLE_DATABASE, m_enabled);
    // The setting takes the file at once, in either direction, and reads it; the User Database page shows the new
    // file when it is next shown.
    if (!(m_config->m_userDatabaseFile.GetValue() == m_fileName))
    {
        m_config->m_userDatabaseFile.SetFilename(m_fileName);
        // Reset after SetFilename, so that the setting already has the new file when the page
        // drops the old one.
        m_userDbPage->ResetDatabase();
    }
    UpdateControls();
    // Loading ends here; everything below checks the input or writes settings.
    if (!exchange->m_bSaveAndValidate)
        return;
    m_config->m_enableUserDatabase.Set(m_enabled);
    m_virtualRootsPage->UpdateOpenEditor();
    // Switched off, the account is neither checked nor written, and the file's permissions are left alone.
    if (!m_enabled)
        return;
    IUserDatabase* database = m_config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    if (database != nullptr && database->HasUsers() && (m_userName.IsEmpty() || m_password.IsEmpty()))
    {
        VReportMessageParams required(MSG_PANEL_SYSTEM_ACCOUNT_REQUIRED);
        VMessageBox(this, &required, MB_OK | MB_ICONWARNING);
    }
    // An empty name skips the lookup and is stored as it is. The SID is not used afterwards; only
    // the kind of account decides.
    if (!m_userName.IsEmpty())
    {
        VLsaNameLookup lookup;
        PSID sid = nullptr;
        SID_NAME_USE use = SidTypeUnknown;
        const bool found = lookup.LookupName(m_userName, sid, use);
        if (!AcceptSystemAccount(found, use))
        {
            // AcceptSystemAccount has already shown the reason. Preparing the user name control
            // makes Fail return the focus to it, and as Fail throws, the stored name and password
            // stay as they were.
            exchange->PrepareEditCtrl(IDC_ADVANCED_USER_NAME);
            exchange->Fail();
        }
    }
    m_config->m_userDatabaseLocalUserName.Set(m_userName);
    // An untouched field holds the placeholder's initial text and not a typed password, so writing
    // it would overwrite the stored one.
    if (!m_placeholder.IsUnchanged())
        m_config->m_userDatabaseLocalUserPassword.Set(m_password);
    DDV_SecureFilePermissions(exchange, m_fileName, IDC_ADVANCED_CREATE_DATABASE);
}

// Shared by saving and by the account picker. A group is refused even though it exists:
// "Administrators" is found, but as an alias and not as SidTypeUser, so the not-a-user reason is
// shown. For a name or SID that is not found the reason is the thread's last error, so callers
// must call this straight after the lookup, before anything else can change that error.
bool AdvancedPage::AcceptSystemAccount(bool found, SID_NAME_USE use)
{
    if (found && use == SidTypeUser)
        return true;
    VReportMessageParams reason(found ? MSG_PANEL_SYSTEM_ACCOUNT_NOT_USER : GetLastError());
    VReportMessageParams invalid(MSG_PANEL_SYSTEM_ACCOUNT_INVALID);
    invalid.AddString(reason.GetText());
    VMessageBox(this, &invalid, MB_OK | MB_ICONERROR);
    return false;
}

BOOL AdvancedPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (code == BN_CLICKED && id == IDC_ADVANCED_ENABLE_DATABASE)
        OnEnableUserDatabase();
    else if (code == BN_CLICKED && id == IDC_ADVANCED_CREATE_DATABASE)
        OnCreateDatabase();
    else if (code == BN_CLICKED && id == IDC_ADVANCED_PICK_USER)
        OnPickSystemUser();
    else if (code == EN_CHANGE &&
             (id == IDC_ADVANCED_FILE || id == IDC_ADVANCED_USER_NAME || id == IDC_ADVANCED_PASSWORD))
        OnChange();
    else
        return VPropertyTreePage::OnCommand(wParam, lParam);
    // Handled notifications stop here; any other id or code has gone to the base class.
    return TRUE;
}

void AdvancedPage::OnEnableUserDatabase()
{
    // Only the switch follows the box: what was typed into the other fields stays there.
    m_enabled = IsBoxTicked(this, IDC_ADVANCED_ENABLE_DATABASE);
    UpdateControls();
    // The page appears or disappears at once, but the setting itself is written only by a saving
    // exchange.
    if (m_enabled)
        m_dialog->ShowPage(m_userDbPage);
    else
        m_dialog->HidePage(m_userDbPage);
    OnChange();
}

void AdvancedPage::OnCreateDatabase()
{
    IUserDatabase* database = m_config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    // Taken before the dialog opens, because the dialog works on the database object itself and
    // can leave another name in it.
    const VUnicodeString inUse = database->GetFilename();
    UserDatabaseFileDialog dialog(database, m_fileName, this);
    if (dialog.DoModal() != IDOK)
    {
        // The database keeps a name it failed to create; its users must still be written to the file in use.
        database->SetFilename(inUse);
        return;
    }
    // The setting still has the old file; the next DoDataExchange sees the difference and calls
    // SetFilename. The control must get the name too, since a saving exchange reads the control's
    // text back into m_fileName and would otherwise restore the old one.
    m_fileName = dialog.GetFileName();
    GetDlgItem(IDC_ADVANCED_FILE)->SetWindowText(m_fileName);
    OnChange();
}

void AdvancedPage::OnPickSystemUser()
{
    WindowsObjectPicker picker(this, true);
    if (picker.Show() != WindowsObjectPicker::Chosen)
        return;
    VSid sid;
    picker.GetSelectedAccounts(sid);
    // A choice that gives no SID ends quietly and leaves the field alone.
    if (sid.IsNull())
        return;
    VLsaSidLookup lookup;
    VUnicodeString name;
    SID_NAME_USE use = SidTypeUnknown;
    // The chosen SID is turned back into a name, so the field gets the lookup's spelling and not
    // the text of the selection. The kind is checked here as well, although the picker was asked
    // for users only.
    const bool found = lookup.LookupSid(sid, name, use);
    if (!AcceptSystemAccount(found, use))
        return;
    // Only the control changes; m_userName follows when a saving exchange reads it, and the name
    // is then looked up once more.
    GetDlgItem(IDC_ADVANCED_USER_NAME)->SetWindowText(name);
    OnChange();
}
