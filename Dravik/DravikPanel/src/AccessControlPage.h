#pragma once
// Who may use which of the server's services: the setting "Access Control", a descriptor with allow and deny
// entries for system and user-database accounts. The page lists the accounts and shows the selected one's nine
// rights as pairs of Allow and Deny boxes; leaving the page writes the list back as one deny entry per account
// with a deny, then one allow entry per account with an allow, in list order.

#include "AccountPicker.h"
#include "UserDbPage.h"
#include "UserListCtrl.h"

#include "PanelKit/VPropertyTreePage.h"

#include <memory>
#include <vector>

#define IDD_ACCESS_CONTROL_PAGE 1046
#define IDC_ACCESS_LOGON_ALLOW 1047
#define IDC_ACCESS_SHELL_ALLOW 1048
#define IDC_ACCESS_SFTP_ALLOW 1049
#define IDC_ACCESS_PORT_FORWARDING_ALLOW 1050
#define IDC_ACCESS_REMOTE_PORT_FORWARDING_ALLOW 1051
#define IDC_ACCESS_LOGON_DENY 1052
#define IDC_ACCESS_SHELL_DENY 1053
#define IDC_ACCESS_SFTP_DENY 1054
#define IDC_ACCESS_PORT_FORWARDING_DENY 1055
#define IDC_ACCESS_REMOTE_PORT_FORWARDING_DENY 1056
#define IDC_ACCESS_ACCOUNTS 1057
#define IDC_ACCESS_REMOTE_EXECUTION_ALLOW 1058
#define IDC_ACCESS_REMOTE_EXECUTION_DENY 1059
#define IDC_ACCESS_SCP_ALLOW 1060
#define IDC_ACCESS_SCP_DENY 1061
#define IDC_ACCESS_FTPS_ALLOW 1062
#define IDC_ACCESS_FTPS_DENY 1063
#define IDC_ACCESS_HTTPS_ALLOW 1248
#define IDC_ACCESS_HTTPS_DENY 1249
#define IDC_ACCESS_ADD_WINDOWS 1011
#define IDC_ACCESS_ADD_DATABASE 1064
#define IDC_ACCESS_REMOVE 1045

// One listed account with the state of each right: 0 neither, 1 deny, 2 allow, in the order Logon, Shell, Remote
// Execution, SFTP, Port Forwarding, Remote Port Forwarding, SCP, FTPS, HTTPS.
class AccessControlPageData : public AccountEntry
{
public:
    enum State : DWORD
    {
        Neither = 0,
        Denied = 1,
        Allowed = 2
    };
    static constexpr int kRightCount = 9;

    AccessControlPageData(CorvaneConfig& config, VLsaSidLookup& lookup) : AccountEntry(config, lookup) {}
    AccessControlPageData(CorvaneConfig& config, PSID databaseSid) : AccountEntry(config, databaseSid) {}

    DWORD m_states[kRightCount] = {};
};

class AccessControlPage : public VPropertyTreePage, public IUserDatabaseDisplaySink
{
public:
    explicit AccessControlPage(CorvaneConfig* config);
    ~AccessControlPage() override;

    BOOL OnInitDialog() override;
    int OnSetActive() override;
    int OnKillActive() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL PreTranslateMessage(MSG* message) override;

    // Database names may have changed: the next activation reads the list again.
    void OnUserDatabaseChanged() override { m_loaded = false; }
    // Lists the account, or selects its row when it is listed already.
    void AddAccountBySid(PSID sid);

private:
    void Load();
    AccessControlPageData* FindRecord(PSID sid) const;
    // Appends the record, gives it its row in the sorted list and selects that row.
    void AddRecord(std::unique_ptr<AccessControlPageData> record);
    void RemoveRow(int row);
    void SelectRow(int row);
    // The boxes show the selected row's record, or are cleared and disabled without one.
    void ShowCurrentRecord();
    void OnRightClicked(int right, DWORD clicked);
    void AddWindowsAccount();
    void AddDatabaseAccounts();
    void SaveDescriptor();

    bool m_loaded = false;
    CorvaneConfig* m_config;
    UserListCtrl m_list;
    AccessControlPageData* m_current = nullptr;
    // A removed record's slot is emptied, not closed up.
    std::vector<std::unique_ptr<AccessControlPageData>> m_records;
    // The stored descriptor had no DACL (everyone allowed): an empty list is saved as that again.
    bool m_loadedWithoutDacl = false;
};
