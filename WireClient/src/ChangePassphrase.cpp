/*
 * Puts a key file under a new pass phrase through a modal dialog, and tests a file for an RSA key
 * with exponent 3. OK leads to OnOk, which loads the key with the old pass phrase, saves it under
 * the new one to a second file and renames that over the first. A failed step shows a message and
 * leaves the dialog open for another try. ChangePassphrase reports success from the dialog's
 * result alone, so accept() has to stay the last step of OnOk.
 */
#include "SSH2/WireClient.h"

#include "ClientUi.h"

#include "SSH2/KeyStore.h"

#include "Mfc/CWnd.h"
#include "Mfc/MessageBox.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>

#include <memory>

namespace SSH2
{
namespace
{
constexpr const WCHAR* kCaption = u"Change Pass Phrase";

// The old pass phrase and the new one twice; OK is accepted only once the key file is rewritten.
class ChangePassphraseDialog : public QDialog
{
public:
    ChangePassphraseDialog(const std::u16string& keyFile, QWidget* parent) : QDialog(parent), m_keyFile(keyFile)
    {
        setWindowTitle(QString::fromStdU16String(kCaption));
        auto* form = new QFormLayout(this);
        m_old = Field("old");
        m_new = Field("new");
        m_confirmation = Field("confirmation");
        form->addRow(QStringLiteral("&Old pass phrase:"), m_old);
        form->addRow(QStringLiteral("&New pass phrase:"), m_new);
        form->addRow(QStringLiteral("&Confirm new pass phrase:"), m_confirmation);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        // OK goes to OnOk instead of accept(), so a failure keeps the dialog and what was typed.
        connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOk(); });
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        form->addRow(buttons);
    }

    ~ChangePassphraseDialog() override
    {
        for (QLineEdit* field : {m_old, m_new, m_confirmation})
            field->setText(QString(field->text().size(), QLatin1Char(' ')));
    }

private:
    QLineEdit* Field(const char* name)
    {
        auto* field = new QLineEdit(this);
        field->setObjectName(QString::fromLatin1(name));
        field->setEchoMode(QLineEdit::Password);
        return field;
    }

    // Returns void so that OnOk can leave with "return Fail(...)". A null field means that
    // retyping would not help, and the focus stays where it was.
    void Fail(const std::u16string& text, QLineEdit* field)
    {
        ClientUi::ShowMessage(this, text, kCaption, MB_OK | MB_ICONEXCLAMATION);
        if (field != nullptr)
        {
            field->setFocus();
            field->selectAll();
        }
    }

    // The key is written to a file beside the old one, which it then replaces: a failed write leaves the old
    // file as it was.
    void OnOk()
    {
        if (m_new->text() != m_confirmation->text())
            return Fail(u"The new pass phrases do not match.", m_confirmation);
        VReportMessageParams openError;
        std::unique_ptr<KeyStore> store(KeyStore::Create(m_keyFile.c_str(), &openError));
        if (!store->IsOpen())
            return Fail(openError.GetText(), nullptr);
        std::string oldPassphrase = m_old->text().toStdString();
        std::unique_ptr<PrivateKey> key(store->LoadPrivateKey(oldPassphrase));
        if (!key)
            return Fail(u"The old pass phrase does not open the private key of " + m_keyFile + u".", m_old);
        // For "/k/id" the new file is "/k/id.new". In the same folder, the move below is a rename
        // within one file system.
        const std::u16string replacement = m_keyFile + u".new";
        std::unique_ptr<KeyStore> writer(KeyStore::Create(KeyStore::PrivateKeyFileFormat, replacement.c_str()));
        if (!writer->SavePrivate(key.get(), m_new->text().toStdString(), "aes256-ctr", 0))
            return Fail(Utf8ToUtf16(writer->GetLastErrorText()), nullptr);
        if (!MoveFileExW(replacement.c_str(), m_keyFile.c_str(), MOVEFILE_REPLACE_EXISTING))
        {
            // Without this a second copy of the private key would stay beside the first.
            DeleteFileW(replacement.c_str());
            return Fail(u"The key file " + m_keyFile + u" could not be replaced.", nullptr);
        }
        // Told after the move and with the final path, so the host does not hear of the ".new"
        // name.
        ClientUi::KeyFileWritten(m_keyFile);
        accept();
    }

    std::u16string m_keyFile;
    QLineEdit* m_old;
    QLineEdit* m_new;
    QLineEdit* m_confirmation;
};
} // namespace

// A null path becomes an empty one, since a std::u16string must not be built from a null pointer.
ChangePassphraseUI::ChangePassphraseUI(const WCHAR* keyFile, CWnd* parent)
    : m_keyFile(keyFile != nullptr ? keyFile : u""), m_parent(parent)
{
}

bool ChangePassphrase(ChangePassphraseUI* ui)
{
    ChangePassphraseDialog dialog(ui->GetKeyFile(), ClientUi::Owner(ui->GetParent()));
    return dialog.exec() == QDialog::Accepted;
}

// A file that yields no key, such as a missing one, answers false, the same as a key with another
// exponent.
bool CheckKeyRsaPublicExponentIs3(const WCHAR* keyFile)
{
    VReportMessageParams ignored;
    std::unique_ptr<KeyStore> store(KeyStore::Create(keyFile, &ignored));
    std::unique_ptr<PublicKey> key(store->GetNextPublicKey());
    return key && key->RsaPublicExponentIs3();
}
}
