#pragma once
// The editor of one trigger definition of an event: enabled or not, its actions in order, whether it fires for
// everyone, its comment, and its users (authentication events) or conditions (file events). The definition is
// rewritten only when the editor ends with OK; until then actions and conditions are edited on copies.

#include "TriggerActionInfo.h"
#include "VListCtrl.h"

#include "Core/VUnicodeString.h"
#include "PanelKit/VDialog.h"

#include <memory>
#include <vector>

class CorvaneConfig;
class TriggerConditionPlugin;
class TriggerUserListPlugin;

#define IDD_TRIGGER_EDIT 1185
#define IDC_TRIGGER_ENABLE 1410
#define IDC_TRIGGER_ACTIONS 1411
#define IDC_TRIGGER_ACTION_UP 1412
#define IDC_TRIGGER_ACTION_DOWN 1413
#define IDC_TRIGGER_ACTION_ADD 1414
#define IDC_TRIGGER_ACTION_EDIT 1415
#define IDC_TRIGGER_ACTION_DELETE 1416
#define IDC_TRIGGER_FIRE_FOR_ALL 1417
#define IDC_TRIGGER_PLACEHOLDER 1418
#define IDC_TRIGGER_COMMENT_LABEL 1419
#define IDC_TRIGGER_COMMENT 1420

class TriggerEditDialog : public VDialog
{
public:
    // The initial sub-selection is the row of the users or conditions list to select (-1: none).
    TriggerEditDialog(TriggerInfo* definition, int event, int initialSubSelection, CorvaneConfig* config,
                      CWnd* parent);
    ~TriggerEditDialog() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    void UpdateControls();
    // The editor that fits the record's type, shown modally; true when it ended with OK.
    bool EditActionInfo(TriggerActionInfo& record, bool isNew);

private:
    void InsertActionRow(int index, const TriggerActionInfo& record);
    void SetActionRowTexts(int row, const TriggerActionInfo& record);
    void AddAction();
    void EditAction();
    void DeleteActions();
    void MoveAction(int delta);

    TriggerInfo* m_definition;
    int m_event;
    VUnicodeString m_displayName;
    VUnicodeString m_titleName;
    const WCHAR* m_letters;
    VUnicodeString m_help;
    int m_initialSubSelection;
    CorvaneConfig* m_config;
    bool m_enabled;
    std::vector<std::unique_ptr<TriggerActionInfo>> m_actions;
    VListCtrl m_actionList;
    bool m_fireForAll;
    std::unique_ptr<TriggerUserListPlugin> m_userPanel;
    std::unique_ptr<TriggerConditionPlugin> m_conditionPanel;
    VUnicodeString m_comment;
    bool m_fileActionsAllowed;
    bool m_failedAuthentication;
    bool m_usesConditions;
};
