/*
 * Asks a yes-or-no question about a missing certificate and remembers whether to ask it again.
 * OnInitDialog puts the message into the label that the builder left empty. A click on Yes or No
 * reaches OnCommand, which runs the saving exchange and then ends the dialog with the button's id.
 */
#include "CertificatePromptDialog.h"

#include "DravikPanelMessages.h"

#include "IO/VReportMessageParams.h"
#include "Mfc/DialogTemplate.h"
#include "Mfc/MessageBox.h"
#include "PanelKit/DataExchange.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
void BuildCertificatePrompt(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* text = new QLabel(window);
    text->setWordWrap(true);
    SetDlgCtrlID(text, IDC_CERTIFICATE_PROMPT_TEXT);
    layout->addWidget(text);
    layout->addWidget(new QLabel(QStringLiteral("Would you like to generate or specify a certificate now?"), window));
    auto* doNotAsk = new QCheckBox(QStringLiteral("Do not ask me again"), window);
    SetDlgCtrlID(doNotAsk, IDC_CERTIFICATE_PROMPT_DO_NOT_ASK);
    layout->addWidget(doNotAsk);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* yes = new QPushButton(QStringLiteral("Yes"), window);
    SetDlgCtrlID(yes, IDYES);
    yes->setDefault(true);
    buttons->addWidget(yes);
    auto* no = new QPushButton(QStringLiteral("No"), window);
    SetDlgCtrlID(no, IDNO);
    buttons->addWidget(no);
    layout->addLayout(buttons);
}
DRAVIK_DIALOG_TEMPLATE(1044, u"Certificates", WS_CAPTION, BuildCertificatePrompt);

// Raises the count before m_config is initialised from the same pointer, so that the dialog has a
// reference of its own.
CorvaneConfig* Referenced(CorvaneConfig* config)
{
    config->AddRef();
    return config;
}
} // namespace

CertificatePromptDialog::CertificatePromptDialog(CorvaneConfig* config, CWnd* parent)
    : CDialog(IDD_CERTIFICATE_PROMPT, parent), m_config(Referenced(config))
{
}

BOOL CertificatePromptDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    VReportMessageParams text(MSG_PANEL_NO_LISTEN_CERTIFICATE);
    GetDlgItem(IDC_CERTIFICATE_PROMPT_TEXT)->SetWindowText(text.GetTextOneLine());
    SetWindowText(u"Certificate");
    return TRUE;
}

void CertificatePromptDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_CERTIFICATE_PROMPT_DO_NOT_ASK, m_doNotAsk);
    // The setting has the opposite sense to the box: a ticked box stores false. The box starts
    // unticked because m_doNotAsk starts as false and the stored setting is not read here.
    if (exchange->m_bSaveAndValidate)
        m_config->m_ftpsPromptForCertificatePath.Set(!m_doNotAsk);
}

BOOL CertificatePromptDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    if (HIWORD(wParam) == BN_CLICKED && (id == IDYES || id == IDNO))
    {
        // If the exchange fails the dialog stays open; the click counts as handled either way.
        if (UpdateData(TRUE))
            EndDialog(id);
        return TRUE;
    }
    return CDialog::OnCommand(wParam, lParam);
}

void CertificatePromptDialog::OnCancel()
{
    EndDialog(IDNO);
}
