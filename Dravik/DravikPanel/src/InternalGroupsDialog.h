#pragma once
// The groups of the internal user database, added, edited and deleted on a copy of the database: OK hands the copy
// to the User Database page, which makes it the settings' database; Cancel leaves the database as it was. The
// built-in group of every user is never listed.

#include "InternalUserGroupListCtrl.h"

#include "Mfc/CDialog.h"

class CorvaneConfig;

#define IDD_USER_DATABASE_GROUPS 5019
#define IDC_USER_DATABASE_GROUPS_LIST 1431
#define IDC_USER_DATABASE_GROUPS_ADD 1432
#define IDC_USER_DATABASE_GROUPS_EDIT 1433
#define IDC_USER_DATABASE_GROUPS_DELETE 1434

class InternalGroupsDialog : public CDialog, public IUserGroupListCtrlHelper
{
public:
    InternalGroupsDialog(CorvaneConfig* config, CWnd* parent = nullptr);
    ~InternalGroupsDialog() override;

    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL PreTranslateMessage(MSG* message) override;
    void DoDataExchange(CDataExchange* exchange) override;

    // The edited copy, without a reference of the caller's.
    IUserDatabase* GetDatabase() const { return m_database; }

    void GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts) override;
    void RemoveEntity(UserDatabaseEntity* entity) override;

private:
    void LoadGroups();
    void OnAddGroup();
    void OnEditGroup();
    void OnDeleteGroups();
    void UpdateButtons();

    IUserDatabase* m_database;
    InternalUserGroupListCtrl m_list;
};
