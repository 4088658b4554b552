#pragma once
// The addresses and ports the SSH service listens on, and what every listen-address page shares: the entry dialog
// of an address and port, the check that an address is numeric and used by no other listen address of the SSH,
// FTPS or HTTPS service, and the page base with its list operations.

#include "VListCtrl.h"

#include "Config/CorvaneConfig.h"
#include "Core/VStringArray.h"
#include "PanelKit/VDialog.h"
#include "PanelKit/VPropertyTreePage.h"

class ListenAddress;
struct IInternetAddress;

#define IDD_LISTEN_ADDRESSES_PAGE 1164
#define IDC_LISTEN_ADDRESS_LIST 1161
#define IDC_LISTEN_ADDRESS_ADD 1011
#define IDC_LISTEN_ADDRESS_EDIT 1012
#define IDC_LISTEN_ADDRESS_DELETE 1013
#define IDD_LISTEN_ADDRESS 1061
#define IDC_LISTEN_ADDRESS_HOST 1162
#define IDC_LISTEN_ADDRESS_PORT 1163

// The listen-address lists of the configuration, by the number the pages, dialogs and the in-use check use.
enum ListenAddressListId
{
    SshListenAddressList = 0,
    FtpsImplicitListenAddressList = 1,
    FtpsExplicitListenAddressList = 2,
    HttpListenAddressList = 3,
    HttpsListenAddressList = 4
};

// True when an entry of any list other than the one being edited (list id and index) equals the address; an
// entry without a port matches every port of its address.
bool IsListenAddressInUse(IInternetAddress* address, int listId, int entryIndex, CorvaneConfig* config);
// Saving only: an address that is missing or not valid, or in use, is refused with its message.
void ValidateListenAddress(CDataExchange* exchange, IInternetAddress* address, int listId, int entryIndex,
                           CorvaneConfig* config);
// Saving only: removes the blanks at both ends of the host, then checks host and port as above. The caller
// exchanged the host's field last, so a failure focuses it.
void DDV_ListenHostAndPort(CDataExchange* exchange, VUnicodeString& host, unsigned short port, int listId,
                           int entryIndex, CorvaneConfig* config);

// The "Address" texts of a list of listen-address records, in order.
template <class Array>
VStringArray ListenAddressTexts(const Array& records)
{
    VStringArray texts;
    for (std::uint32_t i = 0; i < records.GetCount(); ++i)
        texts.Add(records.GetAt(i).m_address);
    return texts;
}

class ListenAddressDialog : public VDialog
{
public:
    // Opens on the address's numeric text (an IPv6 one without brackets) and its port.
    ListenAddressDialog(IInternetAddress* address, int listId, int entryIndex, CorvaneConfig* config,
                        CWnd* parent = nullptr);

    void DoDataExchange(CDataExchange* exchange) override;

    VUnicodeString m_host;
    unsigned short m_port;

private:
    int m_listId;
    int m_entryIndex;
    CorvaneConfigRef m_config;
};

class ListenAddressesPageBase : public VPropertyTreePage
{
public:
    ListenAddressesPageBase(UINT dialogId, CorvaneConfig* config);

    virtual void OnAddressesChanged() = 0;
    virtual void AddAddress(int listId, const WCHAR* host, unsigned short port) = 0;
    virtual void SetAddress(int listId, int index, const WCHAR* host, unsigned short port) = 0;
    virtual void RemoveAddress(int listId, int index) = 0;
    virtual VUnicodeString GetAddress(int listId, int index) = 0;
    // The records of the lists whose entries carry a certificate; the base has none.
    virtual void AddRecord(int listId, const ListenAddress& record);
    virtual void ApplyEncryptionLevel(ListenAddress& record);
    virtual ListenAddress* GetRecord(int listId, int index);

    void AddPlainAddress(VListCtrl& list, int listId, unsigned short proposedPort);
    void EditPlainAddress(VListCtrl& list, int listId, unsigned short proposedPort);
    // The same for an entry with its certificate, edited in its record.
    void AddAddressWithCertificate(VListCtrl& list, int listId, unsigned short proposedPort);
    void EditAddressWithCertificate(VListCtrl& list, int listId, unsigned short proposedPort);
    void DeleteSelectedAddress(VListCtrl& list, int listId);
    static void UpdateListButtons(VListCtrl& list, CWnd* editButton, CWnd* deleteButton);
    // The columns "IP address" and "Port", and a row for each text: its address and port when it parses, else
    // the whole text with an empty port.
    static void FillAddressList(VListCtrl& list, const VStringArray& addresses);
    // A stored text as a row: its address and port when it parses, else the whole text with an empty port. The row
    // is appended when it is the list's count.
    static void SetStoredAddressRow(VListCtrl& list, int row, const VUnicodeString& text);
    // The port cell is empty for port 0.
    static void InsertAddressRow(VListCtrl& list, const WCHAR* host, unsigned short port);
    static void SetAddressRow(VListCtrl& list, int row, const WCHAR* host, unsigned short port);

protected:
    CorvaneConfigRef m_config;
};

class ListenAddressesPage : public ListenAddressesPageBase
{
public:
    explicit ListenAddressesPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    void OnAddressesChanged() override;
    void AddAddress(int listId, const WCHAR* host, unsigned short port) override;
    void SetAddress(int listId, int index, const WCHAR* host, unsigned short port) override;
    void RemoveAddress(int listId, int index) override;
    VUnicodeString GetAddress(int listId, int index) override;

private:
    VStringArray& Addresses() { return m_config->m_listenAddresses.GetValue(); }

    VListCtrl m_list;
    CWnd m_editButton;
    CWnd m_deleteButton;
};
