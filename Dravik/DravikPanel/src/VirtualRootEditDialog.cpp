/*
 * Edits one virtual root at a time: its alias, path, comment and the accounts with their rights.
 * LoadRoot copies the configuration's roots and fills the controls, DoDataExchange checks the
 * input and writes it into that copy, and Apply hands the copy to the configuration and tells the
 * page. The account list changes its own descriptor at once, but the root receives it only on
 * saving. After each change to the copied roots SetRoots must run, so that the list's record of
 * homes is rebuilt. OK and Cancel hide the window, which then serves the next root.
 */
#include "VirtualRootEditDialog.h"

#include "AccountImageList.h"
#include "DravikPanelMessages.h"
#include "TemplateParts.h"
#include "Validators.h"
#include "VirtualRootPickerDialog.h"
#include "VirtualRootsPage.h"

#include "Config/CorvaneConfig.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CImageList.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VMessageBox.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
// Ties a check box to the right it shows. Showing, reading, enabling and click handling all run
// over the table of these pairs, so a new right needs its box there.
struct RightBox
{
    int id;
    bool VirtualRootRights::*right;
};

// The six boxes in the order of the record.
constexpr RightBox kRightBoxes[] = {
    {IDC_VIRTUAL_ROOT_READ, &VirtualRootRights::read},
    {IDC_VIRTUAL_ROOT_WRITE, &VirtualRootRights::write},
    {IDC_VIRTUAL_ROOT_DELETE_FILE, &VirtualRootRights::deleteFile},
    {IDC_VIRTUAL_ROOT_LIST, &VirtualRootRights::list},
    {IDC_VIRTUAL_ROOT_CREATE, &VirtualRootRights::create},
    {IDC_VIRTUAL_ROOT_DELETE_FOLDER, &VirtualRootRights::deleteFolder},
};

// Each box gets a control id because the dialog finds its controls by id, not by pointer.
QGroupBox* RightsGroup(QWidget* window, const char* title, int id,
                       std::initializer_list<std::pair<const char*, int>> boxes)
{
    auto* group = new QGroupBox(QString::fromUtf8(title), window);
    SetDlgCtrlID(group, id);
    auto* column = new QVBoxLayout(group);
    for (const auto& [text, boxId] : boxes)
    {
        auto* box = new QCheckBox(QString::fromUtf8(text), group);
        SetDlgCtrlID(box, boxId);
        column->addWidget(box);
    }
    return group;
}

void BuildVirtualRootEditor(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* fields = new QGridLayout;
    const struct
    {
        const char* label;
        int id;
    } kEdits[] = {{"&Virtual root:", IDC_VIRTUAL_ROOT_PATH},
                  {"&Alias:", IDC_VIRTUAL_ROOT_ALIAS},
                  {"&Comment:", IDC_VIRTUAL_ROOT_COMMENT}};
    int row = 0;
    for (const auto& field : kEdits)
    {
        auto* label = new QLabel(QString::fromUtf8(field.label), window);
        // The letter marked with & moves the focus to the label's buddy, so each label is tied to
        // its edit.
        label->setBuddy(AddControl(fields, new QLineEdit(window), field.id, row, 1));
        fields->addWidget(label, row, 0);
        if (field.id == IDC_VIRTUAL_ROOT_PATH)
        {
            AddControl(fields, new QPushButton(QStringLiteral("..."), window), IDC_VIRTUAL_ROOT_BROWSE, row, 2);
            for (const char* text : {"%USER% can be used to specify a username as part of the Virtual Root Path. "
                                     "For example:  C:\\Users\\%USER%\\Sftp",
                                     "See documentation for additional substitution variables that can be used."})
            {
                auto* note = new QLabel(QString::fromUtf8(text), window);
                note->setWordWrap(true);
                // Each note takes a row of its own below the path. The path is in row 0, the notes
                // are in rows 1 and 2, and the alias follows in row 3. The path's label and button
                // are therefore placed before the row moves on.
                fields->addWidget(note, ++row, 1, 1, 2);
            }
        }
        ++row;
    }
    layout->addLayout(fields);

    // Single selection matters: the rights boxes and the account buttons work on the one selected
    // row.
    layout->addLayout(AddListBesideButtons(
        window, IDC_VIRTUAL_ROOT_ACCOUNTS, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
        {{"A&dd Windows User/Group...", IDC_VIRTUAL_ROOT_ADD_ACCOUNT},
         {"Add Database &User/Group...", IDC_VIRTUAL_ROOT_ADD_DATABASE_ACCOUNT},
         {"&Toggle Access", IDC_VIRTUAL_ROOT_TOGGLE_ACCESS},
         {"&Remove", IDC_VIRTUAL_ROOT_REMOVE_ACCOUNT}}));

    auto* rights = new QHBoxLayout;
    rights->addWidget(RightsGroup(window, "&Files", IDC_VIRTUAL_ROOT_FILES,
                                  {{"Read", IDC_VIRTUAL_ROOT_READ},
                                   {"Write", IDC_VIRTUAL_ROOT_WRITE},
                                   {"Delete", IDC_VIRTUAL_ROOT_DELETE_FILE}}));
    rights->addWidget(RightsGroup(window, "Dir&ectories", IDC_VIRTUAL_ROOT_FOLDERS,
                                  {{"List", IDC_VIRTUAL_ROOT_LIST},
                                   {"Create", IDC_VIRTUAL_ROOT_CREATE},
                                   {"Delete", IDC_VIRTUAL_ROOT_DELETE_FOLDER}}));
    layout->addLayout(rights);

    QBoxLayout* closing = AddOkCancelRow(window);
    auto* apply = new QPushButton(QStringLiteral("Apply"), window);
    SetDlgCtrlID(apply, IDC_VIRTUAL_ROOT_APPLY);
    closing->addWidget(apply);
    layout->addLayout(closing);
}
DRAVIK_DIALOG_TEMPLATE(1052, u"Virtual Root Path", WS_CAPTION, BuildVirtualRootEditor);

