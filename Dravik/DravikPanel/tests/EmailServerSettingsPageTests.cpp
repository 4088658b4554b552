// The Email Server page in the panel's dialog: the SMTP settings it shows and saves, and its test mail sent by
// the real mail helper to an SMTP sink on loopback.
#include "EmailServerSettingsPage.h"
#include "PanelTestDialog.h"

#include "DravikProcess.h"
#include "SmtpSink.h"
#include "TestSystemRoot.h"

#include "Core/VBlowfishString.h"

#include <QLabel>
#include <QPlainTextEdit>

#include <dirent.h>
#include <unistd.h>

#include <chrono>

namespace
{
// The path ends in the configuration's name, so tests whose configurations have different names
// get different folders. Calling it again is harmless, because create_directories accepts a folder
// that already exists.
std::filesystem::path TestFolder()
{
    const std::filesystem::path folder = std::filesystem::path(TestSystemRoot()) / "mail" / Utf8(PanelConfiguration::Name());
    std::filesystem::create_directories(folder);
    return folder;
}

// Writes straight to the configuration's key, so call it before the PanelDialog is built from that
// configuration. The default user and password are the pair the sink in the mail delivery test is
// given as "mailer:Relay-Secret 9"; change them together.
void StoreSmtpSettings(PanelConfiguration& configuration, const std::string& address, unsigned port, bool tls,
                       const std::string& user = "mailer", const std::string& password = "Relay-Secret 9")
{
    VProfileKey* key = configuration.Key();
    key->SetString(u"SMTP Address", VUnicodeString(address.c_str()));
    key->SetDword(u"SMTP Port", port);
    key->SetDword(u"SMTP Enable TLS", tls ? 1 : 0);
    // The user name goes through Protected just as the password does, while address, port and the
    // TLS flag are stored as they are.
    key->SetString(u"SMTP Username", VUnicodeString(Protected(user).c_str()));
    key->SetString(u"SMTP Password", VUnicodeString(Protected(password).c_str()));
}

// The mail helpers this process started that have not ended.
int RunningMailHelpers()
{
    int running = 0;
    DIR* processes = opendir("/proc");
    // The listing also has entries that are no processes. They need no filter: either there is no
    // stat file to read, or its fields fail the name test below. A process that ends between
    // readdir and the open is skipped in the same way.
    while (dirent* entry = readdir(processes))
    {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid;
        std::string name;
        std::string state;
        int parent = 0;
        // The fields of /proc/<pid>/stat start with the pid, the name in parentheses, the state
        // and the parent's pid. Reading by whitespace works for this name because it has no space
        // in it. A zombie (state Z) has ended and merely waits to be reaped, so it does not count.
        if (stat >> pid >> name >> state >> parent && parent == getpid() && name == "(mailrun)" && state != "Z")
            ++running;
    }
    closedir(processes);
    return running;
}

// Showing the page is part of construction, so build this inside the steps that run with the
// dialog open. It keeps a reference to the panel, which must outlive it.
struct EmailPage
{
    explicit EmailPage(PanelDialog& panel) : panel(panel) { panel.Show("Email Server"); }

    QLabel* Result() { return Control<QLabel>(panel.Page(), IDC_TEST_RESULT); }
    QPushButton* Send() { return Control<QPushButton>(panel.Page(), IDC_TEST_SEND); }
    // Subject and body are left alone, so a test that does not set them sends the page's own
    // defaults.
    void FillTest(const char* from, const char* to)
    {
        panel.Type(IDC_TEST_FROM, from);
        panel.Type(IDC_TEST_TO, to);
    }
    // Clicks "Send Test Email" and waits, the window working, for the result of the mail helper.
    QString SendAndWait(int milliseconds = 30000)
    {
        QTest::mouseClick(Send(), Qt::LeftButton);
        // The button is disabled while a test mail is under way and comes back with the result,
        // which makes it the signal to wait for. If the time runs out the test is marked as
        // failed, and whatever text stands there is returned.
        EXPECT_TRUE(QTest::qWaitFor([this] { return Send()->isEnabled(); }, milliseconds));
        return Result()->text();
    }

    PanelDialog& panel;
};
} // namespace

