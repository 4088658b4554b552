/*
 * Edits one trigger: its actions, whom it fires for, whether it is enabled, and its comment. The
 * constructor copies the actions into records, whose order matches the rows of the action list,
 * and every add, delete or move changes both. Depending on the event, either a condition panel or
 * a user panel is laid over the placeholder. The caller's definition is only read until the saving
 * exchange has passed its check; it is then cleared and rebuilt from the records, the fields and
 * the panel. UpdateControls brings the enabled states in line after each change.
 */
#include "TriggerEditDialog.h"

#include "DravikPanelMessages.h"
#include "PageHelpers.h"
#include "SelectTriggerActionDialog.h"
#include "TemplateParts.h"
#include "TriggerActionEditCommandDialog.h"
#include "TriggerActionEditEmailDialog.h"
#include "TriggerActionEditFileOpsDialog.h"
#include "TriggerActionEditTransferDialog.h"
#include "TriggerConditionCtrl.h"
#include "TriggerEvents.h"
#include "TriggerPanelLayout.h"
#include "TriggerUserListCtrl.h"

#include "Config/CorvaneConfig.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VMessageBox.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
void BuildTriggerEditDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* group = new QGroupBox(QStringLiteral("Trigger entries"), window);
    auto* grid = new QGridLayout(group);
    AddControl(grid, new QCheckBox(QStringLiteral("Enable &Trigger"), group), IDC_TRIGGER_ENABLE, 0, 0, 2);
    grid->addWidget(CreateListView(group, IDC_TRIGGER_ACTIONS, LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER), 1,
                    0);
    auto* buttons = new QVBoxLayout();
    AddButtons(buttons, group,
               {{"U&p", IDC_TRIGGER_ACTION_UP},
                {"Dow&n", IDC_TRIGGER_ACTION_DOWN},
                {"Add Trigger A&ction...", IDC_TRIGGER_ACTION_ADD},
                {"&Edit...", IDC_TRIGGER_ACTION_EDIT},
                {"&Delete", IDC_TRIGGER_ACTION_DELETE}});
    buttons->addStretch();
    grid->addLayout(buttons, 1, 1);
    AddControl(grid, new QCheckBox(QStringLiteral("&Fire trigger for all users and virtual roots"), group),
               IDC_TRIGGER_FIRE_FOR_ALL, 2, 0, 2);
    // The group box holds the place and minimum height for whichever panel OnInitDialog creates.
    auto* placeholder = AddControl(grid, new QGroupBox(QStringLiteral("Static"), group), IDC_TRIGGER_PLACEHOLDER, 3,
                                   0, 2);
    placeholder->setMinimumHeight(160);
    auto* comment = new QHBoxLayout();
    auto* label = new QLabel(QStringLiteral("Co&mment:"), group);
    SetDlgCtrlID(label, IDC_TRIGGER_COMMENT_LABEL);
    auto* edit = new QLineEdit(group);
    SetDlgCtrlID(edit, IDC_TRIGGER_COMMENT);
    label->setBuddy(edit);
    comment->addWidget(label);
    comment->addWidget(edit);
    grid->addLayout(comment, 4, 0, 1, 2);
    layout->addWidget(group);
    layout->addLayout(AddOkCancelRow(window));
}
DRAVIK_DIALOG_TEMPLATE(1185, u"Edit %%1 Trigger", WS_CAPTION, BuildTriggerEditDialog);
} // namespace

// The definition stays the caller's and must outlive the dialog, which writes to it on OK. The
// event is used directly as an index into the display names, so it must be a valid one. For failed
// authentication the trigger counts as firing for all whatever the definition says, and
// UpdateControls keeps that box disabled.
TriggerEditDialog::TriggerEditDialog(TriggerInfo* definition, int event, int initialSubSelection,
                                     CorvaneConfig* config, CWnd* parent)
    : VDialog(IDD_TRIGGER_EDIT, nullptr, parent), m_definition(definition), m_event(event),
      m_displayName(g_triggerEventDisplayNames[event]), m_titleName(GetTriggerTitleName(event)),
      m_letters(GetSubstitutionLetters(event)), m_help(GetSubstitutionHelp(event)),
      m_initialSubSelection(initialSubSelection), m_config(config), m_enabled(definition->m_enabled != 0),
      m_fireForAll(definition->m_fireForAll != 0 || event == TriggerFailedAuthentication),
      m_comment(definition->m_comment), m_fileActionsAllowed(AllowsFileActions(event)),
      m_failedAuthentication(event == TriggerFailedAuthentication), m_usesConditions(!IsAuthenticationEvent(event))
{
    for (size_t i = 0; i < definition->GetActionCount(); ++i)
        if (std::unique_ptr<TriggerActionInfo> record = CreateTriggerActionInfo(*definition->GetAction(i)))
            m_actions.push_back(std::move(record));
}