// Gives the Qt widget itself, needed for its modified flag. The callers use the result unchecked,
// so the id must be that of an edit.
QLineEdit* LineEdit(CWnd* window, int id)
{
    return qobject_cast<QLineEdit*>(FindDlgItem(window->GetWidget(), id));
}

QCheckBox* Box(CWnd* window, int id)
{
    return qobject_cast<QCheckBox*>(FindDlgItem(window->GetWidget(), id));
}

// Unlike DDV_FailWithMessage, this passes the dialog's window to the message box.
[[noreturn]] void FailWithText(CDataExchange* exchange, const WCHAR* text, int id)
{
    VMessageBox(exchange->m_pDlgWnd, text, MB_OK);
    exchange->PrepareEditCtrl(id);
    exchange->Fail();
}
} // namespace

void DDV_VirtualRootPath(CDataExchange* exchange, const VUnicodeString& path, int id)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    DDV_NonBlankField(exchange, path, u"Virtual Root", id);
    // The search runs on a copy in capitals, so %home% is found in any letter case and the path
    // keeps its own.
    VUnicodeString upper(path);
    upper.MakeUpper();
    const int home = upper.Find(u"%HOME%");
    // %HOME% may stand only once and only at the start. "%HOME%\Docs" passes, "C:\%HOME%" is found
    // at 3 and fails, and "%HOME%\%HOME%" fails by the second one at 7. That second search starts
    // at 1 to skip the one at 0.
    if (home > 0 || (home == 0 && upper.Find(u"%HOME%", 1) >= 0))
    {
        VReportMessageParams misplaced(MSG_PANEL_HOME_NOT_AT_START);
        DDV_FailWithMessage(exchange, &misplaced, id);
    }
}

void DDV_VirtualRootAlias(CDataExchange* exchange, const VUnicodeString& alias, const VUnicodeString& loadedAlias,
                          CorvaneConfig* config, int id)
{
    // The loaded alias passes without further checks, or the root would clash with itself below.
    // An empty alias never takes this way out, so it is refused even if it was empty when loaded.
    if (!exchange->m_bSaveAndValidate || (!alias.IsEmpty() && alias.CompareNoCase(loadedAlias) == 0))
        return;
    if (alias.IsEmpty() || alias.FindOneOf(u"\\/:?<>\"*| \t") >= 0)
        FailWithText(exchange,
                     u"The root alias cannot be empty and cannot\r\ncontain whitespace or any of the following\r\n"
                     u"characters:   \\  /  :  *  ?  \"  <  >  |",
                     id);
    // The alias has at least one character here, as the check above does not return for an empty
    // one.
    if (alias[0] == u'.')
        FailWithText(exchange, u"The root alias cannot begin with a '.' character.", id);
    // Letter case is ignored: "docs" clashes with an existing "Docs". The comparison is with the
    // configuration's roots, not the dialog's copy.
    for (const VirtualRoot& root : config->m_virtualRoots.GetValue())
        if (root.m_alias.CompareNoCase(alias) == 0)
            FailWithText(exchange, u"The root alias must be unique.", id);
}

