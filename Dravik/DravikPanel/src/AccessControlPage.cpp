/*
 * Edits a descriptor's DACL as a list of accounts with Allow and Deny boxes. Load turns the
 * entries into one record per account, the list rows carry pointers to those records, and clicks
 * on the boxes change the record of the selected row. SaveDescriptor builds a new DACL from the
 * rows when the dialog data is saved. The kRights table ties boxes, access bits and record states
 * together, so building, showing, clicking, loading and saving all run over it. A record must
 * outlive any use of its row's pointer, which fixes the order of steps in loading and removing.
 */
#include "AccessControlPage.h"

#include "DravikPanelMessages.h"
#include "InternalUserGroupPickerDialog.h"
#include "PageHelpers.h"
#include "TemplateParts.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VAcl.h"
#include "Core/VLsaLookup.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CWaitCursor.h"
#include "Mfc/Ddx.h"
#include "Mfc/MessageBox.h"
#include "PanelKit/VMessageBox.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
// One row of the permissions grid. The display order differs from the order of the states: SCP is
// shown fourth but has state 6, so a record must be indexed with state and never with the row's
// position in kRights.
struct Right
{
    const char* label;
    int allowId;
    int denyId;
    ACCESS_MASK bit;
    // The right's place among a record's states.
    int state;
};

// In the order the page shows them.
constexpr Right kRights[AccessControlPageData::kRightCount] = {
    {"&Logon", IDC_ACCESS_LOGON_ALLOW, IDC_ACCESS_LOGON_DENY, 0x1, 0},
    {"&Shell", IDC_ACCESS_SHELL_ALLOW, IDC_ACCESS_SHELL_DENY, 0x2, 1},
    {"Re&mote Execution", IDC_ACCESS_REMOTE_EXECUTION_ALLOW, IDC_ACCESS_REMOTE_EXECUTION_DENY, 0x20, 2},
    {"S&CP", IDC_ACCESS_SCP_ALLOW, IDC_ACCESS_SCP_DENY, 0x40, 6},
    {"S&FTP", IDC_ACCESS_SFTP_ALLOW, IDC_ACCESS_SFTP_DENY, 0x4, 3},
    {"&Port Forwarding", IDC_ACCESS_PORT_FORWARDING_ALLOW, IDC_ACCESS_PORT_FORWARDING_DENY, 0x8, 4},
    {"R&emote Port Forwarding", IDC_ACCESS_REMOTE_PORT_FORWARDING_ALLOW, IDC_ACCESS_REMOTE_PORT_FORWARDING_DENY, 0x10,
     5},
    {"F&TPS", IDC_ACCESS_FTPS_ALLOW, IDC_ACCESS_FTPS_DENY, 0x80, 7},
    {"H&TTPS", IDC_ACCESS_HTTPS_ALLOW, IDC_ACCESS_HTTPS_DENY, 0x100, 8},
};

void BuildAccessControlPage(QWidget* window)
{
    auto* layout = new QHBoxLayout(window);
    auto* accounts = new QVBoxLayout();
    accounts->addWidget(
        CreateListView(window, IDC_ACCESS_ACCOUNTS, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER));
    const struct
    {
        const char* text;
        int id;
    } kButtons[] = {{"&Add Windows User/Group...", IDC_ACCESS_ADD_WINDOWS},
                    {"Add Database &User/Group...", IDC_ACCESS_ADD_DATABASE},
                    {"&Remove", IDC_ACCESS_REMOVE}};
    for (const auto& button : kButtons)
    {
        auto* control = new QPushButton(QString::fromUtf8(button.text), window);
        SetDlgCtrlID(control, button.id);
        accounts->addWidget(control);
    }
    layout->addLayout(accounts, 1);

    auto* permissions = new QGroupBox(QStringLiteral("Permissions"), window);
    auto* grid = new QGridLayout(permissions);
    grid->addWidget(new QLabel(QStringLiteral("Allow"), permissions), 0, 1, Qt::AlignHCenter);
    grid->addWidget(new QLabel(QStringLiteral("Deny"), permissions), 0, 2, Qt::AlignHCenter);
    int row = 1;
    for (const Right& right : kRights)
    {
        auto* label = new QLabel(QString::fromUtf8(right.label), permissions);
        auto* allow = AddControl(grid, new QCheckBox(permissions), right.allowId, row, 1);
        AddControl(grid, new QCheckBox(permissions), right.denyId, row, 2);
        // The boxes have no text of their own, so the label's shortcut key needs a buddy to act
        // on; it goes to the Allow box.
        label->setBuddy(allow);
        grid->addWidget(label, row++, 0);
    }
    grid->setRowStretch(row, 1);
    layout->addWidget(permissions);
}
DRAVIK_DIALOG_TEMPLATE(1046, u"Access Control\nAccess Control", WS_CHILD, BuildAccessControlPage);

