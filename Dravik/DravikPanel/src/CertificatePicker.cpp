/*
 * Lets the user pick one certificate from the machine's authority store and hands it to the
 * caller. OnInitDialog fills and sorts the list, and the saving exchange notes the selected row in
 * m_chosen. ReleaseItemData, called as the list gives up its rows, moves that certificate to
 * m_kept and deletes the others. GetSelectedCertificate therefore has something to return only
 * after an OK and once the rows have been released.
 */
#include "CertificatePicker.h"

#include "TemplateParts.h"

#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "Mfc/DialogTemplate.h"
#include "PanelKit/VMessageBox.h"
#include "SSH2/ICertificate.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PublicKey.h"
#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
void BuildCertificatePicker(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("Select the certificate you want to use"), window));
    QWidget* list = CreateListView(window, IDC_CERTIFICATE_PICKER_LIST,
                                   LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER);
    list->setMinimumSize(420, 200);
    layout->addWidget(list);
    layout->addLayout(AddOkCancelRow(window));
}
DRAVIK_DIALOG_TEMPLATE(1032, u"Select Certificate", WS_CAPTION, BuildCertificatePicker);

constexpr VListCtrl::RelativeColumn kColumns[] = {{u"Issued To", 0.5, LVCFMT_LEFT}, {u"Issued By", 0.5, LVCFMT_LEFT}};

// The rows go into the list as PublicKey pointers, so the untyped pointer must first become a
// PublicKey again; only then can dynamic_cast find the ICertificate in it. Null gives null.
SSH2::ICertificate* CertificateOf(void* row)
{
    return dynamic_cast<SSH2::ICertificate*>(static_cast<SSH2::PublicKey*>(row));
}
} // namespace

CertificatePicker::CertificatePicker(CWnd* parent) : CDialog(IDD_CERTIFICATE_PICKER, parent), m_list(this)
{
}

CertificatePicker::~CertificatePicker() = default;

BOOL CertificatePicker::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_list.InsertRelativeColumns(kColumns, 2, true);
    if (!FillCertificateList())
        return TRUE;
    m_list.SelectFirstItem();
    GetDlgItem(IDOK)->EnableWindow(m_list.GetSelectedCount() != 0);
    return TRUE;
}

bool CertificatePicker::FillCertificateList()
{
    std::unique_ptr<SSH2::KeyStore> store(
        SSH2::KeyStore::Create(SSH2::KeyStore::CertificateStoreInterface, kCertificateAuthorityStore));
    VReportMessageParams error;
    store->GetLastError(&error);
    if (error.GetMessageId() != 0)
    {
        VMessageBox(this, &error, MB_OK);
        // Set after the message box, which could otherwise overwrite the value before the caller
        // of the dialog reads it.
        SetLastError(error.GetMessageId());
        EndDialog(-1);
        return false;
    }
    while (store->Next())
        m_list.AddItem(store->GetCurrentKey());
    // Sorted once after the last row is in, so that SelectFirstItem in OnInitDialog picks the
    // first name in order and not the first certificate read.
    m_list.UseTextSort();
    m_list.Sort();
    return true;
}

void CertificatePicker::GetItemColumns(void* object, VArray<VUnicodeString>& texts)
{
    const SSH2::ICertificate* certificate = CertificateOf(object);
    texts.Add(VUnicodeString(Utf8ToUtf16(certificate->GetSubjectDisplayName()).c_str()));
    texts.Add(VUnicodeString(Utf8ToUtf16(certificate->GetIssuerDisplayName()).c_str()));
}

void CertificatePicker::ReleaseItemData(void* object)
{
    // m_chosen stays null until an exchange saves, so after a Cancel no row matches and every
    // released row is deleted.
    if (object == m_chosen)
        m_kept.reset(m_chosen);
    else
        delete static_cast<SSH2::PublicKey*>(object);
}

void CertificatePicker::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_CERTIFICATE_PICKER_LIST, m_list);
    if (!exchange->m_bSaveAndValidate)
        return;
    const int selected = m_list.GetNextItem(-1, LVNI_SELECTED);
    m_chosen = selected >= 0 ? reinterpret_cast<SSH2::PublicKey*>(m_list.GetItemData(selected)) : nullptr;
}

BOOL CertificatePicker::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam != IDC_CERTIFICATE_PICKER_LIST)
        return CDialog::OnNotify(wParam, lParam, result);
    // OK follows the selection, and a double click counts as OK only while a row is selected.
    if (header->code == LVN_ITEMCHANGED)
        GetDlgItem(IDOK)->EnableWindow(m_list.GetSelectedCount() != 0);
    else if (header->code == NM_DBLCLK && m_list.GetSelectedCount() != 0)
        OnOK();
    return TRUE;
}

SSH2::ICertificate* CertificatePicker::GetSelectedCertificate()
{
    return CertificateOf(m_kept.release());
}
