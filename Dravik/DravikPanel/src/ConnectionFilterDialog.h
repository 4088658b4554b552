#pragma once
// One rule of a connection or port-forward filter list, added or edited: its action, type, address (with a mask
// for a network), port and comment, checked and turned into the rule text the filter settings store. The page
// takes nothing from the dialog but that text, from which it makes the rule as the server does.

#include "Core/VUnicodeString.h"
#include "PanelKit/VDialog.h"

class ConnectionFilterListEntry;

#define IDD_CONNECTION_FILTER 1009
#define IDC_FILTER_EXPLANATION 1026
#define IDC_FILTER_ALLOW 1017
#define IDC_FILTER_DENY 1018
#define IDC_FILTER_TYPE 1013
#define IDC_FILTER_ADDRESS_LABEL 1023
#define IDC_FILTER_ADDRESS 1020
#define IDC_FILTER_MASK_LABEL 1028
#define IDC_FILTER_MASK 1021
#define IDC_FILTER_PORT_GROUP 1027
#define IDC_FILTER_ANY_PORT 1014
#define IDC_FILTER_ONE_PORT 1015
#define IDC_FILTER_PORT 1004
#define IDC_FILTER_COMMENT 1019

// Which list a filter page and its rule dialog edit.
enum FilterMode
{
    ConnectionFilterMode = 1,
    PortForwardFilterMode = 2
};

class ConnectionFilterDialog : public VDialog
{
public:
    enum Type
    {
        IpAddressType = 0,
        HostnameType = 1,
        NetmaskType = 2,
        DomainType = 3
    };

    // entry: the rule being edited (not owned), or null for a new one.
    ConnectionFilterDialog(int mode, const ConnectionFilterListEntry* entry, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    // The rule text of the fields as typed: "type,access,address,port", then "," and the comment when there is one.
    VUnicodeString GetRuleText() const;

private:
    void OnTypeChange();

    int m_action;
    int m_type;
    VUnicodeString m_address;
    VUnicodeString m_mask;
    int m_portChoice;
    VUnicodeString m_port;
    VUnicodeString m_comment;
    int m_mode;
    const ConnectionFilterListEntry* m_entry;
};
