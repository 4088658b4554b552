#pragma once
// One location of the location subconfigurations, added or edited: a single address or a network (address and
// mask), and the subconfiguration file its clients get. OK checks the address, the file and the entry they make.

#include "Core/VUnicodeString.h"
#include "PanelKit/VDialog.h"

class NetmaskConfigItem;

#define IDD_SUBCONFIG_LOCATION 1168
#define IDC_SUBCONFIG_LOCATION_TYPE 1013
#define IDC_SUBCONFIG_LOCATION_ADDRESS 1020
#define IDC_SUBCONFIG_LOCATION_ADDRESS_LABEL 1023
#define IDC_SUBCONFIG_LOCATION_MASK 1021
#define IDC_SUBCONFIG_LOCATION_MASK_LABEL 1028
#define IDC_SUBCONFIG_LOCATION_FILE 1173
#define IDC_SUBCONFIG_LOCATION_BROWSE 1174

class SubconfigLocationDialog : public VDialog
{
public:
    enum Type
    {
        IpAddressType = 0,
        NetmaskType = 1
    };

    // entry: the location being edited (not owned), or null for a new one.
    explicit SubconfigLocationDialog(const NetmaskConfigItem* entry, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    // Makes the item of the fields as they stand; false, leaving it empty, when they make no valid location.
    bool BuildEntry(NetmaskConfigItem& item) const;

private:
    void OnTypeChange();

    int m_type;
    VUnicodeString m_address;
    VUnicodeString m_mask;
    VUnicodeString m_path;
    const NetmaskConfigItem* m_entry;
};
