#pragma once
// One user/group subconfiguration edited: the file and the system and user-database accounts it applies to. OK
// checks the file and writes both into the entry.

#include "UserListCtrl.h"

#include "Core/VUnicodeString.h"
#include "PanelKit/VDialog.h"

class CorvaneConfig;
class UserConfigEntry;

#define IDD_SUBCONFIG_USER 1169
#define IDC_SUBCONFIG_USER_FILE 1176
#define IDC_SUBCONFIG_USER_BROWSE 1018
#define IDC_SUBCONFIG_USER_ACCOUNTS 1079
#define IDC_SUBCONFIG_USER_ADD_WINDOWS 1279
#define IDC_SUBCONFIG_USER_ADD_DATABASE 1064
#define IDC_SUBCONFIG_USER_REMOVE 1280

class SubconfigUserDialog : public VDialog
{
public:
    // The entry is changed only by OK; selectAccount is the row of the account list to select first (-1: none).
    SubconfigUserDialog(CWnd* parent, CorvaneConfig* config, UserConfigEntry* entry, int selectAccount);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    void UpdateButtons();

    UserConfigEntry* m_entry;
    int m_selectAccount;
    VUnicodeString m_path;
    UserListCtrl m_accounts;
    bool m_databaseAvailable;
};
