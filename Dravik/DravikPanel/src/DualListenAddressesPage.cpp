/*
 * Shows two lists of listen addresses on one page, with the certificate path and thumbprint of the
 * selected row where the list has certificates. The shared base class handles buttons, selection
 * and the certificate display, while the FTPS and HTTPS pages supply default ports, address texts
 * and the way records are added. Changes go straight into the arrays of the configuration record,
 * and a row's index in a list is also its index in the array. A new selection does not show its
 * certificate at once but through a timer, which waits until the selection has rested.
 */
#include "DualListenAddressesPage.h"

#include "FtpsPage.h"
#include "ListenAddressAndCertificateDialog.h"
#include "TemplateParts.h"

#include "Config/ListenAddress.h"
#include "IO/IInternetAddress.h"
#include "Mfc/CListCtrl.h"
#include "Mfc/Ddx.h"
#include "Mfc/DialogTemplate.h"
#include "PanelKit/VCertificate.h"
#include "Win32/Time.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace
{
// Single selection is relied on below, where the first selected row is taken to be the only one.
constexpr DWORD kListStyle = LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER;
// How often, in milliseconds, the timer looks whether the delay is over. It is shorter than the
// delay, so the display comes soon after the time is up.
constexpr int kCertificateTimerPeriod = 100;
// A quarter of a second in units of 100 ns.
constexpr ULONG64 kCertificateDelay = 2500000;

// Labels and control ids of the two read-only fields below a list; the first HTTP list has none
// and passes a null pointer instead.
struct CertificateDisplay
{
    const char* pathLabel;
    const char* thumbprintLabel;
    int pathId;
    int thumbprintId;
};

void AddGroup(QVBoxLayout* layout, QWidget* window, const char* title, int listId, int addId, int editId,
              int deleteId, const CertificateDisplay* display)
{
    layout->addWidget(AddListWithButtons(window, title, listId, kListStyle, addId, editId, deleteId));
    if (display == nullptr)
        return;
    auto* grid = new QGridLayout();
    int row = 0;
    for (const auto& [label, id] : {std::pair {display->pathLabel, display->pathId},
                                    std::pair {display->thumbprintLabel, display->thumbprintId}})
    {
        auto* field = new QLineEdit(window);
        field->setReadOnly(true);
        auto* text = new QLabel(QString::fromUtf8(label), window);
        text->setBuddy(field);
        grid->addWidget(text, row, 0);
        // The row number goes up only here, after the label has been placed in the same row.
        AddControl(grid, field, id, row++, 1);
    }
    layout->addLayout(grid);
}

void AddNote(QVBoxLayout* layout, QWidget* window)
{
    layout->addWidget(new QLabel(QStringLiteral("A certificate can be specified when adding or editing a listen address."),
                                 window));
}

void BuildFtpsListenAddressesPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    const CertificateDisplay implicitDisplay {"Certificate &path:", "SHA-&1 thumbprint:", IDC_FIRST_CERTIFICATE_PATH,
                                              IDC_FIRST_CERTIFICATE_THUMBPRINT};
    // The shortcut letters differ from those of the implicit group, T and B against P and 1,
    // because both groups are on the same page.
    const CertificateDisplay explicitDisplay {"Certifica&te path:", "SHA-1 thum&bprint:", IDC_SECOND_CERTIFICATE_PATH,
                                              IDC_SECOND_CERTIFICATE_THUMBPRINT};
    AddGroup(layout, window, "&Implicit listen addresses", IDC_FIRST_LISTEN_LIST, IDC_FIRST_LISTEN_ADD,
             IDC_FIRST_LISTEN_EDIT, IDC_FIRST_LISTEN_DELETE, &implicitDisplay);
    AddGroup(layout, window, "&Explicit listen addresses", IDC_SECOND_LISTEN_LIST, IDC_SECOND_LISTEN_ADD,
             IDC_SECOND_LISTEN_EDIT, IDC_SECOND_LISTEN_DELETE, &explicitDisplay);
    AddNote(layout, window);
}
DRAVIK_DIALOG_TEMPLATE(1165, u"Listen Addresses\nFTPS Listen Addresses", WS_CHILD, BuildFtpsListenAddressesPage);

