#pragma once
// The location subconfigurations ("Subconfiguration Network Map"): an ordered list of addresses and networks, each
// with the subconfiguration file a client from there gets. The server takes the first entry that matches the
// client, so the order is what the list means; entries are added, edited, deleted and moved here, and a host name or
// address can be tried against the list as it stands on the page.

#include "VListCtrl.h"

#include "Config/CorvaneConfig.h"
#include "Config/SubconfigurationMaps.h"
#include "PanelKit/VPropertyTreePage.h"

#define IDD_SUBCONFIG_LOCATION_PAGE 1166
#define IDC_SUBCONFIG_LOCATION_LIST 1007
#define IDC_SUBCONFIG_LOCATION_TEST 1008
#define IDC_SUBCONFIG_LOCATION_UP 1009
#define IDC_SUBCONFIG_LOCATION_DOWN 1010
#define IDC_SUBCONFIG_LOCATION_ADD 1011
#define IDC_SUBCONFIG_LOCATION_EDIT 1012
#define IDC_SUBCONFIG_LOCATION_DELETE 1013
#define IDC_SUBCONFIG_LOCATION_TEST_HOST 1014
#define IDC_SUBCONFIG_LOCATION_TEST_RESULT 1016

class SubconfigLocationPage : public VPropertyTreePage
{
public:
    explicit SubconfigLocationPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL PreTranslateMessage(MSG* message) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    int InsertRow(int index, const NetmaskConfigItem& item);
    void UpdateButtons();
    // Runs the location dialog on the entry (null: a new one); false when it was cancelled or made no entry.
    bool RunLocationDialog(const NetmaskConfigItem* entry, NetmaskConfigItem& item);
    void OnAdd();
    void OnEdit();
    void OnDelete();
    void MoveSelected(int offset);
    void RunTest();

    CorvaneConfigRef m_config;
    NetmaskConfigArray m_entries;
    CStringW m_hostText;
    VListCtrl m_list;
    CWnd m_upButton;
    CWnd m_downButton;
    CWnd m_editButton;
    CWnd m_deleteButton;
    CWnd m_testButton;
};
