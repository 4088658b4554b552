/*
 * Shows the SMTP settings, writes them to the configuration, and sends a test message through a
 * separate process. Saving and testing share DoDataExchange, where m_validatingTest decides
 * whether the configuration is written. A test goes from OnSendTestEmail to a ProcessProxyMailrun,
 * over pool waits to OnTestEmailDone, and its text returns through TestHelper to SetTestStatus on
 * the page's thread. The send button is disabled while a test runs, so one test is in flight at a
 * time. Pending waits own references to the proxy and the helper, so the page can be destroyed in
 * the meantime.
 */
#include "EmailServerSettingsPage.h"

#include "PageHelpers.h"
#include "ServerControlPanelApp.h"
#include "Validators.h"

#include "Config/CorvaneConfig.h"
#include "IO/VReportMessageParams.h"
#include "IO/VThreadPool.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/WindowThreadWork.h"
#include "Triggers/ProcessProxy.h"
#include "Win32/Errors.h"
#include "Win32/Process.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
constexpr LONG kTestTimeLimit = 10000;
// The helper has ended; its status record is at most a pipe read away.
constexpr LONG kStatusTimeLimit = 5000;
constexpr UINT kTimedOutExitCode = 1;

void BuildEmailServerPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    // An empty QGridLayout already counts one row, so a group's first field lands in row 1 and the
    // next in row 2. A null label leaves column 0 blank, as for the check box and the button. The
    // id set on the field is how data exchange, OnCommand and GetDlgItem find it.
    auto addRow = [](QGridLayout* grid, QWidget* parent, const char* label, QWidget* field, int id) {
        SetDlgCtrlID(field, id);
        const int row = grid->rowCount();
        if (label != nullptr)
        {
            auto* text = new QLabel(QString::fromUtf8(label), parent);
            text->setBuddy(field);
            grid->addWidget(text, row, 0);
        }
        grid->addWidget(field, row, 1);
        return field;
    };

    auto* server = new QGroupBox(QStringLiteral("SMTP Server Settings"), window);
    auto* serverGrid = new QGridLayout(server);
    addRow(serverGrid, server, "Server &address:", new QLineEdit(server), IDC_SMTP_ADDRESS);
    addRow(serverGrid, server, "Server p&ort:", new QLineEdit(server), IDC_SMTP_PORT);
    addRow(serverGrid, server, "&Username:", new QLineEdit(server), IDC_SMTP_USERNAME);
    auto* password = new QLineEdit(server);
    password->setEchoMode(QLineEdit::Password);
    addRow(serverGrid, server, "&Password:", password, IDC_SMTP_PASSWORD);
    addRow(serverGrid, server, nullptr, new QCheckBox(QStringLiteral("Secure &connection with SSL/TLS"), server),
           IDC_SMTP_TLS);
    layout->addWidget(server);

    auto* test = new QGroupBox(QStringLiteral("Test Email"), window);
    auto* testGrid = new QGridLayout(test);
    addRow(testGrid, test, "&From:", new QLineEdit(test), IDC_TEST_FROM);
    addRow(testGrid, test, "&To:", new QLineEdit(test), IDC_TEST_TO);
    addRow(testGrid, test, "&Subject:", new QLineEdit(test), IDC_TEST_SUBJECT);
    addRow(testGrid, test, "&Body:", new QPlainTextEdit(test), IDC_TEST_BODY);
    auto* result = new QLabel(test);
    result->setWordWrap(true);
    addRow(testGrid, test, "Result:", result, IDC_TEST_RESULT);
    addRow(testGrid, test, nullptr, new QPushButton(QStringLiteral("Send Test &Email"), test), IDC_TEST_SEND);
    layout->addWidget(test);
    layout->addStretch();
}
DRAVIK_DIALOG_TEMPLATE(1187, u"Email Server\nEmail Server Settings", WS_CHILD, BuildEmailServerPage);
} // namespace

// What a test in flight holds of its page. Its results are handed to the page's thread, which alone reads and
// clears the page pointer: the page may be gone by the time a result arrives.
class EmailServerSettingsPage::TestHelper final : public VUnknown<IDeferredProcedure>
{
public:
    explicit TestHelper(EmailServerSettingsPage* page)
        : m_page(page), m_pageThread(CreateVMsgDeferredProcedureDispatcher(nullptr))
    {
    }

    // On the page's thread, as the page goes.
    void Detach() { m_page = nullptr; }

