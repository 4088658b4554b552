/*
 * Builds the dialog in Qt and edits a user through member copies of the record's texts, while the
 * group list holds pointers to the database's own groups. Adding and deleting groups changes only
 * list rows, since this dialog's RemoveEntity does nothing. The saving pass of DoDataExchange
 * checks a copy of the user, then writes the record and rebuilds its memberships from the rows.
 * UpdateButtons follows both the selection and the state of the database file.
 */
#include "InternalAddEditUserDialog.h"

#include "InternalUserGroupPickerDialog.h"
#include "TemplateParts.h"
#include "Validators.h"

#include "Config/UserDatabaseFile.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CListCtrl.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"

#include "DravikPanelMessages.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
// One table drives the four label and edit rows, so a new field needs only an entry there and a
// matching exchange in DoDataExchange.
void BuildUserDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* grid = new QGridLayout();
    const struct
    {
        const char* label;
        int id;
        bool secret;
    } fields[] = {{"&Username:", IDC_USER_DATABASE_USER_NAME, false},
                  {"Full &name (optional):", IDC_USER_DATABASE_USER_FULL_NAME, false},
                  {"&Password:", IDC_USER_DATABASE_USER_PASSWORD, true},
                  {"&Confirm password:", IDC_USER_DATABASE_USER_CONFIRM, true}};
    int row = 0;
    for (const auto& field : fields)
    {
        auto* edit = new QLineEdit(window);
        if (field.secret)
            edit->setEchoMode(QLineEdit::Password);
        auto* label = new QLabel(QString::fromUtf8(field.label), window);
        // The buddy link lets the label's & shortcut move the focus to the edit beside it.
        label->setBuddy(edit);
        grid->addWidget(label, row, 0);
        // The row is raised only here, after the label has used it: the first field puts its label
        // at 0,0 and its edit at 0,1, and the next one starts at row 1.
        AddControl(grid, edit, field.id, row++, 1);
    }
    layout->addLayout(grid);
    layout->addLayout(AddListBesideButtons(window, IDC_USER_DATABASE_USER_GROUPS, LVS_REPORT | LVS_SHOWSELALWAYS,
                                           {{"&Add...", IDC_USER_DATABASE_USER_ADD_GROUPS},
                                            {"&Delete", IDC_USER_DATABASE_USER_DELETE_GROUPS}}));
    layout->addLayout(AddOkCancelRow(window));
    window->resize(380, 400);
}
// 1176 is the value of IDD_USER_DATABASE_USER, which the constructor passes to CDialog; the two
// must stay equal.
DRAVIK_DIALOG_TEMPLATE(1176, u"Add User", WS_CAPTION, BuildUserDialog);

const VListCtrl::RelativeColumn kGroupColumn[] = {{u"Group Membership", 1.0, LVCFMT_LEFT}};
} // namespace

// The placeholder applies only to a user with both a name and a stored password hash. It is
// declared after the two password strings and so is constructed after them, which is why its text
// is assigned in the body.
InternalAddEditUserDialog::InternalAddEditUserDialog(UserDatabaseUser* user, IUserDatabase* database, CWnd* parent)
    : CDialog(IDD_USER_DATABASE_USER, parent), m_user(user), m_name(user->GetName()),
      m_fullName(user->GetDescription()), m_password(u"", Str::Sensitive), m_confirmation(u"", Str::Sensitive),
      m_placeholder(!user->GetName().IsEmpty() && !user->GetPasswordHash().IsEmpty()), m_groups(this, false),
      m_database(database), m_isNew(user->GetName().IsEmpty())
{
    m_password = m_placeholder.InitialText();
    m_confirmation = m_placeholder.InitialText();
}

BOOL InternalAddEditUserDialog::OnInitDialog()
{
    // The base call comes first because its loading exchange attaches m_groups to the control;
    // columns and rows need that window.
    CDialog::OnInitDialog();
    // The template's caption is already "Add User", so only an edit changes it.
    if (!m_isNew)
        SetWindowText(u"Edit User");
    m_passwordEdit.SubclassDlgItem(IDC_USER_DATABASE_USER_PASSWORD, this);
    m_confirmationEdit.SubclassDlgItem(IDC_USER_DATABASE_USER_CONFIRM, this);
    m_placeholder.Watch(this, {IDC_USER_DATABASE_USER_PASSWORD, IDC_USER_DATABASE_USER_CONFIRM});
    m_groups.InitColumns(kGroupColumn, 1);
    LoadGroups();
    m_groups.SelectFirstItem();
    return TRUE;
}

void InternalAddEditUserDialog::LoadGroups()
{
    // Within the update the new rows are not sorted one by one; EndUpdate sorts them once.
    m_groups.BeginUpdate();
    for (size_t i = 0; i < m_user->GetGroupCount(); ++i)
        m_groups.AddEntity(m_user->GetGroupAt(i));
    m_groups.EndUpdate();
    UpdateButtons();
}

void InternalAddEditUserDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_USER_DATABASE_USER_GROUPS, m_groups);
    DDX_Text(exchange, IDC_USER_DATABASE_USER_NAME, m_name);
    DDX_Text(exchange, IDC_USER_DATABASE_USER_FULL_NAME, m_fullName);
    DDX_Text(exchange, IDC_USER_DATABASE_USER_PASSWORD, m_password);
    DDX_Text(exchange, IDC_USER_DATABASE_USER_CONFIRM, m_confirmation);
    // A loading pass ends here. What follows runs only when the fields are being saved, as on OK.
    if (!exchange->m_bSaveAndValidate)
        return;
    // The setters run on a copy, so a value they refuse never reaches m_user.
    UserDatabaseUser changed(*m_user);
    VReportMessageParams error;
    if (!changed.SetName(m_name, &error))
        DDV_FailWithMessage(exchange, &error, IDC_USER_DATABASE_USER_NAME);
    DDV_UniqueEntityName(exchange, m_database, m_name, m_user->GetName(), IDC_USER_DATABASE_USER_NAME);
    // Both texts pass the password rules even behind the placeholder, which is then kept.
    if (!changed.SetPassword(m_password, &error) || !changed.SetPassword(m_confirmation, &error))
        DDV_FailWithMessage(exchange, &error, IDC_USER_DATABASE_USER_PASSWORD);
    // SetPassword has just been given the placeholder text, so the copy must get the stored hash
    // back or the user's password would become the placeholder.
    if (m_placeholder.IsUnchanged())
        changed.SetPasswordHash(m_user->GetPasswordHash());
    else
        DDV_PasswordPair(exchange, m_password, m_confirmation, IDC_USER_DATABASE_USER_PASSWORD, false, false);
    if (!changed.SetFullName(m_fullName, &error))
        DDV_FailWithMessage(exchange, &error, IDC_USER_DATABASE_USER_FULL_NAME);

    *m_user = changed;
    // The rows are the full truth about memberships, so the old ones are dropped and each row is
    // joined again. A user in A and B whose rows are now A and C ends in A and C. This follows the
    // assignment above, because the groups are joined to m_user itself and not to the copy.
    m_user->LeaveAllGroups();
    int position = -1;
    // LVNI_ALL walks every row, selected or not.
    while (UserDatabaseEntity* group = m_groups.GetNextEntity(position, LVNI_ALL))
        m_user->AddGroup(static_cast<UserDatabaseGroup*>(group));
}

void InternalAddEditUserDialog::OnAddGroups()
{
    if (!IsUserDatabaseFileAvailable(m_database))
        return;
    // The group of all users is left out of the picker, so it cannot be chosen here.
    InternalUserGroupPickerDialog picker(InternalUserGroupPickerDialog::Groups, m_database,
                                        m_database->GetAllUsersGroup(), this);
    if (picker.DoModal() != IDOK)
        return;
    // A group that is already listed gets no second row; AddEntity selects the one it has.
    for (UserDatabaseEntity* group : picker.GetSelectedEntities())
        m_groups.AddEntity(group);
    UpdateButtons();
}

// The group of all users is passed as the row to keep, so it stays even when selected together
// with others. The memberships themselves change only on OK. The buttons are refreshed even when
// nothing was deleted, which disables the fields if the file has become unavailable.
void InternalAddEditUserDialog::OnDeleteGroups()
{
    if (IsUserDatabaseFileAvailable(m_database))
        m_groups.DeleteSelectedItems(m_database->GetAllUsersGroup());
    UpdateButtons();
}

void InternalAddEditUserDialog::UpdateButtons()
{
    const bool available = IsUserDatabaseFileAvailable(m_database);
    for (int id : {IDC_USER_DATABASE_USER_NAME, IDC_USER_DATABASE_USER_FULL_NAME, IDC_USER_DATABASE_USER_PASSWORD,
                   IDC_USER_DATABASE_USER_CONFIRM, IDC_USER_DATABASE_USER_ADD_GROUPS})
        GetDlgItem(id)->EnableWindow(available);
    const UINT selected = m_groups.GetSelectedCount();
    int position = -1;
    // Delete is off when the group of all users is the only selected row. With that group and
    // another selected it is on, and only the other row goes.
    const bool onlyAllUsers =
        selected == 1 && m_groups.GetNextSelectedEntity(position) == m_database->GetAllUsersGroup();
    GetDlgItem(IDC_USER_DATABASE_USER_DELETE_GROUPS)->EnableWindow(available && selected > 0 && !onlyAllUsers);
}

void InternalAddEditUserDialog::GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts)
{
    texts.Add(entity->GetName());
}

BOOL InternalAddEditUserDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_USER_DATABASE_USER_ADD_GROUPS)
        OnAddGroups();
    else if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_USER_DATABASE_USER_DELETE_GROUPS)
        OnDeleteGroups();
    else
        return CDialog::OnCommand(wParam, lParam);
    return TRUE;
}

BOOL InternalAddEditUserDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    // A header click sorts the list; an item change may be a new selection, on which the Delete
    // button depends.
    if (wParam == IDC_USER_DATABASE_USER_GROUPS && header->code == LVN_COLUMNCLICK)
        m_groups.OnColumnClick(header, result);
    else if (wParam == IDC_USER_DATABASE_USER_GROUPS && header->code == LVN_ITEMCHANGED)
        UpdateButtons();
    else
        return CDialog::OnNotify(wParam, lParam, result);
    return TRUE;
}

// Only a Delete key pressed in the group list is taken; in an edit field it goes on to the base
// class. The key works even while the button is disabled, so OnDeleteGroups itself has to protect
// the group of all users.
BOOL InternalAddEditUserDialog::PreTranslateMessage(MSG* message)
{
    if (!m_groups.IsDeleteKey(message))
        return CDialog::PreTranslateMessage(message);
    OnDeleteGroups();
    return TRUE;
}

// A window gets WM_DESTROY before its children are destroyed, so both password edits can still be
// reached here.
void InternalAddEditUserDialog::OnDestroy()
{
    CleanSensitiveDataEdit(GetDlgItem(IDC_USER_DATABASE_USER_PASSWORD));
    CleanSensitiveDataEdit(GetDlgItem(IDC_USER_DATABASE_USER_CONFIRM));
}
