/*
 * Edits one user group, new or existing, on behalf of the caller, who supplies the
 * UserDatabaseGroup to change. Members are loaded from the group into the list, and adding or
 * deleting them changes only the list. A saving data exchange checks name and description on a
 * copy, then assigns the copy to the group and rebuilds its members from the rows. Edits are
 * possible only while the user database file is available, which is tested again at each action.
 */
#include "InternalAddEditGroupDialog.h"

#include "InternalUserGroupPickerDialog.h"
#include "TemplateParts.h"
#include "Validators.h"

#include "Config/UserDatabaseFile.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CListCtrl.h"
#include "PanelKit/DataExchange.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace
{
void BuildGroupDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* grid = new QGridLayout();
    const struct
    {
        const char* label;
        int id;
    } fields[] = {{"&Group name:", IDC_USER_DATABASE_GROUP_NAME}, {"Descri&ption:", IDC_USER_DATABASE_GROUP_DESCRIPTION}};
    int row = 0;
    for (const auto& field : fields)
    {
        auto* edit = new QLineEdit(window);
        auto* label = new QLabel(QString::fromUtf8(field.label), window);
        label->setBuddy(edit);
        grid->addWidget(label, row, 0);
        AddControl(grid, edit, field.id, row++, 1);
    }
    layout->addLayout(grid);
    layout->addLayout(AddListBesideButtons(window, IDC_USER_DATABASE_GROUP_MEMBERS, LVS_REPORT | LVS_SHOWSELALWAYS,
                                           {{"&Add...", IDC_USER_DATABASE_GROUP_ADD_MEMBERS},
                                            {"&Delete", IDC_USER_DATABASE_GROUP_DELETE_MEMBERS}}));
    layout->addLayout(AddOkCancelRow(window));
    window->resize(380, 360);
}
DRAVIK_DIALOG_TEMPLATE(5020, u"Add Group", WS_CAPTION, BuildGroupDialog);

// A single column over the full width; GetItemColumns supplies its one text.
const VListCtrl::RelativeColumn kMemberColumn[] = {{u"Members", 1.0, LVCFMT_LEFT}};
} // namespace

// A group without a name counts as new, which decides the window title. The pointers to the
// database and the group are kept, so both must outlive the dialog.
InternalAddEditGroupDialog::InternalAddEditGroupDialog(IUserDatabase* database, UserDatabaseGroup* group,
                                                       CWnd* parent)
    : CDialog(IDD_USER_DATABASE_GROUP, parent), m_database(database), m_isNew(group->GetName().IsEmpty()),
      m_group(group), m_name(group->GetName()), m_description(group->GetDescription()), m_members(this, false)
{
}

BOOL InternalAddEditGroupDialog::OnInitDialog()
{
    // Has to run before the list is used, because its data exchange attaches m_members to the
    // control. It also loads the name and description.
    CDialog::OnInitDialog();
    if (!m_isNew)
        SetWindowText(u"Edit Group");
    m_members.InitColumns(kMemberColumn, 1);
    LoadMembers();
    m_members.SelectFirstItem();
    return TRUE;
}

void InternalAddEditGroupDialog::LoadMembers()
{
    m_members.BeginUpdate();
    for (size_t i = 0; i < m_group->GetUserCount(); ++i)
        m_members.AddEntity(m_group->GetUserAt(i));
    m_members.EndUpdate();
    UpdateButtons();
}

