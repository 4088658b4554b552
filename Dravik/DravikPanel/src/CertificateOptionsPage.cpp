/*
 * Edits which certificate authorities have a map file for turning certificates into users, and how
 * far revocation is checked. Each list row owns a Row with a copy of one configured map, and
 * m_current points to the row whose file name is in the edit. Typed text reaches that row only
 * through StoreMapFileText, so it has to run before the selection moves, an authority is added or
 * the maps are validated. A saving DoDataExchange checks the file of every row and then rebuilds
 * the configured list from the rows. If the authority store could not be opened, the configured
 * list is left untouched.
 */
#include "CertificateOptionsPage.h"

#include "CertificatePicker.h"
#include "DravikPanelMessages.h"
#include "PageHelpers.h"
#include "TemplateParts.h"

#include "Config/CorvaneConfig.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/DialogTemplate.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VFileDialog.h"
#include "PanelKit/VMessageBox.h"
#include "SSH2/ICertificate.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PublicKey.h"
#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>
#include <string>

namespace
{
// One radio button and the explanation below it. The position in kChainChoices is the value stored
// in the configuration, so entries must not be reordered, and the loop in DoDataExchange has to
// cover them all.
struct ChainChoice
{
    int button;
    const char* text;
    int label;
    const char* description;
};
// The chain options 0, 1 and 2, in this order.
constexpr ChainChoice kChainChoices[] = {
    {IDC_CRL_CHECK_ALL, "Check &all certificates", IDC_CRL_CHECK_ALL_TEXT,
     "Revocation checking is performed on all of the certificates in every chain."},
    {IDC_CRL_CHECK_ALL_BUT_ROOT, "Ch&eck all certificates except root certificate", IDC_CRL_CHECK_ALL_BUT_ROOT_TEXT,
     "Revocation checking is performed on all certificates in all of the chains except the root certificate."},
    {IDC_CRL_CHECK_USER_ONLY, "Check &only user certificate", IDC_CRL_CHECK_USER_ONLY_TEXT,
     "Revocation checking is performed on only the end certificate."},
};

// Creates the controls and their ids without any values. The list spans three grid rows beside the
// buttons, and the third takes the spare height, so Add and Delete stay at the top.
void BuildCertificateOptionsPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* maps = new QGroupBox(QStringLiteral("&Certificate maps"), window);
    auto* grid = new QGridLayout(maps);
    QWidget* list = CreateListView(maps, IDC_CERTIFICATE_MAP_LIST,
                                   LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER);
    grid->addWidget(list, 0, 0, 3, 2);
    AddControl(grid, new QPushButton(QStringLiteral("&Add..."), maps), IDC_CERTIFICATE_MAP_ADD, 0, 2);
    AddControl(grid, new QPushButton(QStringLiteral("&Delete"), maps), IDC_CERTIFICATE_MAP_DELETE, 1, 2);
    grid->setRowStretch(2, 1);
    grid->addWidget(new QLabel(QStringLiteral("The certificate map file associated with the selected certificate "
                                              "authority."),
                               maps),
                    3, 0, 1, 3);
    auto* fileLabel = new QLabel(QStringLiteral("&Filename:"), maps);
    grid->addWidget(fileLabel, 4, 0);
    fileLabel->setBuddy(AddControl(grid, new QLineEdit(maps), IDC_CERTIFICATE_MAP_FILE, 4, 1));
    AddControl(grid, new QPushButton(QStringLiteral("..."), maps), IDC_CERTIFICATE_MAP_BROWSE, 4, 2);
    AddControl(grid, new QCheckBox(QStringLiteral("&Get username from certificate"), maps),
               IDC_CERTIFICATE_USERNAME_FROM_CERTIFICATE, 5, 0, 3);
    layout->addWidget(maps);

