#pragma once
// The root page of the tree: the server-wide session limits (idle disconnection, connections per user, bandwidth),
// and the administrator's console for the services: their states, start and stop, and the session monitor.

#include "Mfc/CSpinButtonCtrl.h"
#include "PanelKit/VPropertyTreePage.h"
#include "IO/ServiceInstaller.h"

#include <QTimer>

class CorvaneConfig;

#define IDD_COMMON_PAGE 1002
#define IDC_IDLE_TIMEOUT_CHECK 1069
#define IDC_IDLE_TIMEOUT 1070
#define IDC_IDLE_TIMEOUT_SPIN 1071
#define IDC_CONNECTION_LIMIT_CHECK 1072
#define IDC_CONNECTION_LIMIT 1075
#define IDC_CONNECTION_LIMIT_SPIN 1076
#define IDC_BANDWIDTH_LIMIT 1286
#define IDC_LAUNCH_MONITOR 1194
#define IDC_SERVICE_FRAME 1197
#define IDC_SERVICE_BUTTON_1 1190
#define IDC_SERVICE_STATE_1 1191
#define IDC_SERVICE_BUTTON_2 1192
#define IDC_SERVICE_STATE_2 1193
#define IDC_SERVICE_BUTTON_3 1308
#define IDC_SERVICE_STATE_3 1309

class CommonPage : public VPropertyTreePage
{
public:
    explicit CommonPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    int OnSetActive() override;
    int OnKillActive() override;

    // Fills the service rows from the top: SSH2 always, FTPS and HTTPS when they are installed.
    void RefreshServiceStatus();

private:
    void OnServiceButton(int row);
    void LaunchMonitor();
    // The edit and up-down control beside a check box are usable exactly while the box is ticked.
    void UpdateEnabling();

    CorvaneConfig* m_config;
    bool m_idleTimeoutEnabled;
    int m_idleMinutes;
    bool m_connectionLimitEnabled;
    int m_connectionLimit;
    unsigned int m_bandwidthLimit;
    VUnicodeString m_serviceNames[3];
    ServiceInstaller m_services;
    CSpinButtonCtrl m_idleSpin;
    CSpinButtonCtrl m_connectionLimitSpin;
    QTimer m_statusTimer;
};
