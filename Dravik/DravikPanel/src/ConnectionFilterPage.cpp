/*
 * Edits an ordered rule list that is held twice: in m_entries and as rows of the list control,
 * where row i shows entry i. The constructor loads the entries from the setting the mode selects,
 * OnInitDialog makes the rows, and DoDataExchange writes the texts back in list order on saving.
 * Commands that change the list change both copies and then call OnChange. Selecting a row
 * notifies the page, which sets the buttons from the entry at that index, so the entries must be
 * right before a row is selected.
 */
#include "ConnectionFilterPage.h"

#include "ConnectionFilterDialog.h"
#include "DravikPanelMessages.h"
#include "FilterTestDialog.h"
#include "PageHelpers.h"
#include "TemplateParts.h"

#include "Core/VTrim.h"
#include "IO/IInternetAddress.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "PanelKit/VMessageBox.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <utility>

namespace
{
void BuildConnectionFilterPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("IMPORTANT: The first filter that matches has precedence."), window));
    auto* entries = new QGroupBox(QStringLiteral("&Filter entries"), window);
    auto* frame = new QVBoxLayout(entries);
    // The order of the rules is what they mean: the arrows stand above the other buttons.
    frame->addLayout(AddListBesideButtons(entries, IDC_FILTER_LIST, LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                                          {{"&Up", IDC_FILTER_UP},
                                           {"Dow&n", IDC_FILTER_DOWN},
                                           {"&Add...", IDC_FILTER_ADD},
                                           {"&Edit...", IDC_FILTER_EDIT},
                                           {"&Delete", IDC_FILTER_DELETE}}));
    layout->addWidget(entries);

    auto* test = new QGroupBox(QStringLiteral("Test fi&lter"), window);
    auto* grid = new QGridLayout(test);
    auto* host = AddControl(grid, new QLineEdit(test), IDC_FILTER_TEST_HOSTNAME, 0, 1);
    auto* hostLabel = new QLabel(QStringLiteral("&Hostname or IP:"), test);
    hostLabel->setBuddy(host);
    grid->addWidget(hostLabel, 0, 0);
    auto* port = AddControl(grid, new QLineEdit(test), IDC_FILTER_TEST_PORT, 0, 3);
    port->setAlignment(Qt::AlignRight);
    port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port));
    AddControl(grid, new QLabel(QStringLiteral("&Port:"), test), IDC_FILTER_TEST_PORT_LABEL, 0, 2)->setBuddy(port);
    grid->addWidget(new QLabel(QStringLiteral("Result:"), test), 1, 0);
    AddControl(grid, new QLabel(test), IDC_FILTER_TEST_RESULT, 1, 1, 2);
    AddControl(grid, new QPushButton(QStringLiteral("&Test..."), test), IDC_FILTER_TEST, 1, 3);
    layout->addWidget(test);
    layout->addStretch();
}
// The panel uses the page twice; each sets its own caption.
DRAVIK_DIALOG_TEMPLATE(1005, u"Connection Filters\nConnection Filters", WS_CHILD, BuildConnectionFilterPage);
} // namespace

// The comma expression adds a reference to config before m_config is given the pointer. Setting()
// in the body needs both m_config and m_mode, which are set by then.
ConnectionFilterPage::ConnectionFilterPage(CorvaneConfig* config, int mode)
    : VPropertyTreePage(IDD_CONNECTION_FILTER_PAGE), m_config((config->AddRef(), config)), m_mode(mode)
{
    // A text that makes no entry still gets its Rule, so positions here match those in the stored
    // list.
    const VStringArray& rules = Setting().GetValue();
    for (size_t i = 0; i < rules.GetCount(); ++i)
        m_entries.push_back(Rule {rules[i], std::unique_ptr<ConnectionFilterListEntry>(
                                                ConnectionFilterListEntry::Create(rules[i]))});
}

// Loading and saving both come through here, so a page writes back to the same table it was filled
// from.
ProfileFilterList& ConnectionFilterPage::Setting()
{
    return m_mode == ConnectionFilterMode ? m_config->m_connectionFilterTableV2 : m_config->m_portForwardFilterTableV2;
}