// The roots passed in are the dialog's working copy, which the homes are built on too.
VirtualRootUserListCtrl::VirtualRootUserListCtrl(VirtualRootEditDialog* editor, CorvaneConfig* config,
                                                 VirtualRootArray& roots)
    : UserListCtrl(config, true, 0xFFFF), m_editor(editor), m_roots(roots), m_homes(*this, roots)
{
}

void VirtualRootUserListCtrl::InitColumns(const WCHAR*)
{
    // The account column takes what the other two leave: 300 usable pixels give it 210, unless its
    // heading needs more.
    const FixedColumn columns[] = {
        {u"User/Group", -1, LVCFMT_LEFT}, {u"Access", 50, LVCFMT_LEFT}, {u"Home", 40, LVCFMT_CENTER}};
    InsertFixedColumns(columns, 3, 0);
    m_imageList.reset(CreateAccountImageList());
    SetImageList(m_imageList.get(), LVSIL_SMALL);
}

void VirtualRootUserListCtrl::OnAttached()
{
    UserListCtrl::OnAttached();
    QTreeWidget* list = List();
    if (list == nullptr)
        return;
    // A click on a home box arrives only as a change of the item. Changes made by ShowHomeMark
    // raise the same signal and are told apart by m_updating. With the list as context, the
    // connection ends with the widget.
    QObject::connect(list, &QTreeWidget::itemChanged, list, [this](QTreeWidgetItem* item, int column) {
        if (column == kHomeColumn && !m_updating)
            OnHomeMarkChanged(List()->indexOfTopLevelItem(item));
    });
}

void VirtualRootUserListCtrl::ShowHomeMark(int row, BYTE entryType, ACCESS_MASK mask)
{
    QTreeWidgetItem* item = List() != nullptr ? List()->topLevelItem(row) : nullptr;
    if (item == nullptr)
        return;
    // Without this flag, setting the mark would call OnHomeMarkChanged as if the user had clicked.
    m_updating = true;
    if (entryType == ACCESS_DENIED_ACE_TYPE || !m_homesEnabled)
    {
        item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
        // An empty value removes the check box altogether, where an unchecked state would still
        // show one.
        item->setData(kHomeColumn, Qt::CheckStateRole, QVariant());
    }
    else
    {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(kHomeColumn, (mask & kVirtualRootHomeBit) != 0 ? Qt::Checked : Qt::Unchecked);
    }
    m_updating = false;
}

void VirtualRootUserListCtrl::SetRowAccess(int row, BYTE entryType, ACCESS_MASK mask)
{
    ShowHomeMark(row, entryType, mask);
    UserListCtrl::SetRowAccess(row, entryType, mask);
}

// A row's data is the index of its entry in the descriptor, so the row number must not be used in
// its place. -1 means that nothing is selected.
int VirtualRootUserListCtrl::SelectedEntry() const
{
    const int row = GetNextItem(-1, LVNI_SELECTED);
    return row < 0 ? -1 : static_cast<int>(GetItemData(row));
}

bool VirtualRootUserListCtrl::ToggleSelectedAccess()
{
    if (!UserListCtrl::ToggleSelectedAccess())
        return false;
    const int row = GetNextItem(-1, LVNI_SELECTED);
    const int entry = SelectedEntry();
    VirtualRootRights rights;
    bool denied = false;
    // The base class has already changed the entry, so the answer is true even when there is no
    // home to clear.
    if (entry < 0 || !GetAceAccessMask(m_descriptor, entry, rights, denied) || !denied)
        return true;
    // A deny entry is no one's home.
    const VSid sid = GetAceSid(m_descriptor, entry);
    m_homes.ClearHome(sid.Get(), m_rootAlias, m_descriptor);
    // ClearHome is given the descriptor and may change the entry, so the rights are read again
    // before the row is redrawn from them.
    GetAceAccessMask(m_descriptor, entry, rights, denied);
    SetRowAccess(row, ACCESS_DENIED_ACE_TYPE, EncodeVirtualRootAccessMask(rights));
    return true;
}

