// The FTPS and HTTPS listen-address pages and their certificate entry dialog: the proposed ports, the in-use check
// across the services, the encryption level of FTPS entries, the certificate display of the selected row, and the
// password rules of the dialog, on certificate files made by openssl.
#include "DualListenAddressesPage.h"
#include "ListenAddressAndCertificateDialog.h"

#include "DravikProcess.h"
#include "PanelPageTest.h"
#include "TestSystemRoot.h"

#include "Config/ListenAddress.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

namespace
{
namespace fs = std::filesystem;

// A generated certificate: the path of its PFX file, and the thumbprint as lower-case hexadecimal
// pairs separated by colons, the form in which the pages display it.
struct Certificate
{
    std::string path;
    std::string thumbprint;
};

// A PFX file with its key, protected by the password, and its SHA-1 thumbprint in the panel's form.
Certificate MakeCertificate(const std::string& name, const std::string& password)
{
    // Files are named after the certificate, so a test needs a different name for each one it uses
    // at the same time; a repeated name would overwrite the earlier files.
    const fs::path folder = fs::path(TestSystemRoot()) / "certificates";
    fs::create_directories(folder);
    const std::string base = (folder / name).string();
    std::string output;
    // Makes a self-signed certificate with an unencrypted key, then packs both into the PFX under
    // the password. Only the password is quoted for the shell, as "new pass" with its space needs;
    // the folder and the name must therefore be free of characters special to the shell.
    RunShell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
                 ".pem -days 2 -subj /CN=" + name + " 2>&1 && openssl pkcs12 -export -in " + base + ".pem -inkey " +
                 base + ".key -out " + base + ".pfx -passout 'pass:" + password + "' 2>&1",
             output);
    // The fingerprint line has the form "...=AB:0C:...". The part after the equals sign is taken,
    // the line end removed and the letters lowered, which gives "ab:0c:...". This output takes the
    // place of the first command's, which is not used.
    RunShell("openssl x509 -in " + base + ".pem -noout -fingerprint -sha1 | cut -d= -f2 | tr -d '\\n' | tr A-F a-f",
             output);
    return {base + ".pfx", output};
}

std::string Text(QWidget* window, int id)
{
    return Control<QLineEdit>(window, id)->text().toStdString();
}

std::string Utf8(const VUnicodeString& text)
{
    return QString::fromUtf16(static_cast<const WCHAR*>(text), static_cast<int>(text.GetLength())).toStdString();
}

// Opens the "Listen Addresses" page below the top-level node of that name.
bool OpenListenAddressesOf(PanelPageTest& panel, const char* service)
{
    // The page is taken to be the first child of its service's node. A node of the right name
    // without children is passed over, and false is returned when none fits.
    QTreeWidget* tree = panel.dialog.GetTree().Tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == QString::fromUtf8(service) && tree->topLevelItem(i)->childCount() > 0)
        {
            tree->setCurrentItem(tree->topLevelItem(i)->child(0));
            // The tree is asked again after the change, so that a selection that did not take
            // place is reported to the caller and not assumed.
            return tree->currentItem() == tree->topLevelItem(i)->child(0);
        }
    return false;
}

// Makes the row the current one, counting from 0 at the top, as a click on it would.
void Select(PanelPageTest& panel, int listId, int row)
{
    auto* list = panel.Get<QTreeWidget>(listId);
    list->setCurrentItem(list->topLevelItem(row));
}

// The configuration's lists hold the services' default entries: a test starts from empty ones.
void ClearListenAddresses(CorvaneConfig& config)
{
    config.m_listenAddresses.GetValue().RemoveAll();
    config.m_ftpsImplicitListenAddressesV2.GetValue().RemoveAll();
    config.m_ftpsExplicitListenAddressesV2.GetValue().RemoveAll();
    config.m_httpListenAddresses.GetValue().RemoveAll();
    config.m_httpsListenAddresses.GetValue().RemoveAll();
}

// Builds a record for either kind of list. The protected flag follows from the password: an empty
// one gives an unprotected record, even when a certificate path is set.
template <class Record>
Record MakeRecord(const WCHAR* address, const std::string& path = "", const std::string& password = "")
{
    Record record;
    record.m_address = address;
    record.m_certificatePath = VUnicodeString(path.c_str());
    record.m_passwordProtected = !password.empty();
    record.m_certificatePassword = VUnicodeString(password.c_str());
    return record;
}
} // namespace

