/*
 * Shows the internal database's users in a list and edits them on the database object held by the
 * settings record. Rows carry pointers to the database's own user entities, so whatever reloads or
 * replaces the database must also rebuild or repoint the rows. Users are loaded when the page is
 * first shown, and m_loaded guards both that load and the button states. The list calls back into
 * the page for column texts and for removals, while edits, deletions and group changes are passed
 * on to the registered sinks.
 */
#include "UserDbPage.h"

#include "InternalAddEditUserDialog.h"
#include "InternalGroupsDialog.h"
#include "TemplateParts.h"

#include "DravikPanelMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VFileInfo.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CListCtrl.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VMessageBox.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
void BuildUserDatabasePage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* intro = new QLabel(QStringLiteral("Dravik specific users accounts, which are separate from Windows defined "
                                            "user accounts, can be added here.\n\nDravik defined users will take "
                                            "precedence during authentication in the case of a duplicate named "
                                            "Dravik user and\nWindows user."),
                             window);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    layout->addLayout(AddListBesideButtons(window, IDC_USER_DATABASE_USERS, LVS_REPORT | LVS_SHOWSELALWAYS,
                                           {{"&Manage Groups...", IDC_USER_DATABASE_MANAGE_GROUPS},
                                            {"&Add...", IDC_USER_DATABASE_ADD_USER},
                                            {"&Edit...", IDC_USER_DATABASE_EDIT_USER},
                                            {"&Delete", IDC_USER_DATABASE_DELETE_USERS}}));
    auto* notice =
        new QLabel(QStringLiteral("The user database file is not writable, cannot modify database."), window);
    // ShowDatabaseState finds the notice through this id. It starts hidden and is shown or hidden
    // again at each data exchange.
    SetDlgCtrlID(notice, IDC_USER_DATABASE_NOT_WRITABLE);
    notice->hide();
    layout->addWidget(notice);

    auto* group = new QGroupBox(QStringLiteral("User Database"), window);
    auto* grid = new QGridLayout(group);
    auto* home = new QLineEdit(group);
    auto* label = new QLabel(QStringLiteral("Command &shell home directory:"), group);
    label->setBuddy(home);
    grid->addWidget(label, 0, 0, 1, 2);
    AddControl(grid, home, IDC_USER_DATABASE_HOME, 1, 0);
    AddControl(grid, new QPushButton(QStringLiteral("..."), group), IDC_USER_DATABASE_BROWSE_HOME, 1, 1);
    grid->addWidget(
        new QLabel(QStringLiteral("%USER% can be used to specify a username as part of the home directory path."),
                   group),
        2, 0, 1, 2);
    layout->addWidget(group);
}
DRAVIK_DIALOG_TEMPLATE(1013, u"User Database\nDravik User Database", WS_CHILD, BuildUserDatabasePage);

// The three equal shares fill the list's width. Their order must match the order in which
// GetItemColumns adds its texts.
const VListCtrl::RelativeColumn kUserColumns[] = {{u"Username", 1.0 / 3.0, LVCFMT_LEFT},
                                                  {u"Full Name", 1.0 / 3.0, LVCFMT_LEFT},
                                                  {u"Groups", 1.0 / 3.0, LVCFMT_LEFT}};
} // namespace

bool ConfirmUserDatabaseDelete(CWnd* parent, const WCHAR* kind, UINT count, const VUnicodeString& firstName)
{
    // The two messages take different second parameters after the kind: the name for a single
    // entity, the number for several. Three selected users give "user" and "3".
    VReportMessageParams question(count == 1 ? MSG_PANEL_DELETE_ENTITY : MSG_PANEL_DELETE_ENTITIES);
    question.AddString(kind);
    if (count == 1)
        question.AddString(firstName);
    else
    {
        VUnicodeString number;
        number.Format(u"%1!d!", count);
        question.AddString(number);
    }
    return VMessageBox(parent, &question, MB_YESNO | MB_ICONEXCLAMATION) == IDYES;
}

UserDbPage::UserDbPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_USER_DATABASE_PAGE), m_config(config),
      m_homeDirectory(config->m_userDatabaseHomeDirectory.GetValue()), m_list(this, false)
{
}

// The pointer is borrowed, with no reference added, and may be null. It is fetched anew for each
// use instead of being kept, because OnManageGroups puts another database object in the setting.
IUserDatabase* UserDbPage::Database() const
{
    return m_config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
}

void UserDbPage::ResetDatabase()
{
    // With the flag cleared, UpdateButtons does nothing and the next OnShow loads the users again.
    m_loaded = false;
    m_list.RemoveAllItems();
    NotifyDisplaySinks();
}

void UserDbPage::NotifyDisplaySinks()
{
    // Sinks are held as plain pointers and must stay alive as long as the page can notify them. A
    // sink must not add another one from its callback, since growing the vector would break this
    // loop.
    for (IUserDatabaseDisplaySink* sink : m_sinks)
        sink->OnUserDatabaseChanged();
}

