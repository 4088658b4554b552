#pragma once
// Chooses users and groups of the internal user database: for an access list (one user or group), or to add
// members to a group or groups to a user (several). The chosen entities belong to the database.

#include "InternalUserGroupListCtrl.h"

#include "Mfc/CDialog.h"

#include <vector>

#define IDD_USER_DATABASE_PICKER 1177
#define IDD_USER_DATABASE_ADD_PICKER 5021
#define IDC_USER_DATABASE_PICKER_LIST 1401
#define IDC_USER_DATABASE_PICKER_SHOW_GROUPS 1402
#define IDC_USER_DATABASE_PICKER_SHOW_USERS 1403

class InternalUserGroupPickerDialog : public CDialog, public IUserGroupListCtrlHelper
{
public:
    enum Kind
    {
        // One user or group; two boxes choose which are listed.
        UsersAndGroups = 0,
        // Several users.
        Users = 1,
        // Several groups.
        Groups = 2
    };

    // Lists what the database holds but the excluded entity (null: none).
    InternalUserGroupPickerDialog(Kind kind, IUserDatabase* database, UserDatabaseEntity* excluded,
                                  CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    // After OK: the entities of the selected rows in list order; empty when none was selected.
    const std::vector<UserDatabaseEntity*>& GetSelectedEntities() const { return m_chosen; }

    void GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts) override;
    void RemoveEntity(UserDatabaseEntity*) override {}

private:
    void LoadEntities();
    void OnShowKindChanged();

    Kind m_kind;
    bool m_showGroups;
    bool m_showUsers;
    InternalUserGroupListCtrl m_list;
    // Not owned: the opener holds it while the dialog runs.
    IUserDatabase* m_database;
    std::vector<UserDatabaseEntity*> m_chosen;
    UserDatabaseEntity* m_excluded;
};
