/*
 * Shows a trigger's conditions as rows of a list and lets them be added, edited and removed in a
 * panel. Loading copies each condition out of the definition, so the edits touch the list's own
 * copies until saving hands those copies to a definition. Element i of m_conditions belongs to row
 * i, and the methods that insert, edit or remove change both together. The panel turns button
 * clicks, the Delete key and double-clicks into calls on the list, then refreshes its buttons. Its
 * columns must be set up before conditions are loaded.
 */
#include "TriggerConditionCtrl.h"

#include "TriggerEditConditionDialog.h"
#include "TriggerPanelLayout.h"

#include "Config/CorvaneConfig.h"
#include "Mfc/Ddx.h"

namespace
{
void BuildConditionPanel(QWidget* window)
{
    BuildListPanel(window, IDC_CONDITION_LIST, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                   {{"&Add Condition...", IDC_CONDITION_ADD},
                    {"Edit C&ondition...", IDC_CONDITION_EDIT},
                    {"&Remove", IDC_CONDITION_REMOVE}});
}
DRAVIK_DIALOG_TEMPLATE(5017, u"", WS_CHILD, BuildConditionPanel);

const WCHAR kAllVirtualRoots[] = u"<All virtual roots>";
const WCHAR kEveryone[] = u"Everyone";
} // namespace

TriggerConditionCtrl::TriggerConditionCtrl(CorvaneConfig* config, bool allRow) : m_config(config), m_allRow(allRow)
{
}

void TriggerConditionCtrl::SetUpColumns()
{
    const RelativeColumn columns[] = {{u"Virtual Root Alias", 1.0 / 3, LVCFMT_LEFT},
                                      {u"User/Group", 2.0 / 3, LVCFMT_LEFT}};
    InsertRelativeColumns(columns, 2, true);
}

void TriggerConditionCtrl::Empty()
{
    DeleteAllItems();
    m_conditions.clear();
}

void TriggerConditionCtrl::LoadConditions(const TriggerInfo& definition)
{
    Empty();
    // The row for everything has no element in m_conditions, so there the list has one row and
    // zero conditions. Editing and removing therefore compare the selected row with
    // m_conditions.size() and not with the row count.
    if (!m_allRow || definition.m_fireForAll == 0)
        for (size_t i = 0; i < definition.GetConditionCount(); ++i)
            InsertConditionRow(*definition.GetCondition(i), -1);
    else
        SetItemText(InsertItem(0, kAllVirtualRoots), 1, kEveryone);
    EnsureSelectionVisible();
}

int TriggerConditionCtrl::InsertConditionRow(const TriggerCondition& condition, int index)
{
    // The flag for all virtual roots wins over an alias, which may still be stored in the
    // condition while the flag is set.
    const WCHAR* alias = condition.m_fireForAllVirtualRoots  ? kAllVirtualRoots
                         : condition.m_virtualRoot.IsEmpty() ? u"<Unrestricted>"
                                                             : static_cast<const WCHAR*>(condition.m_virtualRoot);
    const int row = InsertItem(index < 0 ? GetItemCount() : index, alias);
    if (row < 0)
        return -1;
    // The copy goes in at the row the list returned, not at the requested index, so row and
    // element still match if the two differ. A failed insertion has returned before this and
    // leaves both unchanged.
    auto& copy = *m_conditions.insert(m_conditions.begin() + row, std::make_unique<TriggerCondition>(condition));
    SetItemText(row, 1, copy->m_fireForAllUsers ? VUnicodeString(kEveryone) : copy->GetUserListText(m_config));
    return row;
}

void TriggerConditionCtrl::AddCondition()
{
    TriggerEditConditionDialog editor(nullptr, m_config, this);
    if (editor.DoModal() != IDOK)
        return;
    SelectItem(InsertConditionRow(editor.GetCondition(), -1));
}