    auto* revocation = new QGroupBox(QStringLiteral("&Certificate revocation"), window);
    auto* options = new QVBoxLayout(revocation);
    auto* check = new QCheckBox(QStringLiteral("Check for &revoked certificates"), revocation);
    SetDlgCtrlID(check, IDC_CRL_CHECKING);
    options->addWidget(check);
    for (const ChainChoice& choice : kChainChoices)
    {
        // Qt makes radio buttons with the same parent exclude each other, so all three have to be
        // children of this group box.
        auto* button = new QRadioButton(QString::fromUtf8(choice.text), revocation);
        SetDlgCtrlID(button, choice.button);
        options->addWidget(button);
        auto* description = new QLabel(QString::fromUtf8(choice.description), revocation);
        description->setWordWrap(true);
        description->setIndent(20);
        SetDlgCtrlID(description, choice.label);
        options->addWidget(description);
    }
    layout->addWidget(revocation);
    layout->addStretch();
}
// 1055 has to equal IDD_CERTIFICATE_OPTIONS_PAGE, which the constructor passes to the base class,
// for the page to get this template.
DRAVIK_DIALOG_TEMPLATE(1055, u"Certificate Options", WS_CHILD, BuildCertificateOptionsPage);

constexpr VListCtrl::RelativeColumn kColumns[] = {{u"Issued To", 0.5, LVCFMT_LEFT},
                                                   {u"Serial Number", 0.5, LVCFMT_LEFT}};

VUnicodeString Wide(const std::string& text)
{
    return VUnicodeString(Utf8ToUtf16(text).c_str());
}

// The pointer leads into the blob itself and is good only while the blob lives unchanged. Serial
// numbers and issuer names are binary and may contain zero bytes, so callers pass the length along
// with it.
const BYTE* Bytes(const VString& blob)
{
    return reinterpret_cast<const BYTE*>(static_cast<const char*>(blob));
}

void Assign(VStringI& blob, const std::vector<BYTE>& bytes)
{
    // Emptied first, as Append adds to what is there. The length is given explicitly so that a
    // zero byte does not cut the value short.
    blob.Empty();
    blob.Append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The caller owns the returned store. Whether it could be opened has to be asked through its
// GetLastError, as FillCertificateMaps does.
SSH2::KeyStore* OpenAuthorityStore()
{
    return SSH2::KeyStore::Create(SSH2::KeyStore::CertificateStoreInterface, kCertificateAuthorityStore);
}
} // namespace

// Only the revocation settings are copied here. The maps wait for OnInitDialog, because showing
// them takes both the list control and the authority store.
CertificateOptionsPage::CertificateOptionsPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_CERTIFICATE_OPTIONS_PAGE), m_config(config), m_list(this),
      m_revocation(config->m_crlCheckingEnabled.GetValue() ? 1 : 0), m_chainOption(config->m_crlChainOptions.GetValue())
{
}

BOOL CertificateOptionsPage::OnInitDialog()
{
    // Comes first because m_list is bound to its control by DDX_Control in DoDataExchange, which a
    // dialog's base OnInitDialog runs in MFC; the columns and rows below need the bound control.
    VPropertyTreePage::OnInitDialog();
    m_list.InsertRelativeColumns(kColumns, 2, true);
    m_list.UseTextSort();
    FillCertificateMaps();
    // Without rows there is no selection to switch the file controls, so they are disabled here.
    // Otherwise selecting the first row brings OnSelectionChanged, which fills the edit and
    // enables them.
    if (m_list.GetItemCount() == 0)
        EnableMapFileControls(false);
    else
        m_list.SelectFirstItem();
    EnableRevocationOptions(m_revocation == 1);
    AddAutoComplete(GetDlgItem(IDC_CERTIFICATE_MAP_FILE), false);
    return TRUE;
}

int CertificateOptionsPage::OnSetActive()
{
    const int result = VPropertyTreePage::OnSetActive();
    EnableRevocationOptions(m_revocation == 1);
    // The page is written whenever it has been shown.
    OnChange();
    return result;
}