// The bits of the rights in that state.
ACCESS_MASK MaskOf(const AccessControlPageData& record, DWORD state)
{
    // With Logon and SFTP allowed and the rest neither, asking for Allowed gives 0x1 | 0x4 = 0x5,
    // and asking for Neither gives the other seven bits, 0x1FA.
    ACCESS_MASK mask = 0;
    for (const Right& right : kRights)
        if (record.m_states[right.state] == state)
            mask |= right.bit;
    return mask;
}

void Tick(CWnd* window, int id, bool ticked)
{
    // An id that is missing or belongs to something other than a check box is passed over.
    if (auto* box = qobject_cast<QCheckBox*>(FindDlgItem(window->GetWidget(), id)))
        box->setChecked(ticked);
}

bool HasNoRight(const AccessControlPageData& record)
{
    // 0x1FF is the sum of the nine bits in kRights, so the test holds when all nine states are
    // Neither. A right added to the table needs its bit added here too.
    return MaskOf(record, AccessControlPageData::Neither) == 0x1FF;
}
} // namespace

AccessControlPage::AccessControlPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_ACCESS_CONTROL_PAGE), m_config(config), m_list(config, false, 1)
{
    m_records.reserve(7);
}

AccessControlPage::~AccessControlPage() = default;

BOOL AccessControlPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    // The columns can be added once the list member is attached to its control, which
    // DoDataExchange does during the base class's initialization.
    m_list.InitColumns(u"Name");
    return TRUE;
}

void AccessControlPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_ACCESS_ACCOUNTS, m_list);
    // Before Load has run the list is empty, and saving it then would replace the stored entries
    // with an empty list. A page that was not opened therefore leaves the setting as it is.
    if (exchange->m_bSaveAndValidate && m_loaded)
        SaveDescriptor();
}

int AccessControlPage::OnSetActive()
{
    const int active = VPropertyTreePage::OnSetActive();
    // The list is read on the first activation and again after OnUserDatabaseChanged has cleared
    // the flag.
    if (!m_loaded)
        Load();
    if (CWnd* database = GetDlgItem(IDC_ACCESS_ADD_DATABASE))
        database->EnableWindow(m_list.IsUserDatabaseAvailable() ? TRUE : FALSE);
    return active;
}

int AccessControlPage::OnKillActive()
{
    // Refuses to leave the page while a listed account has no right set, since SaveDescriptor
    // would write no entry for it and the account would vanish from the list. The first such row
    // is selected and FALSE keeps the page active.
    for (int row = 0; row < m_list.GetItemCount(); ++row)
    {
        const auto* record = reinterpret_cast<const AccessControlPageData*>(m_list.GetItemData(row));
        if (!HasNoRight(*record))
            continue;
        const std::u16string text = u"Permissions for " + std::u16string(record->m_name) +
                                    u" are empty.\n\nAt least one allow or deny must be selected";
        AfxMessageBox(text.c_str(), MB_OK | MB_ICONERROR);
        SelectRow(row);
        m_list.SetFocus();
        return FALSE;
    }
    return VPropertyTreePage::OnKillActive();
}

