/*
 * Runs the dialog that collects a certificate's name, path, expiration and key size and then
 * creates a self-signed certificate with its files. BuildCreateCertificate makes the bare widgets,
 * OnInitDialog fills them, and DoDataExchange moves values between them and the members, refusing
 * a name that cannot be encoded. OnGenerate depends on that exchange: it works on the members
 * after a successful UpdateData and closes the dialog only once the files are written. Name
 * attributes are passed by number, and ControlOfAttribute and InitializeCertificateName must agree
 * on that numbering.
 */
#include "PanelKit/CreateCertificateDialog.h"

#include "Core/VFileInfo.h"
#include "PanelKit/CertificateMaking.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VCertificate.h"
#include "PanelKitMessages.h"
#include "Win32/Time.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
// Key sizes by the list's index; the first is the default.
const DWORD kKeySizes[] = {2048, 3072, 4096};

// The name fields in the order they appear on screen, which is not the order of the attribute
// numbers. The & marks the shortcut letter; it works because each label gets its edit as buddy.
const struct
{
    int id;
    const char* label;
} kFields[] = {{IDC_CERTIFICATE_COMMON_NAME, "Common &name:"},   {IDC_CERTIFICATE_ORGANIZATION, "&Organization:"},
               {IDC_CERTIFICATE_UNIT, "Organizational &unit:"},  {IDC_CERTIFICATE_COUNTRY, "&Country/region:"},
               {IDC_CERTIFICATE_STATE, "&State/province:"},      {IDC_CERTIFICATE_LOCALITY, "&Locality/city:"},
               {IDC_CERTIFICATE_EMAIL, "&E-mail:"}};

// Gives a new control its id and its owner. The id is how GetDlgItem and the data exchange find it
// later; the window, as parent, frees it.
template <typename T>
T* Child(QWidget* window, T* control, int id)
{
    SetDlgCtrlID(control, id);
    control->setParent(window);
    return control;
}

// Lays the dialog out from top to bottom. Key sizes, introduction and explanation are left for
// OnInitDialog to fill.
void BuildCreateCertificate(QWidget* window)
{
    window->resize(422, 520);
    auto* layout = new QVBoxLayout(window);
    auto* introduction = Child(window, new QPlainTextEdit, IDC_CERTIFICATE_INTRODUCTION);
    introduction->setReadOnly(true);
    // Read-only text has nothing to enter, so it takes no focus from the fields.
    introduction->setFocusPolicy(Qt::NoFocus);
    introduction->setMinimumHeight(112);
    introduction->setMaximumHeight(112);
    layout->addWidget(introduction);
    auto* form = new QFormLayout;
    for (const auto& field : kFields)
    {
        auto* edit = Child(window, new QLineEdit, field.id);
        // Stops typing at two characters, the same limit that DoDataExchange checks with
        // DDV_MaxChars.
        if (field.id == IDC_CERTIFICATE_COUNTRY)
            edit->setMaxLength(2);
        auto* label = new QLabel(QString::fromUtf8(field.label), window);
        label->setBuddy(edit);
        form->addRow(label, edit);
    }
    auto* pathRow = new QHBoxLayout;
    auto* path = Child(window, new QLineEdit, IDC_CERTIFICATE_PATH);
    pathRow->addWidget(path);
    auto* browse = Child(window, new QPushButton(QStringLiteral("...")), IDC_CERTIFICATE_BROWSE);
    // Push buttons in a Qt dialog are auto-default, so without this Enter could open the file
    // dialog when this button has the focus. Cancel is treated the same way, which leaves Enter to
    // Generate.
    browse->setAutoDefault(false);
    browse->setFixedWidth(32);
    browse->setToolTip(QStringLiteral("Browse path"));
    pathRow->addWidget(browse);
    auto* pathLabel = new QLabel(QStringLiteral("&Path:"), window);
    pathLabel->setBuddy(path);
    form->addRow(pathLabel, pathRow);
    auto* expiration = Child(window, new QDateTimeEdit, IDC_CERTIFICATE_EXPIRATION);
    expiration->setCalendarPopup(true);
    expiration->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    auto* expirationLabel = new QLabel(QStringLiteral("Certificate e&xpiration:"), window);
    expirationLabel->setBuddy(expiration);
    form->addRow(expirationLabel, expiration);
    auto* keySize = Child(window, new QComboBox, IDC_CERTIFICATE_KEY_SIZE);
    auto* keySizeLabel = new QLabel(QStringLiteral("&Key size:"), window);
    keySizeLabel->setBuddy(keySize);
    form->addRow(keySizeLabel, keySize);
    layout->addLayout(form);
    auto* explanation = Child(window, new QLabel(QStringLiteral("Explanatory text.")), IDC_CERTIFICATE_EXPLANATION);
    explanation->setWordWrap(true);
    // The explanation changes with the focused field; the reserved height and top alignment keep
    // short texts from shifting the layout.
    explanation->setMinimumHeight(48);
    explanation->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    layout->addWidget(explanation);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* generate = Child(window, new QPushButton(QStringLiteral("&Generate")), IDOK);
    generate->setDefault(true);
    buttons->addWidget(generate);
    auto* cancel = Child(window, new QPushButton(QStringLiteral("Cancel")), IDCANCEL);
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

// The control that shows a name attribute (0 CN ... 6 E); the common name for an unknown one.
int ControlOfAttribute(int attribute)
{
    // The index is the attribute number used in InitializeCertificateName, so 3 is the locality, 4
    // the state and 5 the country. A change to one has to be made in the other.
    static const int kControls[] = {IDC_CERTIFICATE_COMMON_NAME, IDC_CERTIFICATE_ORGANIZATION, IDC_CERTIFICATE_UNIT,
                                    IDC_CERTIFICATE_LOCALITY,    IDC_CERTIFICATE_STATE,        IDC_CERTIFICATE_COUNTRY,
                                    IDC_CERTIFICATE_EMAIL};
    return attribute >= 0 && attribute < 7 ? kControls[attribute] : IDC_CERTIFICATE_COMMON_NAME;
}

// A message's text, cut at 255 characters.
VUnicodeString ShortText(VReportMessageParams& message)
{
    return VUnicodeString(message.GetText()).Left(255);
}
}

