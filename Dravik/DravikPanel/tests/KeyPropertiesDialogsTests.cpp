/*
 * Tests the dialogs that edit the password or the identity file of an ActionInfoTransfer, acting
 * as the user from a lambda while each dialog runs modally. ModalRun answers the message boxes and
 * keeps their texts in boxes, which the tests compare after the dialog has closed. The record is
 * checked after each run as well, since an accepted OK is what writes to it. Several tests open a
 * second dialog on the same record, so the order of their blocks matters: the later one starts
 * from what the earlier one stored.
 */
#include "PanelTestDialog.h"
#include "PasswordEdit.h"
#include "PasswordPropertiesDialog.h"
#include "PublicKeyPropertiesDialog.h"

#include "GuiTest.h"
#include "TestTools.h"

#include "Config/TriggerInfo.h"
#include "Mfc/MessageBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWizard>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{
// Converts to UTF-8, so that a failed comparison prints readable text.
std::string Text(const VUnicodeString& text)
{
    return QString::fromStdU16String(static_cast<const WCHAR*>(text)).toStdString();
}

// The temporary UTF-16 string lives until the end of the full expression, so its c_str() stays
// valid while the VUnicodeString is built.
VUnicodeString Wide(const std::string& text)
{
    return VUnicodeString(QString::fromStdString(text).toStdU16String().c_str());
}

// Compared as whole texts, including the closing line break.
const std::string kMismatch = "The passwords do not match.\r\n";
const std::string kEmptyPassword = "Invalid password, a password cannot be empty.\r\n";
} // namespace

