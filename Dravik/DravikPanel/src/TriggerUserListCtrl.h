#pragma once
// The users and groups a trigger applies to. An authentication trigger keeps them as the access list of its one
// condition (for all virtual roots); a file trigger's condition carries its own. The list shows them on the
// Triggers page; the panel with its add and remove buttons edits them in the trigger and condition editors.

#include "UserListCtrl.h"

#include "Config/TriggerInfo.h"
#include "PanelKit/VPropertyTreePage.h"

#include <memory>

class CorvaneConfig;

#define IDD_TRIGGER_USER_PANEL 5016
#define IDC_TRIGGER_USER_LIST 1440
#define IDC_TRIGGER_USER_ADD_WINDOWS 1441
#define IDC_TRIGGER_USER_ADD_DATABASE 1442
#define IDC_TRIGGER_USER_REMOVE 1443

class TriggerUserListCtrl : public UserListCtrl
{
public:
    // With the Everyone row, a trigger that fires for all shows that row in place of its accounts.
    TriggerUserListCtrl(CorvaneConfig* config, bool everyoneRow);

    void LoadTriggerUsers(const TriggerInfo& definition, bool failedAuthentication);
    // The definition keeps one condition, for all virtual roots, with the list's accounts; a failed-authentication
    // trigger keeps none and fires for all.
    void SaveTriggerUsers(TriggerInfo& definition, bool failedAuthentication);
    void LoadConditionUsers(const VSecurityDescriptor& users);
    void SaveConditionUsers(TriggerCondition& condition);
    // No rows, no accounts, no condition held.
    void Empty();

private:
    CorvaneConfig* m_config;
    bool m_everyoneRow;
    // A copy of the loaded trigger's first condition, handed back to the trigger when saving.
    std::unique_ptr<TriggerCondition> m_heldCondition;
};

class TriggerUserListPlugin : public VPluginDialog
{
public:
    TriggerUserListPlugin(CorvaneConfig* config, CWnd* parent);

    void LayOut();
    // A trigger's users, with the row of the initial selection (-1: none) selected.
    void LoadTriggerUsers(const TriggerInfo& definition, bool failedAuthentication, int initialSelection);
    void SaveTriggerUsers(TriggerInfo& definition, bool failedAuthentication);
    // A condition's accounts.
    void LoadConditionUsers(const VSecurityDescriptor& users);
    void SaveConditionUsers(TriggerCondition& condition);
    void SetPanelEnabled(bool enabled) { m_enabled = enabled; }
    void UpdateButtons();

    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    TriggerUserListCtrl m_list;
    bool m_enabled = true;
    bool m_databaseAvailable;
};