DRAVIK_DIALOG_TEMPLATE(1045, u"Create Certificate", WS_CAPTION, BuildCreateCertificate);

// Starts with the given path, or an empty one for null, and an expiration 365 days from now.
CreateCertificateDialog::CreateCertificateDialog(const WCHAR* path, DWORD flags, CWnd* parent)
    : VDialog(IDD_CREATE_CERTIFICATE, GetPanelKitDll(), parent), m_flags(flags), m_path(path != nullptr ? path : u"")
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // A FILETIME counts units of 100 nanoseconds in two 32-bit halves. They are joined so that the
    // sum carries correctly: 365 days are 31,536,000 seconds, times 10,000,000 units. The next
    // line splits the result again.
    const ULONGLONG ticks = ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) + 315360000000000ULL;
    m_expiration = FILETIME {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Copies the name members into the certificate name. DoDataExchange uses it for a trial encoding
// and OnGenerate for the real one, so both see the same attributes.
void CreateCertificateDialog::InitializeCertificateName(VCapiCertificateName& name)
{
    name.SetAttribute(0, m_commonName);
    name.SetAttribute(1, m_organization);
    name.SetAttribute(2, m_unit);
    name.SetAttribute(5, m_country);
    name.SetAttribute(3, m_locality);
    name.SetAttribute(4, m_state);
    name.SetAttribute(6, m_email);
}

// Runs in both directions: it fills the controls from the members, or reads them back and checks
// them when m_bSaveAndValidate is set.
void CreateCertificateDialog::DoDataExchange(CDataExchange* exchange)
{
    DDX_Text(exchange, IDC_CERTIFICATE_COMMON_NAME, m_commonName);
    DDX_Text(exchange, IDC_CERTIFICATE_UNIT, m_unit);
    DDX_Text(exchange, IDC_CERTIFICATE_ORGANIZATION, m_organization);
    DDX_Text(exchange, IDC_CERTIFICATE_COUNTRY, m_country);
    DDV_MaxChars(exchange, m_country, 2);
    DDX_Text(exchange, IDC_CERTIFICATE_LOCALITY, m_locality);
    DDX_Text(exchange, IDC_CERTIFICATE_STATE, m_state);
    DDX_Text(exchange, IDC_CERTIFICATE_EMAIL, m_email);
    DDX_Text(exchange, IDC_CERTIFICATE_PATH, m_path);
    DDX_DateTimeCtrl(exchange, IDC_CERTIFICATE_EXPIRATION, m_expiration);
    DDX_CBIndex(exchange, IDC_CERTIFICATE_KEY_SIZE, m_keySize);
    // Nothing needs checking while the controls are being filled; an empty name at the start must
    // not raise an error.
    if (!exchange->m_bSaveAndValidate)
        return;
    VCapiCertificateName name;
    InitializeCertificateName(name);
    // A trial encoding, whose result is not kept: it lets a bad attribute be reported while its
    // field can still be pointed out.
    if (name.Encode() == nullptr)
    {
        AfxMessageBox(ShortText(name.GetError()), MB_OK);
        // Prepare the offending control before failing, since in MFC Fail returns the focus to the
        // control prepared last.
        exchange->PrepareEditCtrl(ControlOfAttribute(name.GetFailingAttribute()));
        exchange->Fail();
    }
}

BOOL CreateCertificateDialog::OnInitDialog()
{
    QWidget* window = GetWidget();
    auto* keySize = qobject_cast<QComboBox*>(FindDlgItem(window, IDC_CERTIFICATE_KEY_SIZE));
    // The list must be filled before VDialog::OnInitDialog, which in MFC runs the first data
    // exchange: selecting m_keySize by index needs the entries to be there. They follow kKeySizes,
    // so OnGenerate can use the index directly.
    for (DWORD bits : kKeySizes)
        keySize->addItem(QString::number(bits));
    keySize->setMaxVisibleItems(3);
    auto* expiration = qobject_cast<QDateTimeEdit*>(FindDlgItem(window, IDC_CERTIFICATE_EXPIRATION));
    // Keeps the user from picking an expiration that has already passed when the dialog opens.
    expiration->setMinimumDateTime(QDateTime::currentDateTime());
    VDialog::OnInitDialog();
    if (CWnd* introduction = GetDlgItem(IDC_CERTIFICATE_INTRODUCTION))
    {
        std::u16string text(u"This dialog will help you generate a self-signed certificate for use by ");
        text += AfxGetAppName();
        text += u" when establishing SSL/TLS connections.  A Certificate Signing Request (CSR) file will be generated "
                u"along with the self-signed certificate.  The CSR file can be sent to a certificate authority to be "
                u"authenticated and signed.";
        introduction->SetWindowText(text.c_str());
    }
    // The explanation follows the focus through the fields.
    QObject::connect(qApp, &QApplication::focusChanged, window, [this, window](QWidget*, QWidget* now) {
        if (now != nullptr && window->isAncestorOf(now))
            ShowExplanation(static_cast<UINT>(::GetDlgCtrlID(now)));
    });
    if (CWnd* commonName = GetDlgItem(IDC_CERTIFICATE_COMMON_NAME))
        commonName->SetFocus();
    // Shown directly, because Qt need not report a focus change while the window is not yet
    // active.
    ShowExplanation(IDC_CERTIFICATE_COMMON_NAME);
    return TRUE;
}

BOOL CreateCertificateDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // The low word is the control's id and the high word its notification; everything but a click
    // on the browse button goes to the base class.
    if (LOWORD(wParam) == IDC_CERTIFICATE_BROWSE && HIWORD(wParam) == BN_CLICKED)
    {
        OnBrowse();
        return TRUE;
    }
    return VDialog::OnCommand(wParam, lParam);
}

