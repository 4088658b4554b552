/*
 * Shows the settings' virtual roots in a sorted list and keeps a separate editor window in step
 * with the selected row. Each row owns a heap copy of its root's alias, and texts, edits and
 * removals find the root through that alias, so sorting rows never disturbs the stored order.
 * Changes to the roots go straight into the settings record, while the check boxes, the profile
 * choice and the sort state are written when the page's data is saved. Selection changes reach the
 * editor through the list's notifications, which the page pauses while it moves the selection
 * itself.
 */
#include "VirtualRootsPage.h"

#include "TemplateParts.h"
#include "VirtualRootEditDialog.h"
#include "VirtualRootPickerDialog.h"

#include "Config/CorvaneConfig.h"
#include "Mfc/CWaitCursor.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace
{
void BuildVirtualRootsPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* roots = new QGroupBox(QStringLiteral("Virtual roots"), window);
    auto* frame = new QVBoxLayout(roots);
    frame->addLayout(AddListBesideButtons(roots, IDC_VIRTUAL_ROOTS_LIST, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                                          {{"&Add...", IDC_VIRTUAL_ROOTS_ADD},
                                           {"&Edit...", IDC_VIRTUAL_ROOTS_EDIT},
                                           {"&Remove", IDC_VIRTUAL_ROOTS_REMOVE}}));
    layout->addWidget(roots);
    auto* single = new QCheckBox(QStringLiteral("&Use single virtual root"), window);
    SetDlgCtrlID(single, IDC_VIRTUAL_ROOTS_SINGLE_ROOT);
    layout->addWidget(single);
    auto* autoCreate = new QCheckBox(QStringLiteral("Crea&te %USER% root path when user connects"), window);
    SetDlgCtrlID(autoCreate, IDC_VIRTUAL_ROOTS_AUTO_CREATE);
    layout->addWidget(autoCreate);
    // The order of these entries matters: the selected index, 0 to 2, is itself the value stored
    // as m_loadUserEnvironment.
    auto* profiles = new QComboBox(window);
    profiles->addItems({QStringLiteral("Do not load user profiles"), QStringLiteral("Load user profiles"),
                        QStringLiteral("Load local user profiles")});
    SetDlgCtrlID(profiles, IDC_VIRTUAL_ROOTS_LOAD_ENVIRONMENT);
    layout->addWidget(profiles);
    auto* explanation = new QLabel(
        QStringLiteral("This is used to determine the user's initial folder and to expand %MYDOCUMENTS% and other "
                       "variables.  See help for a list of variables that can be used. "),
        window);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
}
DRAVIK_DIALOG_TEMPLATE(1011, u"Virtual Roots\nVirtual Roots Options", WS_CHILD, BuildVirtualRootsPage);

// Reads a row's item data as the alias it points to. The reference lives only as long as the row
// keeps that object.
const VUnicodeString& AliasOf(LPARAM object)
{
    return *reinterpret_cast<const VUnicodeString*>(object);
}
} // namespace

// The sort state and the options are copied from the settings here; the window later works on
// these copies until DoDataExchange writes them back.
VirtualRootsPage::VirtualRootsPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_VIRTUAL_ROOTS_PAGE), m_config(config), m_list(this),
      m_sortColumn(static_cast<int>(config->m_virtualRoots.GetValue().m_sortColumn)),
      m_descending(static_cast<int>(config->m_virtualRoots.GetValue().m_descending)),
      m_useSingleRoot(config->m_useSingleVirtualRoot.GetValue()),
      m_autoCreateRootPath(config->m_autoCreateUserVirtualRootPath.GetValue()),
      m_loadUserEnvironment(config->m_loadUserEnvironment.GetValue())
{
}

VirtualRootsPage::~VirtualRootsPage()
{
    // The editor points at this page: it goes first.
    m_editor.reset();
}

BOOL VirtualRootsPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    const VListCtrl::RelativeColumn columns[] = {
        {u"Virtual Root", 0.5, LVCFMT_LEFT}, {u"Alias", 0.25, LVCFMT_LEFT}, {u"Comment", 0.25, LVCFMT_LEFT}};
    m_list.InsertRelativeColumns(columns, 3, true);
    m_list.SetSortCompare(&VirtualRootsPage::CompareRootRows);
    // CompareRootRows is static and gets the page back through this parameter, to read the sort
    // direction.
    m_list.SetSortParam(reinterpret_cast<LPARAM>(this));
    UpdateButtons();
    return TRUE;
}

