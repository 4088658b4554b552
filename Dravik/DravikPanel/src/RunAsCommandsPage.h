#pragma once
// The commands a client runs by an alias under another account: one row per command of the settings, which the
// editor window beside the page adds and changes and the page deletes. Both work on the settings record itself,
// so the dialog's Cancel takes every change back with the rest of the record.

#include "SelectionFollowing.h"
#include "VListCtrl.h"

#include "PanelKit/VPropertyTreePage.h"

#include <memory>

class CorvaneConfig;
class RunAsCommand;
class RunAsCommandEditDialog;

#define IDD_RUNAS_COMMANDS_PAGE 1179
#define IDC_RUNAS_COMMANDS_ADD 1011
#define IDC_RUNAS_COMMANDS_EDIT 1012
#define IDC_RUNAS_COMMANDS_DELETE 1045
#define IDC_RUNAS_COMMANDS_LIST 1214

class RunAsCommandsPage : public VPropertyTreePage, public IListCtrlHelper
{
public:
    explicit RunAsCommandsPage(CorvaneConfig* config);
    ~RunAsCommandsPage() override;

    BOOL OnInitDialog() override;
    int OnSetActive() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    // A row's object is the command of the settings; the settings own it.
    void GetItemColumns(void* object, VArray<VUnicodeString>& texts) override;
    void ReleaseItemData(void*) override {}

    // The editor wrote the command: a new one (row -1) joins the settings and gets its row, selected; an existing
    // one's row shows its new texts. The command's row afterwards.
    int StoreCommand(RunAsCommand* command, int row);
    bool IsEditDialogVisible() const;
    // The editor window, once Add or Edit made it.
    RunAsCommandEditDialog* GetEditDialog() const { return m_editDialog.get(); }

private:
    void AddCommandRow(RunAsCommand* command);
    RunAsCommand* CommandOfRow(int row) const;
    // The row of the command; -1 when it has none.
    int RowOfCommand(const RunAsCommand* command) const;
    // Selects the command's row, or no row for none, without the editor following.
    void SelectCommandRow(const RunAsCommand* command);
    enum class NewCommandOutcome
    {
        // No new command was typed, or the user let it go.
        None,
        // Saved: its new row is selected.
        Stored,
        // The user wanted it saved and a check failed: the editor keeps it, so nothing else may be loaded.
        Kept,
    };
    // A new command half typed in the visible editor is offered for saving.
    NewCommandOutcome OfferToSaveNewCommand();
    // The user chose another row: the visible editor shows its command, unless a new command it held was just
    // stored (its row keeps the selection) or could not be (the earlier row keeps it).
    void FollowSelection();
    // Shows the editor with a new command, or with the command of the selected row.
    void ShowEditDialog(bool newCommand);
    void DeleteSelectedCommand();
    void UpdateButtons();

    CorvaneConfig* m_config;
    VListCtrl m_list;
    bool m_filled = false;
    // Off while the page itself changes the selection.
    SelectionFollowing m_following;
    // The command whose row the user chose last: the selection goes back to it when a change is refused.
    RunAsCommand* m_selectedCommand = nullptr;
    std::unique_ptr<RunAsCommandEditDialog> m_editDialog;
};