BOOL UserDbPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    // The base call has to come first: its data exchange attaches m_list to the control that
    // receives the columns.
    m_list.InitColumns(kUserColumns, 3);
    AddAutoComplete(GetDlgItem(IDC_USER_DATABASE_HOME), true);
    return TRUE;
}

// Runs in both directions. The notice and the buttons are refreshed either way, but the home
// directory reaches the settings record only in a saving exchange.
void UserDbPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_USER_DATABASE_USERS, m_list);
    DDX_Text(exchange, IDC_USER_DATABASE_HOME, m_homeDirectory);
    ShowDatabaseState();
    UpdateButtons();
    if (exchange->m_bSaveAndValidate)
        m_config->m_userDatabaseHomeDirectory.Set(m_homeDirectory);
}

void UserDbPage::OnShow()
{
    if (m_loaded)
        return;
    LoadUsers();
    m_list.SelectFirstItem();
    // The flag must be set before the call below, as UpdateButtons returns at once while the page
    // is not loaded.
    m_loaded = true;
    UpdateButtons();
}

// Adds one row per user, in the database's own order. Without a database the list stays empty.
void UserDbPage::LoadUsers()
{
    m_list.BeginUpdate();
    if (IUserDatabase* database = Database())
    {
        UserDatabaseIterator iterator;
        database->BeginEnumeration(iterator);
        UserDatabaseUser* user = nullptr;
        while (database->GetNextUser(iterator, &user))
            m_list.AddEntity(user);
    }
    m_list.EndUpdate();
    UpdateButtons();
}

int UserDbPage::OnSetActive()
{
    RefreshIfFileChanged();
    return VPropertyTreePage::OnSetActive();
}

void UserDbPage::RefreshIfFileChanged()
{
    // Changes made here and not saved yet are not thrown away: saving asks about the file instead.
    IUserDatabase* database = Database();
    // A reload needs a database, a file that changed on disk and no unsaved edits in the setting;
    // if one of these is lacking, the rows stay as they are.
    if (database == nullptr || !database->HasFileChanged() || m_config->m_userDatabaseFile.IsChanged())
        return;
    database->Reload();
    m_list.RemoveAllItems();
    // Unless this is cleared, OnShow returns early and leaves the list empty.
    m_loaded = false;
    OnShow();
}

void UserDbPage::ShowDatabaseState()
{
    IUserDatabase* database = Database();
    BY_HANDLE_FILE_INFORMATION information {};
    // The notice is for a file that the query finds on disk but that the database's FileExists
    // turns down. A file that is missing altogether does not bring it up.
    m_notWritable = database != nullptr && VQueryFileInformation(database->GetFilename(), information) == 0 &&
                    !database->FileExists();
    // The page's layout gives the list the notice's room while it is hidden.
    GetDlgItem(IDC_USER_DATABASE_NOT_WRITABLE)->ShowWindow(m_notWritable ? SW_SHOW : SW_HIDE);
}

void UserDbPage::UpdateButtons()
{
    if (!m_loaded)
        return;
    // Editing needs exactly one row and deleting at least one: with three rows selected, Delete is
    // enabled and Edit is not. Groups can be managed even when the file is unavailable.
    const bool available = IsUserDatabaseFileAvailable(Database());
    const UINT selected = m_list.GetSelectedCount();
    GetDlgItem(IDC_USER_DATABASE_ADD_USER)->EnableWindow(available);
    GetDlgItem(IDC_USER_DATABASE_EDIT_USER)->EnableWindow(available && selected == 1);
    GetDlgItem(IDC_USER_DATABASE_DELETE_USERS)->EnableWindow(available && selected > 0);
    GetDlgItem(IDC_USER_DATABASE_MANAGE_GROUPS)->EnableWindow(TRUE);
}

void UserDbPage::OnAddUser()
{
    IUserDatabase* database = Database();
    if (!IsUserDatabaseFileAvailable(database))
        return;
    auto* user = new UserDatabaseUser;
    // The new user joins the all-users group before the dialog opens, so the dialog already works
    // on a member of it.
    user->AddGroup(database->GetAllUsersGroup());
    InternalAddEditUserDialog dialog(user, database, this);
    if (dialog.DoModal() != IDOK)
    {
        // A cancelled user is still owned here. It leaves the group joined above, and any joined
        // in the dialog, before it is deleted.
        user->LeaveAllGroups();
        delete user;
        return;
    }
    OnChange();
    // From here the database owns the user, and the new row points at that same object.
    database->AddUser(user);
    m_list.AddEntity(user);
    m_list.SetFocus();
}

void UserDbPage::OnEditUser()
{
    IUserDatabase* database = Database();
    if (!IsUserDatabaseFileAvailable(database))
        return;
    // Starting at -1 searches from the first row. The call moves row to the selected one, which
    // UpdateItem needs later.
    int row = -1;
    auto* user = static_cast<UserDatabaseUser*>(m_list.GetNextSelectedEntity(row));
    if (user == nullptr)
        return;
    // The dialog edits the user in place, so the name is copied first. After a rename from "guest"
    // to "visitor", UpdateUser still receives "guest" to find the entry by.
    const VUnicodeString oldName = user->GetName();
    InternalAddEditUserDialog dialog(user, database, this);
    if (dialog.DoModal() != IDOK)
        return;
    OnChange();
    m_list.UpdateItem(row);
    VReportMessageParams ignored;
    database->UpdateUser(oldName, *user, ignored);
    NotifyDisplaySinks();
}

