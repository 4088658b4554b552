#pragma once
// The entry of a listen address whose service presents a certificate (FTPS, HTTPS): the address and port, checked
// as every listen address is, and the certificate file with its password, whose thumbprint the dialog shows as
// the entry is typed. OK writes the record only after every check has passed.

#include "SecretPlaceholder.h"

#include "Config/CorvaneConfig.h"
#include "PanelKit/VDialog.h"

class ListenAddress;

#define IDD_LISTEN_ADDRESS_CERTIFICATE 1173
#define IDC_LISTEN_CERTIFICATE_PATH 1188
#define IDC_LISTEN_CERTIFICATE_BROWSE 1018
#define IDC_LISTEN_CERTIFICATE_PROTECTED 1322
#define IDC_LISTEN_CERTIFICATE_PASSWORD 1116
#define IDC_LISTEN_CERTIFICATE_PASSWORD_LABEL 1321
#define IDC_LISTEN_CERTIFICATE_CONFIRM 1319
#define IDC_LISTEN_CERTIFICATE_CONFIRM_LABEL 1320
#define IDC_LISTEN_CERTIFICATE_THUMBPRINT 1192
#define IDC_LISTEN_CERTIFICATE_CREATE 1046

// The one-line text shown in place of the thumbprint of a certificate that does not load.
VUnicodeString InvalidCertificateText();

class ListenAddressAndCertificateDialog : public VDialog
{
public:
    // The record is the caller's: the one being added, or the one stored in the list for an edit. An empty
    // address opens as "0.0.0.0" with the proposed port.
    ListenAddressAndCertificateDialog(int listId, int entryIndex, ListenAddress& record, CorvaneConfig* config,
                                      unsigned short proposedPort, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnDestroy() override;

private:
    VUnicodeString PathText();
    void SetPath(const VUnicodeString& path);
    void UpdatePasswordControls();
    void UpdateThumbprint();
    // The stored password while no new one was typed.
    bool IsStoredPasswordKept() const;

    int m_listId;
    int m_entryIndex;
    CorvaneConfigRef m_config;
    ListenAddress& m_record;
    VUnicodeString m_host;
    unsigned short m_port;
    VUnicodeString m_certificatePath;
    bool m_passwordProtected;
    VUnicodeString m_password;
    VUnicodeString m_confirmation;
    SecretPlaceholder m_placeholder;
};
