// The About page in the real dialog: the version line, the FIPS note that follows WireCore's mode at start, the
// two links, and the update button, whose program this machine does not have.

#include "AboutPage.h"

#include "PanelTestDialog.h"

#include "IO/ProductInfo.h"
#include "SSH2/WireCore.h"

#include <QLabel>

TEST(AboutPage, ShowsTheVersionTheModeAndTheLinks)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("About");
        VUnicodeString version;
        FormatProductVersion(version);
        const QString expected = QStringLiteral("Version ") +
                                 QString::fromStdU16String(static_cast<const WCHAR*>(version)) + QStringLiteral("   -   ");
        EXPECT_TRUE(panel.Edit(IDC_ABOUT_VERSION)->text().startsWith(expected))
            << panel.Edit(IDC_ABOUT_VERSION)->text().toStdString();
        EXPECT_TRUE(panel.Edit(IDC_ABOUT_VERSION)->isReadOnly());
        EXPECT_EQ(Control<QLabel>(panel.Page(), IDC_ABOUT_FIPS)->isVisible(), SSH2::IsFipsMode());
        EXPECT_EQ(Control<QLabel>(panel.Page(), IDC_ABOUT_SUPPORT)->text(), QStringLiteral("Contact Support"));
        EXPECT_EQ(Control<QLabel>(panel.Page(), IDC_ABOUT_SUPPORT)->cursor().shape(), Qt::PointingHandCursor);
        // Without the update program beside the panel, the library says it could not start it.
        QTest::mouseClick(Control<QPushButton>(panel.Page(), IDC_ABOUT_UPDATE), Qt::LeftButton);
        EXPECT_EQ(panel.messages.size(), 1u);
        if (!panel.messages.empty())
        {
            EXPECT_NE(panel.messages[0].find("Update could not be initialized"), std::string::npos) << panel.messages[0];
        }
        EXPECT_FALSE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
}

TEST(AboutPage, TheFipsNoteFollowsTheModeGiven)
{
    TestApplication();
    for (const bool fips : {true, false})
    {
        AboutPage page(fips);
        ASSERT_TRUE(page.Create(IDD_ABOUT_PAGE));
        page.GetWidget()->show();
        EXPECT_EQ(Control<QLabel>(page.GetWidget(), IDC_ABOUT_FIPS)->isVisible(), fips);
        page.DestroyWindow();
    }
}