void AccessControlPage::Load()
{
    CWaitCursor wait;
    // The current pointer and the rows go before the records they point to, so that nothing refers
    // to a freed record in between.
    m_current = nullptr;
    m_list.DeleteAllItems();
    m_records.clear();
    const VSecurityDescriptor& descriptor = m_config->m_accessControl.GetValue();
    PACL dacl = descriptor.GetDacl();
    m_loadedWithoutDacl = dacl == nullptr;

    // The SIDs stay those of the setting's DACL, which nothing changes while the list is read.
    struct Entry
    {
        BYTE type;
        PSID sid;
        ACCESS_MASK mask;
        bool database;
    };
    std::vector<Entry> entries;
    const VSid databaseDomain = GetUserDatabaseDomainSid();
    VLsaSidLookup lookup;
    VAclIterator it(dacl);
    Entry entry {};
    while (it.Next(entry.type, entry.sid, entry.mask))
    {
        // An entry for the user database's domain itself names no single account and gets no row.
        if (databaseDomain.IsEqual(entry.sid))
            continue;
        VUnicodeString name;
        // The name found here is not used; the result just tells database accounts from system
        // ones. The latter are gathered in one lookup instead of being resolved one by one.
        entry.database = !m_config->FindUserDatabaseEntityBySid(name, entry.sid).IsEmpty();
        if (!entry.database)
            lookup.Sids().Add(entry.sid);
        entries.push_back(entry);
    }
    if (lookup.Sids().GetCount() != 0)
        lookup.Lookup();

    // An account's record gathers all its entries: for each right the last entry holding the bit decides.
    auto recordOf = [this](PSID sid, auto make) {
        // The callable make runs only when the account has no record yet, so a second entry for
        // the same SID joins the existing record.
        AccessControlPageData* record = FindRecord(sid);
        if (record == nullptr)
        {
            m_records.push_back(make());
            record = m_records.back().get();
        }
        return record;
    };
    // Holds the record of each entry at the entry's own index. The records are made in two passes,
    // system accounts first, but the rights below must still be applied in the order of the DACL.
    std::vector<AccessControlPageData*> owners(entries.size());
    // The AccountEntry constructor takes the lookup's next answer and not the answer for a given
    // SID, so these records have to be made in the order in which the SIDs were added.
    for (size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].database)
            owners[i] =
                recordOf(entries[i].sid, [&] { return std::make_unique<AccessControlPageData>(*m_config, lookup); });
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].database)
            owners[i] = recordOf(entries[i].sid,
                                 [&] { return std::make_unique<AccessControlPageData>(*m_config, entries[i].sid); });
    // For example, an allow entry of 0x7 followed by a deny entry of 0x2 for the same account
    // leaves Logon and SFTP allowed and Shell denied. Bits outside the table are ignored.
    for (size_t i = 0; i < entries.size(); ++i)
        for (const Right& right : kRights)
            if ((entries[i].mask & right.bit) != 0)
                owners[i]->m_states[right.state] = entries[i].type == ACCESS_ALLOWED_ACE_TYPE
                                                       ? AccessControlPageData::Allowed
                                                       : AccessControlPageData::Denied;

    // Rows hold plain pointers to the records. The records live on the heap behind unique_ptr, so
    // growth of the vector does not move them.
    for (const auto& record : m_records)
    {
        const int row = m_list.InsertItem(m_list.GetItemCount(), record->m_name, record->m_kind);
        m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(record.get()));
    }
    m_list.Sort();
    m_list.SelectFirstItem();
    ShowCurrentRecord();
    m_loaded = true;
}

AccessControlPageData* AccessControlPage::FindRecord(PSID sid) const
{
    // Slots emptied by RemoveRow are skipped. A null SID matches a record whose own SID is null,
    // which is how an entry without a resolved account looks.
    for (const auto& record : m_records)
        if (record != nullptr && (sid == nullptr ? record->m_sid.IsNull() : record->m_sid.IsEqual(sid)))
            return record.get();
    return nullptr;
}

void AccessControlPage::AddAccountBySid(PSID sid)
{
    if (AccessControlPageData* listed = FindRecord(sid))
    {
        // The row is searched by its record pointer, because sorting means that a record's place
        // in m_records says nothing about its row.
        LVFINDINFOW find {LVFI_PARAM, nullptr, reinterpret_cast<LPARAM>(listed)};
        m_list.SetFocus();
        SelectRow(m_list.FindItem(&find));
        OnChange();
        return;
    }
    VUnicodeString name;
    // Database accounts are tried first, as the system lookup is meant for the rest. The name is
    // again just a by-product.
    if (!m_config->FindUserDatabaseEntityBySid(name, sid).IsEmpty())
    {
        AddRecord(std::make_unique<AccessControlPageData>(*m_config, sid));
        return;
    }
    VLsaSidLookup lookup;
    lookup.Sids().Add(sid);
    // A failed lookup is reported with its reason, but the account is still added afterwards.
    if (!lookup.Lookup())
    {
        VReportMessageParams reason(lookup.GetError());
        VReportMessageParams message(MSG_PANEL_SID_NOT_RESOLVED);
        message.AddString(reason.GetText());
        VMessageBox(this, &message, MB_OK | MB_ICONERROR);
    }
    AddRecord(std::make_unique<AccessControlPageData>(*m_config, lookup));
}