int VirtualRootsPage::OnSetActive()
{
    const int active = VPropertyTreePage::OnSetActive();
    // The rows are filled on the first activation only; filling them again would list every root
    // twice.
    if (!m_loaded)
    {
        const CWaitCursor wait;
        for (const VirtualRoot& root : m_config->m_virtualRoots.GetValue())
            AddRootRow(root);
        // AddRootRow selects each row it adds, so the selection is put back to the top after the
        // loop.
        m_list.SelectFirstItem();
        m_loaded = true;
        UpdateButtons();
    }
    return active;
}

void VirtualRootsPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_VIRTUAL_ROOTS_LIST, m_list);
    DDX_CBIndex(exchange, IDC_VIRTUAL_ROOTS_LOAD_ENVIRONMENT, m_loadUserEnvironment);
    DDX_Check(exchange, IDC_VIRTUAL_ROOTS_SINGLE_ROOT, m_useSingleRoot);
    DDX_Check(exchange, IDC_VIRTUAL_ROOTS_AUTO_CREATE, m_autoCreateRootPath);
    // When the window is being filled, the exchange ends here; the settings are written only when
    // saving.
    if (!exchange->m_bSaveAndValidate)
        return;
    m_config->m_useSingleVirtualRoot.Set(m_useSingleRoot);
    m_config->m_autoCreateUserVirtualRootPath.Set(m_autoCreateRootPath);
    m_config->m_loadUserEnvironment.Set(m_loadUserEnvironment);
    VirtualRootArray& roots = m_config->m_virtualRoots.GetValue();
    roots.m_sortColumn = static_cast<std::uint32_t>(m_sortColumn);
    roots.m_descending = static_cast<std::uint32_t>(m_descending);
}

void VirtualRootsPage::GetItemColumns(void* object, VArray<VUnicodeString>& texts)
{
    // The texts are looked up in the settings at each request, so a row shows a changed path or
    // comment without holding a copy of them.
    const VirtualRootArray& roots = m_config->m_virtualRoots.GetValue();
    size_t index = 0;
    if (!roots.Find(AliasOf(reinterpret_cast<LPARAM>(object)), index))
    {
        texts.Add(VUnicodeString());
        return;
    }
    const VirtualRoot& root = roots[index];
    // The three texts follow the column order set in OnInitDialog: root, alias, comment.
    texts.Add(root.IsUnrestricted() ? VUnicodeString(kUnrestrictedRootText) : root.m_path);
    texts.Add(root.m_alias);
    texts.Add(root.m_comment);
}

void VirtualRootsPage::ReleaseItemData(void* object)
{
    // Matches the new VUnicodeString in AddRootRow and OnRootApplied; item data of another type
    // would be deleted wrongly here.
    delete static_cast<VUnicodeString*>(object);
}

void VirtualRootsPage::AddRootRow(const VirtualRoot& root)
{
    // The row gets its own copy of the alias, so it does not depend on the root's place in the
    // array, which moves when roots are erased or added.
    const int row = m_list.AddItem(new VUnicodeString(root.m_alias));
    m_list.SelectItem(row);
    m_list.SetFocus();
    SortRows(m_sortColumn);
}

void VirtualRootsPage::SortRows(int column)
{
    m_sortColumn = column;
    m_list.SetSortColumn(column);
    m_list.Sort();
}

// The row 0 test comes before the direction is applied, so descending order does not move the
// first root down. Two rows that are both below row 0 compare by the text of the sort column.
int VirtualRootsPage::CompareRootRows(LPARAM first, LPARAM second, LPARAM context)
{
    const auto& sort = *reinterpret_cast<const VListCtrl::SortContext*>(context);
    const auto* page = reinterpret_cast<const VirtualRootsPage*>(sort.param);
    // The first stored root was added first, and every sort since has left it in row 0.
    LVFINDINFOW find {LVFI_PARAM, nullptr, first};
    const bool firstIsTop = sort.list->FindItem(&find, -1) == 0;
    find.lParam = second;
    const bool secondIsTop = sort.list->FindItem(&find, -1) == 0;
    if (firstIsTop != secondIsTop)
        return firstIsTop ? -1 : 1;
    // The list's text comparison expects the direction as its parameter, whereas the incoming
    // context carries the page there, so a second context is built.
    const VListCtrl::SortContext byText {sort.list, sort.column, page->m_descending, 0};
    return VListCtrl::CompareItemText(first, second, reinterpret_cast<LPARAM>(&byText));
}

