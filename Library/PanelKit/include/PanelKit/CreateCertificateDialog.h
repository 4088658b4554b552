#pragma once
// The dialog with which an administrator makes a self-signed server certificate: the subject's name fields, the
// file, the expiration date and the key size; Generate writes the PFX file (and the request beside it when asked)
// and ends the dialog.

#include "Core/VUnicodeString.h"
#include "PanelKit/VDialog.h"
#include "Win32/Types.h"

class VCapiCertificateName;

#define IDD_CREATE_CERTIFICATE 1045
#define IDC_CERTIFICATE_INTRODUCTION 3000
#define IDC_CERTIFICATE_COMMON_NAME 1181
#define IDC_CERTIFICATE_ORGANIZATION 1182
#define IDC_CERTIFICATE_UNIT 1183
#define IDC_CERTIFICATE_COUNTRY 1184
#define IDC_CERTIFICATE_STATE 1185
#define IDC_CERTIFICATE_LOCALITY 1186
#define IDC_CERTIFICATE_EMAIL 1187
#define IDC_CERTIFICATE_PATH 1188
#define IDC_CERTIFICATE_BROWSE 1018
#define IDC_CERTIFICATE_EXPIRATION 3001
#define IDC_CERTIFICATE_KEY_SIZE 3003
#define IDC_CERTIFICATE_EXPLANATION 1189

class CreateCertificateDialog : public VDialog
{
public:
    // Flags: 1 client instead of server authentication, 4 a request file too.
    CreateCertificateDialog(const WCHAR* path, DWORD flags, CWnd* parent = nullptr);

    const WCHAR* GetPath() const { return m_path; }

    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override { OnGenerate(); }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnBrowse();
    void OnGenerate();
    void ShowExplanation(UINT id);
    void InitializeCertificateName(VCapiCertificateName& name);

private:
    DWORD m_flags;
    CStringW m_commonName;
    CStringW m_unit;
    CStringW m_organization;
    CStringW m_country;
    CStringW m_locality;
    CStringW m_state;
    CStringW m_email;
    VUnicodeString m_path;
    FILETIME m_expiration;
    int m_keySize = 0;
};
