#pragma once
// The deny-hosts switch: after how many failed logons an address goes into the deny-hosts file, and that file,
// which the page creates on request and keeps open to nobody but the system, the administrators and the
// service's account.

#include "Mfc/CSpinButtonCtrl.h"
#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_DENY_HOST_PAGE 1059
#define IDC_DENY_HOST_CHECK 1141
#define IDC_DENY_HOST_FILE 1146
#define IDC_DENY_HOST_BROWSE 1147
#define IDC_DENY_HOST_COUNT 1148
#define IDC_DENY_HOST_SPIN 1149
#define IDC_DENY_HOST_COUNT_LABEL 1150
#define IDC_DENY_HOST_FAILURES_LABEL 1151
#define IDC_DENY_HOST_FILE_LABEL 1152

class DenyHostPage : public VPropertyTreePage
{
public:
    explicit DenyHostPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    // The file of the path exists when this returns; a refusal or a failure has failed the exchange.
    void CheckDenyHostsFile(CDataExchange* exchange);
    // The count and the file are usable exactly while the switch is ticked.
    void UpdateEnabling();

    CorvaneConfig* m_config;
    bool m_enabled;
    unsigned int m_count;
    VUnicodeString m_path;
    CSpinButtonCtrl m_spin;
};
