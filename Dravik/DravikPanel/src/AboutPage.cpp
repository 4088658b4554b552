/*
 * Fills and runs a property page that displays the version line, two link labels and a FIPS
 * notice, and starts the update program from a button. BuildAboutPage creates the controls for the
 * dialog template and gives each its id. The AboutPage methods afterwards reach the controls by
 * those ids, so both sides must agree on them. The version shown and the version handed to the
 * update program both come from FormatProductVersion.
 */
#include "AboutPage.h"

#include "Core/VPath.h"
#include "IO/ProductInfo.h"
#include "Mfc/Ddx.h"
#include "PanelKit/ShellHelpers.h"
#include "Win32/File.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace
{
constexpr const WCHAR* kWebSite = u"https://www.felmora.com/";
constexpr const WCHAR* kSupportPage = u"https://www.felmora.com/support/";
// What this build is released as, after its version number.
constexpr const WCHAR* kReleaseLabel = u"Linux release";

void BuildAboutPage(QWidget* window)
{
    // Column 0 holds the pictures and column 1 the texts. The first picture spans rows 0 and 1,
    // and the stretch on the empty row 5 keeps the rest at the top.
    auto* grid = new QGridLayout(window);
    const QIcon logo = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    auto* picture = new QLabel(window);
    picture->setPixmap(logo.pixmap(48, 48));
    SetDlgCtrlID(picture, IDC_ABOUT_LOGO);
    grid->addWidget(picture, 0, 0, 2, 1);
    auto* version = new QLineEdit(window);
    version->setReadOnly(true);
    SetDlgCtrlID(version, IDC_ABOUT_VERSION);
    grid->addWidget(version, 0, 1);
    auto* webSite = new QLabel(QString::fromStdU16String(kWebSite), window);
    SetDlgCtrlID(webSite, IDC_ABOUT_WEB_SITE);
    grid->addWidget(webSite, 1, 1);
    auto* support = new QLabel(QStringLiteral("Contact Support"), window);
    SetDlgCtrlID(support, IDC_ABOUT_SUPPORT);
    grid->addWidget(support, 2, 1);
    auto* secondLogo = new QLabel(window);
    secondLogo->setPixmap(QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(32, 32));
    SetDlgCtrlID(secondLogo, IDC_ABOUT_SECOND_LOGO);
    grid->addWidget(secondLogo, 3, 0);
    auto* fips = new QLabel(QStringLiteral("FIPS Mode On"), window);
    SetDlgCtrlID(fips, IDC_ABOUT_FIPS);
    grid->addWidget(fips, 3, 1);
    auto* update = new QPushButton(QStringLiteral("&Update Now..."), window);
    SetDlgCtrlID(update, IDC_ABOUT_UPDATE);
    grid->addWidget(update, 4, 1, Qt::AlignLeft);
    grid->setRowStretch(5, 1);
}
DRAVIK_DIALOG_TEMPLATE(1010, u"About\nAbout Dravik", WS_CHILD, BuildAboutPage);
} // namespace

AboutPage::AboutPage(bool fipsMode)
    : VPropertyTreePage(IDD_ABOUT_PAGE), m_fipsMode(fipsMode), m_webSite(kWebSite), m_support(kSupportPage)
{
}

VUnicodeString AboutPage::VersionText()
{
    VUnicodeString version;
    FormatProductVersion(version);
    VUnicodeString text;
    text.Format(u"Version %1   -   %2", static_cast<const WCHAR*>(version), kReleaseLabel);
    return text;
}

BOOL AboutPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    // The label's text is fixed in the template, so the mode is told by showing or hiding it. The
    // version field is empty until the next line fills it.
    GetDlgItem(IDC_ABOUT_FIPS)->ShowWindow(m_fipsMode ? SW_SHOW : SW_HIDE);
    GetDlgItem(IDC_ABOUT_VERSION)->SetWindowText(VersionText());
    return TRUE;
}

void AboutPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    // The two members take over labels that the template has created, so the ids here must exist
    // in BuildAboutPage.
    DDX_Control(exchange, IDC_ABOUT_WEB_SITE, m_webSite);
    DDX_Control(exchange, IDC_ABOUT_SUPPORT, m_support);
}

BOOL AboutPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // The low word of wParam is the control and the high word its notification; other
    // notifications from the same button go on to the base class.
    if (LOWORD(wParam) == IDC_ABOUT_UPDATE && HIWORD(wParam) == BN_CLICKED)
    {
        OnUpdateNow();
        return TRUE;
    }
    return VPropertyTreePage::OnCommand(wParam, lParam);
}

void AboutPage::OnUpdateNow()
{
    // The update program learns whether this installation has the FTPS service beside the panel.
    const VUnicodeString ftps = VJoinPath(VGetModuleDirectory(), u"dravik-ftps.exe");
    // A failed query of any kind counts as the service being absent, which sends ftps=0.
    const bool hasFtps = GetFileAttributesW(ftps) != INVALID_FILE_ATTRIBUTES;
    VUnicodeString version;
    FormatProductVersion(version);
    StartFelmoraUpdate(hasFtps ? "ssh2=1;ftps=1" : "ssh2=1;ftps=0", version, u"Dravik");
}
