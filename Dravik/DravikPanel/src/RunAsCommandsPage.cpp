/*
 * Lists the run-as commands of the settings and keeps one editor window in step with the selected
 * row. Each row carries its RunAsCommand pointer as item data, so a command is found again after
 * sorting. A change of selection goes from OnNotify to FollowSelection, which first offers to save
 * an unsaved new command and then loads the chosen one into the editor. The editor hands its
 * result back through StoreCommand. Code that moves the selection itself pauses m_following, and
 * m_selectedCommand, the command to return to, is then set explicitly.
 */
#include "RunAsCommandsPage.h"

#include "RunAsCommandEditDialog.h"
#include "TemplateParts.h"

#include "Config/CorvaneConfig.h"
#include "Config/RunAsCommand.h"
#include "Mfc/CWaitCursor.h"
#include "Mfc/Ddx.h"

#include <QVBoxLayout>

namespace
{
void BuildRunAsCommandsPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addLayout(AddListBesideButtons(window, IDC_RUNAS_COMMANDS_LIST,
                                           LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                                           {{"&Add...", IDC_RUNAS_COMMANDS_ADD},
                                            {"&Edit...", IDC_RUNAS_COMMANDS_EDIT},
                                            {"&Delete", IDC_RUNAS_COMMANDS_DELETE}}));
}
DRAVIK_DIALOG_TEMPLATE(1179, u"RunAs Commands\nRunAs Commands Options", WS_CHILD, BuildRunAsCommandsPage);
} // namespace

RunAsCommandsPage::RunAsCommandsPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_RUNAS_COMMANDS_PAGE), m_config(config), m_list(this)
{
}

RunAsCommandsPage::~RunAsCommandsPage()
{
    // The editor points at this page: it goes first.
    m_editDialog.reset();
}

BOOL RunAsCommandsPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    const VListCtrl::RelativeColumn columns[] = {
        {u"Alias", 0.25, LVCFMT_LEFT}, {u"Command", 0.5, LVCFMT_LEFT}, {u"Username", 0.25, LVCFMT_LEFT}};
    m_list.InsertRelativeColumns(columns, 3, true);
    m_list.UseTextSort();
    UpdateButtons();
    return TRUE;
}

int RunAsCommandsPage::OnSetActive()
{
    const int active = VPropertyTreePage::OnSetActive();
    // The rows are added on the first activation only; later ones keep the list and its selection.
    if (!m_filled)
    {
        const CWaitCursor wait;
        // AddCommandRow selects every row it adds. Unpaused, each of them would run
        // FollowSelection.
        const SelectionFollowing::Paused paused(m_following);
        const RunAsCommandArray& commands = m_config->m_runAsEntries.GetValue();
        for (std::uint32_t i = 0; i < commands.GetCount(); ++i)
            AddCommandRow(commands.GetAt(i));
        m_list.SelectFirstItem();
        // Nothing followed the selection during the pause, so it is recorded here. With an empty
        // list this gives null.
        m_selectedCommand = CommandOfRow(0);
        m_filled = true;
        UpdateButtons();
    }
    return active;
}

void RunAsCommandsPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_RUNAS_COMMANDS_LIST, m_list);
}

// Supplies the texts of one row, in the order of the columns set up in OnInitDialog. The second
// joins path and arguments: "/usr/bin/id" and "-u" become "/usr/bin/id -u".
void RunAsCommandsPage::GetItemColumns(void* object, VArray<VUnicodeString>& texts)
{
    const auto* command = static_cast<const RunAsCommand*>(object);
    texts.Add(command->m_alias);
    VUnicodeString line = command->m_commandPath;
    line += u" ";
    line += command->m_commandArguments;
    texts.Add(line);
    texts.Add(command->m_username);
}

void RunAsCommandsPage::AddCommandRow(RunAsCommand* command)
{
    // The index returned by AddItem holds only until the list is sorted, so the row is selected
    // before Sort.
    m_list.SelectItem(m_list.AddItem(command));
    m_list.SetFocus();
    m_list.Sort();
}

RunAsCommand* RunAsCommandsPage::CommandOfRow(int row) const
{
    // Callers may pass the -1 of a search that found nothing and get null.
    if (row < 0 || row >= m_list.GetItemCount())
        return nullptr;
    return reinterpret_cast<RunAsCommand*>(m_list.GetItemData(row));
}

