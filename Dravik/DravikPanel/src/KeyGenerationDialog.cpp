/*
 * Asks for type, length and file of a host key, generates the pair and writes it to disk. OnOK
 * validates the fields through UpdateData, copies them into a Generation and starts a thread on
 * Generate, while the window thread runs the progress box. The worker leaves the dialog's controls
 * alone: its messages go through AskOnWindowThread, and its results come back in the Generation,
 * which OnOK reads after joining. m_type decides which length control is shown and where m_bits
 * comes from, so it has to be current before either is looked at.
 */
#include "KeyGenerationDialog.h"

#include "DravikPanelMessages.h"
#include "TemplateParts.h"

#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/DialogTemplate.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VMessageBox.h"
#include "PanelKit/VProgressDialog.h"
#include "SSH2/KeyStore.h"
#include "SSH2/WireCore.h"
#include "Server/ServiceFileSecurity.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include <functional>
#include <memory>
#include <thread>

namespace
{
constexpr unsigned kDsaBits = 1024;
constexpr unsigned kRsaDefaultBits = 3072;
// Clients drop RSA host keys shorter than this.
constexpr unsigned kRsaLeastBits = 1024;
constexpr unsigned kRsaMostBits = 16384;
// AlgorithmFor tests for the same three sizes; one added here alone would reach PrivateKey::Create
// as the plain name ECDSA.
constexpr unsigned kEcdsaSizes[] = {256, 384, 521};

void BuildKeyGeneration(QWidget* window)
{
    auto* grid = new QGridLayout(window);
    auto* type = new QComboBox(window);
    SetDlgCtrlID(type, IDC_KEY_TYPE);
    // These texts are also the values: they are read back into m_type and compared with literals,
    // so a changed label changes the logic.
    type->addItems({QStringLiteral("DSA"), QStringLiteral("ECDSA"), QStringLiteral("RSA")});
    auto* typeLabel = new QLabel(QStringLiteral("&Type:"), window);
    typeLabel->setBuddy(type);
    grid->addWidget(typeLabel, 0, 0);
    grid->addWidget(type, 0, 1, 1, 2);
    auto* length = new QLineEdit(window);
    SetDlgCtrlID(length, IDC_KEY_LENGTH);
    auto* sizes = new QComboBox(window);
    SetDlgCtrlID(sizes, IDC_KEY_ECDSA_SIZE);
    auto* lengthLabel = new QLabel(QStringLiteral("&Length in bits:"), window);
    lengthLabel->setBuddy(length);
    grid->addWidget(lengthLabel, 1, 0);
    grid->addWidget(length, 1, 1, 1, 2);
    // Shares its cell with the length edit; ShowLengthControls hides one of the two.
    grid->addWidget(sizes, 1, 1, 1, 2);
    auto* file = new QLineEdit(window);
    SetDlgCtrlID(file, IDC_KEY_FILE);
    auto* fileLabel = new QLabel(QStringLiteral("&Filename:"), window);
    fileLabel->setBuddy(file);
    auto* browse = new QPushButton(QStringLiteral("..."), window);
    SetDlgCtrlID(browse, IDC_KEY_FILE_BROWSE);
    grid->addWidget(fileLabel, 2, 0);
    grid->addWidget(file, 2, 1);
    grid->addWidget(browse, 2, 2);
    grid->addLayout(AddOkCancelRow(window), 3, 0, 1, 3);
    window->setMinimumWidth(420);
}
DRAVIK_DIALOG_TEMPLATE(1041, u"Host Key Generation", WS_CAPTION, BuildKeyGeneration);

constexpr const WCHAR* kAllFiles = u"All Files (*.*)|*.*||";

// The worker's questions and reports are shown by the window thread, which waits in the progress box meanwhile;
// the worker waits for the answer.
int AskOnWindowThread(const std::function<int()>& ask)
{
    int answer = 0;
    // Blocks the worker until the window thread has run the call, which is why capturing locals by
    // reference holds. It needs that thread's event loop to be running, and would deadlock if
    // called on the window thread itself.
    QMetaObject::invokeMethod(qApp, [&] { answer = ask(); }, Qt::BlockingQueuedConnection);
    return answer;
}

int ShowFromWorker(VReportMessageParams& message, UINT type)
{
    return AskOnWindowThread([&] { return VMessageBox(&message, type); });
}

// A message of the panel's table, or of WireCore's when its module is given.
void ReportFromWorker(DWORD messageId, const WCHAR* first, const WCHAR* second = nullptr, HMODULE module = nullptr)
{
    VReportMessageParams message = module != nullptr ? VReportMessageParams(messageId, module)
                                                     : VReportMessageParams(messageId);
    message.AddString(first);
    if (second != nullptr)
        message.AddString(second);
    ShowFromWorker(message, MB_OK);
}

// The algorithm WireCore generates for the type and length; the type itself when none fits.
std::string AlgorithmFor(const VUnicodeString& type, unsigned bits)
{
    if (type == u"DSA")
        return "ssh-dss";
    if (type == u"RSA")
        return "ssh-rsa";
    // Only ECDSA carries the length in its name: 384 gives ecdsa-sha2-nistp384, while RSA is
    // ssh-rsa at 2048 and 4096 alike.
    if (type == u"ECDSA" && (bits == 256 || bits == 384 || bits == 521))
        return "ecdsa-sha2-nistp" + std::to_string(bits);
    return Utf16ToUtf8(static_cast<const WCHAR*>(type));
}
} // namespace

