#pragma once
// The editor of one condition of a file trigger: all virtual roots or one picked root, and everyone or the
// accounts of its list. The caller takes the edited condition after OK.

#include "VirtualRootPickerDialog.h"

#include "Config/TriggerInfo.h"
#include "PanelKit/VDialog.h"

#include <memory>

class CorvaneConfig;
class TriggerUserListPlugin;

#define IDD_TRIGGER_CONDITION_EDIT 1190
#define IDC_CONDITION_ALL_ROOTS 1434
#define IDC_CONDITION_ROOT 1435
#define IDC_CONDITION_SELECT_ROOT 1436
#define IDC_CONDITION_ALL_USERS 1437
#define IDC_CONDITION_PLACEHOLDER 1438

class TriggerEditConditionDialog : public VDialog
{
public:
    // Without a condition the editor adds a new one.
    TriggerEditConditionDialog(const TriggerCondition* condition, CorvaneConfig* config, CWnd* parent);
    ~TriggerEditConditionDialog() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    const TriggerCondition& GetCondition() const { return *m_condition; }

private:
    void UpdateEnabling();
    void SelectVirtualRoot();

    CorvaneConfig* m_config;
    std::unique_ptr<TriggerCondition> m_condition;
    bool m_adding;
    VirtualRootListCtrl m_rootList;
    std::unique_ptr<TriggerUserListPlugin> m_userPanel;
};