void CreateCertificateDialog::OnBrowse()
{
    CWnd* edit = GetDlgItem(IDC_CERTIFICATE_PATH);
    VUnicodeString chosen;
    // A cancelled choice leaves the field as it was. The new path goes into the field, not into
    // m_path, which picks it up at the next UpdateData in OnGenerate.
    if (BrowseForCertificateFile(edit->GetWindowText(), this, OFN_SHOWHELP, chosen, false) == IDOK)
        edit->SetWindowText(chosen);
}

// Reads the fields, completes the file name, asks before overwriting, then creates and writes the
// certificate. Each failure or refusal returns with the dialog still open, so the user can correct
// the input and try again.
void CreateCertificateDialog::OnGenerate()
{
    if (!UpdateData(TRUE))
        return;
    // Finds the last dot by searching on from each hit, or gives -1 when there is none.
    const int dot = [&] {
        int last = -1;
        for (int at = m_path.Find(u'.'); at >= 0; at = m_path.Find(u'.', static_cast<size_t>(at) + 1))
            last = at;
        return last;
    }();
    const VUnicodeString extension = dot >= 0 ? m_path.Mid(static_cast<size_t>(dot) + 1) : VUnicodeString();
    // Names that do not end in pfx or p12, in any case, get .pfx: "server" and "server." both
    // become "server.pfx", and "a.cer" becomes "a.cer.pfx". A dot in a folder does no harm: for
    // "my.dir\server" the part after the dot is "dir\server", which matches neither, so .pfx is
    // added at the end. An empty path stays empty.
    if (!m_path.IsEmpty() && extension.CompareNoCase(u"pfx") != 0 && extension.CompareNoCase(u"p12") != 0)
    {
        if (m_path[m_path.GetLength() - 1] != u'.')
            m_path += u'.';
        m_path += u"pfx";
    }
    // This has to follow the completion of the name, so that the question is about the file that
    // would really be written.
    if (!m_path.IsEmpty() && VFileInfo(static_cast<const WCHAR*>(m_path)).Exists())
    {
        VReportMessageParams question(MSG_CERTIFICATE_FILE_EXISTS, GetPanelKitDll());
        if (AfxMessageBox(question.GetText(), MB_YESNO) != IDYES)
            return;
    }
    VCapiCertificateName name;
    InitializeCertificateName(name);
    VReportMessageParams error;
    const CERT_NAME_BLOB* blob = name.Encode();
    // With no selection the index is -1; that, or a value beyond the list, falls back to the first
    // size, 2048.
    const size_t index = m_keySize >= 0 && m_keySize < 3 ? static_cast<size_t>(m_keySize) : 0;
    VCertificate* certificate =
        blob != nullptr ? CreateSelfSignedCertificate(blob, &m_expiration, m_flags, kKeySizes[index], error) : nullptr;
    // When the name could not be encoded, no certificate was attempted and error is still blank,
    // so the reason comes from the name object.
    if (blob == nullptr)
        error = name.GetError();
    const bool written = certificate != nullptr && WriteCertificateFiles(certificate, m_path, error);
    // The reference is released whether or not writing succeeded, and before EndDialog or the
    // message.
    if (certificate != nullptr)
        certificate->Release();
    if (written)
    {
        EndDialog(IDOK);
        return;
    }
    AfxMessageBox(ShortText(error), MB_OK);
}