// The mask has eight characters and the stored password fourteen, so the edit does not give away
// its length either. The steps run inside DoModal, and what was saved is checked after it returns.
TEST(EmailServerSettingsPage, ShowsTheSettingsWithThePasswordHiddenAndSavesTheEdits)
{
    PanelConfiguration configuration;
    StoreSmtpSettings(configuration, "smtp.example.org", 587, true);
    PanelDialog panel(configuration);
    WhenRunning([&] {
        EmailPage page(panel);
        EXPECT_EQ(panel.Edit(IDC_SMTP_ADDRESS)->text(), QStringLiteral("smtp.example.org"));
        EXPECT_EQ(panel.Edit(IDC_SMTP_PORT)->text(), QStringLiteral("587"));
        EXPECT_EQ(panel.Edit(IDC_SMTP_USERNAME)->text(), QStringLiteral("mailer"));
        // The stored password never reaches its edit.
        EXPECT_EQ(panel.Edit(IDC_SMTP_PASSWORD)->text(), QStringLiteral("********"));
        EXPECT_EQ(panel.Edit(IDC_SMTP_PASSWORD)->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(panel.Check(IDC_SMTP_TLS)->isChecked());
        EXPECT_EQ(panel.Edit(IDC_TEST_FROM)->text(), QString());
        EXPECT_EQ(panel.Edit(IDC_TEST_SUBJECT)->text(), QStringLiteral("Dravik SMTP Test"));
        EXPECT_EQ(Control<QPlainTextEdit>(panel.Page(), IDC_TEST_BODY)->toPlainText(), QStringLiteral("Dravik SMTP Test"));
        EXPECT_TRUE(page.Send()->isEnabled());
        // Filling the fields from the settings is no edit, so Apply must still be off here.
        EXPECT_FALSE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());

        // The test fields are no settings: typing there changes nothing to save, and empty ones never block Apply.
        panel.Type(IDC_TEST_SUBJECT, "Something else");
        EXPECT_FALSE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Type(IDC_SMTP_ADDRESS, "relay.example.org");
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // 65535 is the highest port the page accepts, so this is also the upper edge of its range
        // check.
        panel.Type(IDC_SMTP_PORT, "65535");
        panel.Type(IDC_SMTP_USERNAME, "relay");
        QTest::mouseClick(panel.Check(IDC_SMTP_TLS), Qt::LeftButton);
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_TRUE(panel.messages.empty());
        // Apply has already saved, so cancelling afterwards must not take the edits back.
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    CorvaneConfigRef saved = configuration.Reload();
    EXPECT_EQ(Utf8(saved->m_smtpAddress.GetValue()), "relay.example.org");
    EXPECT_EQ(saved->m_smtpPort.GetValue(), 65535);
    EXPECT_EQ(Utf8(saved->m_smtpUsername.GetValue()), "relay");
    // The other fields were saved while the password edit still held the mask. The old password
    // must survive that; storing the edit's text would have left eight asterisks here.
    EXPECT_EQ(Utf8(saved->m_smtpPassword.GetValue()), "Relay-Secret 9");
    EXPECT_FALSE(saved->m_smtpEnableTls.GetValue());
}

// The refusal must leave the dialog open with the focus on the port, since the same steps go on to
// correct it and press OK.
TEST(EmailServerSettingsPage, ATypedPasswordIsStoredEncipheredAndAPortOfZeroIsRefused)
{
    PanelConfiguration configuration;
    StoreSmtpSettings(configuration, "smtp.example.org", 25, false);
    PanelDialog panel(configuration);
    WhenRunning([&] {
        EmailPage page(panel);
        panel.Type(IDC_SMTP_PORT, "0");
        panel.Click(IDC_PROPERTY_APPLY);
        ASSERT_EQ(panel.messages.size(), 1u);
        EXPECT_NE(panel.messages[0].find("from 1 to 65535"), std::string::npos) << panel.messages[0];
        EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(IDC_SMTP_PORT));
        panel.Type(IDC_SMTP_PORT, "2525");
        panel.Type(IDC_SMTP_PASSWORD, "new secret");
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    VUnicodeString stored;
    // This reads the raw value from the key, because the configuration's accessor already gives
    // the password in plain text and would hide whether it was enciphered.
    configuration.key.Reopen(true)->GetString(u"SMTP Password", stored);
    EXPECT_EQ(Utf8(stored).find("new secret"), std::string::npos);
    EXPECT_EQ(Utf8(VDecryptBlowfishString(stored)), "new secret");
    EXPECT_EQ(configuration.Dword(u"SMTP Port"), 2525u);
}

// Each case has one fault, so message and focus can be tied to a single field.
TEST(EmailServerSettingsPage, ATestWithBadFieldsIsRefusedBeforeTheHelperStarts)
{
    struct Case
    {
        const char* server;
        const char* from;
        const char* to;
        const char* message;
        int focus;
    };
    // The second case, for example, has a server and a recipient but an empty From: the page must
    // show the From message, put the focus on IDC_TEST_FROM and start no helper.
    const Case cases[] = {
        {"", "sender@example.org", "desk@example.org", "The Server address cannot be empty.", IDC_SMTP_ADDRESS},
        {"127.0.0.1", "", "desk@example.org", "The From field cannot be empty.", IDC_TEST_FROM},
        {"127.0.0.1", "sender@example.org", "", "The To field cannot be empty.", IDC_TEST_TO},
        {"127.0.0.1", "a@example.org, b@example.org", "desk@example.org",
         "Only one e-mail can be specified in the 'From' field.", IDC_TEST_FROM},
        {"127.0.0.1", "sender@example.org", "desk", "E-mail addresses must be in user@domain form.", IDC_TEST_TO},
    };
    for (const Case& testCase : cases)
    {
        // A new dialog for each case starts with no messages, which the count of one below relies
        // on.
        PanelConfiguration configuration;
        StoreSmtpSettings(configuration, "smtp.example.org", 25, false);
        PanelDialog panel(configuration);
        WhenRunning([&] {
            EmailPage page(panel);
            // The server is typed but not applied. The test must judge this text and not the
            // stored smtp.example.org, or the case with the empty server would pass the check.
            panel.Type(IDC_SMTP_ADDRESS, testCase.server);
            page.FillTest(testCase.from, testCase.to);
            QTest::mouseClick(page.Send(), Qt::LeftButton);
            ASSERT_EQ(panel.messages.size(), 1u) << testCase.message;
            EXPECT_EQ(panel.messages[0], testCase.message);
            EXPECT_EQ(panel.Window()->focusWidget(), FindDlgItem(panel.Page(), testCase.focus)) << testCase.message;
            EXPECT_EQ(RunningMailHelpers(), 0) << testCase.message;
            EXPECT_EQ(page.Result()->text(), QString()) << testCase.message;
            EXPECT_TRUE(page.Send()->isEnabled()) << testCase.message;
            // The test's own exchange writes nothing to the settings.
            EXPECT_EQ(Utf8(panel.config->m_smtpAddress.GetValue()), "smtp.example.org") << testCase.message;
            panel.Click(IDCANCEL);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    }
}

// The password edit shows just the mask, so the login can succeed only if the page hands the
// helper the stored password.
TEST(EmailServerSettingsPage, TheTestMailReachesTheServerAsTypedWithTheStoredPassword)
{
    // Port 0 leaves the choice of the port open; the one in use is read back from Port() and
    // stored in the settings.
    SmtpSink sink("plain", "127.0.0.1", 0, TestFolder(), "mailer:Relay-Secret 9");
    ASSERT_NE(sink.Port(), 0);
    PanelConfiguration configuration;
    StoreSmtpSettings(configuration, "127.0.0.1", static_cast<unsigned>(sink.Port()), false);
    PanelDialog panel(configuration);
    WhenRunning([&] {
        EmailPage page(panel);
        page.FillTest("sender@example.org", "desk@example.org");
        panel.Type(IDC_TEST_SUBJECT, "Panel check");
        Control<QPlainTextEdit>(panel.Page(), IDC_TEST_BODY)->setPlainText(QStringLiteral("First line\nSecond line"));
        QTest::mouseClick(page.Send(), Qt::LeftButton);
        // The click has returned but the window has not worked since, so the text of the running
        // test is still there to be seen.
        EXPECT_EQ(page.Result()->text(), QStringLiteral("Testing..."));
        EXPECT_FALSE(page.Send()->isEnabled());
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.Send()->isEnabled(); }, 30000));
        EXPECT_EQ(page.Result()->text().toStdString(), "The operation succeeded.");
        EXPECT_TRUE(panel.messages.empty());
        // The test is no change to save.
        EXPECT_FALSE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    const std::vector<std::string> messages = sink.Messages(1);
    ASSERT_EQ(messages.size(), 1u);
    const std::string& message = messages[0];
    // Each header is matched together with its line end, so a longer value that merely starts with
    // the expected one does not pass.
    EXPECT_NE(message.find("X-Sink-From: sender@example.org\r\n"), std::string::npos) << message;
    EXPECT_NE(message.find("X-Sink-To: desk@example.org\r\n"), std::string::npos) << message;
    EXPECT_NE(message.find("X-Sink-Auth: yes\r\n"), std::string::npos) << message;
    EXPECT_NE(message.find("\r\nSubject: Panel check\r\n"), std::string::npos) << message;
    // The empty line ends the headers, so this finds the text at the start of the body. The line
    // break typed as \n must arrive as \r\n, which SMTP requires.
    EXPECT_NE(message.find("\r\n\r\nFirst line\r\nSecond line"), std::string::npos) << message;
}

// The settings ask for TLS and the sink is a plain one, so the send has to fail.
TEST(EmailServerSettingsPage, TheHelpersFailureTextIsShownWhenTheServerOffersNoTls)
{
    SmtpSink sink("plain", "127.0.0.1", 0, TestFolder());
    ASSERT_NE(sink.Port(), 0);
    PanelConfiguration configuration;
    StoreSmtpSettings(configuration, "127.0.0.1", static_cast<unsigned>(sink.Port()), true, "", "");
    PanelDialog panel(configuration);
    WhenRunning([&] {
        EmailPage page(panel);
        page.FillTest("sender@example.org", "desk@example.org");
        const QString result = page.SendAndWait();
        // Only the fixed start is compared; the code and the text after 0x are left open.
        EXPECT_TRUE(result.startsWith(QStringLiteral("Failed to send email (0x"))) << result.toStdString();
        EXPECT_TRUE(page.Send()->isEnabled());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    // Nothing may have been delivered: falling back to an unencrypted send would show up here as a
    // message.
    EXPECT_TRUE(sink.Messages(0, 0).empty());
}

TEST(EmailServerSettingsPage, AServerThatNeverAnswersTimesOutAfterTenSecondsAndTheHelperIsEnded)
{
    SmtpSink mute("mute", "127.0.0.1", 0, TestFolder());
    ASSERT_NE(mute.Port(), 0);
    PanelConfiguration configuration;
    StoreSmtpSettings(configuration, "127.0.0.1", static_cast<unsigned>(mute.Port()), false, "", "");
    PanelDialog panel(configuration);
    WhenRunning([&] {
        EmailPage page(panel);
        page.FillTest("sender@example.org", "desk@example.org");
        // A steady clock is not moved by changes to the system time, so the measured wait can be
        // trusted.
        const auto start = std::chrono::steady_clock::now();
        QTest::mouseClick(page.Send(), Qt::LeftButton);
        // Half a second lets the helper start and is far below the ten-second limit, so exactly
        // one must be running now.
        QTest::qWait(500);
        EXPECT_EQ(RunningMailHelpers(), 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.Send()->isEnabled(); }, 30000));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(page.Result()->text().toStdString(), "Sending email timed out.");
        // The lower bound is 100 milliseconds under ten seconds to allow for the inaccuracy of
        // timers.
        EXPECT_GE(waited, std::chrono::milliseconds(9900));
        // The page may give its result a moment before the helper is gone, hence a wait here and
        // not a single look.
        EXPECT_TRUE(QTest::qWaitFor([] { return RunningMailHelpers() == 0; }, 5000));
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}

TEST(EmailServerSettingsPage, AResultAfterTheDialogWentChangesNothing)
{
    SmtpSink sink("plain", "127.0.0.1", 0, TestFolder());
    ASSERT_NE(sink.Port(), 0);
    {
        // The inner block destroys the dialog and the configuration before the sink is asked, so
        // the helper's result arrives with both gone.
        PanelConfiguration configuration;
        StoreSmtpSettings(configuration, "127.0.0.1", static_cast<unsigned>(sink.Port()), false, "", "");
        PanelDialog panel(configuration);
        WhenRunning([&] {
            EmailPage page(panel);
            page.FillTest("sender@example.org", "desk@example.org");
            QTest::mouseClick(page.Send(), Qt::LeftButton);
            panel.Click(IDCANCEL);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    }
    // The helper still sends the mail; its result, once it comes, finds no page.
    EXPECT_EQ(sink.Messages(1).size(), 1u);
    EXPECT_TRUE(QTest::qWaitFor([] { return RunningMailHelpers() == 0; }, 10000));
    // The helper has ended, but its result may still be queued for the window's thread. This half
    // second lets it be handled while the test can still notice a use of the page that is gone.
    QTest::qWait(500);
}