BOOL ConnectionFilterPage::OnInitDialog()
{
    // DoDataExchange is what ties m_list and the button members to their controls, so the base
    // class runs before they are used.
    VPropertyTreePage::OnInitDialog();
    // The tree names the port-forward page after what it does; its heading after what it holds.
    if (m_mode == ConnectionFilterMode)
    {
        SetWindowText(u"Connection Filters\nConnection Filters");
        GetDlgItem(IDC_FILTER_TEST_PORT_LABEL)->ShowWindow(SW_HIDE);
        GetDlgItem(IDC_FILTER_TEST_PORT)->ShowWindow(SW_HIDE);
    }
    else
        SetWindowText(u"Port-Forward Filtering\nPort-Forward Filters");
    SetUpDownButtonImages(m_upButton, m_downButton);
    const VListCtrl::FixedColumn columns[] = {{u"Action", 45, LVCFMT_LEFT},
                                              {m_mode == ConnectionFilterMode ? u"Source" : u"Target", 160, LVCFMT_LEFT},
                                              {u"Comment", -1, LVCFMT_LEFT}};
    m_list.InsertFixedColumns(columns, 3, 0);
    for (size_t i = 0; i < m_entries.size(); ++i)
        InsertRow(static_cast<int>(i), m_entries[i]);
    if (m_list.GetItemCount() > 0)
        m_list.SetItemState(0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    UpdateButtons();
    // The button stays off until OnCommand sees a host text that is not blank.
    m_testButton.EnableWindow(FALSE);
    return TRUE;
}

void ConnectionFilterPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_FILTER_TEST_PORT, m_portText);
    DDX_Text(exchange, IDC_FILTER_TEST_HOSTNAME, m_hostText);
    DDX_Control(exchange, IDC_FILTER_LIST, m_list);
    DDX_Control(exchange, IDC_FILTER_UP, m_upButton);
    DDX_Control(exchange, IDC_FILTER_DOWN, m_downButton);
    DDX_Control(exchange, IDC_FILTER_EDIT, m_editButton);
    DDX_Control(exchange, IDC_FILTER_DELETE, m_deleteButton);
    DDX_Control(exchange, IDC_FILTER_TEST, m_testButton);
    if (!exchange->m_bSaveAndValidate)
        return;
    // Every valid entry was checked when it was made; an invalid one goes back as it was stored.
    VStringArray rules;
    for (const Rule& rule : m_entries)
        rules.Add(rule.Text());
    Setting().Set(rules);
}

// Adds only the row; the caller keeps m_entries in step. An invalid rule shows its stored text in
// the address column and leaves the comment column empty.
int ConnectionFilterPage::InsertRow(int index, const Rule& rule)
{
    if (!rule.IsValid())
    {
        const int row = m_list.InsertItem(index, u"Invalid");
        m_list.SetItemText(row, 1, rule.text);
        return row;
    }
    const ConnectionFilterListEntry& entry = *rule.entry;
    const int row = m_list.InsertItem(index, entry.IsAllow() ? u"Allow" : u"Deny");
    // Port 0 means any port, so the address then stands alone.
    m_list.SetItemText(row, 1,
                       entry.GetPort() != 0 ? FormatHostAndPort(entry.GetAddress(), entry.GetPort()) : entry.GetAddress());
    m_list.SetItemText(row, 2, entry.GetComment());
    return row;
}

void ConnectionFilterPage::UpdateButtons()
{
    // This is the first selected row, or -1. Edit needs exactly one selected row, and testing that
    // first keeps -1 from being used as an index. Delete accepts several rows.
    const int selected = m_list.GetNextItem(-1, LVNI_SELECTED);
    const bool one = m_list.GetSelectedCount() == 1;
    EnableUpDownButtons(m_upButton, m_downButton, one, selected, m_list.GetItemCount());
    // An invalid rule can only be deleted or moved: there is nothing the rule dialog could show of it.
    m_editButton.EnableWindow(one && m_entries[static_cast<size_t>(selected)].IsValid() ? TRUE : FALSE);
    m_deleteButton.EnableWindow(selected >= 0 ? TRUE : FALSE);
}