TEST(DualListenAddressesPage, NewEntriesProposeTheirServicesPorts)
{
    struct Case
    {
        const char* service;
        int addButton;
        const char* port;
        bool certificate;
    };
    // Each page has two lists, and the button pressed decides which port is proposed. The first
    // list of the HTTPS page is the plain HTTP one, hence port 80 and no certificate.
    const Case cases[] = {{"FTPS", IDC_FIRST_LISTEN_ADD, "990", true},
                          {"FTPS", IDC_SECOND_LISTEN_ADD, "21", true},
                          {"HTTPS", IDC_FIRST_LISTEN_ADD, "80", false},
                          {"HTTPS", IDC_SECOND_LISTEN_ADD, "443", true}};
    PanelPageTest panel;
    WhenRunning([&] {
        for (const Case& testCase : cases)
        {
            ASSERT_TRUE(OpenListenAddressesOf(panel, testCase.service));
            // The handler has to be in place before the button is clicked, because the click does
            // not return until the modal dialog it opens has been closed.
            PanelPageTest::OnNextModal([&](QWidget* dialog) {
                ASSERT_NE(dialog, nullptr);
                EXPECT_EQ(Text(dialog, IDC_LISTEN_ADDRESS_HOST), "0.0.0.0") << testCase.port;
                EXPECT_EQ(Text(dialog, IDC_LISTEN_ADDRESS_PORT), testCase.port);
                // Only the secured lists' dialog asks for a certificate.
                EXPECT_EQ(FindDlgItem(dialog, IDC_LISTEN_CERTIFICATE_PATH) != nullptr, testCase.certificate)
                    << testCase.port;
                // Cancelling keeps the lists as they were, which the check of the Apply button
                // after the loop relies on.
                Control<QPushButton>(dialog, IDCANCEL)->click();
            });
            panel.Click(testCase.addButton);
        }
        // Opening and cancelling four entry dialogs is not a change.
        EXPECT_FALSE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());
        panel.dialog.EndDialog(IDCANCEL);
    });
    panel.dialog.DoModal();
}

