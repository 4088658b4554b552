/*
 * Drives the key tools through their real dialogs and checks the files they leave with ssh-keygen.
 * WizardRun and the local ChangePassphrase first register an action with WhenRunning, then call
 * the tool, which blocks in its modal dialog while that action fills the fields and presses the
 * buttons. Message boxes are answered by a test function and their texts kept, so a test can tell
 * which failure was shown. HostUi stands in for the host program's callbacks, which are global and
 * have to be set back to null after use.
 */
#include "SSH2/WireClient.h"

#include "GuiTest.h"
#include "TestTools.h"

#include "Core/VUnicodeString.h"
#include "Mfc/MessageBox.h"
#include "SSH2/Algorithms.h"
#include "Win32/Text.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QWizard>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
std::string Narrow(const VUnicodeString& text)
{
    return QString::fromStdU16String(static_cast<const WCHAR*>(text)).toStdString();
}

// A file that cannot be opened gives an empty string, not a failure.
std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// findChild searches the whole tree below the window, so fields on wizard pages not yet shown are
// found too. The names are the object names the dialogs set; renaming one there breaks the lookup
// here.
template <typename T>
T* Field(QWidget* window, const char* name)
{
    return window->findChild<T*>(QString::fromLatin1(name));
}

struct WizardAnswers
{
    QString algorithm;
    // 0 leaves the length the wizard chose for the algorithm.
    int bits = 0;
    QString passphrase;
    QString confirmation;
    std::string file;
};

// Runs the wizard with its answers typed in and Finish pressed; the message boxes it showed are kept. When the
// wizard stays open after Finish, it is cancelled.
struct WizardRun
{
    explicit WizardRun(const WizardAnswers& answers, int boxAnswer = IDYES)
    {
        // The answerer refers to this object and to the constructor's parameter, so it is taken
        // away again at the end of the constructor.
        SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
            boxes.push_back(QString::fromStdU16String(request.text).toStdString());
            return boxAnswer;
        });
        // Registered before the launch below, because that call does not return until the wizard
        // is closed.
        WhenRunning([&] {
            auto* wizard = qobject_cast<QWizard*>(QApplication::activeModalWidget());
            // A failed ASSERT leaves just this lambda, not the test that built the WizardRun.
            ASSERT_NE(wizard, nullptr);
            Field<QComboBox>(wizard, "algorithm")->setCurrentText(answers.algorithm);
            if (answers.bits != 0)
                Field<QSpinBox>(wizard, "bits")->setValue(answers.bits);
            wizard->next();
            Field<QLineEdit>(wizard, "passphrase")->setText(answers.passphrase);
            Field<QLineEdit>(wizard, "confirmation")->setText(answers.confirmation);
            wizard->next();
            // With unequal pass phrases the second next() stays on page 1; the file is then not
            // filled in and the wizard is cancelled below.
            if (wizard->currentId() == 2)
            {
                Field<QLineEdit>(wizard, "file")->setText(QString::fromStdString(answers.file));
                // The click returns after the whole generation, whose event loop runs inside it,
                // so visibility afterwards tells success from failure.
                wizard->button(QWizard::FinishButton)->click();
            }
            // Without this a refused Finish would leave the launch waiting for ever.
            if (wizard->isVisible())
                wizard->reject();
        });
        result = SSH2::LaunchKeygenWizard(&sink, SSH2::GetProtocolList(SSH2::GetPublicKeyAlgorithm, false),
                                          publicFile, identityFile, nullptr);
        SetMessageBoxAnswerer(nullptr);
    }

    SSH2::KeyGenWizardSink sink;
    VUnicodeString publicFile;
    VUnicodeString identityFile;
    std::vector<std::string> boxes;
    int result = 0;
};

