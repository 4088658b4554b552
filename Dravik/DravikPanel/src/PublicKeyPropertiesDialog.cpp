/*
 * Builds the dialog for an action's key file and keeps its controls in step with the path in the
 * edit. Typing, browsing and the key wizard all lead to UpdateEnabling and ShowThumbprint, which
 * read the controls and not the members, so they work between exchanges. The members start as
 * copies of the action's path and flag; on OK, DoDataExchange refreshes them, checks the path and
 * the pass phrase, and writes the action last. The action is held by reference and must outlive
 * the dialog.
 */
#include "PublicKeyPropertiesDialog.h"

#include "DravikPanelMessages.h"
#include "TemplateParts.h"
#include "Validators.h"

#include "Config/TriggerInfo.h"
#include "Core/VFileInfo.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/DialogTemplate.h"
#include "Mfc/MessageBox.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VMessageBox.h"
#include "SSH2/Algorithms.h"
#include "SSH2/HostKeys.h"
#include "SSH2/KeyBase.h"
#include "SSH2/WireClient.h"
#include "Win32/Text.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
void BuildPublicKeyProperties(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* group = new QGroupBox(QStringLiteral("Public Key"), window);
    SetDlgCtrlID(group, IDC_IDENTITY_GROUP);
    auto* grid = new QGridLayout(group);
    grid->addWidget(new QLabel(QStringLiteral("Identity file:"), group), 0, 0);
    AddControl(grid, new QLineEdit, IDC_IDENTITY_FILE, 0, 1);
    AddControl(grid, new QPushButton(QStringLiteral("...")), IDC_IDENTITY_BROWSE, 0, 2);
    AddControl(grid, new QPushButton(QStringLiteral("Create &Identity File...")), IDC_IDENTITY_CREATE, 1, 1);
    AddControl(grid, new QPushButton(QStringLiteral("Change &Passphrase...")), IDC_IDENTITY_CHANGE_PASSPHRASE, 2, 1);
    AddControl(grid, new QCheckBox(QStringLiteral("C&ertificate is passphrase protected")), IDC_IDENTITY_PROTECTED,
        3, 0, 3);
    // The edit is created before its label because setBuddy needs it; the label's Alt shortcut
    // then moves the focus to the edit.
    auto* passphrase = AddControl(grid, new QLineEdit, IDC_PASSPHRASE, 4, 1);
    passphrase->setEchoMode(QLineEdit::Password);
    AddControl(grid, new QLabel(QStringLiteral("Pa&ssphrase:")), IDC_PASSPHRASE_LABEL, 4, 0)->setBuddy(passphrase);
    auto* confirmation = AddControl(grid, new QLineEdit, IDC_PASSPHRASE_CONFIRM, 5, 1);
    confirmation->setEchoMode(QLineEdit::Password);
    AddControl(grid, new QLabel(QStringLiteral("Con&firm  passphrase:")), IDC_PASSPHRASE_CONFIRM_LABEL, 5, 0)
        ->setBuddy(confirmation);
    auto* thumbprint = AddControl(grid, new QLineEdit, IDC_IDENTITY_THUMBPRINT, 6, 1, 2);
    thumbprint->setReadOnly(true);
    auto* thumbprintLabel = new QLabel(QStringLiteral("SHA-&1 thumbprint:"), group);
    thumbprintLabel->setBuddy(thumbprint);
    grid->addWidget(thumbprintLabel, 6, 0);
    layout->addWidget(group);
    layout->addLayout(AddOkCancelRow(window));
}
// The number must stay equal to IDD_PUBLIC_KEY_PROPERTIES, which the constructor passes to
// CDialog.
DRAVIK_DIALOG_TEMPLATE(1053, u"Public Key Properties", WS_CAPTION, BuildPublicKeyProperties);

// A file dialog filter in MFC form: a description and its pattern separated by "|", the whole list
// ended by "||".
constexpr const WCHAR* kAllFiles = u"All Files (*.*)|*.*||";
} // namespace

