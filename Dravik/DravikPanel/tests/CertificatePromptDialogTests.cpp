// The question about listen addresses without a certificate: which lists decide it, the dialog's two answers
// with its "Do not ask me again" box, and the panel's start that asks it, shows the page and saves the answer.
#include "CertificatePromptDialog.h"
#include "PanelTestDialog.h"

#include <QLabel>

namespace
{
// Runs the certificate question through real modal dialogs. A test shapes the listen address lists
// with SetCertificates, queues its clicks and checks with WhenRunning and then calls DoModal,
// which returns only once a queued click has closed the dialog; whatever must happen while a
// dialog is open therefore has to be queued before that call. The first test drives the question
// on its own, the second reads the panel's decision without running it, and the last two run the
// panel with the question on top, nesting WhenRunning once for each step that must wait for the
// previous window.
enum Certificates
{
    None,
    All
};

// Every FTPS and HTTPS listen address with a certificate or without one.
void SetCertificates(CorvaneConfig& config, Certificates ftps, Certificates https)
{
    // An empty path is what makes an address count as having no certificate.
    const VUnicodeString path(ftps == All ? u"server.pfx" : u"");
    for (FtpsListenAddressArray* list :
         {&config.m_ftpsImplicitListenAddressesV2.GetValue(), &config.m_ftpsExplicitListenAddressesV2.GetValue()})
    {
        // An empty list gets one address first; otherwise the loop below would set nothing, and
        // None would leave no address that lacks a certificate.
        if (list->GetCount() == 0)
            list->Add(FtpsListenAddress());
        for (size_t i = 0; i < list->GetCount(); ++i)
            list->GetAt(i).m_certificatePath = path;
    }
    HttpListenAddressArray& http = config.m_httpsListenAddresses.GetValue();
    if (http.GetCount() == 0)
        http.Add(ListenAddress());
    for (size_t i = 0; i < http.GetCount(); ++i)
        http.GetAt(i).m_certificatePath = VUnicodeString(https == All ? u"web.pfx" : u"");
}

// Qt gives the modal window on top: the question while it is open, the panel once it has closed,
// and null when no modal dialog runs.
QWidget* ActiveDialog()
{
    return QApplication::activeModalWidget();
}
} // namespace

TEST(CertificatePromptDialog, BothAnswersStoreTheBoxAndEndWithTheirButton)
{
    struct Case
    {
        bool tick;
        int button;
        bool promptAgain;
    };
    // Box and button vary independently: No and Yes with a tick both store false, Yes without one
    // stores true, so the value follows the box alone.
    for (const Case& testCase : {Case {true, IDNO, false}, Case {false, IDYES, true}, Case {true, IDYES, false}})
    {
        PanelConfiguration configuration;
        CorvaneConfigRef config = configuration.Reload();
        // The setting starts as the opposite of what is expected, so the check after DoModal
        // passes only if the dialog wrote it: {true, IDNO, false} starts at true and must end at
        // false.
        config->m_ftpsPromptForCertificatePath.Set(!testCase.promptAgain);
        CertificatePromptDialog prompt(config.Get());
        WhenRunning([&] {
            QWidget* window = prompt.GetWidget();
            EXPECT_EQ(window->windowTitle(), QStringLiteral("Certificate"));
            EXPECT_EQ(Control<QLabel>(window, IDC_CERTIFICATE_PROMPT_TEXT)->text().toStdString(),
                      "You do not have a certificate specified for one or more FTPS and/or HTTPS listen addresses.  "
                      "Not having a certificate specified prevents the server from being able to secure FTP or HTTP "
                      "connections with SSL.");
            // QTest clicks the centre of a widget by default, which on a wide check box can lie
            // beyond its label, where the click does nothing. A point near the corner hits the
            // box.
            if (testCase.tick)
                QTest::mouseClick(Control<QCheckBox>(window, IDC_CERTIFICATE_PROMPT_DO_NOT_ASK), Qt::LeftButton,
                                  Qt::NoModifier, QPoint(5, 5));
            QTest::mouseClick(Control<QPushButton>(window, testCase.button), Qt::LeftButton);
        });
        EXPECT_EQ(prompt.DoModal(), testCase.button);
        EXPECT_EQ(config->m_ftpsPromptForCertificatePath.GetValue(), testCase.promptAgain) << testCase.button;
    }
}