// Only the second list gets certificate fields. This has to agree with the false that
// HttpsListenAddressesPage passes for its first list, or the base class would look for fields that
// were not made.
void BuildHttpsListenAddressesPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    const CertificateDisplay httpsDisplay {"Certifica&te path:", "SHA-1 thum&bprint:", IDC_SECOND_CERTIFICATE_PATH,
                                           IDC_SECOND_CERTIFICATE_THUMBPRINT};
    AddGroup(layout, window, "&HTTP listen addresses", IDC_FIRST_LISTEN_LIST, IDC_FIRST_LISTEN_ADD,
             IDC_FIRST_LISTEN_EDIT, IDC_FIRST_LISTEN_DELETE, nullptr);
    AddGroup(layout, window, "HTTP&S listen addresses", IDC_SECOND_LISTEN_LIST, IDC_SECOND_LISTEN_ADD,
             IDC_SECOND_LISTEN_EDIT, IDC_SECOND_LISTEN_DELETE, &httpsDisplay);
    AddNote(layout, window);
}
DRAVIK_DIALOG_TEMPLATE(1184, u"Listen Addresses\nHTTPS Listen Addresses", WS_CHILD, BuildHttpsListenAddressesPage);

// Gives the live array in the configuration record, not a copy, so changes through the pointer are
// changes to the settings. Null means that the id is not that of an FTPS list, which callers use
// to go on to HttpRecords.
FtpsListenAddressArray* FtpsRecords(CorvaneConfig* config, int listId)
{
    switch (listId)
    {
    case FtpsImplicitListenAddressList: return &config->m_ftpsImplicitListenAddressesV2.GetValue();
    case FtpsExplicitListenAddressList: return &config->m_ftpsExplicitListenAddressesV2.GetValue();
    default: return nullptr;
    }
}

HttpListenAddressArray* HttpRecords(CorvaneConfig* config, int listId)
{
    switch (listId)
    {
    case HttpListenAddressList: return &config->m_httpListenAddresses.GetValue();
    case HttpsListenAddressList: return &config->m_httpsListenAddresses.GetValue();
    default: return nullptr;
    }
}

// Joins the two 32-bit halves of a FILETIME into one count of 100 ns units, so that two times can
// be subtracted. A high half of 1 and a low half of 0 give 4294967296 units, about 429 seconds.
ULONG64 Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONG64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
} // namespace

// The scheduled list is null at first; that is harmless because the timer is started only by
// ScheduleCertificateDisplay, which sets it.
DualListenAddressesPageBase::DualListenAddressesPageBase(UINT dialogId, int firstListId, int secondListId,
                                                         bool firstShowsCertificate, CorvaneConfig* config)
    : ListenAddressesPageBase(dialogId, config), m_firstListId(firstListId), m_secondListId(secondListId),
      m_firstShowsCertificate(firstShowsCertificate), m_scheduledAt(0), m_scheduledList(nullptr),
      m_scheduledListId(0), m_scheduledPathId(0), m_scheduledThumbprintId(0)
{
    m_certificateTimer.setInterval(kCertificateTimerPeriod);
    // The timer is a member, so the connection ends with the page and the captured pointer does
    // not outlive it.
    QObject::connect(&m_certificateTimer, &QTimer::timeout, [this] { OnCertificateTimer(); });
}

// The base class call comes first because the data exchange attaches the list and button members
// that the lines after it use.
BOOL DualListenAddressesPageBase::OnInitDialog()
{
    ListenAddressesPageBase::OnInitDialog();
    FillAddressList(m_firstList, GetAddressTexts(m_firstListId));
    UpdateListButtons(m_firstList, &m_firstEdit, &m_firstDelete);
    FillAddressList(m_secondList, GetAddressTexts(m_secondListId));
    UpdateListButtons(m_secondList, &m_secondEdit, &m_secondDelete);
    ShowCertificates();
    return TRUE;
}

// Only attaches members to their controls. There is nothing to store on saving, since adding,
// editing and deleting have already changed the record.
void DualListenAddressesPageBase::DoDataExchange(CDataExchange* exchange)
{
    ListenAddressesPageBase::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_FIRST_LISTEN_LIST, m_firstList);
    DDX_Control(exchange, IDC_FIRST_LISTEN_EDIT, m_firstEdit);
    DDX_Control(exchange, IDC_FIRST_LISTEN_DELETE, m_firstDelete);
    DDX_Control(exchange, IDC_SECOND_LISTEN_LIST, m_secondList);
    DDX_Control(exchange, IDC_SECOND_LISTEN_EDIT, m_secondEdit);
    DDX_Control(exchange, IDC_SECOND_LISTEN_DELETE, m_secondDelete);
}

