#pragma once
// Choosing one certificate of the machine's certification authority store ("capi::local::CA"): the store's
// certificates by the names they are issued to and by, in ascending order of the first. A store that cannot be
// opened ends the dialog before it is shown, with the store's message and the result -1.

#include "VListCtrl.h"

#include "Mfc/CDialog.h"

#include <memory>

namespace SSH2
{
class ICertificate;
class PublicKey;
}

#define IDD_CERTIFICATE_PICKER 1032
#define IDC_CERTIFICATE_PICKER_LIST 1095

// The machine's store of certification authorities, as WireCore names it.
inline constexpr const WCHAR* kCertificateAuthorityStore = u"capi::local::CA";

class CertificatePicker : public CDialog, private IListCtrlHelper
{
public:
    explicit CertificatePicker(CWnd* parent = nullptr);
    ~CertificatePicker() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    // Once DoModal has ended with OK: the chosen certificate, which from then on is the caller's; null otherwise
    // or once handed out.
    SSH2::ICertificate* GetSelectedCertificate();

private:
    void GetItemColumns(void* object, VArray<VUnicodeString>& texts) override;
    void ReleaseItemData(void* object) override;
    // False when the store could not be opened (the user has been told).
    bool FillCertificateList();

    VListCtrl m_list;
    // The row's certificate that OK chose; the list owns it until it lets the rows go, then m_kept does.
    SSH2::PublicKey* m_chosen = nullptr;
    std::unique_ptr<SSH2::PublicKey> m_kept;
};