TEST(CertificatePromptDialog, TheFtpsListsAreLookedAtBeforeTheHttpsOne)
{
    struct Case
    {
        Certificates ftps;
        Certificates https;
        ControlPanelDialog::CertificatePromptKind kind;
    };
    for (const Case& testCase : {Case {None, All, ControlPanelDialog::CertificatePromptFtps},
                                 Case {None, None, ControlPanelDialog::CertificatePromptFtps},
                                 Case {All, None, ControlPanelDialog::CertificatePromptHttps},
                                 Case {All, All, ControlPanelDialog::CertificatePromptNone}})
    {
        PanelConfiguration configuration;
        PanelDialog panel(configuration);
        SetCertificates(*panel.config.Get(), testCase.ftps, testCase.https);
        // The kind can be read straight after the check; the panel's loop is not needed.
        panel.dialog.CheckListenCertificates();
        EXPECT_EQ(panel.dialog.GetCertificatePromptKind(), testCase.kind);
    }
    // One FTPS address without a certificate among others that have one is enough.
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    SetCertificates(*panel.config.Get(), All, All);
    // Every other address has a path by now, so this default one, in the second FTPS list, is the
    // only possible reason for the FTPS kind.
    panel.config->m_ftpsExplicitListenAddressesV2.GetValue().Add(FtpsListenAddress());
    panel.dialog.CheckListenCertificates();
    EXPECT_EQ(panel.dialog.GetCertificatePromptKind(), ControlPanelDialog::CertificatePromptFtps);
}

TEST(CertificatePromptDialog, AtStartYesShowsTheHttpsListenAddressesAndNotAskingAgainIsSavedAtOnce)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    // All FTPS addresses have a certificate, so the question is about HTTPS and Yes must lead to
    // the HTTPS page.
    SetCertificates(*panel.config.Get(), All, None);
    panel.dialog.EnableCertificatePrompt();
    WhenRunning([&] {
        // The question comes once the window is up, after what its loop was given first.
        WhenRunning([&] {
            QWidget* prompt = ActiveDialog();
            // Without the question, the controls below would be looked for in the panel itself.
            ASSERT_NE(prompt, panel.Window());
            QTest::mouseClick(Control<QCheckBox>(prompt, IDC_CERTIFICATE_PROMPT_DO_NOT_ASK), Qt::LeftButton,
                              Qt::NoModifier, QPoint(5, 5));
            QTest::mouseClick(Control<QPushButton>(prompt, IDYES), Qt::LeftButton);
            // Queued once more, so that the checks run after the question has closed and the panel
            // has acted on the answer.
            WhenRunning([&] {
                QTreeWidgetItem* current = panel.Tree()->currentItem();
                EXPECT_EQ(current->text(0), QStringLiteral("Listen Addresses"));
                EXPECT_EQ(current->parent()->text(0), QStringLiteral("HTTPS"));
                // Read while the panel is still open and neither OK nor Apply was pressed; the
                // check after DoModal then shows that Cancel does not take it back.
                EXPECT_EQ(configuration.Dword(u"FTPS Prompt For Certificate Path"), 0u);
                panel.Click(IDCANCEL);
            });
        });
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    EXPECT_TRUE(panel.messages.empty());
    EXPECT_EQ(configuration.Dword(u"FTPS Prompt For Certificate Path"), 0u);
}

TEST(CertificatePromptDialog, AtStartNoLeavesThePageAndTheSettingsAndASwitchedOffQuestionIsNotAsked)
{
    {
        PanelConfiguration configuration;
        PanelDialog panel(configuration);
        SetCertificates(*panel.config.Get(), None, None);
        panel.dialog.EnableCertificatePrompt();
        WhenRunning([&] {
            WhenRunning([&] {
                QWidget* prompt = ActiveDialog();
                ASSERT_NE(prompt, panel.Window());
                QTest::mouseClick(Control<QPushButton>(prompt, IDNO), Qt::LeftButton);
                WhenRunning([&] {
                    // This is the page the panel opened with, so No has moved nothing.
                    EXPECT_EQ(panel.Tree()->currentItem()->text(0), QStringLiteral("Common"));
                    panel.Click(IDCANCEL);
                });
            });
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
        // The question stays on.
        EXPECT_NE(configuration.Dword(u"FTPS Prompt For Certificate Path"), 0u);
    }
    PanelConfiguration configuration;
    // Stored before the panel is built from this configuration.
    configuration.Key()->SetDword(u"FTPS Prompt For Certificate Path", 0);
    PanelDialog panel(configuration);
    // These lists would call for the FTPS question, so only the stored 0 can keep it away.
    SetCertificates(*panel.config.Get(), None, None);
    panel.dialog.EnableCertificatePrompt();
    WhenRunning([&] {
        // The same depth at which the question was already open in the runs above, so finding the
        // panel on top here means that it was not asked.
        WhenRunning([&] {
            EXPECT_EQ(ActiveDialog(), panel.Window());
            // Should the question come all the same, it is answered so that the test ends.
            if (ActiveDialog() != panel.Window())
                QTest::mouseClick(Control<QPushButton>(ActiveDialog(), IDNO), Qt::LeftButton);
            panel.Click(IDCANCEL);
        });
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}