bool VirtualRootsPage::FindRootOfRow(int row, size_t& index) const
{
    // A row of -1, which GetNextItem returns when nothing is selected, ends here, so callers can
    // pass the selection unchecked.
    if (row < 0 || row >= m_list.GetItemCount())
        return false;
    return m_config->m_virtualRoots.GetValue().Find(AliasOf(static_cast<LPARAM>(m_list.GetItemData(row))), index);
}

int VirtualRootsPage::FindRowOfAlias(const VUnicodeString& alias) const
{
    // Case is ignored here, so an alias that differs from the row's copy only in case still finds
    // its row.
    for (int row = 0; row < m_list.GetItemCount(); ++row)
        if (AliasOf(static_cast<LPARAM>(m_list.GetItemData(row))).CompareNoCase(alias) == 0)
            return row;
    return -1;
}

// Called after the editor has written its roots into the settings. An existing row is refreshed in
// place and is not sorted again; a new root is taken from the end of the array, and its row is
// added, selected and sorted in.
int VirtualRootsPage::OnRootApplied(int row, size_t rootIndex)
{
    const VirtualRootArray& roots = m_config->m_virtualRoots.GetValue();
    {
        // The editor keeps the row this returns: the selection of its row must not load anything into it.
        const SelectionFollowing::Paused paused(m_following);
        if (row >= 0)
        {
            // The alias may have been changed in the editor. The row needs the new one, since the
            // old alias would no longer find the root.
            m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(new VUnicodeString(roots[rootIndex].m_alias)));
            m_list.UpdateItem(row);
        }
        else if (!roots.empty())
            AddRootRow(roots.back());
    }
    // Selection notifications were not followed during the block above, so the buttons are brought
    // up to date for the final selection.
    UpdateButtons();
    OnChange();
    return m_list.GetNextItem(-1, LVNI_SELECTED);
}

void VirtualRootsPage::UpdateOpenEditor()
{
    if (IsEditorVisible())
        m_editor->UpdateDatabaseButton();
}

void VirtualRootsPage::OnHeaderClick(int column)
{
    // This must run before SortRows overwrites m_sortColumn. Another column keeps the direction:
    // with column 0 descending, a click on column 1 sorts it descending, and a second click there
    // turns it ascending.
    if (column == m_sortColumn)
        m_descending = m_descending != 0 ? 0 : 1;
    SortRows(column);
    // The rows moved: the editor learns its root's row.
    ShowSelectedInEditor();
    OnChange();
}

void VirtualRootsPage::RemoveSelectedRoot()
{
    // The first row, the first stored root, stays.
    const int selected = m_list.GetNextItem(-1, LVNI_SELECTED);
    size_t index = 0;
    if (selected <= 0 || !FindRootOfRow(selected, index))
        return;
    VirtualRootArray& roots = m_config->m_virtualRoots.GetValue();
    // An editor must not bring the root back with an Apply of its older copy of the roots.
    if (m_editor != nullptr)
        m_editor->ForgetRoot(roots[index].m_alias);
    {
        // While the row goes, the list and the roots disagree: nothing follows the selection until both agree.
        const SelectionFollowing::Paused paused(m_following);
        m_list.DeleteItem(selected);
        roots.erase(roots.begin() + static_cast<std::ptrdiff_t>(index));
        // The selection stays at the same position, or moves to the new last row when the last one
        // went. Of three rows, removing row 1 leaves two and selects row 1; removing row 2 selects
        // row 1 as well.
        const int count = m_list.GetItemCount();
        if (count > 0)
            m_list.SelectItem(selected < count ? selected : count - 1);
    }
    // With the row and the root both gone, a visible editor is moved on to the root that is
    // selected now.
    ShowSelectedInEditor();
    UpdateButtons();
    OnChange();
}

bool VirtualRootsPage::IsEditorVisible() const
{
    return m_editor != nullptr && m_editor->IsWindowVisible();
}

void VirtualRootsPage::LoadIntoEditor(const VUnicodeString& alias)
{
    // Saving a new root first may have added a row and moved the others: the root keeps the selection.
    const int row = FindRowOfAlias(alias);
    size_t index = 0;
    if (row < 0 || !m_config->m_virtualRoots.GetValue().Find(alias.IsEmpty() ? u"*" : static_cast<const WCHAR*>(alias),
                                                             index))
        return;
    // Selecting the row is done with following paused, because its notification would otherwise
    // call ShowSelectedInEditor, which leads back here.
    if (m_list.GetNextItem(-1, LVNI_SELECTED) != row)
    {
        const SelectionFollowing::Paused paused(m_following);
        m_list.SelectItem(row);
    }
    m_editor->LoadRoot(static_cast<int>(index), row);
}

