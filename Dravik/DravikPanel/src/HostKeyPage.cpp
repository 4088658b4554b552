/*
 * Shows the configured host key files in a list and edits the file and fingerprint settings as
 * rows are added or removed. Each Row carries the index of its settings entry, because unusable
 * files get no row and the two counts can differ. Add and Create both end in AddHostKeyFile, which
 * checks the file, removes rows it replaces and appends the new one. RemoveRow takes the entry out
 * of both settings arrays and renumbers the remaining rows. Selection changes arrive in OnNotify,
 * which refreshes the fingerprints and the Remove button.
 */
#include "HostKeyPage.h"

#include "KeyGenerationDialog.h"

#include "Config/CorvaneConfig.h"
#include "Core/VFileInfo.h"
#include "Mfc/DialogTemplate.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VFileDialog.h"
#include "PanelKit/VMessageBox.h"
#include "SSH2/HostKeys.h"
#include "SSH2/KeyBase.h"
#include "SSH2/KeyFile.h"
#include "SSH2/KeyStore.h"
#include "SSH2/WireCore.h"
#include "Win32/Text.h"

#include <QGridLayout>
#include <QTreeWidget>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>

namespace
{
// The list fills column 0 over rows 0 to 3, with the three buttons beside it in rows 0 to 2. Each
// fingerprint takes two full-width rows, label above field: 4 and 5 for MD5, 6 and 7 for SHA-1.
void BuildHostKeyPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* group = new QGroupBox(QStringLiteral("&Host keys"), window);
    auto* grid = new QGridLayout(group);
    QWidget* list = CreateListView(group, IDC_HOST_KEY_LIST, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS);
    grid->addWidget(list, 0, 0, 4, 1);
    const std::pair<const char*, int> buttons[] = {
        {"Add...", IDC_HOST_KEY_ADD}, {"Remove", IDC_HOST_KEY_REMOVE}, {"Create...", IDC_HOST_KEY_CREATE}};
    int row = 0;
    for (const auto& [text, id] : buttons)
    {
        auto* button = new QPushButton(QString::fromUtf8(text), group);
        SetDlgCtrlID(button, id);
        grid->addWidget(button, row++, 1);
    }
    // Row 3 has no button, so it takes the spare height and the buttons stay together at the top.
    grid->setRowStretch(3, 1);
    // The fingerprints go below the list's four rows.
    row = 4;
    const std::pair<const char*, int> fingerprints[] = {{"MD&5 Fingerprint:", IDC_HOST_KEY_MD5},
                                                        {"SHA-&1 Fingerprint:", IDC_HOST_KEY_SHA1}};
    for (const auto& [text, id] : fingerprints)
    {
        auto* edit = new QLineEdit(group);
        edit->setReadOnly(true);
        SetDlgCtrlID(edit, id);
        auto* label = new QLabel(QString::fromUtf8(text), group);
        label->setBuddy(edit);
        grid->addWidget(label, row++, 0, 1, 2);
        grid->addWidget(edit, row++, 0, 1, 2);
    }
    layout->addWidget(group);
    layout->addStretch();
}
DRAVIK_DIALOG_TEMPLATE(1050, u"Host Keys\nHost Key Options", WS_CHILD, BuildHostKeyPage);

constexpr const WCHAR* kAllFiles = u"All Files (*.*)|*.*||";
// The order must match the order in which GetItemColumns adds its texts.
constexpr const VListCtrl::RelativeColumn kColumns[] = {{u"Filename", 2.0 / 3.0, LVCFMT_LEFT},
                                                         {u"Algorithm", 1.0 / 3.0, LVCFMT_LEFT}};

// The algorithm of the file's key, read as the server reads it (no pass phrase); empty when it cannot be read.
VUnicodeString AlgorithmOf(const WCHAR* path)
{
    VReportMessageParams error;
    std::unique_ptr<SSH2::KeyStore> store(SSH2::KeyStore::Create(path, &error));
    // A store that did not open is not asked for a key. The failure is not reported: the caller
    // gets an empty text, which AddHostKeyFile treats as matching no other algorithm.
    std::unique_ptr<SSH2::PrivateKey> key(store->IsOpen() ? store->LoadPrivateKey() : nullptr);
    return key ? VUnicodeString(Utf8ToUtf16(key->GetKeyType()).c_str()) : VUnicodeString();
}

// Two names of one file: the same file whatever links, relative parts or drive forms lead to it. (Names are
// compared as the file system compares them, so letter case tells files apart.)
bool IsSameFile(const WCHAR* first, const WCHAR* second)
{
    std::error_code error;
    // The overload with an error code returns false instead of throwing, so a listed file that has
    // since been deleted simply counts as a different file.
    return std::filesystem::equivalent(SSH2::KeyFile::PathOf(first), SSH2::KeyFile::PathOf(second), error);
}
} // namespace