BOOL DualListenAddressesPageBase::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return ListenAddressesPageBase::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    // Adding and editing go to the derived page, which knows the default port and whether the list
    // takes a certificate; deleting is the same for both pages.
    case IDC_FIRST_LISTEN_ADD: AddToFirstList(); return TRUE;
    case IDC_FIRST_LISTEN_EDIT: EditInFirstList(); return TRUE;
    case IDC_FIRST_LISTEN_DELETE: DeleteSelectedAddress(m_firstList, m_firstListId); return TRUE;
    case IDC_SECOND_LISTEN_ADD: AddToSecondList(); return TRUE;
    case IDC_SECOND_LISTEN_EDIT: EditInSecondList(); return TRUE;
    case IDC_SECOND_LISTEN_DELETE: DeleteSelectedAddress(m_secondList, m_secondListId); return TRUE;
    default: return ListenAddressesPageBase::OnCommand(wParam, lParam);
    }
}

BOOL DualListenAddressesPageBase::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    // For a notification, wParam is the id of the control that sent it. Anything that is not from
    // one of the two lists goes to the base class.
    const bool first = wParam == IDC_FIRST_LISTEN_LIST;
    if (!first && wParam != IDC_SECOND_LISTEN_LIST)
        return ListenAddressesPageBase::OnNotify(wParam, lParam, result);
    *result = 0;
    if (header->code == NM_DBLCLK)
    {
        if (first)
            EditInFirstList();
        else
            EditInSecondList();
        return TRUE;
    }
    // Arrives for the row losing the selection as well as for the one gaining it, so one move of
    // the selection can bring several. The buttons are updated each time, but the certificate
    // display is only scheduled.
    if (header->code != LVN_ITEMCHANGED)
        return ListenAddressesPageBase::OnNotify(wParam, lParam, result);
    if (first)
    {
        UpdateListButtons(m_firstList, &m_firstEdit, &m_firstDelete);
        if (m_firstShowsCertificate)
            ScheduleCertificateDisplay(m_firstList, m_firstListId, IDC_FIRST_CERTIFICATE_PATH,
                                       IDC_FIRST_CERTIFICATE_THUMBPRINT);
    }
    else
    {
        UpdateListButtons(m_secondList, &m_secondEdit, &m_secondDelete);
        ScheduleCertificateDisplay(m_secondList, m_secondListId, IDC_SECOND_CERTIFICATE_PATH,
                                   IDC_SECOND_CERTIFICATE_THUMBPRINT);
    }
    return TRUE;
}

// Brings buttons and certificate fields in line with the changed lists, without the delay, and
// then marks the page as changed.
void DualListenAddressesPageBase::OnAddressesChanged()
{
    UpdateListButtons(m_firstList, &m_firstEdit, &m_firstDelete);
    UpdateListButtons(m_secondList, &m_secondEdit, &m_secondDelete);
    ShowCertificates();
    OnChange();
}

// The first list is left out when it has no certificate fields on the page.
void DualListenAddressesPageBase::ShowCertificates()
{
    if (m_firstShowsCertificate)
        ShowCertificateOfSelection(m_firstList, m_firstListId, IDC_FIRST_CERTIFICATE_PATH,
                                   IDC_FIRST_CERTIFICATE_THUMBPRINT);
    ShowCertificateOfSelection(m_secondList, m_secondListId, IDC_SECOND_CERTIFICATE_PATH,
                               IDC_SECOND_CERTIFICATE_THUMBPRINT);
}

// Unlike GetRecord, this does not check the index, so the caller has to pass that of an existing
// record. The two kinds of array have different element types, which is why each is tried in turn.
void DualListenAddressesPageBase::RemoveAddress(int listId, int index)
{
    if (FtpsListenAddressArray* records = FtpsRecords(m_config.Get(), listId))
        records->RemoveAt(static_cast<size_t>(index));
    else if (HttpListenAddressArray* records = HttpRecords(m_config.Get(), listId))
        records->RemoveAt(static_cast<size_t>(index));
}