// Changes the pass phrase of the file through the dialog with these answers; whether it was changed.
bool ChangePassphrase(const std::string& file, const QString& oldPhrase, const QString& newPhrase,
                      std::vector<std::string>& boxes)
{
    SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
        boxes.push_back(QString::fromStdU16String(request.text).toStdString());
        return IDOK;
    });
    WhenRunning([&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        Field<QLineEdit>(dialog, "old")->setText(oldPhrase);
        Field<QLineEdit>(dialog, "new")->setText(newPhrase);
        // The new pass phrase is typed the same way twice, so this helper does not reach the
        // dialog's mismatch message.
        Field<QLineEdit>(dialog, "confirmation")->setText(newPhrase);
        QMetaObject::invokeMethod(dialog, [dialog] {
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            // Still visible means that the change failed; rejecting lets exec() return, and the
            // helper answers false.
            if (dialog->isVisible())
                dialog->reject();
        });
    });
    const std::u16string path = QString::fromStdString(file).toStdU16String();
    SSH2::ChangePassphraseUI ui(path.c_str(), nullptr);
    const bool changed = SSH2::ChangePassphrase(&ui);
    SetMessageBoxAnswerer(nullptr);
    return changed;
}
} // namespace

// Each key is read back by OpenSSH's own tool: the private file under its pass phrase gives the ".pub" beside it.
TEST(KeygenWizard, MakesAnOpenSshKeyPairThatOpenSshReads)
{
    // The three cases cover RSA with a chosen length and two algorithms without one, and both
    // enciphered and clear private files. A length of 0 also skips the checks of step count and
    // size below.
    const struct
    {
        const char* algorithm;
        int bits;
        const char* passphrase;
        const char* keygenType;
    } cases[] = {{"ssh-rsa", 2048, "horse battery", "RSA"},
                 {"ecdsa-sha2-nistp384", 0, "", "ECDSA"},
                 {"ssh-ed25519", 0, "p", "ED25519"}};
    for (const auto& c : cases)
    {
        // The folder, for example "wizard/ssh-rsa", is not made here, so the wizard has to make
        // it.
        const std::string file = TestFolder() + "/wizard/" + c.algorithm + "/id";
        WizardRun run({c.algorithm, c.bits, c.passphrase, c.passphrase, file});
        ASSERT_EQ(run.result, SSH2::kKeygenWizardFinished) << c.algorithm;
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_EQ(Narrow(run.identityFile), file);
        EXPECT_EQ(Narrow(run.publicFile), file + ".pub");
        struct stat status {};
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        // ssh-keygen refuses a private key that others can read, so a wider mode would also fail
        // the commands that follow.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << c.algorithm;
        const CommandResult derived = RunCommand("ssh-keygen -y -P \"" + std::string(c.passphrase) + "\" -f " + file);
        ASSERT_EQ(derived.status, 0) << derived.output;
        const std::string publicLine = FileText(file + ".pub");
        // Compares the whole line, comment included: the private file must carry the same comment
        // as the \".pub\".
        EXPECT_EQ(publicLine, derived.output);
        // The comment starts with the name of the effective account, so this expects the tests to
        // run as root.
        EXPECT_NE(publicLine.find(" root@"), std::string::npos) << publicLine;
        const CommandResult listed = RunCommand("ssh-keygen -l -f " + file + ".pub");
        EXPECT_NE(listed.output.find(std::string("(") + c.keygenType + ")"), std::string::npos) << listed.output;
        if (c.bits != 0)
        {
            // The generator told the wizard's sink of its steps.
            EXPECT_GT(run.sink.GetStepCount(), 0);
            // rfind with position 0 tests for a prefix: the listing starts with the length, here
            // "2048".
            EXPECT_EQ(listed.output.rfind(std::to_string(c.bits), 0), 0u) << listed.output;
        }
        // A file in the clear opens whatever pass phrase is given, so a wrong one proves something
        // just for an enciphered key.
        if (*c.passphrase != '\0')
        {
            EXPECT_NE(RunCommand("ssh-keygen -y -P wrong -f " + file).status, 0);
        }
    }
}