BOOL ConnectionFilterPage::PreTranslateMessage(MSG* message)
{
    // Enter in either test field starts the test. Returning TRUE uses up the key, so the base
    // class does not act on it as well.
    if (message->message == WM_KEYDOWN && message->wParam == VK_RETURN)
    {
        CWnd* host = GetDlgItem(IDC_FILTER_TEST_HOSTNAME);
        CWnd* port = GetDlgItem(IDC_FILTER_TEST_PORT);
        if (message->hwnd == host->GetSafeHwnd() || message->hwnd == port->GetSafeHwnd())
        {
            RunTest();
            return TRUE;
        }
    }
    return VPropertyTreePage::PreTranslateMessage(message);
}

BOOL ConnectionFilterPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // This has to come before the click test below, which passes other notifications to the base
    // class.
    if (LOWORD(wParam) == IDC_FILTER_TEST_HOSTNAME && HIWORD(wParam) == EN_CHANGE)
    {
        const CStringW host = GetDlgItem(IDC_FILTER_TEST_HOSTNAME)->GetWindowText();
        m_testButton.EnableWindow(VIsBlank(host.GetString(), 0) ? FALSE : TRUE);
        return TRUE;
    }
    if (HIWORD(wParam) != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_FILTER_ADD: OnAdd(); return TRUE;
    case IDC_FILTER_EDIT: OnEdit(); return TRUE;
    case IDC_FILTER_DELETE: OnDelete(); return TRUE;
    case IDC_FILTER_UP: MoveSelected(-1); return TRUE;
    case IDC_FILTER_DOWN: MoveSelected(1); return TRUE;
    case IDC_FILTER_TEST: RunTest(); return TRUE;
    default: return VPropertyTreePage::OnCommand(wParam, lParam);
    }
}

BOOL ConnectionFilterPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam != IDC_FILTER_LIST)
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    *result = 0;
    if (header->code == NM_DBLCLK)
    {
        const int selected = m_list.GetNextItem(-1, LVNI_SELECTED);
        if (selected >= 0 && m_entries[static_cast<size_t>(selected)].IsValid())
            OnEdit();
        return TRUE;
    }
    // Selections made by the page's own commands arrive here too, while the command is still at
    // work.
    if (header->code == LVN_ITEMCHANGED)
    {
        UpdateButtons();
        return TRUE;
    }
    return VPropertyTreePage::OnNotify(wParam, lParam, result);
}

// The result goes into a separate rule, so a cancelled dialog leaves the caller's entry as it was.
// The dialog object still holds its fields after DoModal, and the new entry is made from their
// text.
bool ConnectionFilterPage::RunRuleDialog(const ConnectionFilterListEntry* entry, Rule& rule)
{
    ConnectionFilterDialog dialog(m_mode, entry, this);
    if (dialog.DoModal() != IDOK)
        return false;
    rule.text = dialog.GetRuleText();
    rule.entry.reset(ConnectionFilterListEntry::Create(rule.text));
    if (rule.entry != nullptr)
        return true;
    VMessageBox(this, u"Internal error.  Unable to create filter entry.", MB_OK);
    return false;
}

void ConnectionFilterPage::OnAdd()
{
    // Finds the last selected row. The new rule goes right below it, or to the end when nothing is
    // selected: with rows 1 and 3 selected the index is 4, and in an empty list it is 0.
    int after = -1;
    for (int row = m_list.GetNextItem(-1, LVNI_SELECTED); row >= 0; row = m_list.GetNextItem(row, LVNI_SELECTED))
        after = row;
    Rule rule;
    if (!RunRuleDialog(nullptr, rule))
        return;
    const int index = after < 0 ? static_cast<int>(m_entries.size()) : after + 1;
    m_entries.insert(m_entries.begin() + index, std::move(rule));
    // The local rule has been moved from, so the row is made from the element in the vector.
    InsertRow(index, m_entries[static_cast<size_t>(index)]);
    m_list.SelectItem(index);
    OnChange();
}