KeyGenerationDialog::KeyGenerationDialog(CWnd* parent)
    : CDialog(IDD_KEY_GENERATION, parent), m_bits(kRsaDefaultBits), m_type(u"RSA")
{
}

BOOL KeyGenerationDialog::OnInitDialog()
{
    // The file name must be set before CDialog::OnInitDialog, which loads the members into the
    // controls.
    m_fileName = VJoinPathInForm(VGetModuleDirectory(), u"HostKey");
    auto* sizes = qobject_cast<QComboBox*>(FindDlgItem(GetWidget(), IDC_KEY_ECDSA_SIZE));
    for (unsigned size : kEcdsaSizes)
        sizes->addItem(QString::number(size), size);
    sizes->setCurrentIndex(0);
    CDialog::OnInitDialog();
    ShowLengthControls();
    AddAutoComplete(GetDlgItem(IDC_KEY_FILE), false);
    return TRUE;
}

void KeyGenerationDialog::ShowLengthControls()
{
    // Goes by m_type rather than the box, so a caller must have brought m_type up to date.
    const bool ecdsa = m_type == u"ECDSA";
    GetDlgItem(IDC_KEY_ECDSA_SIZE)->ShowWindow(ecdsa ? SW_SHOW : SW_HIDE);
    GetDlgItem(IDC_KEY_LENGTH)->ShowWindow(ecdsa ? SW_HIDE : SW_SHOW);
    GetDlgItem(IDC_KEY_LENGTH)->EnableWindow(m_type != u"DSA");
}

// Follows a change of type by the user. The default length is written into the edit before
// UpdateData reads the edit back: going from DSA to RSA, the edit still holds 1024, and without
// the write that would replace the 3072 just set in m_bits. ECDSA needs no write, since its length
// is taken from the size list.
void KeyGenerationDialog::OnTypeChanged()
{
    auto* type = qobject_cast<QComboBox*>(FindDlgItem(GetWidget(), IDC_KEY_TYPE));
    m_type = CStringW(type->currentText().toStdU16String().c_str());
    if (m_type == u"DSA" || m_type == u"RSA")
    {
        // RSA starts again at the length the dialog proposes first.
        m_bits = m_type == u"DSA" ? kDsaBits : kRsaDefaultBits;
        GetDlgItem(IDC_KEY_LENGTH)->SetWindowText(Utf8ToUtf16(std::to_string(m_bits)).c_str());
    }
    ShowLengthControls();
    UpdateData(TRUE);
}