// Puts the help text for a control into the label at the bottom. An id without an entry, such as
// the Generate button's, leaves text empty and so clears the label. The browse button shares the
// path's text.
void CreateCertificateDialog::ShowExplanation(UINT id)
{
    static const struct
    {
        UINT id;
        DWORD message;
    } kExplanations[] = {{IDC_CERTIFICATE_COMMON_NAME, MSG_EXPLAIN_COMMON_NAME},
                         {IDC_CERTIFICATE_ORGANIZATION, MSG_EXPLAIN_ORGANIZATION},
                         {IDC_CERTIFICATE_UNIT, MSG_EXPLAIN_ORGANIZATIONAL_UNIT},
                         {IDC_CERTIFICATE_COUNTRY, MSG_EXPLAIN_COUNTRY},
                         {IDC_CERTIFICATE_STATE, MSG_EXPLAIN_STATE},
                         {IDC_CERTIFICATE_LOCALITY, MSG_EXPLAIN_LOCALITY},
                         {IDC_CERTIFICATE_EMAIL, MSG_EXPLAIN_EMAIL},
                         {IDC_CERTIFICATE_PATH, MSG_EXPLAIN_PATH},
                         {IDC_CERTIFICATE_BROWSE, MSG_EXPLAIN_PATH},
                         {IDC_CERTIFICATE_EXPIRATION, MSG_EXPLAIN_EXPIRATION},
                         {IDC_CERTIFICATE_KEY_SIZE, MSG_EXPLAIN_KEY_SIZE}};
    VUnicodeString text;
    for (const auto& explanation : kExplanations)
        if (explanation.id == id)
        {
            VReportMessageParams message(explanation.message, GetPanelKitDll());
            text = ShortText(message);
        }
    if (CWnd* label = GetDlgItem(IDC_CERTIFICATE_EXPLANATION))
        label->SetWindowText(text);
}