void TriggerConditionCtrl::EditCondition()
{
    const int row = GetNextItem(-1, LVNI_SELECTED);
    if (row < 0 || static_cast<size_t>(row) >= m_conditions.size())
        return;
    // The editor works on its own copy, so Cancel leaves the row as it was, and the old condition
    // can be erased below while the editor's result is still needed.
    TriggerEditConditionDialog editor(m_conditions[static_cast<size_t>(row)].get(), m_config, this);
    if (editor.DoModal() != IDOK)
        return;
    m_conditions.erase(m_conditions.begin() + row);
    DeleteItem(row);
    // Putting the result back at the same index keeps the order of the conditions: an edited row 1
    // of 3 is row 1 again.
    SelectItem(InsertConditionRow(editor.GetCondition(), row));
}

void TriggerConditionCtrl::RemoveCondition()
{
    const int row = GetNextItem(-1, LVNI_SELECTED);
    if (row < 0 || static_cast<size_t>(row) >= m_conditions.size())
        return;
    DeleteItem(row);
    m_conditions.erase(m_conditions.begin() + row);
    const int count = GetItemCount();
    // The selection stays at the same position, or moves to the new last row. With 3 rows,
    // removing row 0 selects the new row 0, and removing row 2 leaves 2 rows and selects row 1.
    if (count > 0)
        SelectItem(row < count ? row : count - 1);
}

void TriggerConditionCtrl::SaveConditions(TriggerInfo& definition)
{
    definition.DeleteConditions();
    // Ownership passes to the definition through release, which leaves null pointers behind, so
    // the vector is cleared at once. The rows stay on screen without conditions behind them.
    for (std::unique_ptr<TriggerCondition>& condition : m_conditions)
        definition.AddCondition(condition.release());
    m_conditions.clear();
}

// Passing false for allRow keeps the real conditions listed even when the trigger fires for all,
// so they can still be saved while the panel is disabled.
TriggerConditionPlugin::TriggerConditionPlugin(CorvaneConfig* config, CWnd* parent)
    : VPluginDialog(IDD_TRIGGER_CONDITION_PANEL, nullptr, parent), m_list(config, false)
{
}

void TriggerConditionPlugin::LayOut()
{
    m_list.SetUpColumns();
}

void TriggerConditionPlugin::Load(const TriggerInfo& definition, int initialSelection)
{
    m_list.LoadConditions(definition);
    if (initialSelection < 0)
        return;
    m_list.SetItemState(initialSelection, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    m_list.EnsureVisible(initialSelection, FALSE);
}

void TriggerConditionPlugin::Save(TriggerInfo& definition)
{
    m_list.SaveConditions(definition);
}

void TriggerConditionPlugin::UpdateButtons()
{
    // A change through SetPanelEnabled shows only after this method has run, since the setter just
    // stores the flag.
    const BOOL one = m_enabled && m_list.GetSelectedCount() == 1 ? TRUE : FALSE;
    m_list.EnableWindow(m_enabled ? TRUE : FALSE);
    GetDlgItem(IDC_CONDITION_ADD)->EnableWindow(m_enabled ? TRUE : FALSE);
    GetDlgItem(IDC_CONDITION_EDIT)->EnableWindow(one);
    GetDlgItem(IDC_CONDITION_REMOVE)->EnableWindow(one);
}

void TriggerConditionPlugin::DoDataExchange(CDataExchange* exchange)
{
    VPluginDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_CONDITION_LIST, m_list);
}

BOOL TriggerConditionPlugin::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return VPluginDialog::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_CONDITION_ADD: m_list.AddCondition(); break;
    case IDC_CONDITION_EDIT: m_list.EditCondition(); break;
    case IDC_CONDITION_REMOVE: m_list.RemoveCondition(); break;
    default: return VPluginDialog::OnCommand(wParam, lParam);
    }
    UpdateButtons();
    return TRUE;
}

BOOL TriggerConditionPlugin::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (wParam != IDC_CONDITION_LIST)
        return VPluginDialog::OnNotify(wParam, lParam, result);
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    *result = 0;
    switch (header->code)
    {
    case LVN_ITEMCHANGED: UpdateButtons(); return TRUE;
    case LVN_KEYDOWN:
        if (reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey == VK_DELETE)
        {
            m_list.RemoveCondition();
            UpdateButtons();
        }
        return TRUE;
    case NM_DBLCLK:
        if (m_list.OnItemClick(header, result))
        {
            m_list.EditCondition();
            UpdateButtons();
        }
        return TRUE;
    default: return VPluginDialog::OnNotify(wParam, lParam, result);
    }
}