TEST(DualListenAddressesPage, FtpsEntriesTakeTheCurrentLevelAndMayNotHoldAnSshAddress)
{
    PanelPageTest panel(nullptr, [](CorvaneConfig& config) {
        ClearListenAddresses(config);
        // This address belongs to another service than the page under test, so refusing it shows
        // that the check looks beyond the page's own two lists.
        config.m_listenAddresses.GetValue().Add(VUnicodeString(u"10.0.0.1:22"));
        auto first = MakeRecord<FtpsListenAddress>(u"10.0.0.2:990");
        // The levels differ on purpose, 1 here and 0 in the explicit list. Both explicit entries
        // are expected to end with 1, so the added one gets that level and the edited one loses
        // its 0.
        first.m_requiredEncryptionLevel = 1;
        config.m_ftpsImplicitListenAddressesV2.GetValue().Add(first);
        auto second = MakeRecord<FtpsListenAddress>(u"10.0.0.3:21");
        second.m_requiredEncryptionLevel = 0;
        config.m_ftpsExplicitListenAddressesV2.GetValue().Add(second);
    });
    // The whole text is compared, including the line end the message carries.
    const char* const inUse = "The specified listen address and port are already in use by Dravik.\r\n";
    WhenRunning([&] {
        ASSERT_TRUE(OpenListenAddressesOf(panel, "FTPS"));
        // The SSH service's address and port are refused; another port of that address is taken.
        PanelPageTest::OnNextModal([&](QWidget* dialog) {
            Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_HOST)->setText(QStringLiteral("10.0.0.1"));
            Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_PORT)->setText(QStringLiteral("22"));
            Control<QPushButton>(dialog, IDOK)->click();
            // The refused OK leaves the same dialog open, so the rest of this handler corrects the
            // port and presses OK again.
            EXPECT_TRUE(dialog->isVisible());
            ASSERT_EQ(panel.messages.size(), 1u);
            EXPECT_EQ(panel.messages[0], inUse);
            // The focus goes to the host although host and port were refused together.
            EXPECT_EQ(dialog->focusWidget(), FindDlgItem(dialog, IDC_LISTEN_ADDRESS_HOST));
            Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_PORT)->setText(QStringLiteral("2121"));
            Control<QPushButton>(dialog, IDOK)->click();
        });
        panel.Click(IDC_SECOND_LISTEN_ADD);
        // The entry edited takes the current level too.
        Select(panel, IDC_SECOND_LISTEN_LIST, 0);
        PanelPageTest::OnNextModal([](QWidget* dialog) {
            EXPECT_EQ(Text(dialog, IDC_LISTEN_ADDRESS_HOST), "10.0.0.3");
            EXPECT_EQ(Text(dialog, IDC_LISTEN_ADDRESS_PORT), "21");
            Control<QPushButton>(dialog, IDOK)->click();
        });
        panel.Click(IDC_SECOND_LISTEN_EDIT);
        auto* list = panel.Get<QTreeWidget>(IDC_SECOND_LISTEN_LIST);
        ASSERT_EQ(list->topLevelItemCount(), 2);
        // The new entry is appended as row 1, after the one that was there, with the host in the
        // first column and the port in the second.
        EXPECT_EQ(list->topLevelItem(1)->text(0).toStdString() + "|" + list->topLevelItem(1)->text(1).toStdString(),
                  "10.0.0.1|2121");
        EXPECT_TRUE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());
        panel.dialog.EndDialog(IDCANCEL);
    });
    panel.dialog.DoModal();
    // The records are read from the configuration in memory. The entry dialogs have written to it
    // on their own OK, and ending the panel with Cancel does not take that back.
    const FtpsListenAddressArray& explicitRecords = panel.config->m_ftpsExplicitListenAddressesV2.GetValue();
    ASSERT_EQ(explicitRecords.GetCount(), 2u);
    EXPECT_EQ(explicitRecords.GetAt(0).m_requiredEncryptionLevel, 1u);
    EXPECT_EQ(Utf8(explicitRecords.GetAt(1).m_address), "10.0.0.1:2121");
    EXPECT_EQ(explicitRecords.GetAt(1).m_requiredEncryptionLevel, 1u);
}

TEST(DualListenAddressesPage, OnlyTheCertificateOfTheRowSelectedLastIsShownAfterAQuarterSecond)
{
    // The passwords differ, so each file opens only with that of its own record.
    const Certificate first = MakeCertificate("first", "one");
    const Certificate second = MakeCertificate("second", "two");
    // A SHA-1 value has 20 bytes: 40 hexadecimal digits and 19 colons make 59 characters. Checking
    // this first keeps a failed openssl run from showing up later as a wrong display.
    ASSERT_EQ(second.thumbprint.size(), 59u) << second.thumbprint;
    PanelPageTest panel(nullptr, [&](CorvaneConfig& config) {
        ClearListenAddresses(config);
        // Rows 0 and 1 have working certificates, row 2 has none, and row 3 names an existing file
        // with a password that does not open it.
        auto& records = config.m_httpsListenAddresses.GetValue();
        records.Add(MakeRecord<ListenAddress>(u"10.0.0.1:443", first.path, "one"));
        records.Add(MakeRecord<ListenAddress>(u"10.0.0.2:443", second.path, "two"));
        records.Add(MakeRecord<ListenAddress>(u"10.0.0.3:443"));
        records.Add(MakeRecord<ListenAddress>(u"10.0.0.4:443", second.path, "wrong"));
    });
    WhenRunning([&] {
        ASSERT_TRUE(OpenListenAddressesOf(panel, "HTTPS"));
        // Nothing is selected yet.
        EXPECT_EQ(Text(panel.Page(), IDC_SECOND_CERTIFICATE_PATH), "");
        EXPECT_EQ(Text(panel.Page(), IDC_SECOND_CERTIFICATE_THUMBPRINT), "");
        Select(panel, IDC_SECOND_LISTEN_LIST, 0);
        // Shorter than the quarter second, so the display for row 0 is still pending when row 1 is
        // selected. If that selection did not cancel it, the first certificate would appear about
        // 150 ms later, too early for the check below and with the wrong path.
        QTest::qWait(100);
        Select(panel, IDC_SECOND_LISTEN_LIST, 1);
        // Taken after the selection, so the measured span can only be slightly shorter than the
        // real delay.
        const auto selected = std::chrono::steady_clock::now();
        EXPECT_EQ(Text(panel.Page(), IDC_SECOND_CERTIFICATE_PATH), "");
        // The display is filled from the event loop, which this wait keeps running; it ends as
        // soon as a path appears and gives up after 5 seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !Text(panel.Page(), IDC_SECOND_CERTIFICATE_PATH).empty(); }, 5000));
        // The limit lies 10 ms below 250 because a timer may fire a little early.
        EXPECT_GE(std::chrono::steady_clock::now() - selected, std::chrono::milliseconds(240));
        EXPECT_EQ(Text(panel.Page(), IDC_SECOND_CERTIFICATE_PATH), second.path);
        EXPECT_EQ(Text(panel.Page(), IDC_SECOND_CERTIFICATE_THUMBPRINT), second.thumbprint);
        // Without a certificate, or with one whose password is wrong, the display says so.
        for (int row : {2, 3})
        {
            Select(panel, IDC_SECOND_LISTEN_LIST, row);
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return Text(panel.Page(), IDC_SECOND_CERTIFICATE_THUMBPRINT) == "<Invalid certificate file>"; },
                5000))
                << row;
        }
        panel.dialog.EndDialog(IDCANCEL);
    });
    panel.dialog.DoModal();
}