void CertificateOptionsPage::FillCertificateMaps()
{
    std::unique_ptr<SSH2::KeyStore> store(OpenAuthorityStore());
    VReportMessageParams error;
    store->GetLastError(&error);
    // A message id of 0 stands for no error. The result is kept for DoDataExchange: after a
    // failure the list stays empty, and saving it would wipe out every configured map.
    m_storeOpened = error.GetMessageId() == 0;
    if (!m_storeOpened)
    {
        VUnicodeString text(u"The Certificate Authority store could not be opened:\r\n\r\n");
        text += error.GetText();
        VMessageBox(this, text, MB_OK);
        return;
    }
    const CertificateMapArray& maps = m_config->m_certificateMapListV2.GetValue();
    for (size_t i = 0; i < maps.GetCount(); ++i)
    {
        const CertificateMap& map = maps[i];
        std::unique_ptr<SSH2::PublicKey> key(
            store->FindCertificate(Bytes(map.m_serialNumber), map.m_serialNumber.GetLength(), Bytes(map.m_issuerBlob),
                                   map.m_issuerBlob.GetLength()));
        // The row holds a copy of the map, so edits do not touch the configuration before a save.
        auto* row = new Row {map, {}};
        // A null key also gives a null pointer here, so a certificate that was not found and a key
        // that is no certificate take the same path.
        if (const auto* certificate = dynamic_cast<const SSH2::ICertificate*>(key.get()))
            row->issuedTo = Wide(certificate->GetSubjectDisplayName());
        else
        {
            const VUnicodeString issuer = IssuerBlobToName(map.m_issuerBlob);
            std::u16string text = u"The following certificate authority no longer exists:\n\nSerial Number: ";
            text += static_cast<const WCHAR*>(map.GetSerialNumberText());
            text += u"\nIssuer: ";
            text += static_cast<const WCHAR*>(issuer);
            VMessageBox(this, text.c_str(), MB_OK);
            // Kept until the administrator deletes it: the authority may come back to the store.
            row->issuedTo = issuer;
            row->issuedTo += u" (not in the certificate store)";
        }
        InsertRow(row);
    }
}

// The texts are added in the order of kColumns: issued to, then serial number.
void CertificateOptionsPage::GetItemColumns(void* object, VArray<VUnicodeString>& texts)
{
    const auto* row = static_cast<const Row*>(object);
    texts.Add(row->issuedTo);
    texts.Add(row->map.GetSerialNumberText());
}

void CertificateOptionsPage::ReleaseItemData(void* object)
{
    // A row can go while it is the current one. Dropping the pointer keeps StoreMapFileText from
    // writing into freed memory afterwards.
    if (object == m_current)
        m_current = nullptr;
    delete static_cast<Row*>(object);
}

CertificateOptionsPage::Row* CertificateOptionsPage::RowAt(int item) const
{
    // Gives null for -1, which GetNextItem returns when nothing is selected, so callers can pass
    // its result straight in.
    return item >= 0 && item < m_list.GetItemCount() ? reinterpret_cast<Row*>(m_list.GetItemData(item)) : nullptr;
}

// Takes ownership of the row by way of the list and returns where it ended up. Sorting may move
// it: a row added as item 3 can land at 0, so it is looked up again by its pointer.
int CertificateOptionsPage::InsertRow(Row* row)
{
    m_list.AddItem(row);
    m_list.Sort();
    const LVFINDINFOW find {LVFI_PARAM, nullptr, reinterpret_cast<LPARAM>(row)};
    return m_list.FindItem(&find);
}

void CertificateOptionsPage::StoreMapFileText()
{
    // Does nothing while no row is current, so text left in the edit is not given to any map.
    if (m_current != nullptr)
        m_current->map.m_mapFile = VUnicodeString(GetDlgItem(IDC_CERTIFICATE_MAP_FILE)->GetWindowText().GetString());
}

