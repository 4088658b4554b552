#pragma once
// The root page of the tree: the server-wide session limits (idle disconnection, connections per user, bandwidth).

#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_COMMON_PAGE 1002
#define IDC_IDLE_TIMEOUT_CHECK 1069
#define IDC_IDLE_TIMEOUT 1070
#define IDC_CONNECTION_LIMIT_CHECK 1072
#define IDC_CONNECTION_LIMIT 1075
#define IDC_BANDWIDTH_LIMIT 1286

class CommonPage : public VPropertyTreePage
{
public:
    explicit CommonPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    // The edit beside a check box is usable exactly while the box is ticked.
    void UpdateEnabling();

    CorvaneConfig* m_config;
    bool m_idleTimeoutEnabled;
    int m_idleMinutes;
    bool m_connectionLimitEnabled;
    int m_connectionLimit;
    unsigned int m_bandwidthLimit;
};