void KeyGenerationDialog::OnBrowse()
{
    CWnd* edit = GetDlgItem(IDC_KEY_FILE);
    if (OnBrowseHelper(edit, true, nullptr, nullptr, nullptr, nullptr, OFN_HIDEREADONLY, kAllFiles, this) == IDOK)
        m_fileName = static_cast<const WCHAR*>(edit->GetWindowText());
}

void KeyGenerationDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    // Saving reads the edit for RSA only; with ECDSA it is hidden and holds a leftover number.
    // m_type is still the value from before the box is read below, which OnTypeChanged has kept
    // current.
    if (!exchange->m_bSaveAndValidate || m_type == u"RSA")
        DDX_Text(exchange, IDC_KEY_LENGTH, m_bits);
    auto* type = qobject_cast<QComboBox*>(exchange->PrepareCtrl(IDC_KEY_TYPE));
    if (exchange->m_bSaveAndValidate)
        m_type = CStringW(type->currentText().toStdU16String().c_str());
    else
    {
        // Loading the type is no change of it by the administrator.
        const QSignalBlocker quiet(type);
        type->setCurrentText(m_type.ToQString());
    }
    DDX_Text(exchange, IDC_KEY_FILE, m_fileName);
    if (!exchange->m_bSaveAndValidate)
        return;
    if (m_type == u"ECDSA")
        m_bits = qobject_cast<QComboBox*>(FindDlgItem(GetWidget(), IDC_KEY_ECDSA_SIZE))->currentData().toUInt();
    // A DSA key's length is fixed and an ECDSA key's comes from its list: only an RSA length can be wrong.
    if (m_type != u"RSA" || (m_bits >= kRsaLeastBits && m_bits <= kRsaMostBits))
        return;
    VReportMessageParams message(MSG_PANEL_RSA_HOST_KEY_LENGTH);
    VMessageBox(this, &message, MB_OK);
    // For example 1000 is refused, while 1024 and 16384 pass. Naming the edit first makes it the
    // control that gets the focus; UpdateData then yields false and OnOK stops before a thread is
    // started.
    exchange->PrepareEditCtrl(IDC_KEY_LENGTH);
    exchange->Fail();
}

void KeyGenerationDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    VProgressDialog progress(u"The host key is now being generated.", u"Host Key Generation", this);
    // Positional, so it must follow the member order of Generation. The worker uses this object by
    // reference: it has to outlive the join below.
    Generation generation {m_fileName, VUnicodeString(m_type.GetString()), m_bits, this, &progress, false, {}};
    std::thread worker([&generation] { Generate(generation); });
    // Runs the event loop that answers the worker's questions. The join comes before any result is
    // read, so Generate has ended by then; a std::thread destroyed unjoined would end the process.
    progress.DoModal();
    worker.join();
    // The worker has already told why it failed, or the user declined to overwrite; the dialog
    // stays open with its entries.
    if (!generation.succeeded)
        return;
    m_fileName = generation.fullPath;
    GetDlgItem(IDC_KEY_FILE)->SetWindowText(m_fileName);
    EndDialog(IDOK);
}

BOOL KeyGenerationDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (id == IDC_KEY_TYPE && code == CBN_SELCHANGE)
    {
        OnTypeChanged();
        return TRUE;
    }
    if (id == IDC_KEY_FILE_BROWSE && code == BN_CLICKED)
    {
        OnBrowse();
        return TRUE;
    }
    return CDialog::OnCommand(wParam, lParam);
}

