/*
 * Builds and runs the SSH listen-address page, and supplies the entry dialog, the address checks
 * and the list operations that pages with other address lists can share. A button or a
 * double-click leads to a page base method, which opens a dialog on one entry; once it is
 * accepted, both the list control and the configuration are changed, and OnAddressesChanged
 * follows last. A row number is also the index of the stored entry, so the two sides must change
 * together and keep the same order. Address objects are reference counted and held in an
 * AddressRef while in use.
 */
#include "ListenAddressesPage.h"

#include "DravikPanelMessages.h"
#include "ListenAddressAndCertificateDialog.h"
#include "TemplateParts.h"

#include "Core/VString.h"
#include "IO/IInternetAddress.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VMessageBox.h"
#include "Win32/Text.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <string>

namespace
{
void BuildListenAddressesPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    // Two styles carry rules the handlers rely on: LVS_NOSORTHEADER keeps a header click from
    // inviting a sort, so rows stay in stored order, and LVS_SINGLESEL lets the handlers treat the
    // first selected row as the only one.
    layout->addWidget(AddListWithButtons(window, "&Listen addresses", IDC_LISTEN_ADDRESS_LIST,
                                         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                                         IDC_LISTEN_ADDRESS_ADD, IDC_LISTEN_ADDRESS_EDIT, IDC_LISTEN_ADDRESS_DELETE));
}
// The number must equal IDD_LISTEN_ADDRESSES_PAGE, by which the page's constructor asks for its
// template. The same goes for 1061 and IDD_LISTEN_ADDRESS below.
DRAVIK_DIALOG_TEMPLATE(1164, u"Listen Addresses\nSSH2 Listen Addresses", WS_CHILD, BuildListenAddressesPage);

void BuildListenAddressDialog(QWidget* window)
{
    auto* layout = new QGridLayout(window);
    const struct
    {
        const char* label;
        int id;
    } kFields[] = {{"&IP address:", IDC_LISTEN_ADDRESS_HOST}, {"&Port:", IDC_LISTEN_ADDRESS_PORT}};
    int row = 0;
    for (const auto& field : kFields)
    {
        auto* edit = new QLineEdit(window);
        // The control id is what DoDataExchange uses to find the edit, so it has to be set here
        // for both fields.
        SetDlgCtrlID(edit, field.id);
        auto* label = new QLabel(QString::fromUtf8(field.label), window);
        // The buddy makes the label's mnemonic move the focus to the edit.
        label->setBuddy(edit);
        layout->addWidget(label, row, 0);
        // The increment comes with the second widget, so label and edit share a row. After the two
        // fields row is 2, which is where the buttons go, across both columns.
        layout->addWidget(edit, row++, 1);
    }
    layout->addLayout(AddOkCancelRow(window), row, 0, 1, 2);
}
DRAVIK_DIALOG_TEMPLATE(1061, u"Listen Address", WS_CAPTION, BuildListenAddressDialog);

// Owns one reference to an address object, none when the text or host did not parse.
class AddressRef
{
public:
    // Takes over the reference the caller holds and adds none, so pass the result of a Create
    // function directly. Copying is deleted because two owners would release the same reference
    // twice.
    explicit AddressRef(IInternetAddress* address) : m_address(address) {}
    ~AddressRef()
    {
        if (m_address != nullptr)
            m_address->Release();
    }
    AddressRef(const AddressRef&) = delete;
    AddressRef& operator=(const AddressRef&) = delete;
    IInternetAddress* Get() const { return m_address; }

private:
    IInternetAddress* m_address;
};

// The address must not be null; callers check it first or pass one they have just made.
VUnicodeString HostText(IInternetAddress* address)
{
    VUnicodeString host;
    address->GetText(&host, false);
    return host;
}

// True when a text of the list equals the address; the entry being edited is skipped.
bool ListHolds(IInternetAddress* address, int listId, const VStringArray& texts, int ownList, int ownIndex)
{
    for (size_t i = 0; i < texts.GetCount(); ++i)
    {
        // Only the pair of list and index identifies the edited entry: editing row 2 of list 0
        // skips index 2 there, but still compares index 2 of list 1. For a new entry the index is
        // the row count, one past the end, so nothing is skipped.
        if (listId == ownList && static_cast<int>(i) == ownIndex)
            continue;
        // A stored text that does not parse gives a null entry and cannot conflict with anything.
        AddressRef entry(CreateInternetAddressFromText(static_cast<const WCHAR*>(texts[i])));
        if (entry.Get() != nullptr && entry.Get()->Equals(address))
            return true;
    }
    return false;
}
} // namespace

