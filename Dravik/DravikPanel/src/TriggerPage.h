#pragma once
// The Triggers page: every trigger definition of the settings, one row each in event order with its Enabled flag
// as the row's check box, and below the list the users or conditions of the selected trigger. The page edits
// the settings' definitions in place; the dialog's save writes them.

#include "TriggerConditionCtrl.h"
#include "TriggerUserListCtrl.h"
#include "UserDbPage.h"
#include "VListCtrl.h"

#include "Config/CorvaneConfig.h"
#include "PanelKit/VPropertyTreePage.h"

#include <memory>
#include <vector>

#define IDD_TRIGGER_PAGE 1056
#define IDC_TRIGGER_LIST 1401
#define IDC_TRIGGER_ADD 1402
#define IDC_TRIGGER_EDIT 1403
#define IDC_TRIGGER_DELETE 1404
#define IDC_TRIGGER_FIRE_ON_ERROR 1405
#define IDC_TRIGGER_USERS 1406
#define IDC_TRIGGER_CONDITIONS 1407

// The record behind a row: the definition's event and the definition, which the settings own.
struct TriggerPageItem
{
    int event;
    TriggerInfo* definition;
};

class TriggerPage : public VPropertyTreePage, public IUserDatabaseDisplaySink
{
public:
    explicit TriggerPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnDestroy() override;

    // Account names follow the user database page's changes.
    void OnUserDatabaseChanged() override;

private:
    void FillList();
    void InsertRow(TriggerPageItem* item);
    void SetRowTexts(int row, const TriggerPageItem& item);
    void UpdateButtons();
    void ShowDetails();
    TriggerPageItem* ItemOf(int row) const;
    void OnItemChanged(const NMLISTVIEW& change);
    void AddTrigger();
    void EditTrigger();
    void DeleteTriggers();

    CorvaneConfigRef m_config;
    bool m_fireFileTriggersOnError;
    VListCtrl m_list;
    TriggerUserListCtrl m_users;
    TriggerConditionCtrl m_conditions;
    std::vector<std::unique_ptr<TriggerPageItem>> m_items;
    bool m_loading = false;
};