void AccessControlPage::AddRecord(std::unique_ptr<AccessControlPageData> record)
{
    // The pointer is kept before the move, which leaves the parameter empty. The vector owns the
    // record before the row refers to it.
    AccessControlPageData* added = record.get();
    m_records.push_back(std::move(record));
    const int row = m_list.InsertItem(m_list.GetItemCount(), added->m_name, added->m_kind);
    m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(added));
    m_list.Sort();
    // Sorting may have moved the new row away from the index InsertItem returned, so it is looked
    // up again by its pointer.
    LVFINDINFOW find {LVFI_PARAM, nullptr, reinterpret_cast<LPARAM>(added)};
    m_list.SetFocus();
    SelectRow(m_list.FindItem(&find));
    OnChange();
}

void AccessControlPage::RemoveRow(int row)
{
    const auto* record = reinterpret_cast<const AccessControlPageData*>(m_list.GetItemData(row));
    // Cleared first, since it may point to the record that is about to be freed.
    m_current = nullptr;
    for (auto& slot : m_records)
        if (slot.get() == record)
            slot.reset();
    // The row still carries the pointer to the freed record. Taking its selection away before
    // deleting it keeps ShowCurrentRecord, which a change notification calls, from reading through
    // that pointer.
    m_list.SetItemState(row, 0, LVIS_SELECTED | LVIS_FOCUSED);
    m_list.DeleteItem(row);
    const int count = m_list.GetItemCount();
    // The selection goes to the row that moved up, or to the new last one. Removing row 1 of three
    // selects row 1 again, removing row 2 of three selects row 1, and removing a sole row selects
    // none.
    if (count > 0)
        SelectRow(row < count ? row : count - 1);
    ShowCurrentRecord();
}

void AccessControlPage::SelectRow(int row)
{
    // A negative row, as FindItem gives when nothing matches, leaves the selection alone. The
    // boxes are refreshed in both cases.
    if (row >= 0)
        m_list.SelectItem(row);
    ShowCurrentRecord();
}

void AccessControlPage::ShowCurrentRecord()
{
    // The list's selection decides which record is current; m_current is derived from it here and
    // is null without a selection.
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    m_current = row >= 0 ? reinterpret_cast<AccessControlPageData*>(m_list.GetItemData(row)) : nullptr;
    const BOOL enable = m_current != nullptr ? TRUE : FALSE;
    for (const Right& right : kRights)
    {
        const DWORD state = m_current != nullptr ? m_current->m_states[right.state] : AccessControlPageData::Neither;
        Tick(this, right.allowId, state == AccessControlPageData::Allowed);
        Tick(this, right.denyId, state == AccessControlPageData::Denied);
        GetDlgItem(right.allowId)->EnableWindow(enable);
        GetDlgItem(right.denyId)->EnableWindow(enable);
    }
    GetDlgItem(IDC_ACCESS_REMOVE)->EnableWindow(enable);
}

// Runs after the box has changed, so the ticks already show the result of the click. Allow and
// Deny of a right exclude each other. If Allow is ticked and Deny gets clicked, both are ticked
// for a moment; the state becomes Denied and Allow is unticked. Clicking the sole ticked box
// leaves none ticked, and the state becomes Neither.
void AccessControlPage::OnRightClicked(int index, DWORD clicked)
{
    const Right& right = kRights[index];
    if (m_current == nullptr)
        return;
    const bool allow = IsBoxTicked(this, right.allowId);
    const bool deny = IsBoxTicked(this, right.denyId);
    if (allow && deny)
    {
        m_current->m_states[right.state] = clicked;
        Tick(this, clicked == AccessControlPageData::Allowed ? right.denyId : right.allowId, false);
    }
    else
        m_current->m_states[right.state] = allow || deny ? clicked : AccessControlPageData::Neither;
    OnChange();
}

void AccessControlPage::AddWindowsAccount()
{
    WindowsObjectPicker picker(this, false);
    if (picker.Show() != WindowsObjectPicker::Chosen)
        return;
    VSid sid;
    picker.GetSelectedAccounts(sid);
    // A choice that carries no SID names no account that could be listed.
    if (!sid.IsNull())
        AddAccountBySid(sid);
}

