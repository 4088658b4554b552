#include "AccountPicker.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VLsaLookup.h"
#include "Mfc/CWnd.h"

#include "Win32/Errors.h"
#include "Win32/NetApi.h"
#include "Win32/Winsock.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace
{
constexpr WCHAR kSidPathPrefix[] = u"LDAP://<SID=";
constexpr size_t kSidPathPrefixLength = 12;

struct PickerEntry
{
    QString name;
    QString type;
    VUnicodeString path;
};

QString ToQString(const VUnicodeString& text)
{
    return QString::fromUtf16(static_cast<const WCHAR*>(text), static_cast<int>(text.GetLength()));
}

// The names of one of the machine's account enumerations; false when it cannot be listed.
template <typename Record, typename Enumerate>
bool EnumerateNames(Enumerate enumerate, LPWSTR Record::*field, std::vector<VUnicodeString>& names)
{
    LPBYTE buffer = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    if (enumerate(&buffer, &read, &total) != NERR_Success)
        return false;
    for (DWORD i = 0; i < read; ++i)
        names.emplace_back(reinterpret_cast<Record*>(buffer)[i].*field);
    NetApiBufferFree(buffer);
    return true;
}

// What the picker offers: the machine's users, and unless only users are wanted its groups (a group that shares
// its name with a user cannot be told from it by name and is left out) and the well-known groups that access
// lists name.
bool CollectEntries(bool usersOnly, std::vector<PickerEntry>& entries)
{
    std::vector<VUnicodeString> users;
    std::vector<VUnicodeString> groups;
    if (!EnumerateNames<USER_INFO_0>(
            [](LPBYTE* buffer, DWORD* read, DWORD* total) {
                return NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, buffer, MAX_PREFERRED_LENGTH, read, total,
                                   nullptr);
            },
            &USER_INFO_0::usri0_name, users))
        return false;
    if (!usersOnly &&
        !EnumerateNames<LOCALGROUP_INFO_0>(
            [](LPBYTE* buffer, DWORD* read, DWORD* total) {
                return NetLocalGroupEnum(nullptr, 0, buffer, MAX_PREFERRED_LENGTH, read, total, nullptr);
            },
            &LOCALGROUP_INFO_0::lgrpi0_name, groups))
        return false;
    VLsaNameLookup names;
    for (const VUnicodeString& name : users)
        names.AddName(name);
    for (const VUnicodeString& name : groups)
        names.AddName(name);
    if (!names.Lookup())
        return false;
    for (size_t i = 0; i < users.size() + groups.size(); ++i)
    {
        VUnicodeString name;
        PSID sid = nullptr;
        SID_NAME_USE use = SidTypeUnknown;
        if (!names.GetNext(name, sid, use) || sid == nullptr)
            continue;
        const bool wanted = i < users.size() ? use == SidTypeUser : use == SidTypeAlias || use == SidTypeGroup;
        VUnicodeString domain;
        PSID domainSid = nullptr;
        names.GetDomain(domain, domainSid);
        if (wanted)
            entries.push_back({ToQString(VJoinAccountName(domain, name)),
                               i < users.size() ? QStringLiteral("User") : QStringLiteral("Group"),
                               SelectionPathOf(sid)});
    }
    if (!usersOnly)
    {
        const SID_IDENTIFIER_AUTHORITY world {{0, 0, 0, 0, 0, 1}};
        const SID_IDENTIFIER_AUTHORITY nt {{0, 0, 0, 0, 0, 5}};
        const VSid wellKnown[] = {VSid(world, 1, 0), VSid(nt, 1, 11), VSid(nt, 2, 32, 544), VSid(nt, 2, 32, 545)};
        VLsaSidLookup lookup;
        for (const VSid& sid : wellKnown)
            lookup.Sids().Add(sid);
        if (lookup.Lookup())
        {
            VUnicodeString name;
            PSID sid = nullptr;
            SID_NAME_USE use = SidTypeUnknown;
            while (lookup.GetNext(name, sid, use))
                if (use != SidTypeUnknown && use != SidTypeInvalid)
                    entries.push_back({ToQString(name), QStringLiteral("Group"), SelectionPathOf(sid)});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const PickerEntry& a, const PickerEntry& b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    return true;
}

// The picker's window: a filter over the accounts, one of which is chosen.
class PickerDialog : public QDialog
{
public:
    PickerDialog(QWidget* parent, bool usersOnly, const std::vector<PickerEntry>& entries) : QDialog(parent)
    {
        setObjectName(QStringLiteral("accountPicker"));
        setWindowTitle(usersOnly ? QStringLiteral("Select User") : QStringLiteral("Select User or Group"));
        auto* layout = new QVBoxLayout(this);
        auto* label = new QLabel(QStringLiteral("&Enter the object name to select:"), this);
        m_filter = new QLineEdit(this);
        m_filter->setObjectName(QStringLiteral("filter"));
        label->setBuddy(m_filter);
        layout->addWidget(label);
        layout->addWidget(m_filter);
        m_list = new QTreeWidget(this);
        m_list->setObjectName(QStringLiteral("accounts"));
        m_list->setRootIsDecorated(false);
        m_list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Type")});
        m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
        for (size_t i = 0; i < entries.size(); ++i)
        {
            auto* item = new QTreeWidgetItem(m_list, {entries[i].name, entries[i].type});
            item->setData(0, Qt::UserRole, static_cast<int>(i));
        }
        layout->addWidget(m_list);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        m_ok = buttons->button(QDialogButtonBox::Ok);
        m_ok->setEnabled(false);
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(m_list, &QTreeWidget::itemSelectionChanged, this,
                [this] { m_ok->setEnabled(!m_list->selectedItems().isEmpty()); });
        connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this] { accept(); });
        connect(m_filter, &QLineEdit::textChanged, this, [this](const QString& text) { Filter(text); });
    }

    // The index of the chosen entry, -1 for none.
    int Chosen() const
    {
        const QList<QTreeWidgetItem*> chosen = m_list->selectedItems();
        return chosen.isEmpty() ? -1 : chosen.first()->data(0, Qt::UserRole).toInt();
    }

private:
    void Filter(const QString& text)
    {
        for (int i = 0; i < m_list->topLevelItemCount(); ++i)
        {
            QTreeWidgetItem* item = m_list->topLevelItem(i);
            const bool shown = item->text(0).contains(text.trimmed(), Qt::CaseInsensitive);
            item->setHidden(!shown);
            if (!shown)
                item->setSelected(false);
        }
    }

    QLineEdit* m_filter;
    QTreeWidget* m_list;
    QPushButton* m_ok;
};

