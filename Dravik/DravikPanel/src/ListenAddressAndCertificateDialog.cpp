/*
 * Edits one listen address: host, port and the certificate it presents. The constructor unpacks
 * the record into members, the base class loads these into the controls, and while the dialog is
 * open UpdatePasswordControls and UpdateThumbprint keep the rest in step with what the controls
 * hold now. DoDataExchange writes back to m_record only after its checks. The password fields
 * start with a placeholder, and IsStoredPasswordKept decides whether the stored or the typed
 * password counts, for the thumbprint and for saving alike.
 */
#include "ListenAddressAndCertificateDialog.h"

#include "DravikPanelMessages.h"
#include "ListenAddressesPage.h"
#include "PageHelpers.h"
#include "TemplateParts.h"
#include "Validators.h"

#include "Config/ListenAddress.h"
#include "IO/IInternetAddress.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/DialogTemplate.h"
#include "PanelKit/CreateCertificateDialog.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VCertificate.h"
#include "Win32/File.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
// The certificate-creation dialog's flags for the certificate a listen address presents.
constexpr DWORD kServerCertificateFlags = 6;

// Label in column 0, edit in column 1, with the label's shortcut leading to the edit. A labelId of
// 0 leaves the label without an id; the two password labels get one because UpdatePasswordControls
// enables and disables them with their edits.
QLineEdit* LabelledEdit(QGridLayout* grid, QWidget* parent, const char* label, int id, int row, int labelId = 0)
{
    auto* edit = new QLineEdit(parent);
    auto* text = new QLabel(QString::fromUtf8(label), parent);
    text->setBuddy(edit);
    if (labelId != 0)
        SetDlgCtrlID(text, labelId);
    grid->addWidget(text, row, 0);
    return AddControl(grid, edit, id, row, 1);
}

void BuildListenAddressAndCertificateDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* address = new QGroupBox(QStringLiteral("&Address"), window);
    auto* addressGrid = new QGridLayout(address);
    LabelledEdit(addressGrid, address, "&IP address:", IDC_LISTEN_ADDRESS_HOST, 0);
    LabelledEdit(addressGrid, address, "&Port:", IDC_LISTEN_ADDRESS_PORT, 1);
    layout->addWidget(address);

    auto* certificate = new QGroupBox(QStringLiteral("&Certificate"), window);
    auto* grid = new QGridLayout(certificate);
    LabelledEdit(grid, certificate, "Pat&h:", IDC_LISTEN_CERTIFICATE_PATH, 0);
    AddControl(grid, new QPushButton(QStringLiteral("..."), certificate), IDC_LISTEN_CERTIFICATE_BROWSE, 0, 2);
    AddControl(grid, new QCheckBox(QStringLiteral("C&ertificate is password protected"), certificate),
               IDC_LISTEN_CERTIFICATE_PROTECTED, 1, 0, 3);
    LabelledEdit(grid, certificate, "Pa&ssword:", IDC_LISTEN_CERTIFICATE_PASSWORD, 2, IDC_LISTEN_CERTIFICATE_PASSWORD_LABEL)
        ->setEchoMode(QLineEdit::Password);
    LabelledEdit(grid, certificate, "Con&firm  password:", IDC_LISTEN_CERTIFICATE_CONFIRM, 3,
                 IDC_LISTEN_CERTIFICATE_CONFIRM_LABEL)
        ->setEchoMode(QLineEdit::Password);
    LabelledEdit(grid, certificate, "SHA-&1 thumbprint:", IDC_LISTEN_CERTIFICATE_THUMBPRINT, 4)->setReadOnly(true);
    AddControl(grid, new QPushButton(QStringLiteral("Crea&te Certificate..."), certificate),
               IDC_LISTEN_CERTIFICATE_CREATE, 5, 1);
    layout->addWidget(certificate);
    layout->addLayout(AddOkCancelRow(window));
}
DRAVIK_DIALOG_TEMPLATE(1173, u"Listen Address", WS_CAPTION, BuildListenAddressAndCertificateDialog);

// An empty path counts as missing without asking the system. A folder passes with fileOnly false
// and fails with it true.
bool PathExists(const VUnicodeString& path, bool fileOnly)
{
    const DWORD attributes = path.IsEmpty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (!fileOnly || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0);
}
} // namespace

VUnicodeString InvalidCertificateText()
{
    VReportMessageParams invalid(MSG_PANEL_INVALID_CERTIFICATE_FILE);
    VUnicodeString text(invalid.GetTextOneLine());
    text.TrimRight();
    return text;
}

