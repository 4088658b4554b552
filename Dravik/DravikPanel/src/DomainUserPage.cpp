/*
 * Edits the user name and password of the domain controller account. The constructor loads the
 * name from the record but puts placeholder text in both password fields, and SecretPlaceholder
 * tracks whether they were edited. On saving, DoDataExchange requires the two password texts to
 * match and replaces the stored password only if the placeholder is gone.
 */
#include "DomainUserPage.h"

#include "Config/CorvaneConfig.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace
{
void BuildDomainControllerUserPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* options = new QGroupBox(QStringLiteral("&Domain Controller User Options"), window);
    auto* grid = new QGridLayout(options);
    // One row per field; secret makes the edit field hide what is typed.
    const struct
    {
        const char* label;
        int id;
        bool secret;
    } rows[] = {{"&Username:", IDC_DOMAIN_USER_NAME, false},
                {"&Password:", IDC_DOMAIN_USER_PASSWORD, true},
                {"&Confirm Password:", IDC_DOMAIN_USER_CONFIRM, true}};
    int row = 0;
    for (const auto& field : rows)
    {
        auto* edit = new QLineEdit(options);
        SetDlgCtrlID(edit, field.id);
        if (field.secret)
            edit->setEchoMode(QLineEdit::Password);
        auto* label = new QLabel(QString::fromUtf8(field.label), options);
        label->setBuddy(edit);
        grid->addWidget(label, row, 0);
        // The row number goes up only here, after the label has used it, so that label and field
        // share a row.
        grid->addWidget(edit, row++, 1);
    }
    layout->addWidget(options);
    layout->addStretch();
}
// The number has to equal IDD_DOMAIN_CONTROLLER_USER_PAGE, which the constructor passes to the
// base class.
DRAVIK_DIALOG_TEMPLATE(1058, u"Domain Controller User\nDomain Controller User Options", WS_CHILD,
                       BuildDomainControllerUserPage);
} // namespace

DomainControllerUserPage::DomainControllerUserPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_DOMAIN_CONTROLLER_USER_PAGE), m_config(config),
      m_userName(config->m_domainControllerUsername.GetValue()),
      m_placeholder(!config->m_domainControllerPassword.GetValue().IsEmpty())
{
    // Set in the body because members are initialised in the order of their declaration, and
    // m_placeholder is declared after both texts.
    m_password = m_placeholder.InitialText();
    m_confirmation = m_placeholder.InitialText();
}

BOOL DomainControllerUserPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    m_passwordEdit.SubclassDlgItem(IDC_DOMAIN_USER_PASSWORD, this);
    m_confirmationEdit.SubclassDlgItem(IDC_DOMAIN_USER_CONFIRM, this);
    // Watches both fields, as an edit in either one means that a new password is being entered.
    m_placeholder.Watch(this, {IDC_DOMAIN_USER_PASSWORD, IDC_DOMAIN_USER_CONFIRM});
    return TRUE;
}

// On a mismatch the user is told, the password field is made the current control and Fail ends the
// exchange, so nothing of this page is stored.
void DomainControllerUserPage::DDV_PasswordsMatch(CDataExchange* exchange, const VUnicodeString& password,
                                                  const VUnicodeString& confirmation)
{
    if (!exchange->m_bSaveAndValidate || password == confirmation)
        return;
    AfxMessageBox(u"The new passwords do not match.  Please re-enter passwords.", MB_OK);
    exchange->PrepareEditCtrl(IDC_DOMAIN_USER_PASSWORD);
    exchange->Fail();
}

void DomainControllerUserPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_DOMAIN_USER_NAME, m_userName);
    DDX_Text(exchange, IDC_DOMAIN_USER_PASSWORD, m_password);
    DDX_Text(exchange, IDC_DOMAIN_USER_CONFIRM, m_confirmation);
    // Fields left alone hold the same initial text and so pass; a password typed into only one of
    // them does not.
    DDV_PasswordsMatch(exchange, m_password, m_confirmation);
    if (!exchange->m_bSaveAndValidate)
        return;
    // Both are enciphered when the record is saved.
    m_config->m_domainControllerUsername.Set(m_userName);
    // Without this test the placeholder text itself would be stored as the password. An edited
    // pair of empty fields does go through and clears the stored password.
    if (!m_placeholder.IsUnchanged())
        m_config->m_domainControllerPassword.Set(m_password);
}

// An edit in one of the three fields marks the page as changed; the text itself is read later, by
// DoDataExchange.
BOOL DomainControllerUserPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    if (HIWORD(wParam) != EN_CHANGE ||
        (id != IDC_DOMAIN_USER_NAME && id != IDC_DOMAIN_USER_PASSWORD && id != IDC_DOMAIN_USER_CONFIRM))
        return VPropertyTreePage::OnCommand(wParam, lParam);
    OnChange();
    return TRUE;
}