void CertificateOptionsPage::EnableMapFileControls(bool enable)
{
    for (int id : {IDC_CERTIFICATE_MAP_DELETE, IDC_CERTIFICATE_MAP_FILE, IDC_CERTIFICATE_MAP_BROWSE,
                   IDC_CERTIFICATE_USERNAME_FROM_CERTIFICATE})
        GetDlgItem(id)->EnableWindow(enable ? TRUE : FALSE);
}

void CertificateOptionsPage::EnableRevocationOptions(bool enable)
{
    for (const ChainChoice& choice : kChainChoices)
    {
        GetDlgItem(choice.button)->EnableWindow(enable ? TRUE : FALSE);
        GetDlgItem(choice.label)->EnableWindow(enable ? TRUE : FALSE);
    }
}

void CertificateOptionsPage::SelectRow(int item)
{
    m_list.SelectItem(item);
    // The text is set even when the selection stays on the same row. OnSelectionChanged skips that
    // case, and the edit would otherwise keep showing what was typed before.
    if (const Row* row = RowAt(item))
        GetDlgItem(IDC_CERTIFICATE_MAP_FILE)->SetWindowText(row->map.m_mapFile);
}

void CertificateOptionsPage::OnSelectionChanged()
{
    Row* row = RowAt(m_list.GetNextItem(-1, LVNI_SELECTED));
    // One change of selection can arrive as several notifications, and those that leave the row
    // the same must not overwrite text still being typed. Moving from row A to row B may pass
    // through no selection: the text is stored in A, m_current becomes null, and B is loaded next.
    if (row != m_current)
    {
        // The text typed for the map that was current stays with that map.
        StoreMapFileText();
        m_current = row;
        if (row != nullptr)
        {
            GetDlgItem(IDC_CERTIFICATE_MAP_FILE)->SetWindowText(row->map.m_mapFile);
            if (auto* box = qobject_cast<QCheckBox*>(GetDlgItem(IDC_CERTIFICATE_USERNAME_FROM_CERTIFICATE)->GetWidget()))
                box->setChecked(row->map.m_usernameFromCertificate);
        }
    }
    // Stands outside the test above so that the controls match the selection even when the row is
    // unchanged, such as null both before and after.
    EnableMapFileControls(row != nullptr);
}

void CertificateOptionsPage::AddAuthority()
{
    // Stored before the picker opens: if the chosen authority is already listed as the current
    // row, SelectRow reloads the edit from the map, and the typed text has to be there by then.
    StoreMapFileText();
    CertificatePicker picker(this);
    if (picker.DoModal() != IDOK)
        return;
    std::unique_ptr<SSH2::ICertificate> certificate(picker.GetSelectedCertificate());
    if (!certificate)
        return;
    // An authority is listed once.
    for (int item = 0; item < m_list.GetItemCount(); ++item)
    {
        const CertificateMap& map = RowAt(item)->map;
        // Issuer and serial number together identify a certificate. The display name is not used,
        // since two authorities may share it.
        if (certificate->MatchesIssuerAndSerial(Bytes(map.m_serialNumber), map.m_serialNumber.GetLength(),
                                                Bytes(map.m_issuerBlob), map.m_issuerBlob.GetLength()))
        {
            SelectRow(item);
            return;
        }
    }
    // The new map starts without a file name, so focus goes to the edit. Unless a file is entered
    // or the user name is taken from the certificate, the next save is refused.
    auto* row = new Row {CertificateMap(), Wide(certificate->GetSubjectDisplayName())};
    Assign(row->map.m_issuerBlob, certificate->GetIssuerBlob());
    Assign(row->map.m_serialNumber, certificate->GetSerialNumber());
    SelectRow(InsertRow(row));
    GetDlgItem(IDC_CERTIFICATE_MAP_FILE)->SetFocus();
    OnChange();
}