HostKeyPage::HostKeyPage(CorvaneConfig* config) : VPropertyTreePage(IDD_HOST_KEY_PAGE), m_config(config), m_list(this)
{
}

BOOL HostKeyPage::OnInitDialog()
{
    // The base class call comes first because its data exchange attaches m_list to the control;
    // the columns and rows need that.
    VPropertyTreePage::OnInitDialog();
    m_list.InsertRelativeColumns(kColumns, 2, true);
    const VStringArray& files = m_config->m_hostKeyFilenames.GetValue();
    // Entries that are empty or hold no valid key get no row but stay in the settings. With three
    // entries of which the middle one is unusable, rows 0 and 1 stand for entries 0 and 2.
    for (size_t entry = 0; entry < files.GetCount(); ++entry)
        if (!files[entry].IsEmpty() && SSH2::IsValidHostKey(static_cast<const WCHAR*>(files[entry])))
            AddRow(files[entry], entry);
    m_list.SelectFirstItem();
    // Each AddRow leaves its own file's fingerprints on display, so those of the selected row are
    // put back here. With no rows the index is -1, and both fields are blanked.
    ShowFingerprints(m_list.GetNextItem(-1, LVNI_SELECTED));
    UpdateRemoveButton();
    return TRUE;
}

// Nothing goes to the config here: the key settings are changed directly by AddHostKeyFile and
// RemoveRow.
void HostKeyPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_HOST_KEY_LIST, m_list);
    DDX_Text(exchange, IDC_HOST_KEY_MD5, m_md5Fingerprint);
    DDX_Text(exchange, IDC_HOST_KEY_SHA1, m_sha1Fingerprint);
}

int HostKeyPage::OnSetActive()
{
    const int result = VPropertyTreePage::OnSetActive();
    // The files may have changed while the page was away.
    if (const int selected = m_list.GetNextItem(-1, LVNI_SELECTED); selected >= 0)
        ShowFingerprints(selected);
    return result;
}

void HostKeyPage::GetItemColumns(void* object, VArray<VUnicodeString>& texts)
{
    const auto* row = static_cast<const Row*>(object);
    texts.Add(row->path);
    texts.Add(row->algorithm);
}

// Frees the Row that AddRow allocated. The list item owns it, so no pointer to a Row may be kept
// once its item is deleted.
void HostKeyPage::ReleaseItemData(void* object)
{
    delete static_cast<Row*>(object);
}

// Gives null for -1 and for indexes past the end, so the result of a search for the selection can
// be passed in unchecked.
HostKeyPage::Row* HostKeyPage::RowAt(int item) const
{
    return item >= 0 && item < m_list.GetItemCount() ? reinterpret_cast<Row*>(m_list.GetItemData(item)) : nullptr;
}

void HostKeyPage::AddRow(const VUnicodeString& path, size_t entry)
{
    const int item = m_list.AddItem(new Row {path, AlgorithmOf(path), entry});
    ShowFingerprints(item);
}

// Checks and reads the file anew on each call, so a key that has vanished or become invalid shows
// two blank fields. The texts are kept in members as well, since the data exchange also transfers
// them.
void HostKeyPage::ShowFingerprints(int item)
{
    const Row* row = RowAt(item);
    m_md5Fingerprint.Empty();
    m_sha1Fingerprint.Empty();
    if (row != nullptr && !row->path.IsEmpty() && SSH2::IsValidHostKey(static_cast<const WCHAR*>(row->path)))
    {
        // In FIPS mode a notice replaces the MD5 value and no MD5 is computed; the SHA-1 value is
        // still shown.
        m_md5Fingerprint = SSH2::IsFipsMode()
                               ? VUnicodeString(u"MD5 fingerprint is not available in FIPS mode.")
                               : VUnicodeString(Utf8ToUtf16(SSH2::GetPublicKeyFingerprint(
                                                    static_cast<const WCHAR*>(row->path), SSH2::FingerprintMd5))
                                                    .c_str());
        m_sha1Fingerprint = Utf8ToUtf16(
            SSH2::GetPublicKeyFingerprint(static_cast<const WCHAR*>(row->path), SSH2::FingerprintSha1)).c_str();
    }
    GetDlgItem(IDC_HOST_KEY_MD5)->SetWindowText(m_md5Fingerprint);
    GetDlgItem(IDC_HOST_KEY_SHA1)->SetWindowText(m_sha1Fingerprint);
}

void HostKeyPage::UpdateRemoveButton()
{
    GetDlgItem(IDC_HOST_KEY_REMOVE)->EnableWindow(m_list.GetSelectedCount() != 0);
}