TriggerEditDialog::~TriggerEditDialog() = default;

BOOL TriggerEditDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    VUnicodeString title(u"Edit %1 Trigger");
    // A title name of Upload would give "Edit Upload Trigger".
    title.Replace(u"%1", static_cast<const WCHAR*>(m_titleName));
    SetWindowText(title);
    // Neither panel exists at this first call, which is why UpdateControls tests both pointers.
    // The call at the end repeats the work once the rows and the panel are there.
    UpdateControls();
    SetUpDownButtonImages(*GetDlgItem(IDC_TRIGGER_ACTION_UP), *GetDlgItem(IDC_TRIGGER_ACTION_DOWN));
    const VListCtrl::RelativeColumn columns[] = {{u"Command", 1.0 / 3, LVCFMT_LEFT},
                                                 {u"Parameters", 2.0 / 3, LVCFMT_LEFT}};
    m_actionList.InsertRelativeColumns(columns, 2, true);
    for (size_t i = 0; i < m_actions.size(); ++i)
        InsertActionRow(static_cast<int>(i), *m_actions[i]);
    // Exactly one panel is made, and the other pointer stays null for the life of the dialog;
    // saving relies on that to choose where the conditions or users come from. Authentication
    // events have no virtual root to choose, so they get the user panel and a shorter text on the
    // box.
    if (m_usesConditions)
    {
        m_conditionPanel = std::make_unique<TriggerConditionPlugin>(m_config, this);
        m_conditionPanel->Create();
        PlaceOverPlaceholder(*this, IDC_TRIGGER_PLACEHOLDER, *m_conditionPanel);
        m_conditionPanel->LayOut();
        m_conditionPanel->Load(*m_definition, m_initialSubSelection);
    }
    else
    {
        GetDlgItem(IDC_TRIGGER_FIRE_FOR_ALL)->SetWindowText(u"&Fire trigger for all users");
        m_userPanel = std::make_unique<TriggerUserListPlugin>(m_config, this);
        m_userPanel->Create();
        PlaceOverPlaceholder(*this, IDC_TRIGGER_PLACEHOLDER, *m_userPanel);
        m_userPanel->LayOut();
        m_userPanel->LoadTriggerUsers(*m_definition, m_failedAuthentication, m_initialSubSelection);
    }
    UpdateControls();
    return TRUE;
}

void TriggerEditDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_TRIGGER_ENABLE, m_enabled);
    DDX_Control(exchange, IDC_TRIGGER_ACTIONS, m_actionList);
    DDX_Check(exchange, IDC_TRIGGER_FIRE_FOR_ALL, m_fireForAll);
    DDX_Text(exchange, IDC_TRIGGER_COMMENT, m_comment);
    if (!exchange->m_bSaveAndValidate)
        return;
    // A disabled trigger may be saved without actions, an enabled one may not. The check stands
    // before Clear, so a refused OK leaves the caller's definition untouched and the editor open.
    if (m_enabled && m_actions.empty())
    {
        VReportMessageParams message(MSG_PANEL_TRIGGER_WITHOUT_ACTION);
        message.AddString(m_displayName);
        VMessageBox(this, &message, MB_OK);
        exchange->PrepareCtrl(IDC_TRIGGER_ACTIONS);
        exchange->Fail();
    }
    // From here on the definition is rebuilt, so nothing below may fail the exchange. The
    // condition panel gives its conditions away when it saves, and an editor kept open after that
    // would show rows with nothing behind them.
    m_definition->Clear();
    m_definition->m_enabled = m_enabled ? 1 : 0;
    m_definition->m_fireForAll = m_fireForAll ? 1 : 0;
    m_definition->m_comment = m_comment;
    bool sendsEmail = false;
    for (const std::unique_ptr<TriggerActionInfo>& record : m_actions)
    {
        // The definition gets a clone because the record keeps owning its own copy and deletes it
        // with the dialog.
        m_definition->AddAction(record->GetDefinition().Clone());
        sendsEmail = sendsEmail || record->GetDefinition().m_type.CompareNoCase(u"Email") == 0;
    }
    if (m_conditionPanel)
        m_conditionPanel->Save(*m_definition);
    else if (m_userPanel)
        m_userPanel->SaveTriggerUsers(*m_definition, m_failedAuthentication);
    // This is only a warning: the trigger has already been written and the editor still closes
    // with OK, so the mail server can be configured later.
    if (sendsEmail && m_config->m_smtpAddress.GetValue().IsEmpty())
    {
        VReportMessageParams warning(MSG_PANEL_TRIGGER_EMAIL_WITHOUT_SERVER);
        VMessageBox(this, warning.GetText(), MB_OK);
    }
}

