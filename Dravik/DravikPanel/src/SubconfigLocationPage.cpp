/*
 * Shows the location entries as a list and edits them in m_entries, the page's own array, which
 * goes to the configuration when the page's data is saved. Row i of the list always stands for
 * m_entries[i], so adding, deleting and moving change both at the same index. Commands and list
 * notifications lead to the handlers, which take the selected row, update array and list, and
 * report the change with OnChange. A test builds a filter list from the array in the same order,
 * so the index of a match is also the row to select.
 */
#include "SubconfigLocationPage.h"

#include "FilterTestDialog.h"
#include "PageHelpers.h"
#include "SubconfigLocationDialog.h"
#include "TemplateParts.h"

#include "Config/ConnectionFilterList.h"
#include "Core/VTrim.h"
#include "Mfc/Ddx.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace
{
void BuildLocationPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("IMPORTANT: The location that matches first has precedence."), window));
    auto* entries = new QGroupBox(QStringLiteral("&Subconfiguration entries"), window);
    auto* frame = new QVBoxLayout(entries);
    // With single selection, the first selected row that the handlers ask for is the only one. The
    // header does not sort, since the order of the rows decides which entry wins.
    frame->addLayout(AddListBesideButtons(entries, IDC_SUBCONFIG_LOCATION_LIST,
                                          LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                                          {{"&Up", IDC_SUBCONFIG_LOCATION_UP},
                                           {"Dow&n", IDC_SUBCONFIG_LOCATION_DOWN},
                                           {"&Add...", IDC_SUBCONFIG_LOCATION_ADD},
                                           {"&Edit...", IDC_SUBCONFIG_LOCATION_EDIT},
                                           {"&Delete", IDC_SUBCONFIG_LOCATION_DELETE}}));
    layout->addWidget(entries);

    auto* test = new QGroupBox(QStringLiteral("Test s&ubconfiguration"), window);
    auto* grid = new QGridLayout(test);
    auto* host = AddControl(grid, new QLineEdit(test), IDC_SUBCONFIG_LOCATION_TEST_HOST, 0, 1);
    auto* hostLabel = new QLabel(QStringLiteral("&Hostname or IP:"), test);
    hostLabel->setBuddy(host);
    grid->addWidget(hostLabel, 0, 0);
    AddControl(grid, new QPushButton(QStringLiteral("&Test..."), test), IDC_SUBCONFIG_LOCATION_TEST, 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("Config:"), test), 1, 0);
    AddControl(grid, new QLineEdit(test), IDC_SUBCONFIG_LOCATION_TEST_RESULT, 1, 1, 2)->setReadOnly(true);
    layout->addWidget(test);
    layout->addStretch();
}
DRAVIK_DIALOG_TEMPLATE(1166, u"Location\nLocation Subconfiguration", WS_CHILD, BuildLocationPage);
} // namespace

// The reference is added by hand because CorvaneConfigRef takes over the one it is given, as it
// does with the result of LoadPanelConfiguration.
SubconfigLocationPage::SubconfigLocationPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_SUBCONFIG_LOCATION_PAGE), m_config((config->AddRef(), config)),
      m_entries(config->m_subconfigurationNetworkMap.GetValue())
{
}

BOOL SubconfigLocationPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    SetUpDownButtonImages(m_upButton, m_downButton);
    const VListCtrl::FixedColumn columns[] = {{u"Source", 135, LVCFMT_LEFT}, {u"Subconfiguration", -1, LVCFMT_LEFT}};
    m_list.InsertFixedColumns(columns, 2, 0);
    for (size_t i = 0; i < m_entries.GetCount(); ++i)
        InsertRow(static_cast<int>(i), m_entries[i]);
    m_list.SelectFirstItem();
    UpdateButtons();
    // Stays disabled until OnCommand sees text in the host edit that is not blank.
    m_testButton.EnableWindow(FALSE);
    return TRUE;
}

void SubconfigLocationPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_SUBCONFIG_LOCATION_TEST_HOST, m_hostText);
    DDX_Control(exchange, IDC_SUBCONFIG_LOCATION_LIST, m_list);
    DDX_Control(exchange, IDC_SUBCONFIG_LOCATION_UP, m_upButton);
    DDX_Control(exchange, IDC_SUBCONFIG_LOCATION_DOWN, m_downButton);
    DDX_Control(exchange, IDC_SUBCONFIG_LOCATION_EDIT, m_editButton);
    DDX_Control(exchange, IDC_SUBCONFIG_LOCATION_DELETE, m_deleteButton);
    DDX_Control(exchange, IDC_SUBCONFIG_LOCATION_TEST, m_testButton);
    // Hands over the whole array at once; until then the edits exist only on this page.
    if (exchange->m_bSaveAndValidate)
        m_config->m_subconfigurationNetworkMap.Set(m_entries);
}

int SubconfigLocationPage::InsertRow(int index, const NetmaskConfigItem& item)
{
    const int row = m_list.InsertItem(index, item.GetAddress());
    m_list.SetItemText(row, 1, item.GetSubconfiguration());
    return row;
}

// Without a selection GetNextItem gives -1, which disables Edit and Delete. The item count lets
// the helper tell whether the selected row is the last one.
void SubconfigLocationPage::UpdateButtons()
{
    const int selected = m_list.GetNextItem(-1, LVNI_SELECTED);
    EnableUpDownButtons(m_upButton, m_downButton, true, selected, m_list.GetItemCount());
    m_editButton.EnableWindow(selected >= 0 ? TRUE : FALSE);
    m_deleteButton.EnableWindow(selected >= 0 ? TRUE : FALSE);
}

// Takes the Return key while the host edit has the focus, so it starts the test; returning TRUE
// keeps the key from being handled further as a dialog key.
BOOL SubconfigLocationPage::PreTranslateMessage(MSG* message)
{
    if (message->message == WM_KEYDOWN && message->wParam == VK_RETURN &&
        message->hwnd == GetDlgItem(IDC_SUBCONFIG_LOCATION_TEST_HOST)->GetSafeHwnd())
    {
        RunTest();
        return TRUE;
    }
    return VPropertyTreePage::PreTranslateMessage(message);
}

BOOL SubconfigLocationPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (LOWORD(wParam) == IDC_SUBCONFIG_LOCATION_TEST_HOST && HIWORD(wParam) == EN_CHANGE)
    {
        const CStringW host = GetDlgItem(IDC_SUBCONFIG_LOCATION_TEST_HOST)->GetWindowText();
        m_testButton.EnableWindow(VIsBlank(host.GetString(), 0) ? FALSE : TRUE);
        return TRUE;
    }
    // The ids below are buttons, so a notification other than a click belongs to the base class.
    if (HIWORD(wParam) != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_SUBCONFIG_LOCATION_ADD: OnAdd(); return TRUE;
    case IDC_SUBCONFIG_LOCATION_EDIT: OnEdit(); return TRUE;
    case IDC_SUBCONFIG_LOCATION_DELETE: OnDelete(); return TRUE;
    case IDC_SUBCONFIG_LOCATION_UP: MoveSelected(-1); return TRUE;
    case IDC_SUBCONFIG_LOCATION_DOWN: MoveSelected(1); return TRUE;
    case IDC_SUBCONFIG_LOCATION_TEST: RunTest(); return TRUE;
    default: return VPropertyTreePage::OnCommand(wParam, lParam);
    }
}

BOOL SubconfigLocationPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (wParam != IDC_SUBCONFIG_LOCATION_LIST)
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    *result = 0;
    switch (reinterpret_cast<const NMHDR*>(lParam)->code)
    {
    // A double-click where no row is selected does nothing, since OnEdit returns when there is no
    // selection.
    case NM_DBLCLK: OnEdit(); return TRUE;
    // Selection changes made by the code also arrive here, which is why several handlers do not
    // call UpdateButtons themselves.
    case LVN_ITEMCHANGED: UpdateButtons(); return TRUE;
    default: return VPropertyTreePage::OnNotify(wParam, lParam, result);
    }
}

bool SubconfigLocationPage::RunLocationDialog(const NetmaskConfigItem* entry, NetmaskConfigItem& item)
{
    SubconfigLocationDialog dialog(entry, this);
    return dialog.DoModal() == IDOK && dialog.BuildEntry(item);
}

