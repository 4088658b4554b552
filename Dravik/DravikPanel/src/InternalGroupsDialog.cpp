/*
 * Lists the groups of a cloned database and applies each add, edit and delete to that clone at
 * once, so the configuration's own database is not touched here. Rows point at the clone's group
 * objects, and the list calls back for their texts and for removals. Each change first checks that
 * the database file is available, then runs a child dialog or a confirmation, then updates the
 * clone and the list.
 */
#include "InternalGroupsDialog.h"

#include "InternalAddEditGroupDialog.h"
#include "TemplateParts.h"
#include "UserDbPage.h"

#include "Config/CorvaneConfig.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CListCtrl.h"
#include "Mfc/Ddx.h"

#include <QVBoxLayout>

namespace
{
void BuildGroupsDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addLayout(AddListBesideButtons(window, IDC_USER_DATABASE_GROUPS_LIST, LVS_REPORT | LVS_SHOWSELALWAYS,
                                           {{"&Add...", IDC_USER_DATABASE_GROUPS_ADD},
                                            {"&Edit...", IDC_USER_DATABASE_GROUPS_EDIT},
                                            {"&Delete", IDC_USER_DATABASE_GROUPS_DELETE}}));
    layout->addLayout(AddOkCancelRow(window));
    window->resize(440, 320);
}
DRAVIK_DIALOG_TEMPLATE(5019, u"Dravik User Database Groups", WS_CAPTION, BuildGroupsDialog);

const VListCtrl::RelativeColumn kColumns[] = {{u"Group Name", 2.0 / 3.0, LVCFMT_LEFT},
                                              {u"Description", 1.0 / 3.0, LVCFMT_LEFT}};
} // namespace

// The clone's reference belongs to this dialog and is released in the destructor, so a caller that
// keeps GetDatabase's result longer must take its own reference.
InternalGroupsDialog::InternalGroupsDialog(CorvaneConfig* config, CWnd* parent)
    : CDialog(IDD_USER_DATABASE_GROUPS, parent),
      m_database(config->m_userDatabaseFile.GetUserDatabaseNoAddRef()->Clone()), m_list(this, false)
{
}

InternalGroupsDialog::~InternalGroupsDialog()
{
    m_database->Release();
}

BOOL InternalGroupsDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_list.InitColumns(kColumns, 2);
    LoadGroups();
    m_list.SelectFirstItem();
    // An empty list has no row to select and so sends no item change; this call sets the buttons
    // in that case too.
    UpdateButtons();
    return TRUE;
}

void InternalGroupsDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_USER_DATABASE_GROUPS_LIST, m_list);
}

void InternalGroupsDialog::LoadGroups()
{
    m_list.BeginUpdate();
    UserDatabaseIterator iterator;
    m_database->BeginEnumeration(iterator);
    UserDatabaseGroup* group = nullptr;
    while (m_database->GetNextGroup(iterator, &group, true))
        m_list.AddEntity(group);
    m_list.EndUpdate();
}

// The new group belongs to this method until AddGroup hands it to the database. On Cancel its
// members are removed before it is deleted, so that the users are unlinked from it first.
void InternalGroupsDialog::OnAddGroup()
{
    if (!IsUserDatabaseFileAvailable(m_database))
        return;
    auto* group = new UserDatabaseGroup;
    InternalAddEditGroupDialog dialog(m_database, group, this);
    if (dialog.DoModal() != IDOK)
    {
        group->RemoveAllUsers();
        delete group;
        return;
    }
    m_database->AddGroup(group);
    // The list only borrows the pointer, so the group goes to the database first.
    m_list.AddEntity(group);
    m_list.SetFocus();
}

void InternalGroupsDialog::OnEditGroup()
{
    if (!IsUserDatabaseFileAvailable(m_database))
        return;
    int position = -1;
    // This moves position from -1 to the selected row, and UpdateItem below relies on that index.
    auto* group = static_cast<UserDatabaseGroup*>(m_list.GetNextSelectedEntity(position));
    if (group == nullptr)
        return;
    // The dialog writes into the group itself, so the old name must be saved before it opens.
    // After a rename from "Staff" to "Sales" the group says "Sales", and only oldName still tells
    // the database which entry is meant.
    const VUnicodeString oldName = group->GetName();
    InternalAddEditGroupDialog dialog(m_database, group, this);
    if (dialog.DoModal() != IDOK)
        return;
    m_list.UpdateItem(position);
    VReportMessageParams ignored;
    m_database->UpdateGroup(oldName, *group, ignored);
}

// The count is checked first because the confirmation reads the name of the first selected group,
// which would be null without a selection. No row is kept back: each selected group reaches
// RemoveEntity, which takes it out of the clone.
void InternalGroupsDialog::OnDeleteGroups()
{
    if (!IsUserDatabaseFileAvailable(m_database) || m_list.GetSelectedCount() == 0)
        return;
    int position = -1;
    if (ConfirmUserDatabaseDelete(this, u"group", m_list.GetSelectedCount(),
                                  m_list.GetNextSelectedEntity(position)->GetName()))
        m_list.DeleteSelectedItems(nullptr);
    UpdateButtons();
}

// With two rows selected Delete is on but Edit is off, as the edit dialog handles one group.
void InternalGroupsDialog::UpdateButtons()
{
    const bool available = IsUserDatabaseFileAvailable(m_database);
    const UINT selected = m_list.GetSelectedCount();
    GetDlgItem(IDC_USER_DATABASE_GROUPS_ADD)->EnableWindow(available);
    GetDlgItem(IDC_USER_DATABASE_GROUPS_EDIT)->EnableWindow(available && selected == 1);
    GetDlgItem(IDC_USER_DATABASE_GROUPS_DELETE)->EnableWindow(available && selected > 0);
}

// The order must match kColumns; the same texts are also what the list sorts by.
void InternalGroupsDialog::GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts)
{
    texts.Add(entity->GetName());
    texts.Add(entity->GetDescription());
}

// The list calls this just before it deletes the row and does not read the entity afterwards.
void InternalGroupsDialog::RemoveEntity(UserDatabaseEntity* entity)
{
    m_database->RemoveGroup(entity->GetName());
}

BOOL InternalGroupsDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return CDialog::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_USER_DATABASE_GROUPS_ADD: OnAddGroup(); break;
    case IDC_USER_DATABASE_GROUPS_EDIT: OnEditGroup(); break;
    case IDC_USER_DATABASE_GROUPS_DELETE: OnDeleteGroups(); break;
    default: return CDialog::OnCommand(wParam, lParam);
    }
    return TRUE;
}

BOOL InternalGroupsDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam != IDC_USER_DATABASE_GROUPS_LIST)
        return CDialog::OnNotify(wParam, lParam, result);
    if (header->code == LVN_COLUMNCLICK)
        m_list.OnColumnClick(header, result);
    else if (header->code == LVN_ITEMCHANGED)
        UpdateButtons();
    else if (header->code == NM_DBLCLK && m_list.OnItemClick(header, result))
        OnEditGroup();
    else
        return CDialog::OnNotify(wParam, lParam, result);
    return TRUE;
}

// The Delete key takes the same path as the button, including the confirmation.
BOOL InternalGroupsDialog::PreTranslateMessage(MSG* message)
{
    if (!m_list.IsDeleteKey(message))
        return CDialog::PreTranslateMessage(message);
    OnDeleteGroups();
    return TRUE;
}
