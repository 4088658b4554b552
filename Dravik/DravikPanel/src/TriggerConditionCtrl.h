#pragma once
// The conditions of a file trigger: which virtual root (or all) and which users (or everyone) it fires for. The
// list shows them on the Triggers page and inside the trigger editor, where a panel with Add, Edit and Remove
// edits them, one condition at a time in the condition editor.

#include "VListCtrl.h"

#include "Config/TriggerInfo.h"
#include "PanelKit/VPropertyTreePage.h"

#include <memory>
#include <vector>

class CorvaneConfig;

#define IDD_TRIGGER_CONDITION_PANEL 5017
#define IDC_CONDITION_LIST 1430
#define IDC_CONDITION_ADD 1431
#define IDC_CONDITION_EDIT 1432
#define IDC_CONDITION_REMOVE 1433

class TriggerConditionCtrl : public VListCtrl
{
public:
    // With allRow, a definition that fires for all shows one row for everything in place of its conditions.
    TriggerConditionCtrl(CorvaneConfig* config, bool allRow);

    void SetUpColumns();
    void LoadConditions(const TriggerInfo& definition);
    // No rows and no conditions.
    void Empty();
    // The row of a copy of the condition at the index (-1: at the end); -1 when no row was made.
    int InsertConditionRow(const TriggerCondition& condition, int index);
    // The condition editor on a new condition, or on the selected row's; on OK the list holds the result.
    void AddCondition();
    void EditCondition();
    void RemoveCondition();
    // The definition's conditions become the list's, which the list no longer holds.
    void SaveConditions(TriggerInfo& definition);

private:
    CorvaneConfig* m_config;
    bool m_allRow;
    // The condition behind row i is element i.
    std::vector<std::unique_ptr<TriggerCondition>> m_conditions;
};

class TriggerConditionPlugin : public VPluginDialog
{
public:
    TriggerConditionPlugin(CorvaneConfig* config, CWnd* parent);

    void LayOut();
    // The definition's conditions, with the row of the initial selection (-1: none) selected.
    void Load(const TriggerInfo& definition, int initialSelection);
    void Save(TriggerInfo& definition);
    void SetPanelEnabled(bool enabled) { m_enabled = enabled; }
    void UpdateButtons();

    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    TriggerConditionCtrl m_list;
    bool m_enabled = true;
};