int RunAsCommandsPage::RowOfCommand(const RunAsCommand* command) const
{
    if (command == nullptr)
        return -1;
    // Searches by the pointer stored with the row, from the first row on; -1 means the command has
    // no row.
    const LVFINDINFOW find {LVFI_PARAM, nullptr, reinterpret_cast<LPARAM>(command)};
    return m_list.FindItem(&find, -1);
}

void RunAsCommandsPage::SelectCommandRow(const RunAsCommand* command)
{
    const SelectionFollowing::Paused paused(m_following);
    const int row = RowOfCommand(command);
    // A command without a row, or null, clears the selection instead, and m_selectedCommand
    // becomes null as well.
    if (row >= 0)
        m_list.SelectItem(row);
    else
        for (int selected = m_list.GetNextItem(-1, LVNI_SELECTED); selected >= 0;
             selected = m_list.GetNextItem(selected, LVNI_SELECTED))
            m_list.SetItemState(selected, 0, LVIS_SELECTED | LVIS_FOCUSED);
    m_selectedCommand = CommandOfRow(row);
}

int RunAsCommandsPage::StoreCommand(RunAsCommand* command, int row)
{
    {
        // The editor already shows the command whose row gets the selection.
        const SelectionFollowing::Paused paused(m_following);
        // Row -1 marks a new command, which joins both the settings and the list. For any other
        // row the command is already in the settings and was changed in place, so only its texts
        // are refreshed. The row is looked up by pointer, as sorting may have moved it since the
        // editor learned its number.
        if (row == -1)
        {
            m_config->m_runAsEntries.GetValue().Add(command);
            AddCommandRow(command);
        }
        else if (RowOfCommand(command) >= 0)
            m_list.UpdateItem(RowOfCommand(command));
    }
    // Adding a command moved the selection to its row while following was paused, so the
    // remembered command is brought up to date.
    m_selectedCommand = CommandOfRow(m_list.GetNextItem(-1, LVNI_SELECTED));
    UpdateButtons();
    OnChange();
    return RowOfCommand(command);
}

bool RunAsCommandsPage::IsEditDialogVisible() const
{
    return m_editDialog != nullptr && m_editDialog->IsWindowVisible();
}

RunAsCommandsPage::NewCommandOutcome RunAsCommandsPage::OfferToSaveNewCommand()
{
    if (!IsEditDialogVisible() || !m_editDialog->IsNewEntry())
        return NewCommandOutcome::None;
    bool stored = false;
    {
        // Saving adds a row and selects it. Without the pause that would start FollowSelection
        // again in the middle of this question.
        const SelectionFollowing::Paused paused(m_following);
        stored = m_editDialog->AskToSaveNewCommand();
    }
    if (stored)
        return NewCommandOutcome::Stored;
    // Covers both a new command with nothing typed and the answer No; the caller may go on and
    // replace it.
    if (!m_editDialog->IsNewEntry())
        return NewCommandOutcome::None;
    // The user wants the typed command, which failed a check: it stays in the editor, the earlier row selected.
    SelectCommandRow(m_selectedCommand);
    return NewCommandOutcome::Kept;
}

void RunAsCommandsPage::FollowSelection()
{
    // Read before the question, because saving a new command moves the selection to that command's
    // row.
    RunAsCommand* chosen = CommandOfRow(m_list.GetNextItem(-1, LVNI_SELECTED));
    switch (OfferToSaveNewCommand())
    {
    case NewCommandOutcome::Kept: return;
    // The stored command's row keeps the selection, and the editor shows that command already.
    case NewCommandOutcome::Stored: UpdateButtons(); return;
    case NewCommandOutcome::None: break;
    }
    // With no row selected the editor keeps what it shows.
    if (IsEditDialogVisible() && chosen != nullptr)
        m_editDialog->LoadCommand(chosen, RowOfCommand(chosen));
    m_selectedCommand = chosen;
    UpdateButtons();
}