TEST(DualListenAddressesPage, EditingAnHttpEntryDropsItsCertificateAndDeletingKeepsTheDisplayTrue)
{
    const Certificate certificate = MakeCertificate("https", "pw");
    PanelPageTest panel(nullptr, [&](CorvaneConfig& config) {
        ClearListenAddresses(config);
        // The plain HTTP entry is given a certificate path, though its dialog has no field for
        // one, so that the test can see the path go when the entry is saved.
        config.m_httpListenAddresses.GetValue().Add(MakeRecord<ListenAddress>(u"10.0.0.1:80", certificate.path));
        config.m_httpsListenAddresses.GetValue().Add(MakeRecord<ListenAddress>(u"10.0.0.1:443", certificate.path, "pw"));
    });
    WhenRunning([&] {
        ASSERT_TRUE(OpenListenAddressesOf(panel, "HTTPS"));
        Select(panel, IDC_FIRST_LISTEN_LIST, 0);
        PanelPageTest::OnNextModal([](QWidget* dialog) {
            EXPECT_EQ(Text(dialog, IDC_LISTEN_ADDRESS_PORT), "80");
            // Only the port is edited, so the missing path checked at the end is the work of
            // saving, not of something typed.
            Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_PORT)->setText(QStringLiteral("8080"));
            Control<QPushButton>(dialog, IDOK)->click();
        });
        panel.Click(IDC_FIRST_LISTEN_EDIT);
        Select(panel, IDC_SECOND_LISTEN_LIST, 0);
        // The certificate has to be on display before the row is deleted; otherwise the empty path
        // checked afterwards would prove nothing.
        EXPECT_TRUE(QTest::qWaitFor([&] { return Text(panel.Page(), IDC_SECOND_CERTIFICATE_THUMBPRINT) == certificate.thumbprint; }, 5000));
        // The display follows a deletion at once: no row is left selected.
        panel.Click(IDC_SECOND_LISTEN_DELETE);
        // Read without waiting: after a deletion the quarter-second delay does not apply to
        // clearing the display.
        EXPECT_EQ(Text(panel.Page(), IDC_SECOND_CERTIFICATE_PATH), "");
        EXPECT_FALSE(panel.Get<QPushButton>(IDC_SECOND_LISTEN_EDIT)->isEnabled());
        panel.dialog.EndDialog(IDCANCEL);
    });
    panel.dialog.DoModal();
    const HttpListenAddressArray& http = panel.config->m_httpListenAddresses.GetValue();
    ASSERT_EQ(http.GetCount(), 1u);
    // The new port is joined to the unchanged host in one address text.
    EXPECT_EQ(Utf8(http.GetAt(0).m_address), "10.0.0.1:8080");
    EXPECT_EQ(Utf8(http.GetAt(0).m_certificatePath), "");
    EXPECT_EQ(panel.config->m_httpsListenAddresses.GetValue().GetCount(), 0u);
}

