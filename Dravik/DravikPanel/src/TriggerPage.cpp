/*
 * Lists the settings' trigger definitions and edits them directly, so a change reaches the
 * settings' objects before any save. Each row carries a pointer to a record in m_items that pairs
 * an event with its definition; ItemOf reads it back for the selection, the check box and the
 * buttons. Selecting a row loads its users or conditions into one of two lower lists. List
 * notifications drive much of this, so m_loading silences them while a row is inserted, and a
 * record must not go before the row that points at it.
 */
#include "TriggerPage.h"

#include "DravikPanelMessages.h"
#include "SelectTriggerTypeDialog.h"
#include "TriggerEditDialog.h"
#include "TriggerEvents.h"
#include "TriggerPanelLayout.h"

#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VMessageBox.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
void BuildTriggerPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    // Several rows can be selected here, since deletion takes the whole selection. The header
    // accepts no clicks, which suits InsertRow's reliance on event order. Stretch 3 against 2
    // favours this list over the visible lower one.
    layout->addWidget(CreateListView(window, IDC_TRIGGER_LIST, LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER), 3);
    auto* buttons = new QHBoxLayout();
    AddButtons(buttons, window,
               {{"&Add Trigger...", IDC_TRIGGER_ADD},
                {"&Edit Trigger...", IDC_TRIGGER_EDIT},
                {"&Delete Trigger", IDC_TRIGGER_DELETE}});
    buttons->addStretch();
    auto* fireOnError = new QCheckBox(QStringLiteral("&Fire file triggers on error"), window);
    SetDlgCtrlID(fireOnError, IDC_TRIGGER_FIRE_ON_ERROR);
    buttons->addWidget(fireOnError);
    layout->addLayout(buttons);
    // One of the two lists below is shown at a time: the users of an authentication trigger or the conditions
    // of a file trigger.
    layout->addWidget(CreateListView(window, IDC_TRIGGER_USERS, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS), 2);
    layout->addWidget(
        CreateListView(window, IDC_TRIGGER_CONDITIONS, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS), 2);
}
// The number has to equal IDD_TRIGGER_PAGE, which the constructor passes to the base page.
DRAVIK_DIALOG_TEMPLATE(1056, u"Triggers\nTriggers", WS_CHILD, BuildTriggerPage);

// The descriptions of the definition's actions in order, joined with ", ".
VUnicodeString ActionsText(const TriggerInfo& definition)
{
    // Without actions the text stays empty, which is what DoDataExchange looks for in the Command
    // column.
    VUnicodeString text;
    for (size_t i = 0; i < definition.GetActionCount(); ++i)
    {
        if (i > 0)
            text += VUnicodeString(u", ");
        text += definition.GetAction(i)->GetDescription();
    }
    return text;
}
} // namespace

// The comma expression adds a reference to the settings before m_config receives the pointer.
// Passing true to m_users makes it show an "Everyone" row for triggers that fire for all.
TriggerPage::TriggerPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_TRIGGER_PAGE), m_config((config->AddRef(), config)),
      m_fireFileTriggersOnError(config->m_fireFileTriggersOnError.GetValue()), m_users(config, true),
      m_conditions(config, true)
{
}

BOOL TriggerPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    const VListCtrl::FixedColumn columns[] = {
        {u"Event", 135, LVCFMT_LEFT}, {u"Command", -1, LVCFMT_LEFT}, {u"Comment", 135, LVCFMT_LEFT}};
    m_list.InsertFixedColumns(columns, 3, LVS_EX_CHECKBOXES);
    FillList();
    m_users.InitColumns(nullptr);
    m_conditions.SetUpColumns();
    // The two lower lists share one place, so one starts hidden; ShowDetails swaps them once a row
    // is selected.
    m_conditions.ShowWindow(SW_HIDE);
    ShowDetails();
    return TRUE;
}

void TriggerPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_TRIGGER_FIRE_ON_ERROR, m_fireFileTriggersOnError);
    DDX_Control(exchange, IDC_TRIGGER_LIST, m_list);
    DDX_Control(exchange, IDC_TRIGGER_USERS, m_users);
    DDX_Control(exchange, IDC_TRIGGER_CONDITIONS, m_conditions);
    if (!exchange->m_bSaveAndValidate)
        return;
    m_config->m_fireFileTriggersOnError.Set(m_fireFileTriggersOnError);
    for (int row = 0; row < m_list.GetItemCount(); ++row)
    {
        // Only a checked row with an empty Command column holds up the save; a disabled trigger
        // may stay without actions.
        if (!m_list.GetCheck(row) || !m_list.GetItemText(row, 1).IsEmpty())
            continue;
        VUnicodeString text(u"The '%1' trigger is enabled and cannot have an empty command.");
        text.Replace(u"%1", static_cast<const WCHAR*>(VUnicodeString(m_list.GetItemText(row, 0))));
        VMessageBox(this, text, MB_OK);
        exchange->PrepareCtrl(IDC_TRIGGER_LIST);
        m_list.SelectItem(row);
        // Fail throws, as in MFC, so the message and the selection have to come before it, and
        // only the first offending row is reported.
        exchange->Fail();
    }
}