// A negative index is expected: GetNextItem gives -1 when no row is selected, and the result is
// then null. The pointer leads into the array itself, so it should not be kept across an add or a
// remove.
ListenAddress* DualListenAddressesPageBase::GetRecord(int listId, int index)
{
    if (index < 0)
        return nullptr;
    const auto at = static_cast<size_t>(index);
    if (FtpsListenAddressArray* records = FtpsRecords(m_config.Get(), listId))
        return at < records->GetCount() ? &records->GetAt(at) : nullptr;
    if (HttpListenAddressArray* records = HttpRecords(m_config.Get(), listId))
        return at < records->GetCount() ? &records->GetAt(at) : nullptr;
    return nullptr;
}

void DualListenAddressesPageBase::ShowCertificateOfSelection(VListCtrl& list, int listId, int pathId,
                                                             int thumbprintId)
{
    CWnd* path = GetDlgItem(pathId);
    CWnd* thumbprint = GetDlgItem(thumbprintId);
    const ListenAddress* record = GetRecord(listId, list.GetNextItem(-1, LVNI_SELECTED));
    // Without a selection both fields are emptied, so that they do not go on showing the
    // certificate of a deleted row.
    if (record == nullptr)
    {
        path->SetWindowText(u"");
        thumbprint->SetWindowText(u"");
        return;
    }
    path->SetWindowText(record->m_certificatePath);
    // The stored password is used only if the record says that the certificate is protected by
    // one; otherwise an empty one is passed.
    const VUnicodeString password(record->m_passwordProtected ? record->m_certificatePassword : VUnicodeString(),
                                  Str::Sensitive);
    const VUnicodeString text = GetCertificateThumbprintText(record->m_certificatePath, password);
    // An empty thumbprint means that none could be had from the path and password, and the field
    // then says so.
    thumbprint->SetWindowText(text.IsEmpty() ? InvalidCertificateText() : text);
}

// Each call replaces the one before and starts the waiting time again. Running down a list with
// the arrow keys therefore looks up one certificate at the end, not one for every row passed.
void DualListenAddressesPageBase::ScheduleCertificateDisplay(VListCtrl& list, int listId, int pathId,
                                                             int thumbprintId)
{
    m_scheduledAt = Now();
    m_scheduledList = &list;
    m_scheduledListId = listId;
    m_scheduledPathId = pathId;
    m_scheduledThumbprintId = thumbprintId;
    m_certificateTimer.start();
}

// With a row selected at 0 ms, the ticks at about 100 and 200 ms find 1000000 and 2000000 units,
// less than 2500000, and return; the tick at about 300 ms shows the certificate. The difference is
// unsigned, so if the system clock is set back it becomes very large and the display comes at the
// next tick.
void DualListenAddressesPageBase::OnCertificateTimer()
{
    if (Now() - m_scheduledAt < kCertificateDelay)
        return;
    // Stopped before the display, as one showing is enough until the next selection.
    m_certificateTimer.stop();
    // Reads the selection as it is now, so a row deleted in the meantime is not shown.
    ShowCertificateOfSelection(*m_scheduledList, m_scheduledListId, m_scheduledPathId, m_scheduledThumbprintId);
}

// Keeps a pointer to the FTPS page, which has to outlive this one; the dialog sees to that by
// making it earlier and destroying it later.
FtpsListenAddressesPage::FtpsListenAddressesPage(CorvaneConfig* config, FtpsPage* options)
    : DualListenAddressesPageBase(IDD_FTPS_LISTEN_ADDRESSES_PAGE, FtpsImplicitListenAddressList,
                                  FtpsExplicitListenAddressList, true, config),
      m_options(options)
{
}

// Does nothing, as do SetAddress and GetAddress below: both FTPS lists hold addresses with
// certificates, which come in as whole records through AddRecord.
void FtpsListenAddressesPage::AddAddress(int, const WCHAR*, unsigned short)
{
}

void FtpsListenAddressesPage::SetAddress(int, int, const WCHAR*, unsigned short)
{
}

VUnicodeString FtpsListenAddressesPage::GetAddress(int, int)
{
    return VUnicodeString();
}

void FtpsListenAddressesPage::AddRecord(int listId, const ListenAddress& record)
{
    FtpsListenAddressArray* records = FtpsRecords(m_config.Get(), listId);
    if (records == nullptr)
        return;
    // The argument is only the common part of a record, so that part is assigned through the base
    // class and the encryption level is filled in separately before the record is added.
    FtpsListenAddress copy;
    static_cast<ListenAddress&>(copy) = record;
    ApplyEncryptionLevel(copy);
    records->Add(copy);
}