// Works from the controls and not from the members, which are stale between exchanges. Moving and
// editing need exactly one selected action, while deleting takes any number: with rows 1 and 3
// selected, Delete is enabled but Edit, Up and Down are not. Clearing the enable box turns off
// everything except that box and the dialog's own buttons.
void TriggerEditDialog::UpdateControls()
{
    const bool enabled = IsBoxTicked(this, IDC_TRIGGER_ENABLE);
    const bool forAll = IsBoxTicked(this, IDC_TRIGGER_FIRE_FOR_ALL);
    const int selected = m_actionList.GetNextItem(-1, LVNI_SELECTED);
    const bool one = m_actionList.GetSelectedCount() == 1;
    const BOOL whenEnabled = enabled ? TRUE : FALSE;
    m_actionList.EnableWindow(whenEnabled);
    GetDlgItem(IDC_TRIGGER_COMMENT_LABEL)->EnableWindow(whenEnabled);
    GetDlgItem(IDC_TRIGGER_COMMENT)->EnableWindow(whenEnabled);
    EnableUpDownButtons(*GetDlgItem(IDC_TRIGGER_ACTION_UP), *GetDlgItem(IDC_TRIGGER_ACTION_DOWN), enabled && one,
                        selected, static_cast<int>(m_actions.size()));
    GetDlgItem(IDC_TRIGGER_ACTION_ADD)->EnableWindow(whenEnabled);
    GetDlgItem(IDC_TRIGGER_ACTION_EDIT)->EnableWindow(enabled && selected >= 0 && one ? TRUE : FALSE);
    GetDlgItem(IDC_TRIGGER_ACTION_DELETE)->EnableWindow(enabled && selected >= 0 ? TRUE : FALSE);
    GetDlgItem(IDC_TRIGGER_FIRE_FOR_ALL)->EnableWindow(enabled && !m_failedAuthentication ? TRUE : FALSE);
    if (m_userPanel)
    {
        // The panel is told its state first and refreshed second, because the refresh is what
        // applies the stored state to the controls. Ticking the box for all disables the panel but
        // leaves its entries in place.
        m_userPanel->SetPanelEnabled(!m_usesConditions && enabled && !m_failedAuthentication && !forAll);
        m_userPanel->UpdateButtons();
    }
    if (m_conditionPanel)
    {
        m_conditionPanel->SetPanelEnabled(m_usesConditions && enabled && !forAll);
        m_conditionPanel->UpdateButtons();
    }
}

// Runs the editor that fits the record's type and returns true only after OK. The static casts
// hold as long as a record's class matches the type text in its definition, so a new action type
// needs a branch here as well as a record class. A type with no branch leaves the editor null and
// counts as cancelled.
bool TriggerEditDialog::EditActionInfo(TriggerActionInfo& record, bool isNew)
{
    const VUnicodeString& type = record.GetDefinition().m_type;
    std::unique_ptr<TriggerActionEditDialogBase> editor;
    if (type.CompareNoCase(u"Command") == 0)
        editor = std::make_unique<TriggerActionEditCommandDialog>(m_titleName, isNew,
                                                                  static_cast<TriggerActionInfoCommand*>(&record),
                                                                  m_letters, m_help, !m_failedAuthentication, this);
    else if (type.CompareNoCase(u"Email") == 0)
        editor = std::make_unique<TriggerActionEditEmailDialog>(
            m_titleName, isNew, static_cast<TriggerActionInfoEmail*>(&record), m_letters, m_help, this);
    else if (type.CompareNoCase(u"FileOp") == 0)
        editor = std::make_unique<TriggerActionEditFileOpsDialog>(m_titleName, isNew,
                                                                  static_cast<TriggerActionInfoFileOp*>(&record), this);
    else if (type.CompareNoCase(u"Transfer") == 0)
        editor = std::make_unique<TriggerActionEditTransferDialog>(
            m_titleName, isNew, static_cast<TriggerActionInfoTransfer*>(&record), this);
    return editor && editor->DoModal() == IDOK;
}

void TriggerEditDialog::InsertActionRow(int index, const TriggerActionInfo& record)
{
    // The row is created empty and both texts are set afterwards, so inserting and refreshing a
    // row share one method.
    SetActionRowTexts(m_actionList.InsertItem(index, u""), record);
}

void TriggerEditDialog::SetActionRowTexts(int row, const TriggerActionInfo& record)
{
    m_actionList.SetItemText(row, 0, record.GetCommandText());
    m_actionList.SetItemText(row, 1, record.GetParametersText());
}

