#pragma once
// The users of the internal user database: added, edited and deleted on the database object that the settings
// record holds, which the configuration dialog writes to its file when the configuration is saved. The pages that
// show database accounts by name are told when users or groups change.

#include "InternalUserGroupListCtrl.h"

#include "PanelKit/VPropertyTreePage.h"

#include <vector>

class CorvaneConfig;

#define IDD_USER_DATABASE_PAGE 1013
#define IDC_USER_DATABASE_USERS 1441
#define IDC_USER_DATABASE_NOT_WRITABLE 1442
#define IDC_USER_DATABASE_MANAGE_GROUPS 1443
#define IDC_USER_DATABASE_ADD_USER 1444
#define IDC_USER_DATABASE_EDIT_USER 1445
#define IDC_USER_DATABASE_DELETE_USERS 1446
#define IDC_USER_DATABASE_HOME 1447
#define IDC_USER_DATABASE_BROWSE_HOME 1448

class IUserDatabaseDisplaySink
{
public:
    virtual ~IUserDatabaseDisplaySink() = default;
    // Users or groups of the database were changed, renamed or deleted, or the database was replaced.
    virtual void OnUserDatabaseChanged() = 0;
};

// Asks whether to delete the selected users or groups (kind "user" or "group"): by the first one's name when it
// is the only one, else by their count. True for Yes.
bool ConfirmUserDatabaseDelete(CWnd* parent, const WCHAR* kind, UINT count, const VUnicodeString& firstName);

class UserDbPage : public VPropertyTreePage, public IUserGroupListCtrlHelper
{
public:
    explicit UserDbPage(CorvaneConfig* config);

    // Sinks are told in the order they were added.
    void AddDisplaySink(IUserDatabaseDisplaySink* sink) { m_sinks.push_back(sink); }
    // The setting names another file: the list is emptied and loads again when the page is next shown.
    void ResetDatabase();
    void NotifyDisplaySinks();

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    void OnShow() override;
    int OnSetActive() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL PreTranslateMessage(MSG* message) override;

    void GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts) override;
    void RemoveEntity(UserDatabaseEntity* entity) override;

private:
    IUserDatabase* Database() const;
    void LoadUsers();
    void RefreshIfFileChanged();
    void ShowDatabaseState();
    void UpdateButtons();
    void OnAddUser();
    void OnEditUser();
    void OnDeleteUsers();
    void OnManageGroups();
    void OnBrowseHomeFolder();

    CorvaneConfig* m_config;
    VUnicodeString m_homeDirectory;
    InternalUserGroupListCtrl m_list;
    std::vector<IUserDatabaseDisplaySink*> m_sinks;
    bool m_loaded = false;
    bool m_notWritable = false;
};