TEST(KeygenWizard, AsksBeforeReplacingAFileAndRefusesAFolder)
{
    const std::string folder = TestFolder() + "/wizard-existing";
    std::filesystem::create_directories(folder + "/taken");
    const std::string file = folder + "/id";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // wizard looks at the file.
    std::ofstream(file) << "keep me";

    // No leaves the wizard open on its file page; WizardRun then cancels it, which gives IDCANCEL
    // with a single box, and the old text must have survived.
    WizardRun declined({"ssh-ed25519", 0, "", "", file}, IDNO);
    EXPECT_EQ(declined.result, IDCANCEL);
    ASSERT_EQ(declined.boxes.size(), 1u);
    EXPECT_NE(declined.boxes[0].find("already exists"), std::string::npos);
    EXPECT_EQ(FileText(file), "keep me");

    WizardRun replaced({"ssh-ed25519", 0, "", "", file}, IDYES);
    EXPECT_EQ(replaced.result, SSH2::kKeygenWizardFinished);
    EXPECT_EQ(RunCommand("ssh-keygen -y -P \"\" -f " + file).status, 0);

    // "taken" is the folder made above. One box is expected, because the folder test comes before
    // the question about replacing.
    WizardRun intoFolder({"ssh-ed25519", 0, "", "", folder + "/taken"});
    EXPECT_EQ(intoFolder.result, IDCANCEL);
    ASSERT_EQ(intoFolder.boxes.size(), 1u);
    EXPECT_NE(intoFolder.boxes[0].find("is a folder"), std::string::npos);

    WizardRun mismatch({"ssh-ed25519", 0, "one", "two", folder + "/other"});
    EXPECT_EQ(mismatch.result, IDCANCEL);
    ASSERT_EQ(mismatch.boxes.size(), 1u);
    EXPECT_EQ(mismatch.boxes[0], "The pass phrases do not match.");
    // The wizard stopped at the pass phrase page, so neither a generation nor a write took place.
    EXPECT_FALSE(std::filesystem::exists(folder + "/other"));
}

namespace
{
// What the host program's callbacks were given, and what they answer.
struct HostUi
{
    // The callbacks are plain function pointers, so their lambdas cannot capture; what they record
    // and answer has to be static.
    static inline std::vector<std::string> messages;
    static inline std::vector<std::string> written;
    static inline QWidget* owner = nullptr;
    static inline std::string folder;

    // Clears the records but leaves owner and folder, which the callbacks read at each call and
    // the test sets itself.
    static void Install()
    {
        messages.clear();
        written.clear();
        SSH2::ClientUiInit(
            [](HWND, const WCHAR* text, const WCHAR*, UINT) {
                messages.push_back(Utf16ToUtf8(text));
                return IDYES;
            },
            [] { return reinterpret_cast<HWND>(owner); },
            [](VUnicodeString& chosen) {
                chosen = VUnicodeString(Utf8ToUtf16(folder).c_str());
                return true;
            },
            [](const WCHAR* path) { written.push_back(Utf16ToUtf8(path)); });
    }
};
} // namespace

// The host's callbacks take the tools' messages, own their dialogs, choose the folder of a new identity and hear of
// each file written; with null ones the tools go back to their own.
TEST(ClientUi, TheHostsCallbacksServeTheToolsAndNullOnesLeaveTheirOwn)
{
    // A QWidget needs an application object, so this comes before the host window.
    TestApplication();
    QWidget host;
    HostUi::owner = &host;
    HostUi::folder = TestFolder() + "/host-keys";
    HostUi::Install();

    SSH2::KeyGenWizardSink sink;
    VUnicodeString publicFile;
    VUnicodeString identityFile;
    std::string proposed;
    QWidget* parent = nullptr;
    WhenRunning([&] {
        auto* wizard = qobject_cast<QWizard*>(QApplication::activeModalWidget());
        ASSERT_NE(wizard, nullptr);
        // The wizard's constructor already proposes the file, so it can be read while the first
        // page is showing.
        proposed = Field<QLineEdit>(wizard, "file")->text().toStdString();
        parent = wizard->parentWidget();
        wizard->reject();
    });
    // The parent is null, so the owner is sought from the host's callback; a given parent would
    // have come first.
    EXPECT_EQ(SSH2::LaunchKeygenWizard(&sink, "ssh-ed25519", publicFile, identityFile, nullptr), IDCANCEL);
    EXPECT_EQ(proposed, HostUi::folder + "/id_ed25519");
    EXPECT_EQ(parent, &host);

    std::filesystem::create_directories(HostUi::folder);
    const std::string file = HostUi::folder + "/id";
    std::ofstream(file) << "replace me";
    // The two answers differ on purpose: the system box would say No, the host says Yes.
    // Finishing, with no box recorded, shows that the host was asked.
    WizardRun replaced({"ssh-ed25519", 0, "", "", file}, IDNO);
    EXPECT_EQ(replaced.result, SSH2::kKeygenWizardFinished) << "the host's answer, not the system box's";
    EXPECT_TRUE(replaced.boxes.empty());
    ASSERT_EQ(HostUi::messages.size(), 1u);
    EXPECT_NE(HostUi::messages[0].find("already exists"), std::string::npos);
    // The order counts too: the private file is reported before the public one.
    EXPECT_EQ(HostUi::written, (std::vector<std::string> {file, file + ".pub"}));

    std::vector<std::string> boxes;
    // The wizard made this key without a pass phrase, so the old one is empty.
    EXPECT_TRUE(ChangePassphrase(file, "", "new", boxes));
    EXPECT_EQ(HostUi::written.back(), file);

    // Also needed for later tests: HostUi::owner points at the local host window, which is gone
    // when this test ends.
    SSH2::ClientUiInit(nullptr, nullptr, nullptr, nullptr);
    WizardRun mismatch({"ssh-ed25519", 0, "one", "two", HostUi::folder + "/other"});
    EXPECT_EQ(mismatch.boxes, std::vector<std::string> {"The pass phrases do not match."});
    // Still the one message from the replacement above, so the mismatch did not reach the host.
    EXPECT_EQ(HostUi::messages.size(), 1u);
}

