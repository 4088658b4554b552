#pragma once
// The certification authorities whose certificates the server accepts for public-key logons, each with the file
// that maps certificates to users or with the rule that the certificate names its user, and the revocation
// checking of certificate chains. The authorities are certificates of the machine's authority store; an
// authority that has left the store keeps its map, marked as missing, until it is deleted here. When the store
// cannot be opened the stored maps are left as they are.

#include "VListCtrl.h"

#include "Config/CertificateMap.h"
#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_CERTIFICATE_OPTIONS_PAGE 1055
#define IDC_CERTIFICATE_MAP_LIST 1095
#define IDC_CERTIFICATE_MAP_ADD 1011
#define IDC_CERTIFICATE_MAP_DELETE 1013
#define IDC_CERTIFICATE_MAP_FILE 1099
#define IDC_CERTIFICATE_MAP_BROWSE 1018
#define IDC_CERTIFICATE_USERNAME_FROM_CERTIFICATE 1228
#define IDC_CRL_CHECKING 1087
#define IDC_CRL_CHECK_ALL 1089
#define IDC_CRL_CHECK_ALL_BUT_ROOT 1019
#define IDC_CRL_CHECK_USER_ONLY 1020
#define IDC_CRL_CHECK_ALL_TEXT 1090
#define IDC_CRL_CHECK_ALL_BUT_ROOT_TEXT 1091
#define IDC_CRL_CHECK_USER_ONLY_TEXT 1092

class CertificateOptionsPage : public VPropertyTreePage, private IListCtrlHelper
{
public:
    explicit CertificateOptionsPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    int OnSetActive() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    // One row for every stored map, placed by the name its authority is issued to.
    void FillCertificateMaps();
    // The file name edit's text becomes the current map's file.
    void StoreMapFileText();
    void EnableMapFileControls(bool enable);
    void EnableRevocationOptions(bool enable);

private:
    struct Row
    {
        CertificateMap map;
        // The authority's name, or for one no longer in the store its issuer with that remark.
        VUnicodeString issuedTo;
    };

    void GetItemColumns(void* object, VArray<VUnicodeString>& texts) override;
    void ReleaseItemData(void* object) override;

    Row* RowAt(int item) const;
    // The row goes where its name sorts; its index.
    int InsertRow(Row* row);
    void AddAuthority();
    void DeleteSelected();
    void Browse();
    void OnSelectionChanged();
    // Selects, focuses and shows the row and makes its map the current one, its file in the edit.
    void SelectRow(int item);
    // The map-file rule of every row, saving only: a failure selects the row and fails the exchange.
    void DDV_CertificateMapFiles(CDataExchange* exchange);

    CorvaneConfig* m_config;
    VListCtrl m_list;
    int m_revocation;
    int m_chainOption;
    Row* m_current = nullptr;
    // Without the store the rows are not the stored maps, and the maps are not saved from them.
    bool m_storeOpened = false;
};