void VirtualRootUserListCtrl::OnHomeMarkChanged(int row)
{
    const int entry = row < 0 ? -1 : static_cast<int>(GetItemData(row));
    const VSid sid = GetAceSid(m_descriptor, entry);
    // A root that is not yet among the roots under its alias (a new one) is nobody's home; the unrestricted root
    // has no homes at all.
    const bool moved = !sid.IsNull() && m_homesEnabled && !m_rootAlias.IsEmpty() &&
                       m_homes.SetHome(sid.Get(), m_rootAlias, m_descriptor);
    // The mark is drawn again from the descriptor whether or not the home moved, so a tick that
    // was not accepted goes away.
    VirtualRootRights rights;
    bool denied = false;
    if (GetAceAccessMask(m_descriptor, entry, rights, denied))
        ShowHomeMark(row, denied ? ACCESS_DENIED_ACE_TYPE : ACCESS_ALLOWED_ACE_TYPE,
                     EncodeVirtualRootAccessMask(rights));
    if (moved)
        m_editor->OnAccountsChanged();
}

// True lets the home move. If the old root is no longer among the roots, there is nothing to ask
// about; otherwise every answer but No counts as consent.
bool VirtualRootUserListCtrl::OnHomeConflict(PSID account, const WCHAR* oldRoot, const WCHAR*)
{
    size_t index = 0;
    if (!m_roots.Find(oldRoot, index))
        return true;
    VReportMessageParams question(MSG_PANEL_HOME_CONFLICT);
    question.AddString(m_config->GetAccountName(account));
    question.AddString(m_roots[index].m_path);
    question.AddString(m_roots[index].m_alias);
    return VMessageBox(this, &question, MB_YESNO | MB_ICONWARNING) != IDNO;
}

// False when no row is selected or the entry cannot be read; whether the entry denies or allows is
// not passed on.
bool VirtualRootUserListCtrl::GetRowRights(VirtualRootRights& rights) const
{
    bool denied = false;
    const int entry = SelectedEntry();
    return entry >= 0 && GetAceAccessMask(m_descriptor, entry, rights, denied);
}

// Writes to the list's descriptor only. The root gets the change when DoDataExchange next saves.
bool VirtualRootUserListCtrl::SetRowRights(const VirtualRootRights& rights)
{
    const int entry = SelectedEntry();
    return entry >= 0 && SetAceAccessMask(m_descriptor, entry, rights);
}

void VirtualRootUserListCtrl::SetRoots()
{
    m_homes.Rebuild();
}

VirtualRootEditDialog::VirtualRootEditDialog(VirtualRootsPage* page, CorvaneConfig* config)
    : VDialog(IDD_VIRTUAL_ROOT_EDITOR, nullptr, true, page), m_config(config), m_page(page),
      m_users(this, config, m_roots)
{
}

BOOL VirtualRootEditDialog::OnInitDialog()
{
    // The base class comes first: its initial data exchange attaches the account list, and columns
    // can be added only after that.
    VDialog::OnInitDialog();
    m_users.InitColumns(nullptr);
    UpdateDatabaseButton();
    AddAutoComplete(GetDlgItem(IDC_VIRTUAL_ROOT_PATH), true);
    return TRUE;
}

// Asks about a root that was begun but not saved; LoadRoot sets m_dirty for a new root. Only
// typing in the path or alias leads to the question, not changes to the comment or accounts.
void VirtualRootEditDialog::OfferToSave()
{
    if (!m_dirty)
        return;
    // Cleared before asking, so the question comes at most once for a root, whatever the answer.
    m_dirty = false;
    const bool typed = LineEdit(this, IDC_VIRTUAL_ROOT_PATH)->isModified() ||
                       LineEdit(this, IDC_VIRTUAL_ROOT_ALIAS)->isModified();
    VReportMessageParams question(MSG_PANEL_SAVE_CHANGES_QUESTION);
    if (typed && VMessageBox(this, &question, MB_YESNO) == IDYES)
        Apply();
}

