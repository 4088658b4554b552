#pragma once
// The user and group subconfigurations ("Subconfiguration User Map"): an ordered list of subconfiguration files,
// each with the system and user-database accounts it applies to. After logon the server takes the first entry whose
// accounts admit the user. The page edits the setting's entries in place; below the list it shows the accounts of
// the selected entry, which follow the user database's changes.

#include "UserDbPage.h"
#include "UserListCtrl.h"
#include "VListCtrl.h"

#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;
class UserConfigEntry;

#define IDD_SUBCONFIG_USER_PAGE 1170
#define IDC_SUBCONFIG_USER_LIST 1175
#define IDC_SUBCONFIG_USER_ADD 1011
#define IDC_SUBCONFIG_USER_EDIT 1012
#define IDC_SUBCONFIG_USER_DELETE 1045
#define IDC_SUBCONFIG_USER_LABEL 1082
#define IDC_SUBCONFIG_USER_PAGE_ACCOUNTS 1079

class SubconfigUserPage : public VPropertyTreePage, public IUserDatabaseDisplaySink, public IListCtrlHelper
{
public:
    explicit SubconfigUserPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    void OnUserDatabaseChanged() override;
    void GetItemColumns(void* object, VArray<VUnicodeString>& texts) override;
    // Rows point at the setting's entries, which the setting owns.
    void ReleaseItemData(void*) override {}

private:
    UserConfigEntry* SelectedEntry(int& row) const;
    void UpdateButtons();
    void ShowAccounts();
    void OnAdd();
    void OnEdit();
    void OnRemove();

    CorvaneConfig* m_config;
    VListCtrl m_entries;
    UserListCtrl m_accounts;
    // While the account list has the focus, "Remove" would seem to act on an account: it is disabled.
    bool m_accountsFocused = false;
};
