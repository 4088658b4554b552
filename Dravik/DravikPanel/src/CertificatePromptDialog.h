#pragma once
// The question the panel asks at start when an FTPS or HTTPS listen address has no certificate: set one now, or
// not, and whether to be asked again. Both answers store the "Do not ask me again" box in the settings record
// ("FTPS Prompt For Certificate Path"); the dialog ends with IDYES or IDNO.

#include "Config/CorvaneConfig.h"
#include "Mfc/CDialog.h"

#define IDD_CERTIFICATE_PROMPT 1044
#define IDC_CERTIFICATE_PROMPT_TEXT 1315
#define IDC_CERTIFICATE_PROMPT_DO_NOT_ASK 1180

class CertificatePromptDialog : public CDialog
{
public:
    explicit CertificatePromptDialog(CorvaneConfig* config, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    // Closing the window answers "No" without storing the box.
    void OnCancel() override;

private:
    CorvaneConfigRef m_config;
    bool m_doNotAsk = false;
};
