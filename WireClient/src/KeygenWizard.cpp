/*
 * Makes a key pair through a three-page wizard: key type, pass phrase, identity file. The work is
 * done in validateCurrentPage of the last page, so Finish closes the wizard only once both files
 * are written; any failure there is shown and leaves the page open. The key is generated on a
 * worker thread while a local event loop keeps the progress dialog alive, and the caller's sink
 * carries Cancel from the window's thread to the generator. LaunchKeygenWizard filters the
 * algorithms, runs the wizard and hands back the two paths.
 */
#include "SSH2/WireClient.h"

#include "ClientUi.h"

#include "SSH2/KeyStore.h"
#include "SSH2/Algorithms.h"
#include "SSH2/WireCore.h"

#include "Core/VUnicodeString.h"
#include "Mfc/CWnd.h"
#include "Mfc/MessageBox.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFormLayout>
#include <QSysInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QSpinBox>
#include <QStringList>
#include <QWizard>
#include <QWizardPage>

#include <memory>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace SSH2
{
namespace
{
constexpr int kRsaDefaultBits = 3072;
// Servers refuse RSA user keys below 1024 bits.
constexpr int kRsaLeastBits = 1024;
constexpr int kRsaMostBits = 16384;
constexpr int kDsaBits = 1024;

// The usual file name of an identity of the algorithm, as OpenSSH's own tools name it.
QString IdentityName(const QString& algorithm)
{
    if (algorithm == QLatin1String("ssh-rsa"))
        return QStringLiteral("id_rsa");
    if (algorithm == QLatin1String("ssh-dss"))
        return QStringLiteral("id_dsa");
    if (algorithm.startsWith(QLatin1String("ecdsa-")))
        return QStringLiteral("id_ecdsa");
    // Also the answer for an algorithm that none of the tests above matched.
    return QStringLiteral("id_ed25519");
}

void ShowFailure(QWidget* owner, const std::string& text)
{
    ClientUi::ShowMessage(owner, Utf8ToUtf16(text), u"Key Generation", MB_OK | MB_ICONEXCLAMATION);
}

class KeygenWizard : public QWizard
{
public:
    KeygenWizard(KeyGenWizardSink* sink, const QStringList& algorithms, QWidget* parent)
        : QWizard(parent), m_sink(sink)
    {
        setWindowTitle(QStringLiteral("Key Generation"));
        setOption(QWizard::NoBackButtonOnStartPage);

        auto* typePage = new QWizardPage(this);
        typePage->setTitle(QStringLiteral("Key type"));
        typePage->setSubTitle(QStringLiteral("Choose the algorithm of the new key and, for RSA, its length."));
        auto* typeForm = new QFormLayout(typePage);
        m_algorithm = new QComboBox(typePage);
        m_algorithm->setObjectName(QStringLiteral("algorithm"));
        m_algorithm->addItems(algorithms);
        m_bits = new QSpinBox(typePage);
        m_bits->setObjectName(QStringLiteral("bits"));
        // A spin box clamps values to its range. kDsaBits equals the lower limit, so raising
        // kRsaLeastBits would also change the length shown for DSA.
        m_bits->setRange(kRsaLeastBits, kRsaMostBits);
        typeForm->addRow(QStringLiteral("&Algorithm:"), m_algorithm);
        typeForm->addRow(QStringLiteral("&Length in bits:"), m_bits);
        // QWizard numbers added pages from 0, so this is page 0, the pass phrase page 1 and the
        // file page 2. validateCurrentPage compares with these numbers; a page added or moved must
        // be matched there.
        addPage(typePage);

        auto* passphrasePage = new QWizardPage(this);
        passphrasePage->setTitle(QStringLiteral("Pass phrase"));
        passphrasePage->setSubTitle(
            QStringLiteral("The private key file is enciphered with the pass phrase; without one it is kept in the "
                           "clear, readable by its owner alone."));
        auto* passphraseForm = new QFormLayout(passphrasePage);
        m_passphrase = PasswordField(passphrasePage, "passphrase");
        m_confirmation = PasswordField(passphrasePage, "confirmation");
        passphraseForm->addRow(QStringLiteral("&Pass phrase:"), m_passphrase);
        passphraseForm->addRow(QStringLiteral("&Confirm pass phrase:"), m_confirmation);
        addPage(passphrasePage);

        auto* filePage = new QWizardPage(this);
        filePage->setTitle(QStringLiteral("Identity file"));
        filePage->setSubTitle(QStringLiteral("The private key is written to this file, its public key beside it with "
                                             "\".pub\" added to the name."));
        auto* fileForm = new QFormLayout(filePage);
        m_file = new QLineEdit(filePage);
        m_file->setObjectName(QStringLiteral("file"));
        fileForm->addRow(QStringLiteral("&File:"), m_file);
        addPage(filePage);

        connect(m_algorithm, &QComboBox::currentTextChanged, this, [this] { OnAlgorithmChanged(); });
        // The items were added before the signal was connected, so the first algorithm's length
        // and file name are set by this call. It needs m_bits and m_file, hence its place after
        // the last page.
        OnAlgorithmChanged();
    }

    ~KeygenWizard() override
    {
        for (QLineEdit* field : {m_passphrase, m_confirmation})
            field->setText(QString(field->text().size(), QLatin1Char(' ')));
    }

    const std::u16string& GetPrivateFile() const { return m_privateFile; }
    const std::u16string& GetPublicFile() const { return m_publicFile; }

protected:
    // QWizard calls this for both Next and Finish; false keeps the current page.
    bool validateCurrentPage() override
    {
        if (currentId() == 1 && m_passphrase->text() != m_confirmation->text())
        {
            ShowFailure(this, "The pass phrases do not match.");
            m_confirmation->setFocus();
            return false;
        }
        if (currentId() == 2)
            return MakeKeyPair();
        return true;
    }

private:
    static QLineEdit* PasswordField(QWidget* parent, const char* name)
    {
        auto* field = new QLineEdit(parent);
        field->setObjectName(QString::fromLatin1(name));
        field->setEchoMode(QLineEdit::Password);
        return field;
    }

    // A length only for RSA (DSA keys are 1024 bits; the curve fixes an ECDSA key's); the file follows the type
    // while it still holds the name proposed for the last one.
    void OnAlgorithmChanged()
    {
        const QString algorithm = m_algorithm->currentText();
        const bool rsa = algorithm == QLatin1String("ssh-rsa");
        m_bits->setEnabled(rsa);
        // ssh-rsa gives 3072 and ssh-dss 1024. Other algorithms keep the number already there,
        // greyed out. Coming back to ssh-rsa sets 3072 again, so a length typed earlier is lost.
        m_bits->setValue(rsa ? kRsaDefaultBits : algorithm == QLatin1String("ssh-dss") ? kDsaBits : m_bits->value());
        const QString proposed = QDir(ClientUi::IdentityFolder()).filePath(IdentityName(algorithm));
        // With "id_rsa" proposed and untouched, choosing ssh-ed25519 changes the name to
        // "id_ed25519"; a path the user typed differs from the last proposal and stays.
        if (m_file->text().isEmpty() || m_file->text() == m_proposedFile)
            m_file->setText(proposed);
        // Remembered even when the field kept the user's own path, so the next comparison is with
        // the latest proposal.
        m_proposedFile = proposed;
    }

    // Generates on a thread of its own behind a progress dialog whose Cancel stops the generation.
    std::unique_ptr<PrivateKey> Generate(const std::string& algorithm, unsigned bits)
    {
        std::unique_ptr<PrivateKey> key(PrivateKey::Create(algorithm));
        if (!key)
        {
            ShowFailure(this, algorithm + " keys cannot be made.");
            return nullptr;
        }
        // Equal limits of 0 and 0 make a busy indicator, as the number of steps is not known
        // beforehand.
        QProgressDialog progress(QStringLiteral("The key is now being generated."), QStringLiteral("Cancel"), 0, 0,
                                 this);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(0);
        QEventLoop loop;
        // This just sets the sink's flag. The generator learns of it at its next
        // OnGenerationProgress, so the dialog's Cancel takes effect with that step.
        connect(&progress, &QProgressDialog::canceled, this, [this] { m_sink->Cancel(); });
        bool generated = false;
        std::thread worker([&] {
            generated = key->Generate(bits, m_sink);
            // Queued, because the loop belongs to the window's thread. A generation that ends
            // before loop.exec() is reached still ends the loop, as the posted call waits until
            // the loop handles events.
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        progress.show();
        loop.exec();
        // The worker uses locals of this method by reference, so it must have ended before they
        // go. The join also makes its write to "generated" visible here without an atomic.
        worker.join();
        if (generated)
            return key;
        // A cancelled generation fails too, but the user asked for that, so no message is shown.
        if (!m_sink->IsCancelled())
        {
            VReportMessageParams status(key->GetStatus(), GetCoreDll());
            ShowFailure(this, Utf16ToUtf8(status.GetText()));
        }
        return nullptr;
    }

    bool MakeKeyPair()
    {
        const std::u16string path = m_file->text().trimmed().toStdU16String();
        std::string linuxPath;
        if (path.empty() || Platform::ToLinuxPath(path, linuxPath) != 0)
        {
            ShowFailure(this, "Enter the name of the identity file.");
            return false;
        }
        const QFileInfo target(QString::fromStdString(linuxPath));
        // Tested before exists(), which is true for a folder as well and would offer to replace
        // it.
        if (target.isDir())
        {
            ShowFailure(this, linuxPath + " is a folder.");
            return false;
        }
        if (target.exists())
        {
            const std::u16string question = u"The file " + path + u" already exists.\n\nDo you want to replace it?";
            // Asked before the key is generated, so that a refusal does not cost a long RSA
            // generation. Any answer but Yes returns to the file page.
            if (ClientUi::ShowMessage(this, question, u"Key Generation", MB_YESNO | MB_ICONQUESTION) != IDYES)
                return false;
        }
        // Makes missing parent folders too, and succeeds when the folder is already there.
        if (!QDir().mkpath(target.absolutePath()))
        {
            ShowFailure(this, "The folder " + target.absolutePath().toStdString() + " cannot be made.");
            return false;
        }
        const std::string algorithm = m_algorithm->currentText().toStdString();
        std::unique_ptr<PrivateKey> key = Generate(algorithm, static_cast<unsigned>(m_bits->value()));
        if (!key)
            return false;
        // Named as OpenSSH names its keys: the account and the machine.
        const passwd* account = getpwuid(geteuid());
        // The account "root" on the machine "build" gives "root@build"; an account without a
        // passwd entry gives "@build".
        const std::string comment = std::string(account != nullptr ? account->pw_name : "") + '@' +
                                    QSysInfo::machineHostName().toStdString();
        // Set before either file is saved, since both are written from this key and the public
        // line ends with the comment.
        key->SetAttribute("Comment", comment.c_str());
        const std::u16string publicPath = path + u".pub";
        const std::string passphrase = m_passphrase->text().toStdString();
        std::unique_ptr<KeyStore> privateStore(KeyStore::Create(KeyStore::PrivateKeyFileFormat, path.c_str()));
        // The private file comes first: if it cannot be written, no \".pub\" is left without its
        // key.
        if (!privateStore->SavePrivate(key.get(), passphrase, "aes256-ctr", 0))
        {
            ShowFailure(this, privateStore->GetLastErrorText());
            return false;
        }
        std::unique_ptr<PublicKey> publicKey(key->GetPublicKey());
        std::unique_ptr<KeyStore> publicStore(
            KeyStore::Create(KeyStore::OpenSshPublicKeyFileFormat, publicPath.c_str()));
        if (!publicStore->SavePublic(publicKey.get()))
        {
            ShowFailure(this, publicStore->GetLastErrorText());
            return false;
        }
        // Set once both files are written, so the getters stay empty after a failed try.
        m_privateFile = path;
        m_publicFile = publicPath;
        ClientUi::KeyFileWritten(m_privateFile);
        ClientUi::KeyFileWritten(m_publicFile);
        return true;
    }

    // Owned by the caller and used by the worker thread; it has to outlive the wizard.
    KeyGenWizardSink* m_sink;
    QComboBox* m_algorithm;
    QSpinBox* m_bits;
    QLineEdit* m_passphrase;
    QLineEdit* m_confirmation;
    QLineEdit* m_file;
    QString m_proposedFile;
    std::u16string m_privateFile;
    std::u16string m_publicFile;
};
} // namespace

// Runs on the generating thread, which is why the sink's members are atomic. True asks the
// generator to stop; the stage and count are not used, each call counting as one step.
bool KeyGenWizardSink::OnGenerationProgress(int, int)
{
    ++m_steps;
    return m_cancelled;
}

int LaunchKeygenWizard(KeyGenWizardSink* sink, const char* algorithms, VUnicodeString& publicKeyFile,
                       VUnicodeString& identityFile, CWnd* parent)
{
    QStringList makeable;
    // A trial Create tells whether an algorithm can be made: null drops the name, and the trial
    // object is deleted at once. Empty names, as in "a,,b", are skipped.
    for (const QString& name : QString::fromUtf8(algorithms).split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (std::unique_ptr<PrivateKey>(PrivateKey::Create(name.toStdString())))
            makeable << name;
    KeygenWizard wizard(sink, makeable, ClientUi::Owner(parent));
    // Leaving without Finish returns before the two output strings are touched, so the caller's
    // values stay.
    if (wizard.exec() != QDialog::Accepted)
        return IDCANCEL;
    publicKeyFile = VUnicodeString(wizard.GetPublicFile().c_str());
    identityFile = VUnicodeString(wizard.GetPrivateFile().c_str());
    return kKeygenWizardFinished;
}
}
