/*
 * Shows the database's users, groups or both, and keeps the selected ones on OK. The kind chosen
 * at construction decides the template, the columns and the filter flags. LoadEntities fills the
 * list through those flags, and the saving exchange copies the selected entity pointers into
 * m_chosen. The entities stay with the database, so the chosen pointers are good only as long as
 * it keeps them.
 */
#include "InternalUserGroupPickerDialog.h"

#include "PageHelpers.h"
#include "TemplateParts.h"

#include "Config/UserDatabaseFile.h"
#include "Mfc/CListCtrl.h"
#include "Mfc/DialogTemplate.h"
#include "PanelKit/DataExchange.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
QCheckBox* AddBox(QBoxLayout* layout, QWidget* window, const char* text, int id)
{
    auto* box = new QCheckBox(QString::fromUtf8(text), window);
    SetDlgCtrlID(box, id);
    layout->addWidget(box);
    return box;
}

void BuildPicker(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* boxes = new QHBoxLayout();
    AddBox(boxes, window, "Show &groups", IDC_USER_DATABASE_PICKER_SHOW_GROUPS);
    AddBox(boxes, window, "Show &users", IDC_USER_DATABASE_PICKER_SHOW_USERS);
    boxes->addStretch();
    layout->addLayout(boxes);
    // This template allows one selected row, while BuildAddPicker's list allows several.
    layout->addWidget(CreateListView(window, IDC_USER_DATABASE_PICKER_LIST,
                                     LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS));
    layout->addLayout(AddOkCancelRow(window));
    window->resize(420, 320);
}
DRAVIK_DIALOG_TEMPLATE(1177, u"Dravik User Database Picker", WS_CAPTION, BuildPicker);

void BuildAddPicker(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(CreateListView(window, IDC_USER_DATABASE_PICKER_LIST, LVS_REPORT | LVS_SHOWSELALWAYS));
    layout->addLayout(AddOkCancelRow(window));
    window->resize(300, 320);
}
DRAVIK_DIALOG_TEMPLATE(5021, u"Add", WS_CAPTION, BuildAddPicker);

const VListCtrl::RelativeColumn kNameAndDescription[] = {{u"Name", 2.0 / 3.0, LVCFMT_LEFT},
                                                         {u"Description", 1.0 / 3.0, LVCFMT_LEFT}};
const VListCtrl::RelativeColumn kUsers[] = {{u"Users", 1.0, LVCFMT_LEFT}};
const VListCtrl::RelativeColumn kGroups[] = {{u"Groups", 1.0, LVCFMT_LEFT}};
} // namespace

// The kind sets both filters: Users gives groups off and users on, Groups the reverse, and
// UsersAndGroups turns both on, which then become the first state of the two boxes.
InternalUserGroupPickerDialog::InternalUserGroupPickerDialog(Kind kind, IUserDatabase* database,
                                                             UserDatabaseEntity* excluded, CWnd* parent)
    : CDialog(kind == UsersAndGroups ? IDD_USER_DATABASE_PICKER : IDD_USER_DATABASE_ADD_PICKER, parent),
      m_kind(kind), m_showGroups(kind != Users), m_showUsers(kind != Groups), m_list(this, true),
      m_database(database), m_excluded(excluded)
{
}

BOOL InternalUserGroupPickerDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (m_kind == Users)
        SetWindowText(u"Add User");
    else if (m_kind == Groups)
        SetWindowText(u"Add Group");
    // The column count must agree with GetItemColumns, which gives two texts for UsersAndGroups
    // and one otherwise.
    if (m_kind == UsersAndGroups)
        m_list.InitColumns(kNameAndDescription, 2);
    else
        m_list.InitColumns(m_kind == Users ? kUsers : kGroups, 1);
    LoadEntities();
    m_list.SelectFirstItem();
    m_list.SetFocus();
    // FALSE tells the dialog manager that the focus has been set here; TRUE would let it move the
    // focus to the first control.
    return FALSE;
}

void InternalUserGroupPickerDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_USER_DATABASE_PICKER_LIST, m_list);
    // Only the UsersAndGroups template has the two boxes, so the other kinds must not exchange
    // them.
    if (m_kind == UsersAndGroups)
    {
        DDX_Check(exchange, IDC_USER_DATABASE_PICKER_SHOW_GROUPS, m_showGroups);
        DDX_Check(exchange, IDC_USER_DATABASE_PICKER_SHOW_USERS, m_showUsers);
    }
    if (!exchange->m_bSaveAndValidate)
        return;
    // The old choice is cleared so that a repeated save does not add the same entities twice. With
    // no row selected the choice is empty, and OK still goes through.
    m_chosen.clear();
    int position = -1;
    while (UserDatabaseEntity* entity = m_list.GetNextSelectedEntity(position))
        m_chosen.push_back(entity);
}

void InternalUserGroupPickerDialog::LoadEntities()
{
    // The list is filled again whenever a box changes, so the old rows must go first.
    m_list.RemoveAllItems();
    m_list.BeginUpdate();
    UserDatabaseIterator iterator;
    m_database->BeginEnumeration(iterator);
    UserDatabaseEntity* entity = nullptr;
    // A user is held against m_showUsers and anything else against m_showGroups, and the excluded
    // entity is skipped by pointer. When the user dialog asks for Groups and excludes the group of
    // all users, each user fails the first test and that one group fails the second. A null
    // exclusion leaves nothing out.
    while (m_database->GetNextEntity(iterator, &entity))
        if ((entity->IsUser() ? m_showUsers : m_showGroups) && entity != m_excluded)
            m_list.AddEntity(entity);
    m_list.EndUpdate();
}

// The flags are read straight from the boxes, without a full exchange, and the list is rebuilt
// from them. With both boxes off it is empty.
void InternalUserGroupPickerDialog::OnShowKindChanged()
{
    m_showGroups = IsBoxTicked(this, IDC_USER_DATABASE_PICKER_SHOW_GROUPS);
    m_showUsers = IsBoxTicked(this, IDC_USER_DATABASE_PICKER_SHOW_USERS);
    LoadEntities();
}

void InternalUserGroupPickerDialog::GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts)
{
    texts.Add(entity->GetName());
    if (m_kind == UsersAndGroups)
        texts.Add(entity->GetDescription());
}

BOOL InternalUserGroupPickerDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    // Only the two boxes are handled here; OK and Cancel go to the base class.
    if (HIWORD(wParam) == BN_CLICKED &&
        (id == IDC_USER_DATABASE_PICKER_SHOW_GROUPS || id == IDC_USER_DATABASE_PICKER_SHOW_USERS))
    {
        OnShowKindChanged();
        return TRUE;
    }
    return CDialog::OnCommand(wParam, lParam);
}

BOOL InternalUserGroupPickerDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam == IDC_USER_DATABASE_PICKER_LIST && header->code == LVN_COLUMNCLICK)
    {
        m_list.OnColumnClick(header, result);
        return TRUE;
    }
    if (wParam == IDC_USER_DATABASE_PICKER_LIST && header->code == NM_DBLCLK)
    {
        // A double click that OnItemClick accepts works like OK, whose saving exchange collects
        // the selection. One that it does not accept is still consumed, and the dialog stays open.
        if (m_list.OnItemClick(header, result))
            OnOK();
        return TRUE;
    }
    return CDialog::OnNotify(wParam, lParam, result);
}