    // Any thread: the text reaches the page's result, if the page is still there, on the page's thread.
    void PostResult(const VUnicodeString& text)
    {
        // Ownership of the heap copy passes through the void pointer to Execute, so the caller's
        // text may go as soon as this returns.
        if (m_pageThread != nullptr)
            m_pageThread->Dispatch(this, new VUnicodeString(text));
    }

    HRESULT Execute(void* parameter) override
    {
        // Taking ownership first frees the text even when the page has gone and nothing is shown.
        const std::unique_ptr<VUnicodeString> text(static_cast<VUnicodeString*>(parameter));
        if (m_page != nullptr)
            m_page->SetTestStatus(*text, true);
        return S_OK;
    }

private:
    ~TestHelper() override
    {
        if (m_pageThread != nullptr)
            m_pageThread->Release();
    }

    EmailServerSettingsPage* m_page;
    IDeferredProcedureDispatcher* m_pageThread;
};

void DDV_NotEmpty(CDataExchange* exchange, const WCHAR* displayName, const VUnicodeString& text)
{
    if (!exchange->m_bSaveAndValidate || !text.IsEmpty())
        return;
    VUnicodeString message;
    message.Format(u"The %1 cannot be empty.", displayName);
    DDV_FailWithMessage(exchange, message, IDC_SMTP_ADDRESS);
}

EmailServerSettingsPage::EmailServerSettingsPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_EMAIL_SERVER_PAGE), m_config(config), m_serverAddress(config->m_smtpAddress.GetValue()),
      m_serverPort(config->m_smtpPort.GetValue()), m_userName(config->m_smtpUsername.GetValue()),
      m_useTls(config->m_smtpEnableTls.GetValue()), m_subject(u"Dravik SMTP Test"), m_body(u"Dravik SMTP Test"),
      m_validatingTest(false), m_proxy(nullptr),
      m_passwordPlaceholder(!config->m_smtpPassword.GetValue().IsEmpty()), m_helper(new TestHelper(this))
{
    // Set in the body because m_password is declared before m_passwordPlaceholder: members are
    // initialized in declaration order, so an initializer would call InitialText on an object not
    // yet constructed.
    m_password = m_passwordPlaceholder.InitialText();
}

EmailServerSettingsPage::~EmailServerSettingsPage()
{
    // Detach comes before Release because a test in flight may still hold the helper; Execute then
    // drops its result instead of reaching a destroyed page.
    m_helper->Detach();
    m_helper->Release();
    if (m_proxy != nullptr)
        m_proxy->Release();
}

BOOL EmailServerSettingsPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    m_passwordEdit.SubclassDlgItem(IDC_SMTP_PASSWORD, this);
    m_passwordPlaceholder.Watch(this, {IDC_SMTP_PASSWORD});
    return TRUE;
}

void EmailServerSettingsPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_SMTP_ADDRESS, m_serverAddress);
    DDX_Port(exchange, IDC_SMTP_PORT, m_serverPort);
    DDX_Text(exchange, IDC_SMTP_USERNAME, m_userName);
    DDX_Text(exchange, IDC_SMTP_PASSWORD, m_password);
    DDX_Check(exchange, IDC_SMTP_TLS, m_useTls);
    DDX_Text(exchange, IDC_TEST_FROM, m_from);
    DDX_Text(exchange, IDC_TEST_TO, m_to);
    DDX_Text(exchange, IDC_TEST_SUBJECT, m_subject);
    DDX_Text(exchange, IDC_TEST_BODY, m_body);
    if (!exchange->m_bSaveAndValidate)
        return;
    // A test stops here after its own checks: the members hold what was typed, ready for the
    // helper, while the configuration stays as it was.
    if (m_validatingTest)
    {
        DDV_NotEmpty(exchange, u"Server address", m_serverAddress);
        DDV_EmailAddress(exchange, u"From", m_from, IDC_TEST_FROM, false);
        DDV_EmailAddress(exchange, u"To", m_to, IDC_TEST_TO, false);
        if (m_from.IsEmpty())
            DDV_FailWithMessage(exchange, u"The From field cannot be empty.", IDC_TEST_FROM);
        if (m_to.IsEmpty())
            DDV_FailWithMessage(exchange, u"The To field cannot be empty.", IDC_TEST_TO);
        return;
    }
    m_config->m_smtpAddress.Set(m_serverAddress);
    m_config->m_smtpPort.Set(m_serverPort);
    // Both are enciphered when the record is saved.
    m_config->m_smtpUsername.Set(m_userName);
    // Until a new password is typed, m_password holds the placeholder's text, and storing that
    // would overwrite the real password.
    if (!m_passwordPlaceholder.IsUnchanged())
        m_config->m_smtpPassword.Set(m_password);
    m_config->m_smtpEnableTls.Set(m_useTls);
}