// The new entry goes right below the selected one, or to the end without a selection: with three
// rows, a selected row 1 gives index 2, and no selection gives index 3. The position matters
// because an earlier match has precedence.
void SubconfigLocationPage::OnAdd()
{
    const int selected = m_list.GetNextItem(-1, LVNI_SELECTED);
    NetmaskConfigItem item;
    if (!RunLocationDialog(nullptr, item))
        return;
    const int index = selected < 0 ? static_cast<int>(m_entries.GetCount()) : selected + 1;
    m_entries.InsertAt(static_cast<size_t>(index), 1, item);
    m_list.SelectItem(InsertRow(index, item));
    OnChange();
}

void SubconfigLocationPage::OnEdit()
{
    const int index = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (index < 0)
        return;
    NetmaskConfigItem item;
    if (!RunLocationDialog(&m_entries[static_cast<size_t>(index)], item))
        return;
    // The entry keeps its index, and with it its precedence; only its contents and the two cells
    // of its row change.
    m_entries[static_cast<size_t>(index)] = item;
    m_list.SetItemText(index, 0, item.GetAddress());
    m_list.SetItemText(index, 1, item.GetSubconfiguration());
    m_list.SelectItem(index);
    OnChange();
}

void SubconfigLocationPage::OnDelete()
{
    const int index = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (index < 0)
        return;
    m_list.DeleteItem(index);
    m_entries.RemoveAt(static_cast<size_t>(index));
    const int count = m_list.GetItemCount();
    // The row that moves up into the gap is selected, or the new last row when the last one went:
    // deleting row 2 of three leaves two rows and selects row 1.
    if (count > 0)
        m_list.SelectItem(index < count ? index : count - 1);
    // Needed for a list that has just become empty, where no row is selected to bring the buttons
    // up to date.
    UpdateButtons();
    OnChange();
}

// Moves the selected entry by one place, -1 for up and 1 for down; a move past either end does
// nothing. The array is swapped first, so m_entries[target] is already the moved entry when its
// row is inserted again. Moving row 2 of A, B, C up makes the array A, C, B; deleting row 2 leaves
// A, B, and inserting C at 1 gives the same order.
void SubconfigLocationPage::MoveSelected(int offset)
{
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    const int target = row + offset;
    if (row < 0 || target < 0 || target >= m_list.GetItemCount())
        return;
    std::swap(m_entries[static_cast<size_t>(row)], m_entries[static_cast<size_t>(target)]);
    m_list.DeleteItem(row);
    m_list.SelectItem(InsertRow(target, m_entries[static_cast<size_t>(target)]));
    OnChange();
}

// Tries the host against the entries as they stand on the page, saved or not, and shows the
// outcome in the read-only result edit.
void SubconfigLocationPage::RunTest()
{
    CWnd* result = GetDlgItem(IDC_SUBCONFIG_LOCATION_TEST_RESULT);
    result->SetWindowText(u"Testing...");
    ConnectionFilterList filters;
    // One rule is added per entry, in list order, so that the match index can be used on m_entries
    // below.
    for (size_t i = 0; i < m_entries.GetCount(); ++i)
        filters.AddEntry(m_entries[i].GetEntry()->GetRuleText());
    const VUnicodeString host(GetDlgItem(IDC_SUBCONFIG_LOCATION_TEST_HOST)->GetWindowText().GetString());
    auto* test = new FilterTestDialog(&filters, host, VUnicodeString(), this);
    const INT_PTR outcome = test->DoModal();
    VUnicodeString text(u"Test cancelled.");
    // Stays -1 when the test was cancelled, the lookup failed or no entry matched; the text tells
    // these cases apart. A match index of 2 shows the subconfiguration file of the third entry.
    const int matched = outcome == IDOK && test->GetLookupStatus() == 0 ? test->GetMatchIndex() : -1;
    if (outcome == IDOK && test->GetLookupStatus() != 0)
        text = test->WasReverseLookup() ? u"Reverse IP lookup failed." : u"Hostname lookup failed.";
    else if (outcome == IDOK)
        text = matched >= 0 ? m_entries[static_cast<size_t>(matched)].GetSubconfiguration() : VUnicodeString(u"No match.");
    // The status and the match index are read from the dialog before this gives up the page's
    // reference to it.
    test->Release();
    result->SetWindowText(text);
    // The old selection is cleared first, so that after a test without a match no row looks like
    // the result.
    const int selected = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (selected >= 0)
        m_list.SetItemState(selected, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (matched >= 0)
        m_list.SelectItem(matched);
}