bool IsListenAddressInUse(IInternetAddress* address, int listId, int entryIndex, CorvaneConfig* config)
{
    // The position in this array is the list's ListenAddressListId, from 0 for SSH to 4 for HTTPS,
    // and the loop passes that number on as the list's identity. A new list needs its enum value,
    // a line at the same position here and a wider loop bound.
    const VStringArray lists[] = {config->m_listenAddresses.GetValue(),
                                  ListenAddressTexts(config->m_ftpsImplicitListenAddressesV2.GetValue()),
                                  ListenAddressTexts(config->m_ftpsExplicitListenAddressesV2.GetValue()),
                                  ListenAddressTexts(config->m_httpListenAddresses.GetValue()),
                                  ListenAddressTexts(config->m_httpsListenAddresses.GetValue())};
    for (int list = SshListenAddressList; list <= HttpsListenAddressList; ++list)
        if (ListHolds(address, list, lists[list], listId, entryIndex))
            return true;
    return false;
}

// Fail leaves by an exception, as in MFC, so a null address never reaches the in-use check and the
// caller's remaining exchange does not run.
void ValidateListenAddress(CDataExchange* exchange, IInternetAddress* address, int listId, int entryIndex,
                           CorvaneConfig* config)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    if (address == nullptr || !address->IsValid())
    {
        VMessageBox(exchange->m_pDlgWnd, u"The IP address is not a valid numeric address.", MB_OK);
        exchange->Fail();
    }
    if (IsListenAddressInUse(address, listId, entryIndex, config))
    {
        VReportMessageParams inUse(MSG_PANEL_LISTEN_ADDRESS_IN_USE);
        VMessageBox(exchange->m_pDlgWnd, &inUse, MB_OK);
        exchange->Fail();
    }
}

void DDV_ListenHostAndPort(CDataExchange* exchange, VUnicodeString& host, unsigned short port, int listId,
                           int entryIndex, CorvaneConfig* config)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    host.TrimRight();
    while (!host.IsEmpty() && IsUtf16Space(host[0]))
        host.Delete(0);
    // The guard also releases the address when the validation leaves by an exception.
    AddressRef address(CreateInternetAddressFromHost(VString(host), port));
    ValidateListenAddress(exchange, address.Get(), listId, entryIndex, config);
}

// The address is only read here, for its text and port, and must not be null. The comma expression
// takes a reference on the configuration before the pointer goes into m_config.
ListenAddressDialog::ListenAddressDialog(IInternetAddress* address, int listId, int entryIndex,
                                         CorvaneConfig* config, CWnd* parent)
    : VDialog(IDD_LISTEN_ADDRESS, nullptr, parent), m_host(HostText(address)), m_port(address->GetPort()),
      m_listId(listId), m_entryIndex(entryIndex), m_config((config->AddRef(), config))
{
}

void ListenAddressDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    // The port goes before the host because the check below needs both values, and the field
    // exchanged last is the one that gets the focus on a failure.
    DDX_Port(exchange, IDC_LISTEN_ADDRESS_PORT, m_port);
    DDX_Text(exchange, IDC_LISTEN_ADDRESS_HOST, m_host);
    DDV_ListenHostAndPort(exchange, m_host, m_port, m_listId, m_entryIndex, m_config.Get());
}

ListenAddressesPageBase::ListenAddressesPageBase(UINT dialogId, CorvaneConfig* config)
    : VPropertyTreePage(dialogId), m_config((config->AddRef(), config))
{
}

// The row count serves as the index of the entry to come, so the in-use check skips no existing
// one. Row and stored text are both appended, which gives them the same index.
void ListenAddressesPageBase::AddPlainAddress(VListCtrl& list, int listId, unsigned short proposedPort)
{
    AddressRef proposed(CreateInternetAddressFromHost("0.0.0.0", proposedPort));
    ListenAddressDialog dialog(proposed.Get(), listId, list.GetItemCount(), m_config.Get(), this);
    if (dialog.DoModal() != IDOK)
        return;
    InsertAddressRow(list, dialog.m_host, dialog.m_port);
    AddAddress(listId, dialog.m_host, dialog.m_port);
    OnAddressesChanged();
}

