#pragma once
// The last page of the tree: the product's version, the maker's web site and support page, whether WireCore runs
// in FIPS mode, and the start of the update program. It edits no setting.

#include "PanelKit/Controls.h"
#include "PanelKit/VPropertyTreePage.h"

#define IDD_ABOUT_PAGE 1010
#define IDC_ABOUT_LOGO 1031
#define IDC_ABOUT_SECOND_LOGO 1009
#define IDC_ABOUT_FIPS 1150
#define IDC_ABOUT_VERSION 1264
#define IDC_ABOUT_UPDATE 1342
#define IDC_ABOUT_WEB_SITE 1398
#define IDC_ABOUT_SUPPORT 1399

class AboutPage : public VPropertyTreePage
{
public:
    // fipsMode: WireCore's mode when the dialog is built; the page does not follow later changes.
    explicit AboutPage(bool fipsMode);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    // The version line: "Version <version>   -   <release>".
    static VUnicodeString VersionText();

private:
    void OnUpdateNow();

    bool m_fipsMode;
    VStaticURL m_webSite;
    VStaticURL m_support;
};