void CertificateOptionsPage::DeleteSelected()
{
    // Forgotten before anything else, so that neither the emptied edit nor a change of selection
    // writes into the row about to be freed.
    m_current = nullptr;
    const int item = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (item < 0)
        return;
    // Emptied while no map is current: the neighbour the list may select by itself as the row goes takes its own
    // text, not this one.
    GetDlgItem(IDC_CERTIFICATE_MAP_FILE)->SetWindowText(u"");
    m_list.DeleteItem(item);
    const int count = m_list.GetItemCount();
    // The row that moved up takes the selection, or the new last one if the end was deleted. With
    // three rows, deleting item 0 selects 0 again, while deleting item 2 leaves two and selects 1.
    if (count > 0)
        SelectRow(item < count ? item : count - 1);
    else
    {
        UpdateData(FALSE);
        EnableMapFileControls(false);
    }
    OnChange();
}

void CertificateOptionsPage::Browse()
{
    CWnd* edit = GetDlgItem(IDC_CERTIFICATE_MAP_FILE);
    // Kept in a local because the dialog is given a pointer into this string.
    const CStringW start = edit->GetWindowText();
    VFileDialog dialog(true, u"txt", start.GetString(), OFN_FILEMUSTEXIST | OFN_SHOWHELP | OFN_HIDEREADONLY,
                       u"Certificate Map Files (*.txt)|*.txt|All Files (*.*)|*.*||", this);
    if (dialog.DoModal() != IDOK)
        return;
    edit->SetWindowText(dialog.GetPathName());
    // Written to the row at once as well as to the edit, so the map has the chosen path without
    // waiting for StoreMapFileText.
    if (Row* row = RowAt(m_list.GetNextItem(-1, LVNI_SELECTED)))
        row->map.m_mapFile = VUnicodeString(dialog.GetPathName().GetString());
}

void CertificateOptionsPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_CERTIFICATE_MAP_LIST, m_list);
    DDX_Check(exchange, IDC_CRL_CHECKING, m_revocation);
    // The radio group holds the chain option: its buttons in the order of their values.
    for (int value = 0; value < 3; ++value)
    {
        // Loading with option 1 gives the buttons 0, 1, 0. On saving, the ticked button's position
        // becomes the option. If none is ticked, which is also how a stored value outside 0 to 2
        // is shown, m_chainOption keeps its value.
        int chosen = m_chainOption == value ? 1 : 0;
        DDX_Check(exchange, kChainChoices[value].button, chosen);
        if (exchange->m_bSaveAndValidate && chosen == 1)
            m_chainOption = value;
    }
    // Precedes the check, so that the text still in the edit is validated and saved with its row.
    StoreMapFileText();
    if (!exchange->m_bSaveAndValidate)
        return;
    // Runs before the configuration is touched: a failure here leaves the maps and the revocation
    // settings as they were.
    DDV_CertificateMapFiles(exchange);
    // The whole list is replaced in the order shown, so maps end up stored in the list's sort
    // order. With the store unopened the rows say nothing about the configuration, and this step
    // is skipped.
    if (m_storeOpened)
    {
        CertificateMapArray& maps = m_config->m_certificateMapListV2.GetValue();
        maps.RemoveAll();
        for (int item = 0; item < m_list.GetItemCount(); ++item)
            maps.Add(RowAt(item)->map);
    }
    m_config->m_crlCheckingEnabled.Set(m_revocation == 1);
    m_config->m_crlChainOptions.Set(m_chainOption);
}