void ListenAddressesPageBase::EditPlainAddress(VListCtrl& list, int listId, unsigned short proposedPort)
{
    // A double-click can arrive with no row selected; the result is then -1 and nothing opens.
    const int selected = list.GetNextItem(-1, LVNI_SELECTED);
    if (selected < 0)
        return;
    AddressRef stored(CreateInternetAddressFromText(static_cast<const WCHAR*>(GetAddress(listId, selected))));
    AddressRef proposed(stored.Get() != nullptr ? nullptr : CreateInternetAddressFromHost("0.0.0.0", proposedPort));
    ListenAddressDialog dialog(stored.Get() != nullptr ? stored.Get() : proposed.Get(), listId, selected,
                               m_config.Get(), this);
    if (dialog.DoModal() != IDOK)
        return;
    SetAddressRow(list, selected, dialog.m_host, dialog.m_port);
    SetAddress(listId, selected, dialog.m_host, dialog.m_port);
    OnAddressesChanged();
}

// This and the next two defaults let a page with plain addresses only leave them out; the null
// record makes EditAddressWithCertificate return before it opens a dialog.
void ListenAddressesPageBase::AddRecord(int, const ListenAddress&)
{
}

void ListenAddressesPageBase::ApplyEncryptionLevel(ListenAddress&)
{
}

ListenAddress* ListenAddressesPageBase::GetRecord(int, int)
{
    return nullptr;
}

void ListenAddressesPageBase::AddAddressWithCertificate(VListCtrl& list, int listId, unsigned short proposedPort)
{
    // The dialog keeps a reference to this local record, so the record is declared first and
    // outlives it. Cancelling drops it without touching the configuration.
    ListenAddress record;
    ListenAddressAndCertificateDialog dialog(listId, list.GetItemCount(), record, m_config.Get(), proposedPort, this);
    if (dialog.DoModal() != IDOK)
        return;
    SetStoredAddressRow(list, list.GetItemCount(), record.m_address);
    AddRecord(listId, record);
    OnAddressesChanged();
}

void ListenAddressesPageBase::EditAddressWithCertificate(VListCtrl& list, int listId, unsigned short proposedPort)
{
    const int selected = list.GetNextItem(-1, LVNI_SELECTED);
    ListenAddress* record = selected < 0 ? nullptr : GetRecord(listId, selected);
    if (record == nullptr)
        return;
    // Unlike the add case, the dialog works on the stored record itself. After OK the new values
    // are already in place, and only the row and the encryption level remain to be brought in
    // line.
    ListenAddressAndCertificateDialog dialog(listId, selected, *record, m_config.Get(), proposedPort, this);
    if (dialog.DoModal() != IDOK)
        return;
    SetStoredAddressRow(list, selected, record->m_address);
    ApplyEncryptionLevel(*record);
    OnAddressesChanged();
}

void ListenAddressesPageBase::DeleteSelectedAddress(VListCtrl& list, int listId)
{
    const int selected = list.GetNextItem(-1, LVNI_SELECTED);
    if (selected < 0)
        return;
    RemoveAddress(listId, selected);
    list.DeleteItem(selected);
    // The selection moves to the entry that took the deleted row's place, or to the new last one.
    // Deleting row 1 of 3 selects row 1 again; deleting row 2 of 3 leaves a count of 2 and selects
    // row 1.
    const int count = list.GetItemCount();
    if (count > 0)
        list.SelectItem(selected < count ? selected : count - 1);
    // This comes after the new selection, so that the buttons are set from it.
    OnAddressesChanged();
}

// Static and given its controls, so a page with several lists can call it for each list with that
// list's own buttons.
void ListenAddressesPageBase::UpdateListButtons(VListCtrl& list, CWnd* editButton, CWnd* deleteButton)
{
    const BOOL selected = list.GetNextItem(-1, LVNI_SELECTED) >= 0 ? TRUE : FALSE;
    editButton->EnableWindow(selected);
    deleteButton->EnableWindow(selected);
}

void ListenAddressesPageBase::FillAddressList(VListCtrl& list, const VStringArray& addresses)
{
    const VListCtrl::RelativeColumn columns[] = {{u"IP address", 0.75, LVCFMT_LEFT}, {u"Port", 0.25, LVCFMT_RIGHT}};
    list.InsertRelativeColumns(columns, 2, true);
    list.DeleteAllItems();
    // Unreadable texts get a row too. Skipping one would shift the rows after it against the
    // stored entries, and Edit and Delete would then act on the wrong entry.
    for (size_t i = 0; i < addresses.GetCount(); ++i)
        SetStoredAddressRow(list, list.GetItemCount(), addresses[i]);
}

void ListenAddressesPageBase::SetStoredAddressRow(VListCtrl& list, int row, const VUnicodeString& text)
{
    AddressRef address(CreateInternetAddressFromText(static_cast<const WCHAR*>(text)));
    // A text that parses to an invalid address is treated like one that does not parse, and port 0
    // then stands for no port.
    const bool parsed = address.Get() != nullptr && address.Get()->IsValid();
    const VUnicodeString host = parsed ? HostText(address.Get()) : text;
    const unsigned short port = parsed ? address.Get()->GetPort() : 0;
    if (row == list.GetItemCount())
        InsertAddressRow(list, host, port);
    else
    {
        list.SetItemText(row, 0, host);
        // An existing row may still show an earlier port, so the cell is written even when the new
        // text is empty.
        list.SetItemText(row, 1, port != 0 ? VUnicodeString(std::to_string(port).c_str()) : VUnicodeString());
    }
}

