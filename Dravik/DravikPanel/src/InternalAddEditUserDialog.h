#pragma once
// Adds or edits a user of the internal user database: name, full name, password typed twice, and the groups the
// user belongs to. A stored password is never shown: "********" stands in both password fields until another is
// typed. The record changes only when OK's checks all pass.

#include "InternalUserGroupListCtrl.h"
#include "SecretPlaceholder.h"

#include "Mfc/CDialog.h"
#include "PanelKit/Controls.h"

class UserDatabaseUser;

#define IDD_USER_DATABASE_USER 1176
#define IDC_USER_DATABASE_USER_NAME 1411
#define IDC_USER_DATABASE_USER_FULL_NAME 1412
#define IDC_USER_DATABASE_USER_PASSWORD 1413
#define IDC_USER_DATABASE_USER_CONFIRM 1414
#define IDC_USER_DATABASE_USER_GROUPS 1415
#define IDC_USER_DATABASE_USER_ADD_GROUPS 1416
#define IDC_USER_DATABASE_USER_DELETE_GROUPS 1417

class InternalAddEditUserDialog : public CDialog, public IUserGroupListCtrlHelper
{
public:
    // A user without a name is a new one.
    InternalAddEditUserDialog(UserDatabaseUser* user, IUserDatabase* database, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL PreTranslateMessage(MSG* message) override;
    void OnDestroy() override;

    void GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts) override;
    void RemoveEntity(UserDatabaseEntity*) override {}

private:
    void LoadGroups();
    void OnAddGroups();
    void OnDeleteGroups();
    void UpdateButtons();

    UserDatabaseUser* m_user;
    VUnicodeString m_name;
    VUnicodeString m_fullName;
    VUnicodeString m_password;
    VUnicodeString m_confirmation;
    SecretPlaceholder m_placeholder;
    VPasswordEdit m_passwordEdit;
    VPasswordEdit m_confirmationEdit;
    InternalUserGroupListCtrl m_groups;
    IUserDatabase* m_database;
    bool m_isNew;
};