void VirtualRootEditDialog::LoadRoot(int rootIndex, int row)
{
    // Must come before anything is overwritten, because saving uses the members and controls of
    // the previous root. The roots are copied afterwards so that they include what was just saved.
    OfferToSave();
    m_roots.AssignRoots(m_config->m_virtualRoots.GetValue());
    m_rootIndex = rootIndex;
    m_row = row;
    if (row < 0)
    {
        m_root = VirtualRoot();
        m_root.m_users.SetLookupEntity(m_config);
        InitDefaultSecurityDescriptor(m_root.m_users.GetValue());
        // The index of -1 makes DoDataExchange append the root instead of replacing one.
        m_rootIndex = -1;
        m_unrestricted = false;
    }
    else
    {
        m_root = m_roots[static_cast<size_t>(rootIndex)];
        m_unrestricted = m_root.IsUnrestricted();
    }
    m_alias = m_root.m_alias;
    // The unrestricted root shows a fixed text in place of its path, which is why DoDataExchange
    // neither checks that text nor stores it.
    m_path = m_unrestricted ? VUnicodeString(kUnrestrictedRootText) : m_root.m_path;
    m_comment = m_root.m_comment;
    m_dirty = row < 0;
    m_modified = false;

    m_users.SetRoots();
    // Set before the descriptor is loaded, since ShowHomeMark decides by this flag whether a row
    // gets a check box.
    m_users.SetHomesEnabled(!m_unrestricted);
    m_users.SetRootAlias(m_root.m_alias);
    m_users.LoadSecurityDescriptor(m_root.m_users.GetValue(), nullptr);

    for (int id : {IDC_VIRTUAL_ROOT_ALIAS, IDC_VIRTUAL_ROOT_PATH, IDC_VIRTUAL_ROOT_COMMENT, IDC_VIRTUAL_ROOT_BROWSE})
        GetDlgItem(id)->EnableWindow(m_unrestricted ? FALSE : TRUE);
    UpdateData(FALSE);
    // What the user types from now on is what a switch to another root offers to save.
    for (int id : {IDC_VIRTUAL_ROOT_ALIAS, IDC_VIRTUAL_ROOT_PATH, IDC_VIRTUAL_ROOT_COMMENT})
        LineEdit(this, id)->setModified(false);
    UpdateButtons();
    ShowSelectedRights();
    UpdateOkApply();
}

void VirtualRootEditDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_VIRTUAL_ROOT_ACCOUNTS, m_users);
    DDX_Text(exchange, IDC_VIRTUAL_ROOT_PATH, m_path);
    if (!m_unrestricted)
        DDV_VirtualRootPath(exchange, m_path, IDC_VIRTUAL_ROOT_PATH);
    DDX_Text(exchange, IDC_VIRTUAL_ROOT_ALIAS, m_alias);
    // m_root still holds the loaded alias at this point, which the check needs to recognise an
    // unchanged one. It must not be assigned earlier.
    if (!m_unrestricted)
        DDV_VirtualRootAlias(exchange, m_alias, m_root.m_alias, m_config, IDC_VIRTUAL_ROOT_ALIAS);
    DDX_Text(exchange, IDC_VIRTUAL_ROOT_COMMENT, m_comment);
    // Only a save in which every check has passed gets beyond this point, so a refused input
    // leaves m_root and the copied roots as they were.
    if (!exchange->m_bSaveAndValidate)
        return;
    if (!m_unrestricted)
        m_root.m_path = m_path;
    m_root.m_alias = m_alias;
    m_root.m_comment = m_comment;
    m_root.m_users.Set(m_users.GetSecurityDescriptor());
    if (m_rootIndex < 0)
    {
        m_roots.push_back(m_root);
        // Remembering the new position makes a second Apply replace this root instead of adding it
        // again.
        m_rootIndex = static_cast<int>(m_roots.size()) - 1;
    }
    else
        m_roots[static_cast<size_t>(m_rootIndex)] = m_root;
    // The alias may have just changed, and the homes are kept by alias, so the list needs the new
    // one.
    m_users.SetRootAlias(m_root.m_alias);
    m_users.SetRoots();
}

bool VirtualRootEditDialog::Apply()
{
    // A failed check leaves the configuration, the page and the change flags untouched.
    if (!UpdateData(TRUE))
        return false;
    m_dirty = false;
    m_modified = false;
    m_config->m_virtualRoots.AssignRoots(m_roots);
    // A new root has no row yet (-1); the page's answer becomes its row for the next Apply.
    m_row = m_page->OnRootApplied(m_row, static_cast<size_t>(m_rootIndex));
    GetDlgItem(IDC_VIRTUAL_ROOT_APPLY)->EnableWindow(FALSE);
    return true;
}