PublicKeyPropertiesDialog::PublicKeyPropertiesDialog(ActionInfoTransfer& action, CWnd* parent)
    : CDialog(IDD_PUBLIC_KEY_PROPERTIES, parent), m_action(action), m_path(action.m_publicKeyFile),
      m_protected(action.m_passphraseProtected), m_passphrase(u"", Str::Sensitive),
      m_confirmation(u"", Str::Sensitive), m_placeholder(!action.m_passphrase.IsEmpty())
{
}

BOOL PublicKeyPropertiesDialog::OnInitDialog()
{
    // The base call comes first because it loads the path and the check box, which the enabling
    // and the thumbprint below are worked out from.
    CDialog::OnInitDialog();
    m_placeholder.Watch(this, {IDC_PASSPHRASE, IDC_PASSPHRASE_CONFIRM});
    UpdateEnabling();
    ShowThumbprint();
    AddAutoComplete(GetDlgItem(IDC_IDENTITY_FILE), false);
    return TRUE;
}

VUnicodeString PublicKeyPropertiesDialog::ExpandedPath()
{
    VUnicodeString expanded;
    // Reads the edit and not m_path, which is only brought up to date by an exchange and would lag
    // behind the typing.
    ExpandPathPattern(expanded, GetDlgItem(IDC_IDENTITY_FILE)->GetWindowText());
    return expanded;
}

void PublicKeyPropertiesDialog::UpdateEnabling()
{
    const VUnicodeString path = ExpandedPath();
    // An empty edit counts as no file without asking the file system.
    const bool exists = !path.IsEmpty() && VFileInfo(static_cast<const WCHAR*>(path)).Exists();
    auto* box = qobject_cast<QCheckBox*>(FindDlgItem(GetWidget(), IDC_IDENTITY_PROTECTED));
    // The pass phrase controls need both an existing file and the tick. A disabled box keeps its
    // tick, so they become usable again as soon as the path names a file.
    const bool passphrase = exists && box->isChecked();
    box->setEnabled(exists);
    GetDlgItem(IDC_IDENTITY_CHANGE_PASSPHRASE)->EnableWindow(exists);
    for (int id : {IDC_PASSPHRASE_LABEL, IDC_PASSPHRASE, IDC_PASSPHRASE_CONFIRM_LABEL, IDC_PASSPHRASE_CONFIRM})
        GetDlgItem(id)->EnableWindow(passphrase);
    if (!passphrase)
        GetDlgItem(IDC_PASSPHRASE_CONFIRM)->SetWindowText(u"");
}

void PublicKeyPropertiesDialog::ShowThumbprint()
{
    const VUnicodeString path = ExpandedPath();
    // An empty path clears the field, so no thumbprint of an earlier file stays on view.
    const std::string thumbprint =
        path.IsEmpty() ? std::string() : SSH2::GetPublicKeyFingerprint(path, SSH2::FingerprintSha1);
    GetDlgItem(IDC_IDENTITY_THUMBPRINT)->SetWindowText(Utf8ToUtf16(thumbprint).c_str());
}

void PublicKeyPropertiesDialog::OnBrowse()
{
    CWnd* edit = GetDlgItem(IDC_IDENTITY_FILE);
    if (OnBrowseHelper(edit, true, nullptr, u"Select Identity Filename", nullptr, nullptr,
                       OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, kAllFiles, this) == IDOK)
        SetIdentityFile(edit->GetWindowText());
}

void PublicKeyPropertiesDialog::SetIdentityFile(const WCHAR* path)
{
    GetDlgItem(IDC_IDENTITY_FILE)->SetWindowText(path);
    UpdateEnabling();
    ShowThumbprint();
}

void PublicKeyPropertiesDialog::OnCreateIdentity()
{
    SSH2::KeyGenWizardSink sink;
    VUnicodeString publicKeyFile;
    VUnicodeString identityFile;
    // Any result but a finished wizard leaves the path as it was. Of the two names returned, only
    // the identity file is used.
    if (SSH2::LaunchKeygenWizard(&sink, SSH2::GetProtocolList(SSH2::GetPublicKeyAlgorithm, false), publicKeyFile,
                                 identityFile, this) == SSH2::kKeygenWizardFinished)
        SetIdentityFile(identityFile);
}