// Runs on the worker thread. Each early return leaves succeeded false, which OnOK takes as
// failure. The checks on folder and existing file come before the generation, so a refusal costs
// no wait for a key.
void KeyGenerationDialog::Generate(Generation& generation)
{
    // Whatever happens, the progress box goes and the window thread goes on.
    struct CloseProgress
    {
        VProgressDialog* progress;
        // Runs as Generate returns, after its messages have been answered; closing earlier would
        // take away the loop they are shown from.
        ~CloseProgress() { progress->PostClose(); }
    } closeProgress {generation.progress};
    const WCHAR* path = generation.fileName;
    const std::string algorithm = AlgorithmFor(generation.type, generation.bits);
    const VUnicodeString folder = VGetParentPath(path);
    if (!folder.IsEmpty() && !VCreateDirectoryTree(folder))
        return ReportFromWorker(MSG_PANEL_HOST_KEY_FOLDER_FAILED, folder);
    const VFileInfo existing(path);
    if (existing.Exists() && existing.IsDirectory())
        return ReportFromWorker(MSG_PANEL_HOST_KEY_PATH_IS_FOLDER, path);
    if (existing.Exists())
    {
        VReportMessageParams question(MSG_PANEL_HOST_KEY_FILE_EXISTS);
        question.AddString(path);
        if (ShowFromWorker(question, MB_YESNO | MB_ICONQUESTION) != IDYES)
            return;
    }
    std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create(algorithm));
    if (!key)
        return ReportFromWorker(MSG_PANEL_HOST_KEY_ALGORITHM_UNSUPPORTED, generation.type);
    if (!key->Generate(generation.bits, generation.sink))
    {
        VReportMessageParams status(key->GetStatus(), SSH2::GetCoreDll());
        return ReportFromWorker(MSG_PANEL_HOST_KEY_GENERATION_FAILED, status.GetText());
    }
    if (!WriteKeyFiles(*key, path))
        return;
    WCHAR fullPath[MAX_PATH * 4] = {};
    // A relative name is resolved against the current directory; if that fails, 0 comes back and
    // the path stays as entered.
    generation.fullPath = GetFullPathNameW(path, MAX_PATH * 4, fullPath, nullptr) != 0 ? fullPath : path;
    generation.succeeded = true;
}

bool KeyGenerationDialog::WriteKeyFiles(const SSH2::PrivateKey& key, const VUnicodeString& path)
{
    // The private key file is made anew, readable by its owner alone, before any of the key is written.
    std::unique_ptr<SSH2::KeyStore> privateStore(SSH2::KeyStore::Create(SSH2::KeyStore::PrivateKeyFileFormat, path));
    if (!privateStore->SavePrivate(&key, {}, "aes128-cbc", 0))
    {
        ReportFromWorker(SSH2::KeyStore::kPrivateWriteFailedId, path,
                         Utf8ToUtf16(privateStore->GetLastErrorText()).c_str(), SSH2::GetCoreDll());
        return false;
    }
    const VUnicodeString publicPath = path + VUnicodeString(u".pub");
    std::unique_ptr<SSH2::PublicKey> publicKey(key.GetPublicKey());
    std::unique_ptr<SSH2::KeyStore> publicStore(
        SSH2::KeyStore::Create(SSH2::KeyStore::PublicKeyFileFormat, publicPath));
    if (!publicStore->SavePublic(publicKey.get()))
    {
        ReportFromWorker(SSH2::KeyStore::kPublicWriteFailedId, publicPath,
                         Utf8ToUtf16(publicStore->GetLastErrorText()).c_str(), SSH2::GetCoreDll());
        return false;
    }
    // The server uses only host key files that nobody but its own accounts may reach: a file it would refuse is
    // a failed generation.
    for (const VUnicodeString& file : {path, publicPath})
        if (const DWORD error = SetServiceFileSecurity(file); error != ERROR_SUCCESS)
        {
            // Stops at the first file that fails; the text for the error code goes into the
            // message beside the file name.
            VReportMessageParams why(error);
            ReportFromWorker(MSG_PANEL_SECURE_FILE_FAILED, file, why.GetText());
            return false;
        }
    return true;
}