// The built-in domain's accounts (S-1-5-32-...), which are shown as this computer's.
bool IsBuiltinDomainSid(PSID sid)
{
    if (sid == nullptr || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) != 2)
        return false;
    const SID_IDENTIFIER_AUTHORITY nt {{0, 0, 0, 0, 0, 5}};
    VSid prefix(nt, 2, 32, *GetSidSubAuthority(sid, 1));
    return prefix.IsEqual(sid);
}

VUnicodeString ComputerName()
{
    WCHAR name[16] {};
    DWORD size = 16;
    return GetComputerNameW(name, &size) ? VUnicodeString(name) : VUnicodeString();
}
} // namespace

VUnicodeString SelectionPathOf(PSID sid)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    VUnicodeString path(kSidPathPrefix);
    const auto* bytes = static_cast<const BYTE*>(sid);
    for (DWORD i = 0; sid != nullptr && i < GetLengthSid(sid); ++i)
    {
        path += static_cast<WCHAR>(kDigits[bytes[i] >> 4]);
        path += static_cast<WCHAR>(kDigits[bytes[i] & 0xF]);
    }
    path += u'>';
    return path;
}

VSid SidFromSelection(const ObjectPickerSelection& selection)
{
    VSid sid;
    const VUnicodeString& path = selection.path;
    if (path.IsEmpty())
    {
        VLsaNameLookup lookup;
        PSID found = nullptr;
        SID_NAME_USE use = SidTypeUnknown;
        if (lookup.LookupName(selection.name, found, use))
            sid.Set(found);
        return sid;
    }
    // The digits stand between the prefix and the path's last character.
    if (path.GetLength() >= kSidPathPrefixLength + 1 &&
        VUnicodeString(path, kSidPathPrefixLength).CompareNoCase(kSidPathPrefix) == 0)
        sid.SetFromHexText(static_cast<const WCHAR*>(path) + kSidPathPrefixLength,
                           path.GetLength() - kSidPathPrefixLength - 1);
    return sid;
}