void PublicKeyPropertiesDialog::OnChangePassphrase()
{
    const VUnicodeString path = ExpandedPath();
    // Works on the key file alone: neither the action nor the two pass phrase edits are changed
    // here.
    SSH2::ChangePassphraseUI ui(path, nullptr);
    SSH2::ChangePassphrase(&ui);
}

void PublicKeyPropertiesDialog::ValidateIdentityFile(CDataExchange* exchange)
{
    if (m_path.IsEmpty())
    {
        VReportMessageParams message(MSG_PANEL_IDENTITY_FILE_MISSING);
        DDV_FailWithMessage(exchange, &message, IDC_IDENTITY_FILE);
    }
    // The key check needs the real file name, while m_path keeps the text as typed.
    const VUnicodeString path = ExpandedPath();
    if (!SSH2::CheckKeyRsaPublicExponentIs3(path))
        return;
    VReportMessageParams question(MSG_PANEL_RSA_EXPONENT_THREE);
    question.AddString(path);
    // Any answer but Yes fails the exchange, so the dialog stays open and the action is not
    // written.
    if (VMessageBox(this, &question, MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
        exchange->Fail();
}

void PublicKeyPropertiesDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_IDENTITY_FILE, m_path);
    // Runs right after the path is read, since the test for an empty path looks at m_path.
    if (exchange->m_bSaveAndValidate)
        ValidateIdentityFile(exchange);
    DDX_Check(exchange, IDC_IDENTITY_PROTECTED, m_protected);
    if (!exchange->m_bSaveAndValidate)
        return;
    DDX_Text(exchange, IDC_PASSPHRASE, m_passphrase);
    DDX_Text(exchange, IDC_PASSPHRASE_CONFIRM, m_confirmation);
    // New text counts only with the box ticked and the placeholder no longer unchanged. With the
    // box clear, or a stored pass phrase left alone, the edits are neither checked nor stored and
    // the action keeps the pass phrase it had.
    const bool typed = m_protected && !m_placeholder.IsUnchanged();
    if (typed)
        DDV_PasswordPair(exchange, m_passphrase, m_confirmation, IDC_PASSPHRASE, false, true);
    // All checks are done by now, so a failed one leaves the whole record untouched. The path is
    // stored unexpanded, which keeps its environment references and time codes for later use.
    m_action.m_publicKeyFile = m_path;
    m_action.m_passphraseProtected = m_protected;
    if (typed)
        m_action.m_passphrase = m_passphrase;
}

BOOL PublicKeyPropertiesDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // Handled before the test for clicks below, which would pass this notification on to the base
    // class.
    if (id == IDC_IDENTITY_FILE && code == EN_CHANGE)
    {
        UpdateEnabling();
        ShowThumbprint();
        return TRUE;
    }
    if (code != BN_CLICKED)
        return CDialog::OnCommand(wParam, lParam);
    switch (id)
    {
    case IDC_IDENTITY_PROTECTED:
        UpdateEnabling();
        return TRUE;
    case IDC_IDENTITY_BROWSE:
        OnBrowse();
        return TRUE;
    case IDC_IDENTITY_CREATE:
        OnCreateIdentity();
        return TRUE;
    case IDC_IDENTITY_CHANGE_PASSPHRASE:
        OnChangePassphrase();
        return TRUE;
    default:
        // Other buttons, OK and Cancel among them, are left to the base class.
        return CDialog::OnCommand(wParam, lParam);
    }
}

void PublicKeyPropertiesDialog::OnDestroy()
{
    // The edits keep their own text apart from m_passphrase and m_confirmation, so both are
    // cleaned too.
    CleanSensitiveDataEdit(GetDlgItem(IDC_PASSPHRASE));
    CleanSensitiveDataEdit(GetDlgItem(IDC_PASSPHRASE_CONFIRM));
}
