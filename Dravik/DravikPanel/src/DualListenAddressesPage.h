#pragma once
// The listen addresses of the FTPS and HTTPS services, two lists on each page: FTPS implicit and explicit, HTTP and
// HTTPS. An entry of a secured list carries the certificate its service presents; the page shows the path and
// thumbprint of the selected entry's certificate a moment after the selection settles, as loading one can take
// long.

#include "ListenAddressesPage.h"

#include <QTimer>

class FtpsPage;

#define IDD_FTPS_LISTEN_ADDRESSES_PAGE 1165
#define IDD_HTTPS_LISTEN_ADDRESSES_PAGE 1184
#define IDC_FIRST_LISTEN_LIST 1172
#define IDC_FIRST_LISTEN_ADD 1173
#define IDC_FIRST_LISTEN_EDIT 1174
#define IDC_FIRST_LISTEN_DELETE 1175
#define IDC_SECOND_LISTEN_LIST 1176
#define IDC_SECOND_LISTEN_ADD 1177
#define IDC_SECOND_LISTEN_EDIT 1178
#define IDC_SECOND_LISTEN_DELETE 1179
#define IDC_FIRST_CERTIFICATE_PATH 1194
#define IDC_FIRST_CERTIFICATE_THUMBPRINT 1193
#define IDC_SECOND_CERTIFICATE_PATH 1196
#define IDC_SECOND_CERTIFICATE_THUMBPRINT 1195

class DualListenAddressesPageBase : public ListenAddressesPageBase
{
public:
    // firstShowsCertificate: the first list is a secured one, with its certificate display (the second always is).
    DualListenAddressesPageBase(UINT dialogId, int firstListId, int secondListId, bool firstShowsCertificate,
                                CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAddressesChanged() override;

    virtual void AddToFirstList() = 0;
    virtual void AddToSecondList() = 0;
    virtual void EditInFirstList() = 0;
    virtual void EditInSecondList() = 0;
    // The "Address" texts of the list's records in order; none for a list the page does not have.
    virtual VStringArray GetAddressTexts(int listId) = 0;

    void RemoveAddress(int listId, int index) override;
    ListenAddress* GetRecord(int listId, int index) override;

    // The certificate path and thumbprint of the list's selected entry in the two fields; both empty without one.
    void ShowCertificateOfSelection(VListCtrl& list, int listId, int pathId, int thumbprintId);
    // The same, once the selection has stood still for a quarter of a second; a later call replaces the target.
    void ScheduleCertificateDisplay(VListCtrl& list, int listId, int pathId, int thumbprintId);

protected:
    VListCtrl m_firstList;
    VListCtrl m_secondList;
    int m_firstListId;
    int m_secondListId;

private:
    void OnCertificateTimer();
    void ShowCertificates();

    bool m_firstShowsCertificate;
    CWnd m_firstEdit;
    CWnd m_firstDelete;
    CWnd m_secondEdit;
    CWnd m_secondDelete;
    QTimer m_certificateTimer;
    ULONG64 m_scheduledAt;
    VListCtrl* m_scheduledList;
    int m_scheduledListId;
    int m_scheduledPathId;
    int m_scheduledThumbprintId;
};

class FtpsListenAddressesPage : public DualListenAddressesPageBase
{
public:
    // New and edited entries take the encryption level the options page holds.
    FtpsListenAddressesPage(CorvaneConfig* config, FtpsPage* options);

    void AddAddress(int listId, const WCHAR* host, unsigned short port) override;
    void SetAddress(int listId, int index, const WCHAR* host, unsigned short port) override;
    VUnicodeString GetAddress(int listId, int index) override;
    void AddRecord(int listId, const ListenAddress& record) override;
    void ApplyEncryptionLevel(ListenAddress& record) override;

    void AddToFirstList() override;
    void AddToSecondList() override;
    void EditInFirstList() override;
    void EditInSecondList() override;
    VStringArray GetAddressTexts(int listId) override;

private:
    FtpsPage* m_options;
};

class HttpsListenAddressesPage : public DualListenAddressesPageBase
{
public:
    explicit HttpsListenAddressesPage(CorvaneConfig* config);

    void AddAddress(int listId, const WCHAR* host, unsigned short port) override;
    void SetAddress(int listId, int index, const WCHAR* host, unsigned short port) override;
    VUnicodeString GetAddress(int listId, int index) override;
    void AddRecord(int listId, const ListenAddress& record) override;

    void AddToFirstList() override;
    void AddToSecondList() override;
    void EditInFirstList() override;
    void EditInSecondList() override;
    VStringArray GetAddressTexts(int listId) override;
};
