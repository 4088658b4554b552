#pragma once
// One ordered list of filter rules: which clients may connect ("Connection Filter Table V2") or which targets port
// forwarding may reach ("Port Forward Filter Table V2"). The first rule that matches decides. Rules are added,
// edited, deleted and moved here, and a host name or address can be tried against them as they stand on the page.
// A stored rule that makes no valid entry stays in its place as an invalid row, written back as it was, until the
// administrator deletes it.

#include "VListCtrl.h"

#include "Config/ConnectionFilterList.h"
#include "Config/CorvaneConfig.h"
#include "PanelKit/VPropertyTreePage.h"

#include <memory>
#include <vector>

#define IDD_CONNECTION_FILTER_PAGE 1005
#define IDC_FILTER_LIST 1007
#define IDC_FILTER_UP 1009
#define IDC_FILTER_DOWN 1010
#define IDC_FILTER_ADD 1011
#define IDC_FILTER_EDIT 1012
#define IDC_FILTER_DELETE 1013
#define IDC_FILTER_TEST_HOSTNAME 1014
#define IDC_FILTER_TEST_PORT_LABEL 1028
#define IDC_FILTER_TEST_PORT 1004
#define IDC_FILTER_TEST_RESULT 1016
#define IDC_FILTER_TEST 1008

class ConnectionFilterPage : public VPropertyTreePage
{
public:
    // mode: ConnectionFilterMode or PortForwardFilterMode (ConnectionFilterDialog.h).
    ConnectionFilterPage(CorvaneConfig* config, int mode);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL PreTranslateMessage(MSG* message) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    // A stored rule: its entry when it makes one, and its text as stored, which an invalid rule keeps.
    struct Rule
    {
        VUnicodeString text;
        std::unique_ptr<ConnectionFilterListEntry> entry;

        bool IsValid() const { return entry != nullptr && entry->IsValid(); }
        const VUnicodeString& Text() const { return IsValid() ? entry->GetRuleText() : text; }
    };

    ProfileFilterList& Setting();
    int InsertRow(int index, const Rule& rule);
    void UpdateButtons();
    void MoveSelected(int offset);
    void RunTest();
    // Runs the rule dialog on the entry (null: a new rule); false when it was cancelled or its text makes no entry,
    // which is shown.
    bool RunRuleDialog(const ConnectionFilterListEntry* entry, Rule& rule);
    void OnAdd();
    void OnEdit();
    void OnDelete();

    CorvaneConfigRef m_config;
    int m_mode;
    std::vector<Rule> m_entries;
    CStringW m_portText;
    CStringW m_hostText;
    VListCtrl m_list;
    CWnd m_upButton;
    CWnd m_downButton;
    CWnd m_editButton;
    CWnd m_deleteButton;
    CWnd m_testButton;
};