// The cast is valid only for a record that really is an FtpsListenAddress, such as the copy made
// in AddRecord. The level is the one the FTPS page gives at the time of the call.
void FtpsListenAddressesPage::ApplyEncryptionLevel(ListenAddress& record)
{
    static_cast<FtpsListenAddress&>(record).m_requiredEncryptionLevel = m_options->GetEncryptionLevel();
}

void FtpsListenAddressesPage::AddToFirstList()
{
    // Port 990 is the standard one for implicit FTPS, where TLS starts with the connection.
    AddAddressWithCertificate(m_firstList, FtpsImplicitListenAddressList, 990);
}

void FtpsListenAddressesPage::AddToSecondList()
{
    // Explicit FTPS begins as ordinary FTP and switches to TLS on request, hence the usual FTP
    // port 21.
    AddAddressWithCertificate(m_secondList, FtpsExplicitListenAddressList, 21);
}

void FtpsListenAddressesPage::EditInFirstList()
{
    EditAddressWithCertificate(m_firstList, FtpsImplicitListenAddressList, 990);
}

void FtpsListenAddressesPage::EditInSecondList()
{
    EditAddressWithCertificate(m_secondList, FtpsExplicitListenAddressList, 21);
}

VStringArray FtpsListenAddressesPage::GetAddressTexts(int listId)
{
    const FtpsListenAddressArray* records = FtpsRecords(m_config.Get(), listId);
    // An id that is not one of this page's lists gives an empty array, and so an empty list on the
    // screen.
    return records != nullptr ? ListenAddressTexts(*records) : VStringArray();
}

HttpsListenAddressesPage::HttpsListenAddressesPage(CorvaneConfig* config)
    : DualListenAddressesPageBase(IDD_HTTPS_LISTEN_ADDRESSES_PAGE, HttpListenAddressList, HttpsListenAddressList,
                                  false, config)
{
}

// Serves the plain HTTP list only; an HTTPS address needs its certificate and comes through
// AddRecord.
void HttpsListenAddressesPage::AddAddress(int listId, const WCHAR* host, unsigned short port)
{
    if (listId != HttpListenAddressList)
        return;
    ListenAddress record;
    record.m_address = FormatHostAndPort(host, port);
    m_config->m_httpListenAddresses.GetValue().Add(record);
}

// Does nothing for the HTTPS list or for an index without a record, as both leave the pointer
// null.
void HttpsListenAddressesPage::SetAddress(int listId, int index, const WCHAR* host, unsigned short port)
{
    ListenAddress* record = listId == HttpListenAddressList ? GetRecord(listId, index) : nullptr;
    if (record == nullptr)
        return;
    record->m_address = FormatHostAndPort(host, port);
    // A plain HTTP address has no certificate, so none is left behind in the record.
    record->m_certificatePath = VUnicodeString();
}

// Gives an empty text both for the HTTPS list and for an index outside the HTTP array.
VUnicodeString HttpsListenAddressesPage::GetAddress(int listId, int index)
{
    const ListenAddress* record = listId == HttpListenAddressList ? GetRecord(listId, index) : nullptr;
    return record != nullptr ? record->m_address : VUnicodeString();
}

// The counterpart of AddAddress: it takes records for the HTTPS list and ignores the HTTP one. No
// encryption level is applied here, unlike on the FTPS page.
void HttpsListenAddressesPage::AddRecord(int listId, const ListenAddress& record)
{
    if (listId == HttpsListenAddressList)
        m_config->m_httpsListenAddresses.GetValue().Add(record);
}

void HttpsListenAddressesPage::AddToFirstList()
{
    // The HTTP list goes through the plain dialog path, with the standard port 80 and no
    // certificate.
    AddPlainAddress(m_firstList, HttpListenAddressList, 80);
}

void HttpsListenAddressesPage::AddToSecondList()
{
    // HTTPS addresses are entered together with their certificate, with the standard port 443.
    AddAddressWithCertificate(m_secondList, HttpsListenAddressList, 443);
}

void HttpsListenAddressesPage::EditInFirstList()
{
    EditPlainAddress(m_firstList, HttpListenAddressList, 80);
}

void HttpsListenAddressesPage::EditInSecondList()
{
    EditAddressWithCertificate(m_secondList, HttpsListenAddressList, 443);
}

VStringArray HttpsListenAddressesPage::GetAddressTexts(int listId)
{
    const HttpListenAddressArray* records = HttpRecords(m_config.Get(), listId);
    return records != nullptr ? ListenAddressTexts(*records) : VStringArray();
}