void TriggerPage::FillList()
{
    for (int event = 0; event < kTriggerEventCount; ++event)
    {
        // An event without stored triggers may have no group; the null test in the loop condition
        // skips it.
        const TriggerGroup* group = m_config->m_triggers.GetValue().Find(GetTriggerEventKeyName(event));
        for (size_t i = 0; group != nullptr && i < group->GetCountOfDefinitions(); ++i)
            InsertRow(m_items.emplace_back(new TriggerPageItem {event, group->GetAt(i)}).get());
    }
    UpdateButtons();
}

void TriggerPage::InsertRow(TriggerPageItem* item)
{
    // Inserting a row and setting its check box send change notifications before the row has its
    // record. The flag makes OnItemChanged ignore them, so filling the list does not mark the page
    // as changed.
    m_loading = true;
    int at = 0;
    // The row goes behind the last one of the same or a lower event. With rows of events 0, 0 and
    // 3, a new login trigger lands at row 2, and triggers of one event keep the order in which
    // they were inserted.
    while (at < m_list.GetItemCount() && ItemOf(at)->event <= item->event)
        ++at;
    const int row = m_list.InsertItem(at, g_triggerEventDisplayNames[item->event]);
    m_list.SetCheck(row, item->definition->m_enabled != 0);
    // The pointer stays valid when m_items grows, because the vector moves its unique_ptrs and not
    // the records they own.
    m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(item));
    SetRowTexts(row, *item);
    m_loading = false;
}

void TriggerPage::SetRowTexts(int row, const TriggerPageItem& item)
{
    m_list.SetItemText(row, 1, ActionsText(*item.definition));
    m_list.SetItemText(row, 2, item.definition->m_comment);
}

TriggerPageItem* TriggerPage::ItemOf(int row) const
{
    return reinterpret_cast<TriggerPageItem*>(m_list.GetItemData(row));
}

void TriggerPage::UpdateButtons()
{
    const UINT selected = m_list.GetSelectedCount();
    // Editing needs exactly one row, while deletion accepts any selection that is not empty.
    GetDlgItem(IDC_TRIGGER_EDIT)->EnableWindow(selected == 1 ? TRUE : FALSE);
    GetDlgItem(IDC_TRIGGER_DELETE)->EnableWindow(selected >= 1 ? TRUE : FALSE);
}

void TriggerPage::ShowDetails()
{
    // Rows lose their records only when the page goes.
    const TriggerPageItem* selected = ItemOf(m_list.GetNextItem(-1, LVNI_SELECTED));
    if (selected == nullptr)
    {
        m_users.Empty();
        m_conditions.Empty();
        return;
    }
    // With several rows selected, the details are those of the topmost one, since the search for
    // the selection starts at -1.
    const TriggerPageItem& item = *selected;
    const bool users = IsAuthenticationEvent(item.event);
    m_users.ShowWindow(users ? SW_SHOW : SW_HIDE);
    m_conditions.ShowWindow(users ? SW_HIDE : SW_SHOW);
    if (users)
        m_users.LoadTriggerUsers(*item.definition, item.event == TriggerFailedAuthentication);
    else
        m_conditions.LoadConditions(*item.definition);
}

void TriggerPage::OnUserDatabaseChanged()
{
    ShowDetails();
}

void TriggerPage::OnItemChanged(const NMLISTVIEW& change)
{
    if (m_loading)
        return;
    // A notification can carry -1 instead of a row, and a row may have no record; neither has a
    // definition to update.
    if (TriggerPageItem* item = change.iItem >= 0 ? ItemOf(change.iItem) : nullptr)
    {
        const BYTE checked = m_list.GetCheck(change.iItem) ? 1 : 0;
        // Comparing first keeps plain selection changes, and the SetCheck in EditTrigger, from
        // being taken for a user's edit of the flag.
        if (checked != item->definition->m_enabled)
        {
            item->definition->m_enabled = checked;
            OnChange();
        }
    }
    // A changed check box leaves the selection as it was.
    if (((change.uOldState ^ change.uNewState) & LVIS_STATEIMAGEMASK) == 0)
        ShowDetails();
    UpdateButtons();
}