void ConnectionFilterPage::OnEdit()
{
    const int index = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (index < 0)
        return;
    // The dialog reads the old entry through a plain pointer, so that entry is replaced only after
    // the dialog has closed.
    Rule& old = m_entries[static_cast<size_t>(index)];
    Rule rule;
    if (!RunRuleDialog(old.entry.get(), rule))
        return;
    // The row is taken out and put back at the same index. The entry changes only if the row was
    // removed, which keeps the two copies in agreement.
    if (m_list.DeleteItem(index))
    {
        old = std::move(rule);
        InsertRow(index, old);
    }
    m_list.SelectItem(index);
    OnChange();
}

void ConnectionFilterPage::OnDelete()
{
    int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0)
        return;
    VReportMessageParams question(MSG_PANEL_DELETE_FILTERS);
    if (VMessageBox(this, &question, MB_YESNO | MB_ICONWARNING) != IDYES)
        return;
    int next = -1;
    // Each deletion shifts the rows below it, so the search starts again from the top. With rows 1
    // and 3 of four selected, row 1 goes first and next is 1. The old row 3 is now row 2; once it
    // is gone two entries are left, so next is 2 - 1 = 1. When the last remaining entry goes, next
    // is -1 and nothing is selected.
    for (; row >= 0; row = m_list.GetNextItem(-1, LVNI_SELECTED))
    {
        m_list.DeleteItem(row);
        m_entries.erase(m_entries.begin() + row);
        next = row < static_cast<int>(m_entries.size()) ? row : row - 1;
    }
    if (next >= 0)
        m_list.SelectItem(next);
    OnChange();
}

void ConnectionFilterPage::MoveSelected(int offset)
{
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0)
        return;
    // offset is -1 or 1, and the target must be an existing row. Moving row 1 of a, b, c down
    // swaps the entries to a, c, b, deletes the row of b and inserts it again at 2.
    const int target = row + offset;
    // The entries first: selecting the row asks the buttons' state of the entry that stands there.
    std::swap(m_entries[static_cast<size_t>(row)], m_entries[static_cast<size_t>(target)]);
    m_list.DeleteItem(row);
    InsertRow(target, m_entries[static_cast<size_t>(target)]);
    m_list.SelectItem(target);
    OnChange();
}

void ConnectionFilterPage::RunTest()
{
    CWnd* result = GetDlgItem(IDC_FILTER_TEST_RESULT);
    result->SetWindowText(u"Testing...");
    // Invalid rows take no part: the list's indexes are mapped back to the rows.
    ConnectionFilterList filters;
    // Holds the page row for each entry of the test list. If row 1 of three is invalid, it holds 0
    // and 2, and a match at index 1 leads to row 2.
    std::vector<int> rows;
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].IsValid() && filters.AddEntry(m_entries[i].Text()))
            rows.push_back(static_cast<int>(i));
    const VUnicodeString host(GetDlgItem(IDC_FILTER_TEST_HOSTNAME)->GetWindowText().GetString());
    const VUnicodeString port(GetDlgItem(IDC_FILTER_TEST_PORT)->GetWindowText().GetString());
    // The dialog is given a pointer to the local list, so the list must stay alive while the test
    // runs.
    auto* test = new FilterTestDialog(&filters, host, port, this);
    const INT_PTR outcome = test->DoModal();
    int matched = -1;
    const WCHAR* text = u"Test cancelled.";
    // The order matters: a failed lookup is reported before the match index is looked at, and a
    // negative index, which means that no rule matched, denies access. Only past both tests is the
    // index used to look up a row.
    if (outcome == IDOK && test->GetLookupStatus() != 0)
        text = test->WasReverseLookup() ? u"Access denied.  Reverse IP lookup failed."
                                        : u"Access denied.  Hostname lookup failed.";
    else if (outcome == IDOK && test->GetMatchIndex() < 0)
        text = u"Access denied.  No match.";
    else if (outcome == IDOK)
    {
        text = test->IsAllowed() ? u"Access allowed." : u"Access denied.";
        matched = rows[static_cast<size_t>(test->GetMatchIndex())];
    }
    result->SetWindowText(text);
    // The first selected row loses its selection whatever the outcome, and a row is selected again
    // only when a rule matched.
    const int selected = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (selected >= 0)
        m_list.SetItemState(selected, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (matched >= 0)
        m_list.SelectItem(matched);
    // The status, match and verdict are read from the dialog above, so its reference is given up
    // last.
    test->Release();
}