// Takes a root out of the dialog's copy; an empty alias is looked up as "*". If it is the root
// being edited, m_dirty is cleared too, so that no one is asked to save it.
void VirtualRootEditDialog::ForgetRoot(const WCHAR* alias)
{
    size_t index = 0;
    if (!m_roots.Find(VUnicodeString(alias).IsEmpty() ? u"*" : alias, index))
        return;
    m_roots.erase(m_roots.begin() + static_cast<std::ptrdiff_t>(index));
    if (static_cast<int>(index) == m_rootIndex)
    {
        m_rootIndex = -1;
        m_row = -1;
        m_dirty = false;
    }
    else if (static_cast<int>(index) < m_rootIndex)
        --m_rootIndex;
    m_users.SetRoots();
}

void VirtualRootEditDialog::UpdateDatabaseButton()
{
    GetDlgItem(IDC_VIRTUAL_ROOT_ADD_DATABASE_ACCOUNT)->EnableWindow(m_users.IsUserDatabaseAvailable() ? TRUE : FALSE);
}

void VirtualRootEditDialog::UpdateButtons()
{
    const BOOL selected = m_users.GetNextItem(-1, LVNI_SELECTED) >= 0 ? TRUE : FALSE;
    GetDlgItem(IDC_VIRTUAL_ROOT_REMOVE_ACCOUNT)->EnableWindow(selected);
    GetDlgItem(IDC_VIRTUAL_ROOT_TOGGLE_ACCESS)->EnableWindow(selected);
    // The rights of the unrestricted root cannot be edited, even with an account selected.
    const BOOL rights = selected && !m_unrestricted ? TRUE : FALSE;
    GetDlgItem(IDC_VIRTUAL_ROOT_FILES)->EnableWindow(rights);
    GetDlgItem(IDC_VIRTUAL_ROOT_FOLDERS)->EnableWindow(rights);
    for (const RightBox& box : kRightBoxes)
    {
        GetDlgItem(box.id)->EnableWindow(rights);
        // Cleared so that the ticks of the previously selected account do not remain.
        if (!rights)
            Box(this, box.id)->setChecked(false);
    }
}

// Letter case is ignored, so changing only "docs" to "Docs" does not enable Apply, though OK still
// saves it.
bool VirtualRootEditDialog::IsTextChanged(int id, const VUnicodeString& loaded) const
{
    const VUnicodeString text(const_cast<VirtualRootEditDialog*>(this)->GetDlgItem(id)->GetWindowText().GetString());
    return text.CompareNoCase(loaded) != 0;
}

void VirtualRootEditDialog::UpdateOkApply()
{
    const bool alias = !LineEdit(this, IDC_VIRTUAL_ROOT_ALIAS)->text().isEmpty();
    const bool path = !LineEdit(this, IDC_VIRTUAL_ROOT_PATH)->text().isEmpty();
    // A normal root needs both alias and path, while the unrestricted one may go without an alias.
    const bool ok = (alias && path) || (!alias && m_unrestricted);
    // Compared with the text the edit was given, or the unrestricted root would look changed from
    // the start.
    const VUnicodeString loadedPath = m_unrestricted ? VUnicodeString(kUnrestrictedRootText) : m_root.m_path;
    const bool changed = m_modified || IsTextChanged(IDC_VIRTUAL_ROOT_ALIAS, m_root.m_alias) ||
                         IsTextChanged(IDC_VIRTUAL_ROOT_PATH, loadedPath) ||
                         IsTextChanged(IDC_VIRTUAL_ROOT_COMMENT, m_root.m_comment);
    GetDlgItem(IDOK)->EnableWindow(ok ? TRUE : FALSE);
    GetDlgItem(IDC_VIRTUAL_ROOT_APPLY)->EnableWindow(ok && changed ? TRUE : FALSE);
}

void VirtualRootEditDialog::OnAccountsChanged()
{
    // Set first, because UpdateOkApply reads it to decide about Apply.
    m_modified = true;
    UpdateButtons();
    ShowSelectedRights();
    UpdateOkApply();
}