// The placeholder is eight asterisks whatever is stored: "stored" has six characters, so neither
// the password nor its length shows.
TEST(PasswordPropertiesDialog, AStoredPasswordStaysBehindThePlaceholderUntilAnotherIsTyped)
{
    ActionInfoTransfer action;
    action.m_transferPassword = u"stored";
    ModalRun run;
    PasswordPropertiesDialog kept(action, nullptr);
    EXPECT_EQ(run.Run(kept,
                      [&](QWidget* window) {
                          EXPECT_EQ(ModalRun::Edit(window, IDC_TRANSFER_PASSWORD)->text(), "********");
                          EXPECT_EQ(ModalRun::Edit(window, IDC_TRANSFER_PASSWORD_CONFIRM)->text(), "********");
                          // The focus starts on OK because entering a password field would empty
                          // the pair; pressing OK at once therefore keeps the stored password.
                          EXPECT_EQ(window->focusWidget(), Control<QPushButton>(window, IDOK));
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    EXPECT_EQ(Text(action.m_transferPassword), "stored");

    // Entering a field empties both; a different confirmation is refused with the dialog left open.
    PasswordPropertiesDialog changed(action, nullptr);
    EXPECT_EQ(run.Run(changed,
                      [&](QWidget* window) {
                          ModalRun::Edit(window, IDC_TRANSFER_PASSWORD)->setFocus();
                          EXPECT_EQ(ModalRun::Edit(window, IDC_TRANSFER_PASSWORD)->text(), "");
                          EXPECT_EQ(ModalRun::Edit(window, IDC_TRANSFER_PASSWORD_CONFIRM)->text(), "");
                          ModalRun::Type(window, IDC_TRANSFER_PASSWORD, "new one");
                          // Differs from the first field only in the capital N, so the comparison
                          // must respect case.
                          ModalRun::Type(window, IDC_TRANSFER_PASSWORD_CONFIRM, "New one");
                          ModalRun::Click(window, IDOK);
                          EXPECT_TRUE(window->isVisible());
                          EXPECT_EQ(window->focusWidget(), ModalRun::Edit(window, IDC_TRANSFER_PASSWORD));
                          // Only the confirmation is entered again. The first field must still
                          // hold "new one" although the refusal put the focus back on it: a field
                          // is not emptied again once something was typed.
                          ModalRun::Edit(window, IDC_TRANSFER_PASSWORD_CONFIRM)->clear();
                          ModalRun::Type(window, IDC_TRANSFER_PASSWORD_CONFIRM, "new one");
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    // Both dialogs share this run, so the single text also shows that keeping the stored password
    // raised no box.
    EXPECT_EQ(run.boxes, std::vector<std::string> {kMismatch});
    EXPECT_EQ(Text(action.m_transferPassword), "new one");
    EXPECT_TRUE(action.m_transferPassword.IsSensitive());

    // Leaving the fields untouched shows the placeholder again; an emptied pair clears the password.
    PasswordPropertiesDialog cleared(action, nullptr);
    run.Run(cleared, [&](QWidget* window) {
        ModalRun::Edit(window, IDC_TRANSFER_PASSWORD)->setFocus();
        ModalRun::Edit(window, IDC_TRANSFER_PASSWORD_CONFIRM)->setFocus();
        // Moving the focus out of the pair is what brings the placeholder back.
        Control<QPushButton>(window, IDOK)->setFocus();
        EXPECT_EQ(ModalRun::Edit(window, IDC_TRANSFER_PASSWORD)->text(), "********");
        // Typing a character and deleting it leaves both fields empty but changed. That is how a
        // password is cleared, as opposed to fields that were only visited.
        ModalRun::Type(window, IDC_TRANSFER_PASSWORD, "x");
        QTest::keyClick(ModalRun::Edit(window, IDC_TRANSFER_PASSWORD), Qt::Key_Backspace);
        ModalRun::Click(window, IDOK);
    });
    EXPECT_TRUE(action.m_transferPassword.IsEmpty());
}

TEST(PublicKeyPropertiesDialog, FollowsTheIdentityFileAndChecksThePassPhrase)
{
    const std::string key = MakeKey("identity", "ecdsa", 0, "", "phrase");
    // The thumbprint is the SHA-1 of the key's blob, as OpenSSH's files hold it.
    const CommandResult sha1 = RunCommand("cut -d\" \" -f2 " + key + ".pub | base64 -d | sha1sum | cut -c1-40 | "
                                          "sed \"s/../&:/g; s/:$//\"");
    ActionInfoTransfer action;
    // No such file exists, so the dialog opens with the pass phrase controls disabled and no
    // thumbprint.
    action.m_publicKeyFile = u"/nowhere/id";
    ModalRun run;
    PublicKeyPropertiesDialog dialog(action, nullptr);
    EXPECT_EQ(run.Run(dialog,
                      [&](QWidget* window) {
                          auto* box = Control<QCheckBox>(window, IDC_IDENTITY_PROTECTED);
                          EXPECT_FALSE(box->isEnabled());
                          EXPECT_FALSE(Control<QPushButton>(window, IDC_IDENTITY_CHANGE_PASSPHRASE)->isEnabled());
                          EXPECT_EQ(ModalRun::Edit(window, IDC_IDENTITY_THUMBPRINT)->text(), "");
                          ModalRun::Edit(window, IDC_IDENTITY_FILE)->clear();
                          ModalRun::Type(window, IDC_IDENTITY_FILE, key.c_str());
                          // The controls follow the path as it is typed, without leaving the
                          // field. The pass phrase field stays disabled until the box is ticked as
                          // well.
                          EXPECT_TRUE(box->isEnabled());
                          EXPECT_FALSE(ModalRun::Edit(window, IDC_PASSPHRASE)->isEnabled());
                          // The pipeline decodes the second field of the .pub file, hashes it and
                          // puts a colon after every two hex digits except the last pair, so
                          // "a1b2c3" would become "a1:b2:c3". Its output ends with a line break,
                          // which is added to the field's text here.
                          EXPECT_EQ(ModalRun::Edit(window, IDC_IDENTITY_THUMBPRINT)->text().toStdString() + "\n",
                                    sha1.output);
                          box->click();
                          EXPECT_TRUE(ModalRun::Edit(window, IDC_PASSPHRASE)->isEnabled());
                          // The box is ticked but no pass phrase is entered, so OK is refused and
                          // the focus goes to the empty field.
                          ModalRun::Click(window, IDOK);
                          EXPECT_TRUE(window->isVisible());
                          EXPECT_EQ(window->focusWidget(), ModalRun::Edit(window, IDC_PASSPHRASE));
                          ModalRun::Type(window, IDC_PASSPHRASE, "phrase");
                          ModalRun::Type(window, IDC_PASSPHRASE_CONFIRM, "phrase");
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    EXPECT_EQ(run.boxes, std::vector<std::string> {kEmptyPassword});
    EXPECT_EQ(Text(action.m_publicKeyFile), key);
    EXPECT_TRUE(action.m_passphraseProtected);
    EXPECT_EQ(Text(action.m_passphrase), "phrase");

    // Unchecking the box keeps the stored pass phrase in the record.
    PublicKeyPropertiesDialog unchecked(action, nullptr);
    run.Run(unchecked, [&](QWidget* window) {
        EXPECT_EQ(ModalRun::Edit(window, IDC_PASSPHRASE)->text(), "********");
        Control<QCheckBox>(window, IDC_IDENTITY_PROTECTED)->click();
        ModalRun::Click(window, IDOK);
    });
    // The flag alone tells whether the pass phrase applies; a non-empty m_passphrase does not mean
    // that the key is protected.
    EXPECT_FALSE(action.m_passphraseProtected);
    EXPECT_EQ(Text(action.m_passphrase), "phrase");
}

TEST(PublicKeyPropertiesDialog, RefusesAnEmptyPathAndAsksAboutExponentThree)
{
    const std::string weak = TestFolder() + "/weak";
    // An RSA key with public exponent 3 is the case the dialog asks about. Without the file the
    // later checks would mean nothing, hence the ASSERT.
    ASSERT_EQ(RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 "
                         "-out " + weak).status, 0);
    ActionInfoTransfer action;
    {
        // Every message box of this run is answered with No. An accepted OK would end a dialog
        // with IDOK, so IDCANCEL shows that neither the empty path nor the declined key went
        // through.
        ModalRun run(IDNO);
        PublicKeyPropertiesDialog empty(action, nullptr);
        EXPECT_EQ(run.Run(empty, [](QWidget* window) { ModalRun::Click(window, IDOK); }), IDCANCEL);
        action.m_publicKeyFile = Wide(weak);
        PublicKeyPropertiesDialog declined(action, nullptr);
        EXPECT_EQ(run.Run(declined, [](QWidget* window) { ModalRun::Click(window, IDOK); }), IDCANCEL);
        // Stops the test here if a box is absent, because the next lines index both entries.
        ASSERT_EQ(run.boxes.size(), 2u);
        EXPECT_EQ(run.boxes[0], "Please specify a public key file path or create a new public key.\r\n");
        // rfind with position 0 can match only at the start, so this checks the beginning of the
        // text and leaves the rest open.
        EXPECT_EQ(run.boxes[1].rfind("The key being used for authentication from the file:\r\n " + weak + "\r\n", 0),
                  0u);
        EXPECT_NE(run.boxes[1].find("VU#845620"), std::string::npos);
    }
    // Emptied so that the path found at the end can only come from the typed text, this time with
    // the question answered Yes.
    action.m_publicKeyFile = u"";
    ModalRun accepted(IDYES);
    PublicKeyPropertiesDialog yes(action, nullptr);
    EXPECT_EQ(accepted.Run(yes,
                           [&](QWidget* window) {
                               ModalRun::Type(window, IDC_IDENTITY_FILE, weak.c_str());
                               ModalRun::Click(window, IDOK);
                           }),
              IDOK);
    EXPECT_EQ(Text(action.m_publicKeyFile), weak);
}

TEST(PublicKeyPropertiesDialog, TheKeyWizardsNewIdentityFileReplacesThePathOnlyOnFinish)
{
    ActionInfoTransfer action;
    action.m_publicKeyFile = u"/kept/id";
    const std::string made = TestFolder() + "/wizard-made/id";
    ModalRun run;
    PublicKeyPropertiesDialog dialog(action, nullptr);
    run.Run(dialog, [&](QWidget* window) {
        // Cancelled: the path stays.
        WhenRunning([] { qobject_cast<QWizard*>(QApplication::activeModalWidget())->reject(); });
        // The click returns only when the wizard has closed, so the step that acts in the wizard
        // has to be scheduled before it.
        ModalRun::Click(window, IDC_IDENTITY_CREATE);
        EXPECT_EQ(ModalRun::Edit(window, IDC_IDENTITY_FILE)->text(), "/kept/id");
        WhenRunning([&] {
            auto* wizard = qobject_cast<QWizard*>(QApplication::activeModalWidget());
            // The wizard's fields are found by object name. The algorithm is chosen first, then
            // two steps forward lead to the file name.
            wizard->findChild<QComboBox*>("algorithm")->setCurrentText("ssh-ed25519");
            wizard->next();
            wizard->next();
            wizard->findChild<QLineEdit*>("file")->setText(QString::fromStdString(made));
            wizard->button(QWizard::FinishButton)->click();
        });
        ModalRun::Click(window, IDC_IDENTITY_CREATE);
        EXPECT_EQ(ModalRun::Edit(window, IDC_IDENTITY_FILE)->text().toStdString(), made);
        // The new path was set by the wizard, not typed, and still refreshes the controls and the
        // thumbprint.
        EXPECT_TRUE(Control<QCheckBox>(window, IDC_IDENTITY_PROTECTED)->isEnabled());
        EXPECT_FALSE(ModalRun::Edit(window, IDC_IDENTITY_THUMBPRINT)->text().isEmpty());
        // "..." chooses an existing file the same way.
        ModalRun::Edit(window, IDC_IDENTITY_FILE)->clear();
        SetFileDialogAnswerer([&](const FileDialogRequest& request) {
            EXPECT_EQ(request.title, u"Select Identity Filename");
            return QString::fromStdString(made).toStdU16String();
        });
        ModalRun::Click(window, IDC_IDENTITY_BROWSE);
        // The answerer refers to local variables of this test, so it must not stay installed after
        // them.
        SetFileDialogAnswerer(nullptr);
        EXPECT_EQ(ModalRun::Edit(window, IDC_IDENTITY_FILE)->text().toStdString(), made);
        EXPECT_FALSE(ModalRun::Edit(window, IDC_IDENTITY_THUMBPRINT)->text().isEmpty());
        ModalRun::Click(window, IDOK);
    });
    EXPECT_EQ(Text(action.m_publicKeyFile), made);
    EXPECT_TRUE(std::filesystem::exists(made + ".pub"));
}

TEST(PanelPasswordEdit, AClickSelectsTheWholeTextUntilTheFieldIsChanged)
{
    ModalRun run;
    // A plain CDialog on the password template, so the behaviour seen here comes from PasswordEdit
    // and not from PasswordPropertiesDialog.
    CDialog dialog(IDD_PASSWORD_PROPERTIES, nullptr);
    run.Run(dialog, [&](QWidget* window) {
        CWnd owner;
        // Wraps the running window in a CWnd, which SubclassDlgItem needs as the parent in which
        // to look up the control.
        owner.Attach(window);
        PasswordEdit edit;
        ASSERT_TRUE(edit.SubclassDlgItem(IDC_TRANSFER_PASSWORD, &owner));
        QLineEdit* field = ModalRun::Edit(window, IDC_TRANSFER_PASSWORD);
        field->setText("********");
        // An ordinary click four pixels in would only place the cursor; the unchanged field
        // selects all eight characters instead, so that typing replaces the placeholder.
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(4, field->height() / 2));
        EXPECT_EQ(field->selectedText(), "********");
        // From here on the text counts as the user's own, and a click places the cursor as in any
        // line edit.
        edit.SetChanged(true);
        field->deselect();
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(4, field->height() / 2));
        EXPECT_EQ(field->selectedText(), "");
        // Both wrappers let go before Cancel closes the window, so neither local object still
        // refers to it when it goes out of scope.
        edit.Detach();
        owner.Detach();
        ModalRun::Click(window, IDCANCEL);
    });
}