BOOL EmailServerSettingsPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // Edits to stored settings mark the page as changed; typing in the test fields does not, and
    // goes on to the base class.
    if ((code == EN_CHANGE && (id == IDC_SMTP_ADDRESS || id == IDC_SMTP_PORT || id == IDC_SMTP_USERNAME ||
                               id == IDC_SMTP_PASSWORD)) ||
        (code == BN_CLICKED && id == IDC_SMTP_TLS))
    {
        OnChange();
        return TRUE;
    }
    if (code == BN_CLICKED && id == IDC_TEST_SEND)
    {
        OnSendTestEmail();
        return TRUE;
    }
    return VPropertyTreePage::OnCommand(wParam, lParam);
}

void EmailServerSettingsPage::SetTestStatus(const VUnicodeString& text, bool enableButton)
{
    GetDlgItem(IDC_TEST_RESULT)->SetWindowText(text);
    GetDlgItem(IDC_TEST_SEND)->EnableWindow(enableButton ? TRUE : FALSE);
}

void EmailServerSettingsPage::OnSendTestEmail()
{
    SetTestStatus(VUnicodeString(), false);
    // Set just around this UpdateData call: a flag left on would make later saves run the test's
    // checks and return before the configuration is written.
    m_validatingTest = true;
    const bool valid = UpdateData(TRUE) != FALSE;
    m_validatingTest = false;
    if (!valid)
    {
        SetTestStatus(VUnicodeString(), true);
        return;
    }
    SetTestStatus(VUnicodeString(u"Testing..."), false);
    // Until a new password is typed the test uses the stored one, as the service would.
    const VUnicodeString password(
        m_passwordPlaceholder.IsUnchanged() ? VUnicodeString(m_config->m_smtpPassword.GetValue()) : m_password,
        Str::Sensitive);
    auto* proxy = new ProcessProxyMailrun(m_from, m_to, m_subject, m_body, m_serverAddress, m_serverPort, m_userName,
                                          password, m_useTls);
    if (m_proxy != nullptr)
        m_proxy->Release();
    m_proxy = proxy;
    VReportMessageParams failure;
    // On failure no wait is registered, so the page's reference is the one to drop, and the button
    // is enabled here because no result will arrive to do it.
    if (!proxy->Start(&failure))
    {
        VUnicodeString reason(failure.GetTextOneLine());
        reason.TrimRight();
        SetTestStatus(reason, true);
        m_proxy = nullptr;
        proxy->Release();
        return;
    }
    // One reference each for the pending wait, taken before it is registered because the callback
    // may run on a pool thread at once. OnTestEmailDone gives both back, after a normal exit in
    // its second callback.
    proxy->AddRef();
    m_helper->AddRef();
    // The local copy keeps the lambda from capturing this, as the page may be gone when it runs.
    TestHelper* helper = m_helper;
    GetPanelIoPool()->WaitForHandle(proxy->GetProcessHandle(), kTestTimeLimit, [helper, proxy](DWORD result) {
        OnTestEmailDone(helper, proxy, result);
    });
}

void EmailServerSettingsPage::OnTestEmailDone(TestHelper* helper, ProcessProxyMailrun* proxy, DWORD waitResult)
{
    if (waitResult == WAIT_OBJECT_0)
    {
        // The process can end before its status has been read, so a second wait follows and both
        // references move on to its callback. The result of that wait is ignored: whatever status
        // text has arrived by then is posted.
        GetPanelIoPool()->WaitForHandle(proxy->GetStatusReadEvent(), kStatusTimeLimit, [helper, proxy](DWORD) {
            VUnicodeString status = proxy->GetStatusText();
            status.TrimRight();
            helper->PostResult(status);
            proxy->Close();
            proxy->Release();
            helper->Release();
        });
        return;
    }
    // Stays empty for a wait result other than the two below, which clears "Testing..." and
    // enables the button. The error number is padded to five digits, so error 6 reads "Unknown
    // failure: 00006".
    VUnicodeString text;
    if (waitResult == WAIT_TIMEOUT)
    {
        // A helper that is still trying would go on sending after the administrator was told it failed.
        TerminateProcess(proxy->GetProcessHandle(), kTimedOutExitCode);
        text = u"Sending email timed out.";
    }
    else if (waitResult == WAIT_FAILED)
        text.Format(u"Unknown failure: %1!05d!", GetLastError());
    helper->PostResult(text);
    proxy->Close();
    proxy->Release();
    helper->Release();
}