void HostKeyPage::RemoveRow(int item)
{
    const Row* row = RowAt(item);
    if (row == nullptr)
        return;
    // Copied before the item is deleted, because the Row goes with it.
    const size_t entry = row->entry;
    m_list.DeleteItem(item);
    VStringArray& files = m_config->m_hostKeyFilenames.GetValue();
    VStringArray& fingerprints = m_config->m_hostKeyFingerprints.GetValue();
    // Each array is tested separately, so a fingerprint array shorter than the file array does no
    // harm.
    if (entry < files.GetCount())
        files.RemoveAt(entry);
    if (entry < fingerprints.GetCount())
        fingerprints.RemoveAt(entry);
    // The rows after the removed entry stand for the entries one place up now.
    for (int other = 0; other < m_list.GetItemCount(); ++other)
        if (Row* later = RowAt(other); later->entry > entry)
            --later->entry;
    // The row that moved up into the gap is selected: removing row 0 of 3 selects row 0 again,
    // removing row 2 selects row 1.
    if (m_list.GetItemCount() > 0)
        m_list.SelectItem(item < m_list.GetItemCount() ? item : m_list.GetItemCount() - 1);
}

void HostKeyPage::AddHostKeyFile(const VUnicodeString& path)
{
    // The tests run from the cheapest to the fullest, and the first that fails supplies the
    // message. A refused file leaves the list and the settings as they were.
    const WCHAR* refusal = nullptr;
    if (path.IsEmpty())
        refusal = u"A host key file must be specified to use Dravik.";
    else if (!VFileInfo(static_cast<const WCHAR*>(path)).Exists())
        refusal = u"The host key specified could not be opened.";
    else if (!SSH2::IsValidHostKey(static_cast<const WCHAR*>(path)))
        refusal = u"The host key specified is not valid.";
    if (refusal != nullptr)
    {
        VMessageBox(this, refusal, MB_OK);
        return;
    }
    // Comes before the search by algorithm, where the file would otherwise meet its own earlier
    // row and ask to replace itself.
    for (int item = 0; item < m_list.GetItemCount(); ++item)
        if (IsSameFile(RowAt(item)->path, path))
        {
            RemoveRow(item);
            break;
        }
    const VUnicodeString algorithm = AlgorithmOf(path);
    for (int item = 0; item < m_list.GetItemCount(); ++item)
    {
        // A key whose algorithm could not be read replaces nothing. Otherwise the first row with
        // the same algorithm is put to the administrator, and the search stops there.
        if (algorithm.IsEmpty() || !(RowAt(item)->algorithm == algorithm))
            continue;
        std::u16string question = u"The host key list already contains a key (";
        question += static_cast<const WCHAR*>(RowAt(item)->path);
        question += u") for the algorithm used by the key you have selected.\n\nDo you want to replace this key in "
                    u"the list?";
        if (VMessageBox(this, question.c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES)
            return;
        RemoveRow(item);
        break;
    }
    VStringArray& files = m_config->m_hostKeyFilenames.GetValue();
    // The count before the append is the index the new entry will get: with two files stored, the
    // row receives entry 2. The row must therefore be added before the path.
    AddRow(path, files.GetCount());
    files.Add(path);
    // A fingerprint entry is added along with each file, because RemoveRow removes the same index
    // from both arrays.
    m_config->m_hostKeyFingerprints.GetValue().Add(VUnicodeString());
    m_list.SelectItem(m_list.GetItemCount() - 1);
    UpdateRemoveButton();
    OnChange();
}

BOOL HostKeyPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_HOST_KEY_ADD:
    {
        VFileDialog dialog(true, nullptr, nullptr, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, kAllFiles, this);
        if (dialog.DoModal() == IDOK)
            AddHostKeyFile(VUnicodeString(dialog.GetPathName().GetString()));
        return TRUE;
    }
    case IDC_HOST_KEY_REMOVE:
        if (const int selected = m_list.GetNextItem(-1, LVNI_SELECTED); selected >= 0)
        {
            RemoveRow(selected);
            // After the last row in the list is removed, this falls back to the new last one; when
            // the list is empty the index is -1, which clears the fields.
            ShowFingerprints(selected < m_list.GetItemCount() ? selected : m_list.GetItemCount() - 1);
            UpdateRemoveButton();
            OnChange();
        }
        return TRUE;
    case IDC_HOST_KEY_CREATE:
    {
        KeyGenerationDialog dialog(this);
        // A newly created key file passes through the same checks and replacement questions as a
        // chosen one.
        if (dialog.DoModal() == IDOK)
            AddHostKeyFile(dialog.GetFileName());
        return TRUE;
    }
    default:
        return VPropertyTreePage::OnCommand(wParam, lParam);
    }
}

BOOL HostKeyPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam != IDC_HOST_KEY_LIST || header->code != LVN_ITEMCHANGED)
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
    // Only a row that has just become selected is read from disk; a row losing the selection or
    // changing other state is not. The button is updated in either case, as the selection may now
    // be empty.
    if ((change->uNewState & LVIS_SELECTED) != 0 && (change->uOldState & LVIS_SELECTED) == 0)
        ShowFingerprints(change->iItem);
    UpdateRemoveButton();
    return TRUE;
}
