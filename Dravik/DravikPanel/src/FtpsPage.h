#pragma once
// The server options of the FTPS service (the encryption its listen addresses require, the ports and the address
// of passive data connections), and the HTTPS node, which only carries its listen addresses. Both services are
// outside this system: they read what these pages write.

#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_FTPS_PAGE 1171
#define IDD_HTTPS_PAGE 1183
#define IDC_FTPS_ENCRYPTION 1238
#define IDC_FTPS_RESTRICT_PORTS 1222
#define IDC_FTPS_PORT_MINIMUM 1223
#define IDC_FTPS_PORT_MAXIMUM 1224
#define IDC_FTPS_PORTS_LABEL 1225
#define IDC_FTPS_PORTS_DASH 1226
#define IDC_FTPS_USE_ALTERNATE_ADDRESS 1233
#define IDC_FTPS_ALTERNATE_ADDRESS 1232
#define IDC_FTPS_ALTERNATE_ADDRESS_LABEL 1231

// Saving only: a text that is not empty must be a numeric IPv4 address; the alternate address field takes the
// focus on failure.
void ValidateAlternatePasvAddress(CDataExchange* exchange, const VUnicodeString& address);

class FtpsPage : public VPropertyTreePage
{
public:
    explicit FtpsPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    // The level every FTPS listen address requires (2 encrypted connections, 1 encrypted authentication, 0
    // none): at first the level of the first stored record, implicit before explicit, 2 without any.
    DWORD GetEncryptionLevel() const { return m_encryptionLevel; }
    void UpdatePortRangeControls();
    void UpdateAlternateAddressControls();

private:
    CorvaneConfig* m_config;
    DWORD m_encryptionLevel;
    // The level the records were given last: only a change of the choice rewrites them.
    DWORD m_appliedLevel;
    int m_encryptionIndex;
    bool m_restrictPortRange;
    unsigned int m_rangeMinimum;
    unsigned int m_rangeMaximum;
    bool m_useAlternateAddress;
    VUnicodeString m_alternateAddress;
};

// No settings of its own: the HTTPS settings the panel edits are its listen addresses.
class HttpsPage : public VPropertyTreePage
{
public:
    HttpsPage();
};
