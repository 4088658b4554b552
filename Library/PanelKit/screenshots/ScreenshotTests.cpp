// Every dialog of the kit on a real X server (Xvfb), saved as a PNG for a person to look at, and checked as
// ScreenshotChecks.h says.

#include "GuiTest.h"
#include "ScreenshotChecks.h"
#include "PanelKit/CreateCertificateDialog.h"
#include "PanelKit/VProgressDialog.h"
#include "PanelKit/VPropertyTreeDialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

namespace
{
// Both sample templates share this page. Each control has the window as its parent, so Qt deletes
// it with the page, and the closing stretch takes the spare height to keep the controls at the
// top.
void BuildSamplePage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("Listen on this address:"), window));
    auto* edit = new QLineEdit(QStringLiteral("0.0.0.0"), window);
    SetDlgCtrlID(edit, 100);
    layout->addWidget(edit);
    auto* check = new QCheckBox(QStringLiteral("Enable the listener"), window);
    SetDlgCtrlID(check, 101);
    layout->addWidget(check);
    layout->addStretch(1);
}
// The numbers 6501 and 6502 must match those the test gives its VPropertyTreePage objects.
DRAVIK_DIALOG_TEMPLATE(6501, u"Server\nServer Settings", WS_CHILD, BuildSamplePage);
DRAVIK_DIALOG_TEMPLATE(6502, u"Listen Addresses\nAddresses the Server Listens On", WS_CHILD, BuildSamplePage);

// Opens the dialog, saves its picture and checks it, then closes it.
void Check(const char* name, CDialog& dialog, const std::function<void()>& close)
{
    // The work is handed over before DoModal, which does not return until the dialog ends; the
    // captured references stay valid meanwhile.
    WhenRunning([&] {
        QWidget* window = dialog.GetWidget();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // Gives the event loop 50 ms to finish painting before the picture is taken.
        QTest::qWait(50);
        const QString folder = QString::fromUtf8(DRAVIK_SCREENSHOT_FOLDER);
        QDir().mkpath(folder);
        // EXPECT rather than ASSERT, so a failed save or check still reaches close() and the modal
        // loop ends.
        EXPECT_TRUE(window->grab().save(folder + "/" + name + ".png"));
        EXPECT_EQ(ScreenshotChecks::Faults(window), "") << name;
        close();
    });
    dialog.DoModal();
}

TEST(Screenshots, EveryDialogOfTheKit)
{
    for (int layout = 0; layout < 3; ++layout)
    {
        VPropertyTreeDialog dialog(u"Server Options", layout, nullptr);
        VPropertyTreePage server(6501);
        VPropertyTreePage listen(6502);
        dialog.AddPage(&server);
        // Hanging the second page under the first gives the tree two levels to draw.
        server.AddPage(&listen);
        const std::string name = "PropertyTreeDialog-" + std::to_string(layout);
        Check(name.c_str(), dialog, [&] { dialog.EndDialog(IDCANCEL); });
    }
    CreateCertificateDialog certificate(u"/tmp/server.pfx", 6);
    Check("CreateCertificateDialog", certificate, [&] { certificate.EndDialog(IDCANCEL); });
    for (const bool titled : {false, true})
    {
        VProgressDialog progress(VUnicodeString(u"Generating the key. This takes a moment."),
                                 VUnicodeString(titled ? u"Generating" : u""));
        // Separate names keep the second picture from overwriting the first.
        Check(titled ? "ProgressDialog" : "ProgressDialog-NoTitle", progress, [&] { progress.EndDialog(IDOK); });
    }
}
}
