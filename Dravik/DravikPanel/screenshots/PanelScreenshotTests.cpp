// The control panel on a real X server (Xvfb): every page of its dialog saved as a PNG for a person to look at and
// checked as the kit's dialogs are (ScreenshotChecks.h), and the question about listen addresses without a
// certificate, which the panel asks as it opens, read back from the screen.

#include "PanelTestDialog.h"
#include "ScreenshotChecks.h"

#include "Config/ListenAddress.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <string>

namespace
{
QString ScreenshotFolder()
{
    const QString folder = QString::fromUtf8(DRAVIK_SCREENSHOT_FOLDER);
    QDir().mkpath(folder);
    return folder;
}

// The share of the window's pixels on the screen that are black: a window that was never painted is all black.
double BlackShareOnScreen(QWidget* window)
{
    const QImage shown = QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage();
    if (shown.isNull() || shown.width() == 0 || shown.height() == 0)
        return 1.0;
    long black = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if ((shown.pixel(x, y) & 0xFFFFFF) == 0)
                ++black;
    return static_cast<double>(black) / (static_cast<double>(shown.width()) * shown.height());
}
} // namespace

TEST(PanelScreenshots, EveryPageOfTheDialog)
{
    PanelConfiguration configuration;
    // Every page is in the tree: the user database's and the domain controller user's too.
    configuration.Key()->SetDword(u"Enable User Database", 1);
    configuration.Key()->SetDword(u"Enable Domain Controller User", 1);
    PanelDialog panel(configuration);
    WhenRunning([&] {
        QWidget* window = panel.Window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const QString folder = ScreenshotFolder();
        int index = 0;
        for (QTreeWidgetItem* item = panel.Tree()->topLevelItem(0); item != nullptr; item = panel.Tree()->itemBelow(item))
        {
            panel.Tree()->setCurrentItem(item);
            QTest::qWait(50);
            QString label = item->text(0);
            for (QTreeWidgetItem* parent = item->parent(); parent != nullptr; parent = parent->parent())
                label = parent->text(0) + " - " + label;
            const QString file = QStringLiteral("%1-%2.png").arg(++index, 2, 10, QLatin1Char('0')).arg(label);
            EXPECT_TRUE(window->grab().save(folder + "/" + QString(file).replace(QLatin1Char('/'), QLatin1Char('_'))));
            EXPECT_EQ(ScreenshotChecks::Faults(window), "") << label.toStdString();
        }
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}

// The question comes as the window opens; it is painted like every other box, with no key pressed.
TEST(PanelScreenshots, TheCertificateQuestionAtStartIsPainted)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    panel.config->m_ftpsExplicitListenAddressesV2.GetValue().Add(FtpsListenAddress());
    panel.dialog.EnableCertificatePrompt();
    // The first step only schedules the second: the question's box is next in the loop, and a first step that
    // ran the loop itself (waiting for the window, say) would open the box inside it, with no step left to answer it.
    WhenRunning([&] {
        WhenRunning([&] {
            QWidget* prompt = QApplication::activeModalWidget();
            ASSERT_NE(prompt, nullptr);
            ASSERT_NE(prompt, panel.Window());
            ASSERT_TRUE(QTest::qWaitForWindowExposed(prompt));
            QTest::qWait(200);
            QGuiApplication::primaryScreen()->grabWindow(prompt->winId()).save(ScreenshotFolder() +
                                                                               "/CertificateQuestion.png");
            EXPECT_LT(BlackShareOnScreen(prompt), 0.5);
            EXPECT_EQ(ScreenshotChecks::Faults(prompt), "");
            QTest::mouseClick(Control<QPushButton>(prompt, IDNO), Qt::LeftButton);
            WhenRunning([&] { panel.Click(IDCANCEL); });
        });
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}