void RunAsCommandsPage::ShowEditDialog(bool newCommand)
{
    if (!newCommand && m_list.GetNextItem(-1, LVNI_SELECTED) < 0)
        return;
    if (IsEditDialogVisible())
    {
        if (OfferToSaveNewCommand() == NewCommandOutcome::Kept)
            return;
    }
    else
    {
        // A hidden editor is not used again: a fresh one takes its place.
        m_editDialog = std::make_unique<RunAsCommandEditDialog>(this, m_config);
        m_editDialog->Create(IDD_RUNAS_COMMAND_EDITOR, this);
    }
    // Saving a new command may have selected its row.
    RunAsCommand* command = newCommand ? nullptr : CommandOfRow(m_list.GetNextItem(-1, LVNI_SELECTED));
    // For a new command the pointer is null and its row -1, which makes LoadCommand start an empty
    // one.
    m_editDialog->LoadCommand(command, RowOfCommand(command));
    m_editDialog->ShowWindow(SW_SHOW);
}

void RunAsCommandsPage::DeleteSelectedCommand()
{
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    RunAsCommand* command = CommandOfRow(row);
    if (command == nullptr)
        return;
    // No editor keeps the command that goes: a hidden one is of no further use.
    const bool shown = m_editDialog != nullptr && m_editDialog->GetCommand() == command;
    if (shown && !IsEditDialogVisible())
        m_editDialog.reset();
    {
        // Deleting and selecting rows both raise change notices. The pause keeps FollowSelection
        // from running before the list and the settings agree again.
        const SelectionFollowing::Paused paused(m_following);
        m_list.DeleteItem(row);
        m_config->m_runAsEntries.GetValue().Remove(command);
        m_selectedCommand = nullptr;
        const int count = m_list.GetItemCount();
        // The row that moved up takes the selection, or the last one if the end was deleted. Of
        // five rows, deleting row 2 selects the new row 2, and deleting row 4 selects row 3.
        if (count > 0)
            m_list.SelectItem(row < count ? row : count - 1);
    }
    // This path loads the editor directly and asks nothing, since its command is gone. Otherwise
    // FollowSelection catches up with the selection made during the pause, and may ask about an
    // unsaved new command.
    if (shown && IsEditDialogVisible())
    {
        // The editor shows the row that took the selection, or an empty new command when no row is left.
        RunAsCommand* next = CommandOfRow(m_list.GetNextItem(-1, LVNI_SELECTED));
        m_editDialog->LoadCommand(next, RowOfCommand(next));
        m_selectedCommand = next;
        UpdateButtons();
    }
    else
        FollowSelection();
    OnChange();
}

// Edit and Delete need a selected row; Add is available without one.
void RunAsCommandsPage::UpdateButtons()
{
    const BOOL selected = m_list.GetNextItem(-1, LVNI_SELECTED) >= 0 ? TRUE : FALSE;
    GetDlgItem(IDC_RUNAS_COMMANDS_EDIT)->EnableWindow(selected);
    GetDlgItem(IDC_RUNAS_COMMANDS_DELETE)->EnableWindow(selected);
}

BOOL RunAsCommandsPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_RUNAS_COMMANDS_ADD: ShowEditDialog(true); return TRUE;
    case IDC_RUNAS_COMMANDS_EDIT: ShowEditDialog(false); return TRUE;
    case IDC_RUNAS_COMMANDS_DELETE: DeleteSelectedCommand(); return TRUE;
    default: return VPropertyTreePage::OnCommand(wParam, lParam);
    }
}

BOOL RunAsCommandsPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam != IDC_RUNAS_COMMANDS_LIST)
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    *result = 0;
    switch (header->code)
    {
    case NM_DBLCLK:
        // OnItemClick decides whether the double click opens the editor.
        if (m_list.OnItemClick(header, result))
            ShowEditDialog(false);
        return TRUE;
    // The rows move, the selection stays with its command: the editor keeps what it shows.
    case LVN_COLUMNCLICK: m_list.OnColumnClick(header, result); return TRUE;
    case LVN_ITEMCHANGED:
        // While following is paused only the buttons are updated; the code that paused it deals
        // with the editor.
        if (m_following.IsOn())
            FollowSelection();
        else
            UpdateButtons();
        return TRUE;
    default: return VPropertyTreePage::OnNotify(wParam, lParam, result);
    }
}