void TriggerEditDialog::AddAction()
{
    SelectTriggerActionDialog picker(GetActionChoices(m_event));
    if (picker.DoModal() != IDOK)
        return;
    const VUnicodeString type = picker.GetSelectedType();
    std::unique_ptr<TriggerActionInfo> record = CreateNewTriggerActionInfo(static_cast<const WCHAR*>(type));
    // The new record joins the list only after its editor ends with OK; on Cancel the local
    // pointer deletes it.
    if (!record || !EditActionInfo(*record, true))
        return;
    // The new action goes below the last selected row, or to the end when none is selected. With 4
    // actions and rows 0 and 2 selected, the position goes from 4 to 1 and then to 3, so the
    // action becomes row 3.
    int at = static_cast<int>(m_actions.size());
    for (int row = m_actionList.GetNextItem(-1, LVNI_SELECTED); row >= 0;
         row = m_actionList.GetNextItem(row, LVNI_SELECTED))
        at = row + 1;
    // The row has to be made before the record is moved into the vector, since the local pointer
    // is null after the move.
    InsertActionRow(at, *record);
    m_actions.insert(m_actions.begin() + at, std::move(record));
    m_actionList.SelectItem(at);
    UpdateControls();
}

void TriggerEditDialog::EditAction()
{
    const int row = m_actionList.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0)
        return;
    // With several rows selected, a double-click edits the first of them. The editor changes this
    // record in place, so the row's texts are read again after OK.
    TriggerActionInfo& record = *m_actions[static_cast<size_t>(row)];
    if (!EditActionInfo(record, false))
        return;
    SetActionRowTexts(row, record);
    UpdateControls();
}

void TriggerEditDialog::DeleteActions()
{
    if (m_actionList.GetNextItem(-1, LVNI_SELECTED) < 0)
        return;
    VReportMessageParams question(MSG_PANEL_DELETE_ACTIONS);
    if (VMessageBox(this, &question, MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
        return;
    int last = -1;
    // Each search starts from the top because a deletion moves the later rows up. With rows 1 and
    // 2 of 4 selected, deleting row 1 turns the old row 2 into row 1; a search continuing after
    // row 1 would miss it. The second pass deletes row 1 again, and the old row 3, now at position
    // 1, is selected.
    for (int row = m_actionList.GetNextItem(-1, LVNI_SELECTED); row >= 0;
         row = m_actionList.GetNextItem(-1, LVNI_SELECTED))
    {
        m_actionList.DeleteItem(row);
        m_actions.erase(m_actions.begin() + row);
        last = row;
    }
    m_actionList.SelectItem(last);
    UpdateControls();
}

// Moves the selected action by delta, -1 for up and 1 for down. Without a selection, from is -1
// and a move down would give a target of 0, so from is tested as well as to.
void TriggerEditDialog::MoveAction(int delta)
{
    const int from = m_actionList.GetNextItem(-1, LVNI_SELECTED);
    const int to = from + delta;
    if (from < 0 || to < 0 || to >= static_cast<int>(m_actions.size()))
        return;
    std::swap(m_actions[static_cast<size_t>(from)], m_actions[static_cast<size_t>(to)]);
    // Only the moved row is made anew; its neighbour shifts by itself. Deleting first makes the
    // target index right in both directions: moving row 1 of 3 down leaves 2 rows, and inserting
    // at 2 puts it last.
    m_actionList.DeleteItem(from);
    InsertActionRow(to, *m_actions[static_cast<size_t>(to)]);
    m_actionList.SelectItem(to);
    UpdateControls();
}

BOOL TriggerEditDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // OK and Cancel are not handled in the switch and go to the base class.
    if (HIWORD(wParam) != BN_CLICKED)
        return VDialog::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_TRIGGER_ENABLE:
    case IDC_TRIGGER_FIRE_FOR_ALL: UpdateControls(); return TRUE;
    case IDC_TRIGGER_ACTION_UP: MoveAction(-1); return TRUE;
    case IDC_TRIGGER_ACTION_DOWN: MoveAction(1); return TRUE;
    case IDC_TRIGGER_ACTION_ADD: AddAction(); return TRUE;
    case IDC_TRIGGER_ACTION_EDIT: EditAction(); return TRUE;
    case IDC_TRIGGER_ACTION_DELETE: DeleteActions(); return TRUE;
    default: return VDialog::OnCommand(wParam, lParam);
    }
}

BOOL TriggerEditDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (wParam != IDC_TRIGGER_ACTIONS)
        return VDialog::OnNotify(wParam, lParam, result);
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    *result = 0;
    switch (header->code)
    {
    // The selection decides which buttons are usable, so each change of an item refreshes them.
    case LVN_ITEMCHANGED: UpdateControls(); return TRUE;
    case NM_DBLCLK: EditAction(); return TRUE;
    case LVN_KEYDOWN:
        if (reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey == VK_DELETE)
            DeleteActions();
        return TRUE;
    default: return VDialog::OnNotify(wParam, lParam, result);
    }
}