// Checks the rows in turn and stops at the first failure, with that row selected for correction.
// It also changes them: an accepted name is replaced by the full path that was found. The code
// after each fail(item) relies on Fail not returning, as in MFC, where it throws.
void CertificateOptionsPage::DDV_CertificateMapFiles(CDataExchange* exchange)
{
    exchange->PrepareEditCtrl(IDC_CERTIFICATE_MAP_FILE);
    const auto fail = [this, exchange](int item) {
        SelectRow(item);
        exchange->Fail();
    };
    for (int item = 0; item < m_list.GetItemCount(); ++item)
    {
        CertificateMap& map = RowAt(item)->map;
        // A file may be left out only when the user name comes from the certificate. If one is
        // given all the same, it goes through the checks below like any other.
        if (map.m_usernameFromCertificate && map.m_mapFile.IsEmpty())
            continue;
        if (map.m_mapFile.IsEmpty())
        {
            VMessageBox(this, u"A filename must be provided for each certificate authority.", MB_OK);
            fail(item);
        }
        WCHAR found[MAX_PATH] = {};
        const DWORD length = SearchPathW(nullptr, map.m_mapFile, nullptr, MAX_PATH, found, nullptr);
        // SearchPathW returns 0 when nothing is found and the needed size when the buffer is too
        // small, so a path that does not fit is reported as not found too.
        if (length == 0 || length >= MAX_PATH)
        {
            VMessageBox(this, (u"File not found:\n" + std::u16string(map.m_mapFile)).c_str(), MB_OK);
            fail(item);
        }
        // A bare "users.txt" differs from the full path the search gives, so the administrator is
        // asked whether that is the file meant. A difference in upper and lower case alone does
        // not raise the question.
        if (map.m_mapFile.CompareNoCase(found) != 0)
        {
            std::u16string question = u"Dravik requires a full path to the certificate map file.\nThe path found "
                                      u"was:\n\n";
            question += found;
            question += u"\n\nIs this path correct?";
            if (VMessageBox(this, question.c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES)
                fail(item);
        }
        map.m_mapFile = found;
        // The edit has to follow the map, or the next StoreMapFileText would put the typed name
        // back over the full path.
        if (RowAt(item) == m_current)
            GetDlgItem(IDC_CERTIFICATE_MAP_FILE)->SetWindowText(map.m_mapFile);
        // The search also finds folders: a map file must be a file.
        const DWORD attributes = GetFileAttributesW(found);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        {
            VReportMessageParams question(MSG_PANEL_CERTIFICATE_MAP_FILE_MISSING);
            question.AddString(map.m_mapFile);
            // Yes ends the save with this row selected; any other answer keeps the path and goes
            // on to the next row.
            if (VMessageBox(this, &question, MB_YESNO | MB_ICONQUESTION) == IDYES)
                fail(item);
        }
    }
}

BOOL CertificateOptionsPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const int code = HIWORD(wParam);
    if (id == IDC_CERTIFICATE_MAP_FILE && code == EN_CHANGE)
    {
        OnChange();
        return TRUE;
    }
    if (code != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    switch (id)
    {
    case IDC_CERTIFICATE_MAP_ADD: AddAuthority(); return TRUE;
    case IDC_CERTIFICATE_MAP_DELETE: DeleteSelected(); return TRUE;
    case IDC_CERTIFICATE_MAP_BROWSE: Browse(); return TRUE;
    case IDC_CERTIFICATE_USERNAME_FROM_CERTIFICATE:
        // The tick goes into the map at once, unlike the file name, which waits in the edit.
        // OnSelectionChanged therefore has only text to store when the row changes.
        if (m_current != nullptr)
            m_current->map.m_usernameFromCertificate = IsBoxTicked(this, id);
        OnChange();
        return TRUE;
    case IDC_CRL_CHECKING:
        // Follows the box itself, as m_revocation changes only with the next data exchange.
        EnableRevocationOptions(IsBoxTicked(this, id));
        OnChange();
        return TRUE;
    case IDC_CRL_CHECK_ALL:
    case IDC_CRL_CHECK_ALL_BUT_ROOT:
    case IDC_CRL_CHECK_USER_ONLY: OnChange(); return TRUE;
    default: return VPropertyTreePage::OnCommand(wParam, lParam);
    }
}

BOOL CertificateOptionsPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam != IDC_CERTIFICATE_MAP_LIST || header->code != LVN_ITEMCHANGED)
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    // Every change of an item leads here, not just a new selection; OnSelectionChanged compares
    // with m_current and so ignores the rest.
    OnSelectionChanged();
    return TRUE;
}
