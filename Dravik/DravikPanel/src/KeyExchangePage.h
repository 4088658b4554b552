#pragma once
// The key exchange methods the server offers, in its order of preference, and the interval of key re-exchange.

#include "PageHelpers.h"

#include "Mfc/CSpinButtonCtrl.h"
#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_KEY_EXCHANGE_PAGE 1054
#define IDC_KEX_LIST 1061
#define IDC_REEXCHANGE_CHECK 1084
#define IDC_REEXCHANGE_INTERVAL 1085
#define IDC_REEXCHANGE_SPIN 1086
#define IDC_REEXCHANGE_LABEL 1094

class KeyExchangePage : public VPropertyTreePage
{
public:
    explicit KeyExchangePage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    // The interval is usable exactly while re-exchange is ticked; a change is reported.
    void UpdateEnabling();

    CorvaneConfig* m_config;
    unsigned int m_intervalMinutes;
    bool m_reExchange;
    CCheckListBox m_methods;
    CSpinButtonCtrl m_spin;
};
