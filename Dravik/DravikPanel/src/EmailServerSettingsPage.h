#pragma once
// The SMTP server through which the e-mail actions of triggers are sent, and a test message sent with the page's
// settings by the mail helper, as the service's e-mail action sends it. The test's fields are never stored.

#include "MailrunTestServerWin32.h"
#include "SecretPlaceholder.h"

#include "PanelKit/Controls.h"
#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;
class ProcessProxyMailrun;

#define IDD_EMAIL_SERVER_PAGE 1187
#define IDC_SMTP_ADDRESS 1272
#define IDC_SMTP_PORT 1271
#define IDC_SMTP_USERNAME 1251
#define IDC_SMTP_PASSWORD 1203
#define IDC_SMTP_TLS 1278
#define IDC_TEST_FROM 1266
#define IDC_TEST_TO 1267
#define IDC_TEST_SUBJECT 1156
#define IDC_TEST_BODY 1159
#define IDC_TEST_RESULT 1016
#define IDC_TEST_SEND 1276

// Saving only: an empty text shows "The <display name> cannot be empty." and fails at the server address field.
void DDV_NotEmpty(CDataExchange* exchange, const WCHAR* displayName, const VUnicodeString& text);

class EmailServerSettingsPage : public VPropertyTreePage
{
public:
    explicit EmailServerSettingsPage(CorvaneConfig* config);
    ~EmailServerSettingsPage() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    void OnSendTestEmail();
    void SetTestStatus(const VUnicodeString& text, bool enableButton);

private:
    class TestHelper;

    // On a thread of the pool, once the helper ended or the time limit passed.
    static void OnTestEmailDone(TestHelper* helper, ProcessProxyMailrun* proxy, DWORD waitResult);

    CorvaneConfig* m_config;
    VUnicodeString m_serverAddress;
    unsigned short m_serverPort;
    VUnicodeString m_userName;
    VUnicodeString m_password;
    bool m_useTls;
    VUnicodeString m_from;
    VUnicodeString m_to;
    VUnicodeString m_subject;
    VUnicodeString m_body;
    bool m_validatingTest;
    ProcessProxyMailrun* m_proxy;
    // The stored password is never shown: it stays in force, for the test too, until a new one is typed.
    SecretPlaceholder m_passwordPlaceholder;
    VPasswordEdit m_passwordEdit;
    MailrunTestServerWin32 m_server;
    TestHelper* m_helper;
};