void ListenAddressesPageBase::InsertAddressRow(VListCtrl& list, const WCHAR* host, unsigned short port)
{
    // The port goes to the row InsertItem returns, since the control decides where the item ends
    // up.
    const int row = list.InsertItem(list.GetItemCount(), host);
    if (port != 0)
        list.SetItemText(row, 1, VUnicodeString(std::to_string(port).c_str()));
}

void ListenAddressesPageBase::SetAddressRow(VListCtrl& list, int row, const WCHAR* host, unsigned short port)
{
    list.SetItemText(row, 0, host);
    list.SetItemText(row, 1, VUnicodeString(std::to_string(port).c_str()));
}

ListenAddressesPage::ListenAddressesPage(CorvaneConfig* config)
    : ListenAddressesPageBase(IDD_LISTEN_ADDRESSES_PAGE, config)
{
}

BOOL ListenAddressesPage::OnInitDialog()
{
    // The base call runs the first data exchange, as in MFC, which attaches m_list and the two
    // buttons. Filling the list before it would work on controls that are not attached yet.
    ListenAddressesPageBase::OnInitDialog();
    FillAddressList(m_list, Addresses());
    UpdateListButtons(m_list, &m_editButton, &m_deleteButton);
    return TRUE;
}

void ListenAddressesPage::DoDataExchange(CDataExchange* exchange)
{
    ListenAddressesPageBase::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_LISTEN_ADDRESS_LIST, m_list);
    DDX_Control(exchange, IDC_LISTEN_ADDRESS_EDIT, m_editButton);
    DDX_Control(exchange, IDC_LISTEN_ADDRESS_DELETE, m_deleteButton);
}

BOOL ListenAddressesPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return ListenAddressesPageBase::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    // 22 is only a proposal: a new entry starts with it, and an edited one gets it only if its
    // stored text does not parse.
    case IDC_LISTEN_ADDRESS_ADD: AddPlainAddress(m_list, SshListenAddressList, 22); return TRUE;
    case IDC_LISTEN_ADDRESS_EDIT: EditPlainAddress(m_list, SshListenAddressList, 22); return TRUE;
    case IDC_LISTEN_ADDRESS_DELETE: DeleteSelectedAddress(m_list, SshListenAddressList); return TRUE;
    default: return ListenAddressesPageBase::OnCommand(wParam, lParam);
    }
}

BOOL ListenAddressesPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam != IDC_LISTEN_ADDRESS_LIST)
        return ListenAddressesPageBase::OnNotify(wParam, lParam, result);
    if (header->code == NM_DBLCLK)
    {
        // A double-click acts as the Edit button does, with the same list and proposed port.
        EditPlainAddress(m_list, SshListenAddressList, 22);
        *result = 0;
        return TRUE;
    }
    if (header->code == LVN_ITEMCHANGED)
    {
        // The selection can change by mouse or keyboard without a command, so the buttons follow
        // this notification.
        UpdateListButtons(m_list, &m_editButton, &m_deleteButton);
        *result = 0;
        return TRUE;
    }
    return ListenAddressesPageBase::OnNotify(wParam, lParam, result);
}

void ListenAddressesPage::OnAddressesChanged()
{
    UpdateListButtons(m_list, &m_editButton, &m_deleteButton);
    OnChange();
}

// The list number is ignored in this and the next three methods, as the page has a single list.
// Addresses() refers to the configuration's own array, so a change is in the configuration at
// once, with no copy to write back.
void ListenAddressesPage::AddAddress(int, const WCHAR* host, unsigned short port)
{
    Addresses().Add(FormatHostAndPort(host, port));
}

void ListenAddressesPage::SetAddress(int, int index, const WCHAR* host, unsigned short port)
{
    // The index is not checked here; it comes from the selected row and is valid as long as rows
    // and entries correspond.
    Addresses()[static_cast<size_t>(index)] = FormatHostAndPort(host, port);
}

void ListenAddressesPage::RemoveAddress(int, int index)
{
    Addresses().RemoveAt(static_cast<size_t>(index));
}

VUnicodeString ListenAddressesPage::GetAddress(int, int index)
{
    return Addresses()[static_cast<size_t>(index)];
}