void VirtualRootsPage::ShowSelectedInEditor()
{
    size_t index = 0;
    if (!IsEditorVisible() || !FindRootOfRow(m_list.GetNextItem(-1, LVNI_SELECTED), index))
        return;
    // The alias is copied, not referenced: OfferToSave may apply the editor's roots to the
    // settings, after which the index and any reference into the array may no longer fit.
    const VUnicodeString alias = m_config->m_virtualRoots.GetValue()[index].m_alias;
    {
        const SelectionFollowing::Paused paused(m_following);
        m_editor->OfferToSave();
    }
    // The root is looked up again by its alias, because the save may have changed both its row and
    // its index.
    LoadIntoEditor(alias);
}

void VirtualRootsPage::ShowEditor(bool newRoot)
{
    size_t index = 0;
    if (!newRoot && !FindRootOfRow(m_list.GetNextItem(-1, LVNI_SELECTED), index))
        return;
    // Taken before OfferToSave for the same reason as in ShowSelectedInEditor. For a new root the
    // alias stays empty and is not used.
    const VUnicodeString alias = newRoot ? VUnicodeString() : m_config->m_virtualRoots.GetValue()[index].m_alias;
    if (IsEditorVisible())
    {
        const SelectionFollowing::Paused paused(m_following);
        m_editor->OfferToSave();
    }
    else
    {
        // An editor that exists but is hidden is replaced by a new one, so its unsaved state does
        // not carry over. A visible one is reused after it has offered to save.
        m_editor = std::make_unique<VirtualRootEditDialog>(this, m_config);
        m_editor->Create(IDD_VIRTUAL_ROOT_EDITOR, this);
    }
    // A new root has neither an index in the settings nor a row yet, which the two -1 values tell
    // the editor.
    if (newRoot)
        m_editor->LoadRoot(-1, -1);
    else
        LoadIntoEditor(alias);
    m_editor->ShowWindow(SW_SHOW);
}

void VirtualRootsPage::UpdateButtons()
{
    // Remove needs a row above 0, the same limit RemoveSelectedRoot checks, while Edit also works
    // on row 0.
    const int selected = m_list.GetNextItem(-1, LVNI_SELECTED);
    GetDlgItem(IDC_VIRTUAL_ROOTS_EDIT)->EnableWindow(selected >= 0 ? TRUE : FALSE);
    GetDlgItem(IDC_VIRTUAL_ROOTS_REMOVE)->EnableWindow(selected > 0 ? TRUE : FALSE);
}

BOOL VirtualRootsPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (code == BN_CLICKED && id == IDC_VIRTUAL_ROOTS_ADD)
        ShowEditor(true);
    else if (code == BN_CLICKED && id == IDC_VIRTUAL_ROOTS_EDIT)
        ShowEditor(false);
    else if (code == BN_CLICKED && id == IDC_VIRTUAL_ROOTS_REMOVE)
        RemoveSelectedRoot();
    else if ((code == BN_CLICKED && (id == IDC_VIRTUAL_ROOTS_SINGLE_ROOT || id == IDC_VIRTUAL_ROOTS_AUTO_CREATE)) ||
             (code == CBN_SELCHANGE && id == IDC_VIRTUAL_ROOTS_LOAD_ENVIRONMENT))
        OnChange();
    else
        return VPropertyTreePage::OnCommand(wParam, lParam);
    return TRUE;
}

BOOL VirtualRootsPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam != IDC_VIRTUAL_ROOTS_LIST)
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    *result = 0;
    switch (header->code)
    {
    case NM_DBLCLK:
        if (m_list.OnItemClick(header, result))
            ShowEditor(false);
        return TRUE;
    case LVN_COLUMNCLICK: OnHeaderClick(reinterpret_cast<const NMLISTVIEW*>(header)->iSubItem); return TRUE;
    case LVN_ITEMCHANGED:
        // A notification for a row losing its selection also arrives here; if nothing is selected
        // at that moment, ShowSelectedInEditor returns without touching the editor. The buttons
        // are updated even while following is paused.
        if (m_following.IsOn())
            ShowSelectedInEditor();
        UpdateButtons();
        return TRUE;
    default: return VPropertyTreePage::OnNotify(wParam, lParam, result);
    }
}
