#pragma once
// The server's host keys: the private key files it offers, one a key algorithm, with the fingerprints of the
// selected one; files are added, removed and created here. The page changes its two settings at once, not when it
// is left, so Cancel of the whole dialog takes the changes back with the rest of the record.

#include "VListCtrl.h"

#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_HOST_KEY_PAGE 1050
#define IDC_HOST_KEY_LIST 1160
#define IDC_HOST_KEY_ADD 1011
#define IDC_HOST_KEY_REMOVE 1045
#define IDC_HOST_KEY_CREATE 1046
#define IDC_HOST_KEY_MD5 1068
#define IDC_HOST_KEY_SHA1 1069

class HostKeyPage : public VPropertyTreePage, private IListCtrlHelper
{
public:
    explicit HostKeyPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    int OnSetActive() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    // Lists the key file and appends it to the settings, after replacing a row of the same file (without asking)
    // or of the same algorithm (when the administrator agrees). A file that is missing or holds no usable host key
    // is refused with a message.
    void AddHostKeyFile(const VUnicodeString& path);

private:
    // A row: the file, its key's algorithm and the entry of the host key settings that it stands for.
    struct Row
    {
        VUnicodeString path;
        VUnicodeString algorithm;
        size_t entry;
    };

    void GetItemColumns(void* object, VArray<VUnicodeString>& texts) override;
    void ReleaseItemData(void* object) override;

    Row* RowAt(int item) const;
    void AddRow(const VUnicodeString& path, size_t entry);
    // Takes the row and its entries of both settings out; the row at its index, or the last one, is selected.
    void RemoveRow(int item);
    void ShowFingerprints(int item);
    void UpdateRemoveButton();

    CorvaneConfig* m_config;
    VListCtrl m_list;
    VUnicodeString m_md5Fingerprint;
    VUnicodeString m_sha1Fingerprint;
};