void UserDbPage::OnDeleteUsers()
{
    // The Delete key comes here without passing through the button, so the conditions that enable
    // the button are tested again. The count test also ensures that there is a first selected
    // entity to take the name from.
    if (!IsUserDatabaseFileAvailable(Database()) || m_list.GetSelectedCount() == 0)
        return;
    int position = -1;
    if (!ConfirmUserDatabaseDelete(this, u"user", m_list.GetSelectedCount(),
                                   m_list.GetNextSelectedEntity(position)->GetName()))
        return;
    // The list hands the deleted rows' entities to RemoveEntity, which takes them out of the
    // database. Sinks are told once for the whole selection.
    if (m_list.DeleteSelectedItems(nullptr))
    {
        NotifyDisplaySinks();
        OnChange();
    }
    UpdateButtons();
}

void UserDbPage::OnManageGroups()
{
    InternalGroupsDialog dialog(m_config, this);
    if (dialog.DoModal() != IDOK)
        return;
    // The rows move to the copy's users before the old database, which owns the entities they point at, goes.
    IUserDatabase* copy = dialog.GetDatabase();
    // Each row is matched by user name, so the copy must still hold every listed user under the
    // same name.
    for (int row = 0; row < m_list.GetItemCount(); ++row)
    {
        UserDatabaseUser* user = nullptr;
        copy->FindUser(reinterpret_cast<UserDatabaseEntity*>(m_list.GetItemData(row))->GetName(), &user);
        m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(user));
    }
    // The swap comes between the two loops: the rows must already point at the copy's users, while
    // their texts can be rebuilt only afterwards, because GetItemColumns asks Database() for the
    // all-users group.
    m_config->m_userDatabaseFile.SetUserDatabase(copy);
    for (int row = 0; row < m_list.GetItemCount(); ++row)
        m_list.UpdateItem(row);
    NotifyDisplaySinks();
    OnChange();
}

void UserDbPage::OnBrowseHomeFolder()
{
    CWnd* edit = GetDlgItem(IDC_USER_DATABASE_HOME);
    VUnicodeString folder(edit->GetWindowText());
    // Cancelling leaves the edit alone. A chosen folder goes only into the edit and reaches the
    // setting with the next saving exchange.
    if (BrowseForLocalFolder(this, u"Select a folder for shell home directory:", folder))
        edit->SetWindowText(folder);
}

// The texts follow the order of kUserColumns; the "Full Name" column is filled from the user's
// description.
void UserDbPage::GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts)
{
    auto* user = static_cast<UserDatabaseUser*>(entity);
    texts.Add(user->GetName());
    texts.Add(user->GetDescription());
    IUserDatabase* database = Database();
    texts.Add(user->FormatGroupList(database != nullptr ? database->GetAllUsersGroup() : nullptr));
}

// Removes by name and does not test for a null database. OnDeleteUsers has checked that the
// database is available before the list calls this.
void UserDbPage::RemoveEntity(UserDatabaseEntity* entity)
{
    Database()->RemoveUser(entity->GetName());
}

BOOL UserDbPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    // Typing in the home directory edit only marks the page as changed; the text itself is read at
    // the next exchange.
    if (HIWORD(wParam) == EN_CHANGE && id == IDC_USER_DATABASE_HOME)
    {
        OnChange();
        return TRUE;
    }
    if (HIWORD(wParam) != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    switch (id)
    {
    case IDC_USER_DATABASE_MANAGE_GROUPS: OnManageGroups(); break;
    case IDC_USER_DATABASE_ADD_USER: OnAddUser(); break;
    case IDC_USER_DATABASE_EDIT_USER: OnEditUser(); break;
    case IDC_USER_DATABASE_DELETE_USERS: OnDeleteUsers(); break;
    case IDC_USER_DATABASE_BROWSE_HOME: OnBrowseHomeFolder(); break;
    default: return VPropertyTreePage::OnCommand(wParam, lParam);
    }
    return TRUE;
}

BOOL UserDbPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam != IDC_USER_DATABASE_USERS)
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    if (header->code == LVN_COLUMNCLICK)
        m_list.OnColumnClick(header, result);
    else if (header->code == LVN_ITEMCHANGED)
        UpdateButtons();
    else if (header->code == NM_DBLCLK && m_list.OnItemClick(header, result))
        OnEditUser();
    else
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    return TRUE;
}

BOOL UserDbPage::PreTranslateMessage(MSG* message)
{
    // The key is consumed here, so the focused control does not handle it as well.
    if (!m_list.IsDeleteKey(message))
        return VPropertyTreePage::PreTranslateMessage(message);
    OnDeleteUsers();
    return TRUE;
}