void VirtualRootEditDialog::ShowSelectedRights()
{
    VirtualRootRights rights;
    // Returning here leaves the boxes as they are, so callers run UpdateButtons first, which
    // clears them when there are no rights to show.
    if (m_unrestricted || !m_users.GetRowRights(rights))
        return;
    for (const RightBox& box : kRightBoxes)
        Box(this, box.id)->setChecked(rights.*box.right);
}

void VirtualRootEditDialog::OnRightClicked()
{
    VirtualRootRights rights;
    // The home mark stays as the row shows it.
    if (!m_users.GetRowRights(rights))
        return;
    for (const RightBox& box : kRightBoxes)
        rights.*box.right = Box(this, box.id)->isChecked();
    if (!m_users.SetRowRights(rights))
        return;
    m_modified = true;
    UpdateOkApply();
}

void VirtualRootEditDialog::OnBrowse()
{
    CWnd* edit = GetDlgItem(IDC_VIRTUAL_ROOT_PATH);
    VUnicodeString folder = FindNearestExistingFolder(VUnicodeString(edit->GetWindowText().GetString()));
    // On Windows "C:" alone means the current folder of that drive; "C:\" is its root.
    if (!folder.IsEmpty() && folder[folder.GetLength() - 1] == u':')
        folder += u'\\';
    if (!BrowseForLocalFolder(this, u"Select a folder for the virtual root:", folder))
        return;
    edit->SetWindowText(folder);
    // Text set by code does not count as typed in Qt, so the flag is set by hand for OfferToSave
    // to notice the chosen folder.
    LineEdit(this, IDC_VIRTUAL_ROOT_PATH)->setModified(true);
    UpdateOkApply();
}

void VirtualRootEditDialog::OnOK()
{
    // The window is only hidden: the page shows it again for the next root.
    if (Apply())
        ShowWindow(SW_HIDE);
}

void VirtualRootEditDialog::OnCancel()
{
    // Keeps the next LoadRoot from offering to save what was just cancelled. The copied roots need
    // no undoing, as LoadRoot replaces them.
    m_dirty = false;
    ShowWindow(SW_HIDE);
}

BOOL VirtualRootEditDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // An edit's change only updates the buttons; its text is checked when the user saves.
    if (code == EN_CHANGE)
    {
        UpdateOkApply();
        return TRUE;
    }
    if (code != BN_CLICKED)
        return VDialog::OnCommand(wParam, lParam);
    // The account list's own operations; each tells whether it changed something.
    const struct
    {
        int id;
        bool (VirtualRootUserListCtrl::*operation)();
    } kAccountOperations[] = {
        {IDC_VIRTUAL_ROOT_ADD_ACCOUNT, &VirtualRootUserListCtrl::AddWindowsAccounts},
        {IDC_VIRTUAL_ROOT_ADD_DATABASE_ACCOUNT, &VirtualRootUserListCtrl::AddDatabaseAccounts},
        {IDC_VIRTUAL_ROOT_REMOVE_ACCOUNT, &VirtualRootUserListCtrl::RemoveSelected},
        {IDC_VIRTUAL_ROOT_TOGGLE_ACCESS, &VirtualRootUserListCtrl::ToggleSelectedAccess},
    };
    for (const auto& account : kAccountOperations)
        if (account.id == id)
        {
            // An operation that changed nothing, such as a cancelled choice, must not mark the
            // root as modified.
            if ((m_users.*account.operation)())
                OnAccountsChanged();
            return TRUE;
        }
    switch (id)
    {
    case IDC_VIRTUAL_ROOT_BROWSE: OnBrowse(); return TRUE;
    case IDC_VIRTUAL_ROOT_APPLY: Apply(); return TRUE;
    default: break;
    }
    // The six rights boxes share one handler, which reads them all again, so it does not matter
    // which was clicked.
    for (const RightBox& box : kRightBoxes)
        if (box.id == id)
        {
            OnRightClicked();
            return TRUE;
        }
    return VDialog::OnCommand(wParam, lParam);
}

BOOL VirtualRootEditDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam == IDC_VIRTUAL_ROOT_ACCOUNTS && header->code == LVN_ITEMCHANGED)
    {
        // The order matters: UpdateButtons clears the boxes if no row is selected, then
        // ShowSelectedRights fills them for a selected one.
        UpdateButtons();
        ShowSelectedRights();
        *result = 0;
        return TRUE;
    }
    return VDialog::OnNotify(wParam, lParam, result);
}