void TriggerPage::AddTrigger()
{
    SelectTriggerTypeDialog picker;
    if (picker.DoModal() != IDOK)
        return;
    const int event = picker.m_selectedIndex;
    // The unique_ptr owns the new definition until the settings take it over, so cancelling the
    // editor frees it and leaves the settings untouched.
    auto definition = std::make_unique<TriggerInfo>(m_config.Get());
    definition->m_enabled = 1;
    TriggerEditDialog editor(definition.get(), event, -1, m_config.Get(), this);
    if (editor.DoModal() != IDOK)
        return;
    // The record borrows the pointer before release() gives up ownership in the next statement;
    // after that the local definition is null.
    TriggerPageItem* item = m_items.emplace_back(new TriggerPageItem {event, definition.get()}).get();
    m_config->m_triggers.GetValue().Add(GetTriggerEventKeyName(event), definition.release());
    InsertRow(item);
    // InsertRow does not report where the row went, so the row is found again by its record
    // pointer.
    LVFINDINFOW find {LVFI_PARAM, nullptr, reinterpret_cast<LPARAM>(item)};
    m_list.SelectItem(m_list.FindItem(&find));
    UpdateButtons();
    OnChange();
}

void TriggerPage::EditTrigger()
{
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0)
        return;
    TriggerPageItem& item = *ItemOf(row);
    // The row selected in the visible lower list is handed to the editor, which opens with the
    // same user or condition selected; -1 means none.
    const CListCtrl& details = IsAuthenticationEvent(item.event) ? static_cast<const CListCtrl&>(m_users)
                                                                  : static_cast<const CListCtrl&>(m_conditions);
    TriggerEditDialog editor(item.definition, item.event, details.GetNextItem(-1, LVNI_SELECTED), m_config.Get(),
                             this);
    if (editor.DoModal() != IDOK)
        return;
    // The editor has rewritten the definition, so the row is brought up to date from it. The
    // selection has not moved, which is why the details are reloaded explicitly.
    m_list.SetCheck(row, item.definition->m_enabled != 0);
    SetRowTexts(row, item);
    ShowDetails();
    OnChange();
}

void TriggerPage::DeleteTriggers()
{
    if (m_list.GetNextItem(-1, LVNI_SELECTED) < 0)
        return;
    VReportMessageParams question(MSG_PANEL_DELETE_TRIGGERS);
    if (VMessageBox(this, &question, MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
        return;
    int last = -1;
    // Each deletion moves the rows below up by one, so the search restarts from the top. With rows
    // 1 and 3 selected, row 1 goes first, the former row 3 is then found at 2, and last ends as 2.
    for (int row = m_list.GetNextItem(-1, LVNI_SELECTED); row >= 0; row = m_list.GetNextItem(-1, LVNI_SELECTED))
    {
        TriggerPageItem* item = ItemOf(row);
        // The row goes first: the list still shows the selection's details while it goes.
        m_list.DeleteItem(row);
        if (TriggerGroup* group = m_config->m_triggers.GetValue().Find(GetTriggerEventKeyName(item->event)))
            group->Remove(item->definition);
        // The record goes last, because its event and definition are still needed to take the
        // trigger out of its group.
        std::erase_if(m_items, [item](const std::unique_ptr<TriggerPageItem>& held) { return held.get() == item; });
        last = row;
    }
    m_list.SelectItem(last);
    UpdateButtons();
    OnChange();
}

BOOL TriggerPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_TRIGGER_ADD: AddTrigger(); return TRUE;
    case IDC_TRIGGER_EDIT: EditTrigger(); return TRUE;
    case IDC_TRIGGER_DELETE: DeleteTriggers(); return TRUE;
    // The click only marks the page as changed; DoDataExchange carries the new value into the
    // settings.
    case IDC_TRIGGER_FIRE_ON_ERROR: OnChange(); return TRUE;
    default: return VPropertyTreePage::OnCommand(wParam, lParam);
    }
}

BOOL TriggerPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    *result = 0;
    if (wParam == IDC_TRIGGER_LIST && header->code == LVN_ITEMCHANGED)
    {
        OnItemChanged(*reinterpret_cast<const NMLISTVIEW*>(lParam));
        return TRUE;
    }
    if (header->code == NM_DBLCLK && wParam == IDC_TRIGGER_LIST)
    {
        EditTrigger();
        return TRUE;
    }
    if (header->code == NM_DBLCLK && (wParam == IDC_TRIGGER_USERS || wParam == IDC_TRIGGER_CONDITIONS))
    {
        CListCtrl& details = wParam == IDC_TRIGGER_USERS ? static_cast<CListCtrl&>(m_users) : m_conditions;
        const int row = reinterpret_cast<const NMITEMACTIVATE*>(lParam)->iItem;
        // EditTrigger takes the sub-selection from the list, so the double-clicked row has to be
        // selected before the call.
        details.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        EditTrigger();
        return TRUE;
    }
    return VPropertyTreePage::OnNotify(wParam, lParam, result);
}

void TriggerPage::OnDestroy()
{
    // Notifications may still arrive while the list is torn down. With the row data cleared,
    // ItemOf gives null and ShowDetails empties the lists instead of reading freed records.
    for (int row = 0; row < m_list.GetItemCount(); ++row)
        m_list.SetItemData(row, 0);
    m_items.clear();
    VPropertyTreePage::OnDestroy();
}