WindowsObjectPicker::WindowsObjectPicker(CWnd* parent, bool usersOnly) : m_parent(parent), m_usersOnly(usersOnly)
{
}

int WindowsObjectPicker::Show()
{
    std::vector<PickerEntry> entries;
    if (!CollectEntries(m_usersOnly, entries))
        return Failed;
    PickerDialog picker(m_parent != nullptr ? m_parent->GetWidget() : nullptr, m_usersOnly, entries);
    if (picker.exec() != QDialog::Accepted || picker.Chosen() < 0)
        return Cancelled;
    const PickerEntry& chosen = entries[static_cast<size_t>(picker.Chosen())];
    m_selections.assign(1, {VUnicodeString(chosen.name.toStdU16String().c_str()), chosen.path});
    return Chosen;
}

void WindowsObjectPicker::GetSelectedAccounts(VSid& sid) const
{
    sid = m_selections.empty() ? VSid() : SidFromSelection(m_selections.front());
}

AccountEntry::AccountEntry(CorvaneConfig& config, VLsaSidLookup& lookup)
{
    VUnicodeString display;
    PSID sid = nullptr;
    SID_NAME_USE use = SidTypeUnknown;
    if (!lookup.GetNext(display, sid, use))
        return;
    m_sid.Set(sid);
    // The user database names its own accounts; the built-in domain's are shown as this computer's.
    config.FindUserDatabaseEntityBySid(m_name, sid);
    VUnicodeString account;
    if (m_name.IsEmpty() && IsBuiltinDomainSid(sid) && lookup.GetAccountName(account))
        m_name = VJoinAccountName(ComputerName(), account);
    else if (m_name.IsEmpty())
        m_name = display;
    switch (use)
    {
    case SidTypeUser: m_kind = IsAccountDisabled(lookup, sid) ? DisabledUser : User; break;
    case SidTypeGroup:
    case SidTypeAlias:
    case SidTypeWellKnownGroup:
    case SidTypeDomain: m_kind = Group; break;
    default: m_kind = User; break;
    }
}

AccountEntry::AccountEntry(CorvaneConfig& config, PSID databaseSid) : m_database(true)
{
    m_sid.Set(databaseSid);
    config.FindUserDatabaseEntityBySid(m_name, databaseSid);
    const int slash = m_name.Find(u'\\');
    IUserDatabase* database = config.m_userDatabaseFile.GetUserDatabaseNoAddRef();
    const bool user = slash >= 0 && database != nullptr &&
                      database->UserExists(static_cast<const WCHAR*>(m_name) + slash + 1);
    m_kind = user ? User : Group;
}

bool AccountEntry::IsAccountDisabled(const VLsaSidLookup& lookup, PSID sid)
{
    bool inAccountDomain = false;
    if (!VIsSidInAccountDomain(sid, inAccountDomain))
        return false;
    VUnicodeString server;
    if (!inAccountDomain)
    {
        VUnicodeString domain;
        PSID domainSid = nullptr;
        LPBYTE controller = nullptr;
        if (!lookup.GetDomain(domain, domainSid) || NetGetDCName(nullptr, domain, &controller) != NERR_Success)
            return false;
        server = reinterpret_cast<LPCWSTR>(controller);
        NetApiBufferFree(controller);
    }
    VUnicodeString account;
    LPBYTE info = nullptr;
    if (!lookup.GetAccountName(account) || account.IsEmpty() ||
        NetUserGetInfo(server.IsEmpty() ? nullptr : static_cast<const WCHAR*>(server), account, 1, &info) !=
            NERR_Success)
        return false;
    const bool disabled = (reinterpret_cast<const USER_INFO_1*>(info)->usri1_flags & UF_ACCOUNTDISABLE) != 0;
    NetApiBufferFree(info);
    return disabled;
}