ListenAddressAndCertificateDialog::ListenAddressAndCertificateDialog(int listId, int entryIndex,
                                                                     ListenAddress& record, CorvaneConfig* config,
                                                                     unsigned short proposedPort, CWnd* parent)
    : VDialog(IDD_LISTEN_ADDRESS_CERTIFICATE, nullptr, parent), m_listId(listId), m_entryIndex(entryIndex),
      m_config((config->AddRef(), config)), m_record(record), m_host(u"0.0.0.0"), m_port(proposedPort),
      m_certificatePath(record.m_certificatePath), m_passwordProtected(record.m_passwordProtected),
      m_placeholder(!record.m_certificatePassword.IsEmpty())
{
    if (!record.m_address.IsEmpty())
    {
        IInternetAddress* address = CreateInternetAddressFromText(static_cast<const WCHAR*>(record.m_address));
        if (address != nullptr)
        {
            address->GetText(&m_host, false);
            m_port = address->GetPort();
            address->Release();
        }
        else
            m_host = record.m_address;
    }
    // m_placeholder was built only from whether a password exists, so the stored password itself
    // cannot reach the fields.
    m_password = m_placeholder.InitialText();
    m_confirmation = m_placeholder.InitialText();
}

BOOL ListenAddressAndCertificateDialog::OnInitDialog()
{
    // Loads the controls, which the two updates below read; they must not come earlier.
    VDialog::OnInitDialog();
    m_placeholder.Watch(this, {IDC_LISTEN_CERTIFICATE_PASSWORD, IDC_LISTEN_CERTIFICATE_CONFIRM});
    UpdatePasswordControls();
    UpdateThumbprint();
    AddAutoComplete(GetDlgItem(IDC_LISTEN_CERTIFICATE_PATH), false);
    // A password typed anew is tried once the field is left, not at every key.
    if (auto* password = qobject_cast<QLineEdit*>(GetDlgItem(IDC_LISTEN_CERTIFICATE_PASSWORD)->GetWidget()))
        QObject::connect(password, &QLineEdit::editingFinished, password, [this] {
            // With the stored password kept, leaving the field changes nothing the thumbprint
            // depends on.
            if (!IsStoredPasswordKept())
                UpdateThumbprint();
        });
    return TRUE;
}

bool ListenAddressAndCertificateDialog::IsStoredPasswordKept() const
{
    // Without a stored password, untouched fields do not count as kept, so DoDataExchange still
    // puts them through the password check when the box is ticked.
    return !m_record.m_certificatePassword.IsEmpty() && m_placeholder.IsUnchanged();
}

VUnicodeString ListenAddressAndCertificateDialog::PathText()
{
    // Reads the control, as m_certificatePath lags behind typing until the next exchange.
    return VUnicodeString(GetDlgItem(IDC_LISTEN_CERTIFICATE_PATH)->GetWindowText().GetString());
}

void ListenAddressAndCertificateDialog::SetPath(const VUnicodeString& path)
{
    m_certificatePath = path;
    GetDlgItem(IDC_LISTEN_CERTIFICATE_PATH)->SetWindowText(path);
    UpdatePasswordControls();
    UpdateThumbprint();
}

void ListenAddressAndCertificateDialog::UpdatePasswordControls()
{
    const VUnicodeString path = PathText();
    CWnd* protectedBox = GetDlgItem(IDC_LISTEN_CERTIFICATE_PROTECTED);
    // The box needs only an existing path, so a folder will do; the password fields need a file
    // and the tick.
    protectedBox->EnableWindow(PathExists(path, false) ? TRUE : FALSE);
    const BOOL enable = PathExists(path, true) && IsBoxTicked(this, IDC_LISTEN_CERTIFICATE_PROTECTED) ? TRUE : FALSE;
    for (int id : {IDC_LISTEN_CERTIFICATE_PASSWORD, IDC_LISTEN_CERTIFICATE_CONFIRM,
                   IDC_LISTEN_CERTIFICATE_PASSWORD_LABEL, IDC_LISTEN_CERTIFICATE_CONFIRM_LABEL})
        GetDlgItem(id)->EnableWindow(enable);
    // Emptying the password empties the confirmation too, so no old repeat stays behind to
    // mismatch.
    if (GetDlgItem(IDC_LISTEN_CERTIFICATE_PASSWORD)->GetWindowText().IsEmpty())
        GetDlgItem(IDC_LISTEN_CERTIFICATE_CONFIRM)->SetWindowText(u"");
}

