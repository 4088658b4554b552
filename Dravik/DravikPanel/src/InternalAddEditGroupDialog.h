#pragma once
// Adds or edits a group of the internal user database: its name, its description and its members. The record
// changes only when OK's checks all pass.

#include "InternalUserGroupListCtrl.h"

#include "Mfc/CDialog.h"

class UserDatabaseGroup;

#define IDD_USER_DATABASE_GROUP 5020
#define IDC_USER_DATABASE_GROUP_NAME 1421
#define IDC_USER_DATABASE_GROUP_DESCRIPTION 1422
#define IDC_USER_DATABASE_GROUP_MEMBERS 1423
#define IDC_USER_DATABASE_GROUP_ADD_MEMBERS 1424
#define IDC_USER_DATABASE_GROUP_DELETE_MEMBERS 1425

class InternalAddEditGroupDialog : public CDialog, public IUserGroupListCtrlHelper
{
public:
    // A group without a name is a new one.
    InternalAddEditGroupDialog(IUserDatabase* database, UserDatabaseGroup* group, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL PreTranslateMessage(MSG* message) override;

    void GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts) override;
    void RemoveEntity(UserDatabaseEntity*) override {}

private:
    void LoadMembers();
    void OnAddMembers();
    void OnDeleteMembers();
    void UpdateButtons();

    IUserDatabase* m_database;
    bool m_isNew;
    UserDatabaseGroup* m_group;
    VUnicodeString m_name;
    VUnicodeString m_description;
    InternalUserGroupListCtrl m_members;
};