TEST(ChangePassphrase, RewritesTheKeyUnderTheNewPassPhraseOnlyWithTheRightOldOne)
{
    const std::string file = MakeKey("change", "ed25519", 0, "", "first");
    // Kept to recognise the key: after a change the file must open under another pass phrase yet
    // give this same line.
    const std::string publicLine = RunCommand("ssh-keygen -y -P first -f " + file).output;

    std::vector<std::string> boxes;
    EXPECT_FALSE(ChangePassphrase(file, "wrong", "second", boxes));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("old pass phrase does not open"), std::string::npos);
    // The refused change must leave the file opening under its first pass phrase.
    EXPECT_EQ(RunCommand("ssh-keygen -y -P first -f " + file).status, 0);

    boxes.clear();
    EXPECT_TRUE(ChangePassphrase(file, "first", "second", boxes));
    EXPECT_TRUE(boxes.empty());
    EXPECT_NE(RunCommand("ssh-keygen -y -P first -f " + file).status, 0);
    EXPECT_EQ(RunCommand("ssh-keygen -y -P second -f " + file).output, publicLine);
    // The new file was moved over the old one, so its temporary name must be gone.
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // The replacement is a newly written file, so its mode has to be checked again, not taken over
    // from the old one.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Without a new pass phrase the key is kept in the clear.
    EXPECT_TRUE(ChangePassphrase(file, "second", "", boxes));
    EXPECT_EQ(RunCommand("ssh-keygen -y -P \"\" -f " + file).output, publicLine);
}

TEST(RsaExponentCheck, FindsExponentThreeInPrivateAndPublicFiles)
{
    const std::string folder = TestFolder() + "/exponent";
    std::filesystem::create_directories(folder);
    const std::string weak = folder + "/weak";
    // openssl is used because it takes the public exponent as an option. The chmod comes before
    // ssh-keygen, which refuses a private key readable by others; "&&" makes any failed step fail
    // the assertion.
    ASSERT_EQ(RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 "
                         "-out " + weak + " && chmod 600 " + weak + " && ssh-keygen -y -f " + weak + " > " + weak +
                         ".pub").status, 0);
    // The exponent must be found from either half of the pair. An RSA key from MakeKey, a key with
    // no RSA exponent and a missing file must all answer false.
    const struct
    {
        std::string path;
        bool three;
    } cases[] = {{weak, true},
                 {weak + ".pub", true},
                 {MakeKey("strong", "rsa", 1024), false},
                 {MakeKey("curve", "ecdsa"), false},
                 {folder + "/missing", false}};
    for (const auto& c : cases)
    {
        const std::u16string path = QString::fromStdString(c.path).toStdU16String();
        EXPECT_EQ(SSH2::CheckKeyRsaPublicExponentIs3(path.c_str()), c.three) << c.path;
    }
}