void AccessControlPage::AddDatabaseAccounts()
{
    IUserDatabase* database = m_config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    if (database == nullptr)
        return;
    InternalUserGroupPickerDialog picker(InternalUserGroupPickerDialog::UsersAndGroups, database, nullptr, this);
    if (picker.DoModal() != IDOK)
        return;
    // Each account passes through AddAccountBySid, so one that is already listed gets its row
    // selected and no second record.
    for (UserDatabaseEntity* entity : picker.GetSelectedEntities())
    {
        const VSid sid = entity->GetSid();
        if (!sid.IsNull())
            AddAccountBySid(sid);
    }
}

BOOL AccessControlPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    const int id = LOWORD(wParam);
    switch (id)
    {
    case IDC_ACCESS_ADD_WINDOWS: AddWindowsAccount(); return TRUE;
    case IDC_ACCESS_ADD_DATABASE: AddDatabaseAccounts(); return TRUE;
    case IDC_ACCESS_REMOVE:
        // A click without a selected row changes nothing and does not mark the page as changed,
        // yet counts as handled.
        if (m_list.GetNextItem(-1, LVNI_SELECTED) >= 0)
        {
            RemoveRow(m_list.GetNextItem(-1, LVNI_SELECTED));
            OnChange();
        }
        return TRUE;
    default: break;
    }
    // The box's id gives both the index of the right and the side that was clicked.
    for (int i = 0; i < AccessControlPageData::kRightCount; ++i)
        if (id == kRights[i].allowId || id == kRights[i].denyId)
        {
            OnRightClicked(i,
                           id == kRights[i].allowId ? AccessControlPageData::Allowed : AccessControlPageData::Denied);
            return TRUE;
        }
    return VPropertyTreePage::OnCommand(wParam, lParam);
}

BOOL AccessControlPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    // Covers selection by mouse, by keyboard and by the code alike, so the boxes follow the list
    // however the row was chosen.
    if (wParam == IDC_ACCESS_ACCOUNTS && header->code == LVN_ITEMCHANGED)
    {
        ShowCurrentRecord();
        *result = 0;
        return TRUE;
    }
    return VPropertyTreePage::OnNotify(wParam, lParam, result);
}

BOOL AccessControlPage::PreTranslateMessage(MSG* message)
{
    // The Delete key removes an account when the list itself has the focus and a row is selected;
    // otherwise the key takes its normal way.
    if (message->message == WM_KEYDOWN && message->wParam == VK_DELETE && message->hwnd == m_list.GetSafeHwnd() &&
        m_list.GetNextItem(-1, LVNI_SELECTED) >= 0)
    {
        RemoveRow(m_list.GetNextItem(-1, LVNI_SELECTED));
        OnChange();
        return TRUE;
    }
    return VPropertyTreePage::PreTranslateMessage(message);
}

// Each row yields at most one allow and one deny entry, so several loaded entries of one account
// are merged. With Logon allowed and FTPS denied, the account is granted 0x1 and denied 0x80;
// rights in neither state appear in no entry.
void AccessControlPage::SaveDescriptor()
{
    VAcl dacl;
    for (int row = 0; row < m_list.GetItemCount(); ++row)
    {
        const auto* record = reinterpret_cast<const AccessControlPageData*>(m_list.GetItemData(row));
        const ACCESS_MASK allowed = MaskOf(*record, AccessControlPageData::Allowed);
        const ACCESS_MASK denied = MaskOf(*record, AccessControlPageData::Denied);
        if (allowed != 0)
            dacl.GrantSid(record->m_sid, allowed, 0);
        if (denied != 0)
            dacl.DenySid(record->m_sid, denied);
    }
    // Starting from a copy of the stored descriptor keeps its other parts, as just the DACL is
    // replaced.
    VSecurityDescriptor descriptor = m_config->m_accessControl.GetValue();
    // An empty list over a descriptor that had no DACL leaves everyone allowed, as it found them.
    const bool keepWithoutDacl = m_loadedWithoutDacl && m_list.GetItemCount() == 0;
    // The two cases must stay apart: a null DACL allows everyone, while a DACL without entries
    // allows no one. Removing all accounts from a list that had a DACL therefore saves an empty
    // one.
    descriptor.SetDacl(keepWithoutDacl ? nullptr : dacl.Get());
    m_config->m_accessControl.Set(descriptor);
}