// The control transfer serves both directions; the part after the m_bSaveAndValidate test applies
// the changes. The checks count on a failure not returning, since the assignment to the group
// follows them.
void InternalAddEditGroupDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_USER_DATABASE_GROUP_MEMBERS, m_members);
    DDX_Text(exchange, IDC_USER_DATABASE_GROUP_NAME, m_name);
    DDX_Text(exchange, IDC_USER_DATABASE_GROUP_DESCRIPTION, m_description);
    if (!exchange->m_bSaveAndValidate)
        return;
    // The setters work on a copy, so a refused name or description leaves the caller's group
    // untouched.
    UserDatabaseGroup changed(*m_group);
    VReportMessageParams error;
    if (!changed.SetName(m_name, &error))
        DDV_FailWithMessage(exchange, &error, IDC_USER_DATABASE_GROUP_NAME);
    // Since only the copy has been renamed, m_group still gives the name the group had before,
    // which the check receives beside the new one.
    DDV_UniqueEntityName(exchange, m_database, m_name, m_group->GetName(), IDC_USER_DATABASE_GROUP_NAME);
    if (!changed.SetDescription(m_description, &error))
        DDV_FailWithMessage(exchange, &error, IDC_USER_DATABASE_GROUP_DESCRIPTION);

    *m_group = changed;
    // The copy brought the old members along. They are cleared and added again from the list, so
    // that deleted rows really leave the group.
    m_group->RemoveAllUsers();
    int position = -1;
    // Starts before the first row and visits every row, selected or not. The cast holds because
    // the list receives only users: those of the group in LoadMembers and those from a picker
    // opened for Users.
    while (UserDatabaseEntity* user = m_members.GetNextEntity(position, LVNI_ALL))
        m_group->AddUser(static_cast<UserDatabaseUser*>(user));
}

// The picked users enter only the list here; the group itself receives them when the dialog is
// saved.
void InternalAddEditGroupDialog::OnAddMembers()
{
    if (!IsUserDatabaseFileAvailable(m_database))
        return;
    InternalUserGroupPickerDialog picker(InternalUserGroupPickerDialog::Users, m_database, nullptr, this);
    if (picker.DoModal() != IDOK)
        return;
    for (UserDatabaseEntity* user : picker.GetSelectedEntities())
        m_members.AddEntity(user);
    UpdateButtons();
}

void InternalAddEditGroupDialog::OnDeleteMembers()
{
    // The Delete key leads here without passing through the button, so a disabled button is no
    // protection and the file is tested again. The buttons are updated even when nothing was
    // deleted, to show that the file has gone.
    if (IsUserDatabaseFileAvailable(m_database))
        m_members.DeleteSelectedItems(nullptr);
    UpdateButtons();
}

// Name, description and Add depend on the database file alone; Delete also needs at least one
// selected member. It therefore runs after each change of the list or its selection.
void InternalAddEditGroupDialog::UpdateButtons()
{
    const bool available = IsUserDatabaseFileAvailable(m_database);
    for (int id : {IDC_USER_DATABASE_GROUP_NAME, IDC_USER_DATABASE_GROUP_DESCRIPTION,
                   IDC_USER_DATABASE_GROUP_ADD_MEMBERS})
        GetDlgItem(id)->EnableWindow(available);
    GetDlgItem(IDC_USER_DATABASE_GROUP_DELETE_MEMBERS)->EnableWindow(available && m_members.GetSelectedCount() > 0);
}

void InternalAddEditGroupDialog::GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts)
{
    texts.Add(entity->GetName());
}

// Only the two member buttons are handled here; OK and Cancel go on to CDialog.
BOOL InternalAddEditGroupDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_USER_DATABASE_GROUP_ADD_MEMBERS)
        OnAddMembers();
    else if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_USER_DATABASE_GROUP_DELETE_MEMBERS)
        OnDeleteMembers();
    else
        return CDialog::OnCommand(wParam, lParam);
    return TRUE;
}

BOOL InternalAddEditGroupDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam == IDC_USER_DATABASE_GROUP_MEMBERS && header->code == LVN_COLUMNCLICK)
        m_members.OnColumnClick(header, result);
    else if (wParam == IDC_USER_DATABASE_GROUP_MEMBERS && header->code == LVN_ITEMCHANGED)
        UpdateButtons();
    else
        return CDialog::OnNotify(wParam, lParam, result);
    return TRUE;
}

// Catches the Delete key before the dialog's normal handling. Returning TRUE marks the message as
// dealt with, so it is not dispatched further.
BOOL InternalAddEditGroupDialog::PreTranslateMessage(MSG* message)
{
    if (!m_members.IsDeleteKey(message))
        return CDialog::PreTranslateMessage(message);
    OnDeleteMembers();
    return TRUE;
}