TEST(ListenAddressAndCertificateDialog, TheCertificateAndItsPasswordAreCheckedBeforeTheRecordIsWritten)
{
    const Certificate certificate = MakeCertificate("dialog", "stored");
    const Certificate other = MakeCertificate("other", "new pass");
    // Packed with an empty password, this is the file that must open once the protection box is
    // cleared.
    const Certificate open = MakeCertificate("open", "");
    const fs::path notCertificate = fs::path(TestSystemRoot()) / "certificates" / "plain.txt";
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // dialog reads it. The file exists but is no certificate, which sets its case apart from the
    // missing file.
    std::ofstream(notCertificate) << "no certificate";
    struct Case
    {
        const char* name;
        // What the user does between the opening of the dialog and OK.
        std::function<void(QWidget*)> edit;
        // The one message expected after OK. Null means that OK is accepted and closes the dialog.
        const char* message;
        // This and the two fields below are the record expected at the end. For a refused case
        // they are its original values, as nothing may be written before all checks have passed.
        std::string path;
        bool passwordProtected;
        const char* password;
    };
    // Uses real focus and key presses, because entering a password field is what removes the
    // placeholder, and setting the text from code would skip that step. Selecting all first makes
    // the typed text replace what is there.
    const auto setText = [](QWidget* dialog, int id, const std::string& text) {
        auto* edit = Control<QLineEdit>(dialog, id);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, QString::fromStdString(text));
    };
    // A path is pasted: typed, it would meet the path completion's list.
    const auto setPath = [](QWidget* dialog, const std::string& path) {
        auto* edit = Control<QLineEdit>(dialog, IDC_LISTEN_CERTIFICATE_PATH);
        edit->setText(QString::fromStdString(path));
        // Setting the text from code does not send textEdited, which Qt keeps for edits by the
        // user, so it is sent by hand for the dialog to treat the path as entered.
        emit edit->textEdited(edit->text());
    };
    // The record starts out protected, so the box is ticked when the dialog opens and one click
    // clears it.
    const auto untick = [](QWidget* dialog) { Control<QCheckBox>(dialog, IDC_LISTEN_CERTIFICATE_PROTECTED)->click(); };
    const Case cases[] = {
        {"untouched: the stored password stays, no pair check", [](QWidget*) {}, nullptr, certificate.path, true,
         "stored"},
        {"a focus that passes leaves the placeholder",
         [](QWidget* dialog) {
             Control<QLineEdit>(dialog, IDC_LISTEN_CERTIFICATE_PASSWORD)->setFocus();
             EXPECT_EQ(Text(dialog, IDC_LISTEN_CERTIFICATE_PASSWORD), "");
             Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_PORT)->setFocus();
             EXPECT_EQ(Text(dialog, IDC_LISTEN_CERTIFICATE_PASSWORD), "********");
         },
         nullptr, certificate.path, true, "stored"},
        {"differing pair",
         [&](QWidget* dialog) {
             setText(dialog, IDC_LISTEN_CERTIFICATE_PASSWORD, "a");
             setText(dialog, IDC_LISTEN_CERTIFICATE_CONFIRM, "b");
         },
         "The passwords do not match.\r\n", certificate.path, true, "stored"},
        {"empty pair",
         [&](QWidget* dialog) {
             // One character typed and removed leaves a field that was edited but is empty, unlike
             // one holding the placeholder. Entering it has emptied the confirmation as well, so
             // the pair is equal and the complaint is about the empty password, not about a
             // mismatch.
             setText(dialog, IDC_LISTEN_CERTIFICATE_PASSWORD, "a");
             QTest::keyClick(Control<QLineEdit>(dialog, IDC_LISTEN_CERTIFICATE_PASSWORD), Qt::Key_Backspace);
         },
         "Invalid password, a password cannot be empty.\r\n", certificate.path, true, "stored"},
        {"missing file",
         [&](QWidget* dialog) { setPath(dialog, "/nonexistent/server.pfx"); },
         "The file '/nonexistent/server.pfx' was not found.", certificate.path, true, "stored"},
        {"no certificate", [&](QWidget* dialog) { setPath(dialog, notCertificate.string()); },
         "The specified certificate is not valid.\r\n", certificate.path, true, "stored"},
        {"another file with its new password",
         [&](QWidget* dialog) {
             // The new path comes first, while the old password is still in place. The thumbprint
             // is expected only after the new password has been typed twice and the focus has left
             // the pair.
             setPath(dialog, other.path);
             setText(dialog, IDC_LISTEN_CERTIFICATE_PASSWORD, "new pass");
             setText(dialog, IDC_LISTEN_CERTIFICATE_CONFIRM, "new pass");
             Control<QLineEdit>(dialog, IDC_LISTEN_ADDRESS_PORT)->setFocus();
             EXPECT_EQ(Text(dialog, IDC_LISTEN_CERTIFICATE_THUMBPRINT), other.thumbprint);
         },
         nullptr, other.path, true, "new pass"},
        {"unprotected: the flag goes, the stored password stays",
         [&](QWidget* dialog) {
             setPath(dialog, open.path);
             untick(dialog);
             // Clearing the box is enough to read the file again, now without a password. The
             // focus need not move first.
             EXPECT_EQ(Text(dialog, IDC_LISTEN_CERTIFICATE_THUMBPRINT), open.thumbprint);
         },
         nullptr, open.path, false, "stored"},
    };
    for (const Case& testCase : cases)
    {
        // A new panel with the same single protected entry for each case, since an accepted edit
        // changes the record.
        PanelPageTest panel(nullptr, [&](CorvaneConfig& config) {
            ClearListenAddresses(config);
            config.m_httpsListenAddresses.GetValue().Add(
                MakeRecord<ListenAddress>(u"10.0.0.1:443", certificate.path, "stored"));
        });
        WhenRunning([&] {
            ASSERT_TRUE(OpenListenAddressesOf(panel, "HTTPS"));
            Select(panel, IDC_SECOND_LISTEN_LIST, 0);
            PanelPageTest::OnNextModal([&](QWidget* dialog) {
                // The dialog is the active window, where the focus moves as the user moves it.
                QApplication::setActiveWindow(dialog);
                EXPECT_EQ(Text(dialog, IDC_LISTEN_CERTIFICATE_PATH), certificate.path);
                EXPECT_EQ(Text(dialog, IDC_LISTEN_CERTIFICATE_PASSWORD), "********");
                // The dialog shows the thumbprint of the stored certificate as it opens, without
                // the delay the page has. It was opened with the stored password, although the
                // field shows only the placeholder.
                EXPECT_EQ(Text(dialog, IDC_LISTEN_CERTIFICATE_THUMBPRINT), certificate.thumbprint);
                testCase.edit(dialog);
                Control<QPushButton>(dialog, IDOK)->click();
                // A dialog still visible after OK has refused the input, which must happen in
                // exactly the cases that expect a message.
                EXPECT_EQ(dialog->isVisible(), testCase.message != nullptr) << testCase.name;
                // A refused dialog has to be cancelled here, because the click on the Edit button
                // returns only when it has closed.
                if (dialog->isVisible())
                    Control<QPushButton>(dialog, IDCANCEL)->click();
            });
            panel.Click(IDC_SECOND_LISTEN_EDIT);
            ASSERT_EQ(panel.messages.size(), testCase.message != nullptr ? 1u : 0u)
                << testCase.name << ": " << (panel.messages.empty() ? "" : panel.messages[0]);
            if (testCase.message != nullptr)
            {
                EXPECT_EQ(panel.messages[0], testCase.message) << testCase.name;
            }
            panel.dialog.EndDialog(IDCANCEL);
        });
        panel.dialog.DoModal();
        // The edited entry keeps its place, so it is still record 0. It is read after the panel
        // was cancelled, because the entry dialog's own OK is what writes it to the configuration
        // in memory.
        const ListenAddress& record = panel.config->m_httpsListenAddresses.GetValue().GetAt(0);
        EXPECT_EQ(Utf8(record.m_certificatePath), testCase.path) << testCase.name;
        EXPECT_EQ(record.m_passwordProtected, testCase.passwordProtected) << testCase.name;
        // In the unprotected case this is still "stored": the flag alone says whether the password
        // is to be used.
        EXPECT_EQ(Utf8(record.m_certificatePassword), testCase.password) << testCase.name;
    }
}
