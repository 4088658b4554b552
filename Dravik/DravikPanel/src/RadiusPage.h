#pragma once
// The RADIUS client of keyboard-interactive logons: the order of the Windows and RADIUS checks, the shared secret,
// the address and port the server gives as its own (NAS), the RADIUS server, and the retries and time-out of a
// request.

#include "SecretPlaceholder.h"

#include "Mfc/CSpinButtonCtrl.h"
#include "PanelKit/Controls.h"
#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_RADIUS_PAGE 1035
#define IDC_RADIUS_ORDER 1139
#define IDC_RADIUS_SECRET 1133
#define IDC_RADIUS_NAS_ADDRESS 1134
#define IDC_RADIUS_NAS_PORT 1005
#define IDC_RADIUS_NAS_PORT_SPIN 1003
#define IDC_RADIUS_SERVER_ADDRESS 1118
#define IDC_RADIUS_SERVER_PORT 1006
#define IDC_RADIUS_SERVER_PORT_SPIN 1007
#define IDC_RADIUS_RETRIES 1008
#define IDC_RADIUS_RETRIES_SPIN 1009
#define IDC_RADIUS_TIMEOUT_LABEL 1138
#define IDC_RADIUS_TIMEOUT 1136
#define IDC_RADIUS_TIMEOUT_SPIN 1137

// An empty text passes; any other must be a numeric IPv4 (a whole dotted quad) or IPv6 address.
void DDV_NumericAddress(CDataExchange* exchange, const VUnicodeString& address);

class RadiusPage : public VPropertyTreePage
{
public:
    explicit RadiusPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    CorvaneConfig* m_config;
    int m_authenticationOrder;
    VUnicodeString m_sharedSecret;
    VUnicodeString m_nasAddress;
    UINT m_nasPort;
    VUnicodeString m_serverAddress;
    UINT m_serverPort;
    UINT m_retries;
    UINT m_timeout;
    // The stored secret is never shown: it stays in force until a new one is typed.
    SecretPlaceholder m_secretPlaceholder;
    VPasswordEdit m_secretEdit;
    CSpinButtonCtrl m_spins[4];
};
