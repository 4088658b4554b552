#pragma once
// The account, and its password, under which the logon components ask a domain controller when their own account
// is refused. The stored password is never shown: "********" stands in both password fields until one is typed.

#include "SecretPlaceholder.h"

#include "PanelKit/Controls.h"
#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_DOMAIN_CONTROLLER_USER_PAGE 1058
#define IDC_DOMAIN_USER_NAME 1115
#define IDC_DOMAIN_USER_PASSWORD 1116
#define IDC_DOMAIN_USER_CONFIRM 1117

class DomainControllerUserPage : public VPropertyTreePage
{
public:
    explicit DomainControllerUserPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    // Saving only: the two texts must be equal, with case.
    void DDV_PasswordsMatch(CDataExchange* exchange, const VUnicodeString& password, const VUnicodeString& confirmation);

private:
    CorvaneConfig* m_config;
    VUnicodeString m_userName;
    VUnicodeString m_password;
    VUnicodeString m_confirmation;
    SecretPlaceholder m_placeholder;
    VPasswordEdit m_passwordEdit;
    VPasswordEdit m_confirmationEdit;
};