void ListenAddressAndCertificateDialog::UpdateThumbprint()
{
    // Stays empty when the box is unticked, whatever the password fields hold.
    VUnicodeString password(u"", Str::Sensitive);
    if (IsBoxTicked(this, IDC_LISTEN_CERTIFICATE_PROTECTED))
        password = IsStoredPasswordKept()
                       ? VUnicodeString(m_record.m_certificatePassword, Str::Sensitive)
                       : VUnicodeString(GetDlgItem(IDC_LISTEN_CERTIFICATE_PASSWORD)->GetWindowText().GetString(),
                                        Str::Sensitive);
    // An empty result is taken as a certificate that cannot be read with this path and password;
    // the error text then takes the thumbprint's place.
    const VUnicodeString thumbprint = GetCertificateThumbprintText(PathText(), password);
    GetDlgItem(IDC_LISTEN_CERTIFICATE_THUMBPRINT)
        ->SetWindowText(thumbprint.IsEmpty() ? InvalidCertificateText() : thumbprint);
}

void ListenAddressAndCertificateDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    DDX_Port(exchange, IDC_LISTEN_ADDRESS_PORT, m_port);
    DDX_Text(exchange, IDC_LISTEN_ADDRESS_HOST, m_host);
    // Checks host and port as a pair, so both must have been exchanged above.
    DDV_ListenHostAndPort(exchange, m_host, m_port, m_listId, m_entryIndex, m_config.Get());
    DDX_Text(exchange, IDC_LISTEN_CERTIFICATE_PATH, m_certificatePath);
    DDX_Check(exchange, IDC_LISTEN_CERTIFICATE_PROTECTED, m_passwordProtected);
    DDX_Text(exchange, IDC_LISTEN_CERTIFICATE_PASSWORD, m_password);
    DDX_Text(exchange, IDC_LISTEN_CERTIFICATE_CONFIRM, m_confirmation);
    if (!exchange->m_bSaveAndValidate)
        return;
    const bool typed = m_passwordProtected && !IsStoredPasswordKept();
    if (typed)
        DDV_PasswordPair(exchange, m_password, m_confirmation, IDC_LISTEN_CERTIFICATE_PASSWORD, false, true);
    // Three cases: unticked gives an empty password, ticked with the stored one kept gives that,
    // and ticked with a new entry gives the typed one. The path check below thus tries the
    // certificate with the password that will apply after saving.
    const VUnicodeString password(!m_passwordProtected ? VUnicodeString()
                                  : typed              ? m_password
                                                       : m_record.m_certificatePassword,
                                  Str::Sensitive);
    VDDV_ValidateCertificatePath(exchange, IDC_LISTEN_CERTIFICATE_PATH, m_certificatePath, password);
    // Reached only when the checks have passed, since a failing one leaves by exception as in MFC;
    // a refused entry leaves m_record as it was.
    m_record.m_address = FormatHostAndPort(m_host, m_port);
    m_record.m_certificatePath = m_certificatePath;
    m_record.m_passwordProtected = m_passwordProtected;
    // With the box unticked the record keeps its old password and only the flag is cleared.
    if (typed)
        m_record.m_certificatePassword = VUnicodeString(m_password, Str::Sensitive);
}

BOOL ListenAddressAndCertificateDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (code == BN_CLICKED && id == IDC_LISTEN_CERTIFICATE_BROWSE)
    {
        VUnicodeString path;
        if (BrowseForCertificateFile(PathText(), this, path) == IDOK)
            SetPath(path);
        return TRUE;
    }
    if (code == BN_CLICKED && id == IDC_LISTEN_CERTIFICATE_CREATE)
    {
        CreateCertificateDialog create(PathText(), kServerCertificateFlags);
        if (create.DoModal() == IDOK)
            SetPath(VUnicodeString(create.GetPath()));
        return TRUE;
    }
    // Either event changes what the certificate is opened with, so the thumbprint is read anew.
    if ((code == EN_CHANGE && id == IDC_LISTEN_CERTIFICATE_PATH) ||
        (code == BN_CLICKED && id == IDC_LISTEN_CERTIFICATE_PROTECTED))
    {
        UpdatePasswordControls();
        UpdateThumbprint();
        return TRUE;
    }
    // Here only the enabling and the clearing of the confirmation are done; the thumbprint waits
    // for editingFinished.
    if (code == EN_CHANGE && id == IDC_LISTEN_CERTIFICATE_PASSWORD)
    {
        UpdatePasswordControls();
        return TRUE;
    }
    return VDialog::OnCommand(wParam, lParam);
}

void ListenAddressAndCertificateDialog::OnDestroy()
{
    // Both edits are fetched by id and so must still exist here. Typed text lives in them as well
    // as in the members.
    CleanSensitiveDataEdit(GetDlgItem(IDC_LISTEN_CERTIFICATE_PASSWORD));
    CleanSensitiveDataEdit(GetDlgItem(IDC_LISTEN_CERTIFICATE_CONFIRM));
}
