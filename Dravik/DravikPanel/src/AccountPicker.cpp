/*
 * Lets the user choose a system account and turns accounts into the names, SIDs and kinds that the
 * panel's lists show. WindowsObjectPicker::Show collects the computer's accounts, adds the joined
 * domain as a second location and runs PickerDialog, which calls back to load a location. A choice
 * travels as a name with a path that holds the SID in hexadecimal; SidFromSelection reads the SID
 * back, or resolves the name when there is no path. AccountEntry works the other way, from a SID
 * to a name and an icon kind. A domain logon, once given, is shared by later pickers through
 * g_domainLogon.
 */
#include "AccountPicker.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VLsaLookup.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CWnd.h"
#include "Mfc/MessageBox.h"

#include "Win32/Errors.h"
#include "Win32/Logon.h"
#include "Win32/NetApi.h"
#include "Win32/Security.h"
#include "Win32/Winsock.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace
{
constexpr WCHAR kSidPathPrefix[] = u"LDAP://<SID=";
// The number of characters in the prefix without its terminating null; both constants must change
// together.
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
    // Record and field let one loop serve both record layouts. The system allocates the buffer, so
    // it is released here, after the names have been taken from it.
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

void SortEntries(std::vector<PickerEntry>& entries)
{
    // Ignores case, so that names differing just in capitals stand together.
    std::sort(entries.begin(), entries.end(), [](const PickerEntry& a, const PickerEntry& b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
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
    // All names go into one lookup, users first and groups after them. The answers come back in
    // that order, so in the loop below an index under users.size() belongs to a user.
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
        // The answer is fetched before anything is skipped, so a name that did not resolve still
        // uses up its turn and the index stays in step.
        if (!names.GetNext(name, sid, use) || sid == nullptr)
            continue;
        // A group that has a user's name resolves to the user, so at the group's index the type is
        // SidTypeUser and the entry is dropped.
        const bool wanted = i < users.size() ? use == SidTypeUser : use == SidTypeAlias || use == SidTypeGroup;
        VUnicodeString domain;
        PSID domainSid = nullptr;
        // Gives the domain of the answer that GetNext has just returned, so it has to be called
        // before the next round.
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
        // The second argument is the count of subauthorities that follow. These are S-1-1-0
        // (Everyone), S-1-5-11 (Authenticated Users), S-1-5-32-544 (Administrators) and
        // S-1-5-32-545 (Users).
        const VSid wellKnown[] = {VSid(world, 1, 0), VSid(nt, 1, 11), VSid(nt, 2, 32, 544), VSid(nt, 2, 32, 545)};
        VLsaSidLookup lookup;
        for (const VSid& sid : wellKnown)
            lookup.Sids().Add(sid);
        // If this lookup fails the well-known groups are left out, and the accounts found so far
        // are still offered.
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
    SortEntries(entries);
    return true;
}

// The joined domain's flat name and SID; false on a machine in no domain.
bool JoinedDomain(VUnicodeString& name, VSid& sid)
{
    LSA_OBJECT_ATTRIBUTES attributes {};
    LSA_HANDLE policy = nullptr;
    if (LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy) != STATUS_SUCCESS)
        return false;
    PVOID buffer = nullptr;
    const bool read = LsaQueryInformationPolicy(policy, PolicyPrimaryDomainInformation, &buffer) == STATUS_SUCCESS;
    // Closed before the result is looked at, so that both outcomes release the handle.
    VCloseLsaPolicy(policy);
    if (!read)
        return false;
    const auto* info = static_cast<const POLICY_PRIMARY_DOMAIN_INFO*>(buffer);
    // A machine in a workgroup also gets an answer, but with a null SID, so the SID and not the
    // name tells whether it is joined.
    const bool joined = info->Sid != nullptr;
    if (joined)
    {
        // Name and SID point into the buffer and must be taken over before it is freed.
        name = VUnicodeString(info->Name);
        sid.Set(info->Sid);
    }
    LsaFreeMemory(buffer);
    return joined;
}

// What the picker offers of the domain: its users, and unless only users are wanted its groups, read on one of its
// controllers as the calling thread; ERROR_SUCCESS, or why they cannot be read (ERROR_ACCESS_DENIED when the
// caller's account may not read the directory).
DWORD CollectDomainEntries(const VUnicodeString& domain, const VSid& domainSid, bool usersOnly,
                           std::vector<PickerEntry>& entries)
{
    LPBYTE controller = nullptr;
    if (const NET_API_STATUS status = NetGetDCName(nullptr, domain, &controller); status != NERR_Success)
        return status;
    const VUnicodeString server(reinterpret_cast<LPCWSTR>(controller));
    NetApiBufferFree(controller);
    // NetQueryDisplayInformation gives users at level 1 and global groups at level 3, each with
    // its own record type.
    for (const DWORD level : {1u, 3u})
    {
        if (level == 3 && usersOnly)
            break;
        DWORD count = 0;
        PVOID buffer = nullptr;
        // If the groups cannot be read, the users are already in entries, unsorted. The list is
        // complete only when the result is ERROR_SUCCESS.
        if (const NET_API_STATUS status =
                NetQueryDisplayInformation(server, level, 0, MAX_PREFERRED_LENGTH, MAX_PREFERRED_LENGTH, &count, &buffer);
            status != NERR_Success)
            return status;
        for (DWORD i = 0; i < count; ++i)
        {
            const bool user = level == 1;
            // Both pointers view the same buffer; the level decides which of them may be read.
            const auto* users = static_cast<const NET_DISPLAY_USER*>(buffer);
            const auto* groups = static_cast<const NET_DISPLAY_GROUP*>(buffer);
            VSid sid;
            // The directory returns just the relative id, which is appended to the domain's SID:
            // id 1104 in S-1-5-21-1-2-3 gives S-1-5-21-1-2-3-1104.
            sid.SetDomainRid(domainSid, user ? users[i].usri1_user_id : groups[i].grpi3_group_id);
            entries.push_back({ToQString(VJoinAccountName(domain, user ? users[i].usri1_name : groups[i].grpi3_name)),
                               user ? QStringLiteral("User") : QStringLiteral("Group"), SelectionPathOf(sid)});
        }
        NetApiBufferFree(buffer);
    }
    SortEntries(entries);
    return ERROR_SUCCESS;
}

// Asks for an account of the domain to read its directory with, and logs it on: the logon's token, or null when the
// user cancelled. A logon that is refused is shown with its reason and asked again.
HANDLE AskDomainLogon(QWidget* parent, const VUnicodeString& domain)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("networkCredentials"));
    dialog.setWindowTitle(QStringLiteral("Enter Network Credentials"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(
        QStringLiteral("Enter the name and password of an account of %1 that may read its directory:").arg(ToQString(domain)),
        &dialog));
    auto* form = new QFormLayout;
    auto* user = new QLineEdit(&dialog);
    user->setObjectName(QStringLiteral("user"));
    auto* password = new QLineEdit(&dialog);
    password->setObjectName(QStringLiteral("password"));
    password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("&User name:"), user);
    form->addRow(QStringLiteral("&Password:"), password);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Each round shows the same dialog again, so the user name stays in its field after a refusal.
    // The loop ends with a token, which then belongs to the caller, or with Cancel.
    while (dialog.exec() == QDialog::Accepted)
    {
        HANDLE token = nullptr;
        // This logon type keeps the credentials with the token, so a thread that impersonates it
        // can also authenticate to the domain controller. A plain network logon could not do that.
        if (LogonUserW(VUnicodeString(user->text().toStdU16String().c_str()), domain,
                       VUnicodeString(password->text().toStdU16String().c_str()), LOGON32_LOGON_NETWORK_CLEARTEXT,
                       LOGON32_PROVIDER_DEFAULT, &token))
            return token;
        // The error is read before any other call can overwrite it.
        VReportMessageParams reason(GetLastError());
        ShowMessageBox(&dialog, reason.GetText(), u"Enter Network Credentials", MB_OK | MB_ICONERROR);
        password->clear();
    }
    return nullptr;
}

// The picker's window: the accounts of one location (this computer, or the joined domain) under a filter. The
// choice is a row, or with no row chosen the typed name: a listed account of that name, else the account the name
// resolves to; a name that resolves to nothing is refused and the window stays. In the domain's location a bare
// name is the domain's account of that name, as its rows are, whatever account of this computer has it.
class PickerDialog : public QDialog
{
public:
    using Loader = std::function<void(int location, std::vector<PickerEntry>& entries)>;

    // The last location is the starting one; it is the domain when domain names one.
    PickerDialog(QWidget* parent, bool usersOnly, const QStringList& locations, Loader load,
                 const VUnicodeString& domain)
        : QDialog(parent), m_load(std::move(load)), m_domain(domain)
    {
        setObjectName(QStringLiteral("accountPicker"));
        setWindowTitle(usersOnly ? QStringLiteral("Select User") : QStringLiteral("Select User or Group"));
        auto* layout = new QVBoxLayout(this);
        // With a single location there is nothing to choose and m_locations stays null, which the
        // later code tests for.
        if (locations.size() > 1)
        {
            auto* where = new QLabel(QStringLiteral("From this &location:"), this);
            m_locations = new QComboBox(this);
            m_locations->setObjectName(QStringLiteral("locations"));
            m_locations->addItems(locations);
            m_locations->setCurrentIndex(static_cast<int>(locations.size()) - 1);
            where->setBuddy(m_locations);
            layout->addWidget(where);
            layout->addWidget(m_locations);
        }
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
        layout->addWidget(m_list);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        m_ok = buttons->button(QDialogButtonBox::Ok);
        m_ok->setEnabled(false);
        layout->addWidget(buttons);
        // QDialog::accept is virtual, so the OK button ends up in the override below, as a double
        // click on a row does.
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { EnableOk(); });
        connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this] { accept(); });
        connect(m_filter, &QLineEdit::textChanged, this, [this](const QString& text) {
            Filter(text);
            EnableOk();
        });
        // Loading fills the list and sets the filter and the OK button, so it comes after all of
        // them exist. The location box is connected afterwards; otherwise setting its start index
        // would have loaded a location too early.
        Load(static_cast<int>(locations.size()) - 1);
        if (m_locations != nullptr)
            connect(m_locations, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                    [this](int location) { Load(location); });
    }

    const ObjectPickerSelection& Chosen() const { return m_chosen; }

    // Settles the choice and closes the window only when it stands for an account. The selected
    // row wins, then a row whose full name equals the typed one, then whatever the name resolves
    // to.
    void accept() override
    {
        const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
        const QString typed = m_filter->text().trimmed();
        const VUnicodeString typedName(typed.toStdU16String().c_str());
        const bool inDomain = !m_domain.IsEmpty() && m_locations != nullptr &&
                              m_locations->currentIndex() == m_locations->count() - 1;
        // A name with a backslash or an @ already says where it belongs and is taken as typed. A
        // bare name in the domain's location gets the domain put before it, so that a local
        // account of the same name is not picked by mistake.
        const bool qualify = inDomain && !typed.isEmpty() && !typed.contains(u'\\') && !typed.contains(u'@');
        const VUnicodeString name = qualify ? VJoinAccountName(m_domain, typedName) : typedName;
        // The row's data is its index in m_entries. With a selected row the index is not negative,
        // and the search below is skipped.
        int row = selected.isEmpty() ? -1 : selected.first()->data(0, Qt::UserRole).toInt();
        for (size_t i = 0; row < 0 && i < m_entries.size(); ++i)
            if (m_entries[i].name.compare(ToQString(name), Qt::CaseInsensitive) == 0)
                row = static_cast<int>(i);
        // A listed account brings its path along, so its SID is read from there and needs no name
        // lookup.
        if (row >= 0)
            m_chosen = {VUnicodeString(m_entries[row].name.toStdU16String().c_str()), m_entries[row].path};
        else
        {
            m_chosen = {name, VUnicodeString()};
            // Without a row and without a name there is nothing to resolve, and the window stays
            // open with no message.
            if (typed.isEmpty())
                return;
            VSid sid = SidFromSelection(m_chosen);
            // The well-known groups have no domain: their bare names stand in every location.
            if (sid.IsNull() && qualify)
            {
                // Second try for a bare name that the domain does not know. Everyone resolves to a
                // SID outside this computer's accounts and is accepted as typed. A local user's
                // name also resolves, but to an account of this computer, so the SID is cleared
                // and the name is refused below. The flag starts as true, so an undecided check
                // refuses as well.
                const ObjectPickerSelection asTyped {typedName, VUnicodeString()};
                sid = SidFromSelection(asTyped);
                bool ofThisComputer = true;
                if (!sid.IsNull() && VIsSidInAccountDomain(sid, ofThisComputer) && !ofThisComputer)
                    m_chosen = asTyped;
                else
                    sid = VSid();
            }
            if (sid.IsNull())
            {
                const QString text = QStringLiteral("An object named \"%1\" cannot be found. Check the name and try again.")
                                         .arg(typed);
                ShowMessageBox(this, VUnicodeString(text.toStdU16String().c_str()),
                               VUnicodeString(windowTitle().toStdU16String().c_str()), MB_OK | MB_ICONEXCLAMATION);
                return;
            }
        }
        // The base class's version closes the dialog with Accepted; calling the override here
        // would repeat the whole check.
        QDialog::accept();
    }

private:
    void Load(int location)
    {
        // Rows refer to m_entries by index, so both are emptied and filled together.
        m_entries.clear();
        m_list->clear();
        m_load(location, m_entries);
        for (size_t i = 0; i < m_entries.size(); ++i)
        {
            auto* item = new QTreeWidgetItem(m_list, {m_entries[i].name, m_entries[i].type});
            item->setData(0, Qt::UserRole, static_cast<int>(i));
        }
        // New rows start visible, so the text already in the filter has to be applied to them.
        Filter(m_filter->text());
        EnableOk();
    }

    // A selected row or some text other than blanks is enough; whether the text names an account
    // is checked in accept.
    void EnableOk() { m_ok->setEnabled(!m_list->selectedItems().isEmpty() || !m_filter->text().trimmed().isEmpty()); }

    void Filter(const QString& text)
    {
        for (int i = 0; i < m_list->topLevelItemCount(); ++i)
        {
            QTreeWidgetItem* item = m_list->topLevelItem(i);
            // Matches anywhere in the name and ignores case, and an empty filter shows all rows.
            const bool shown = item->text(0).contains(text.trimmed(), Qt::CaseInsensitive);
            item->setHidden(!shown);
            // A hidden row must not stay selected, because accept would prefer it to the text the
            // user has just typed.
            if (!shown)
                item->setSelected(false);
        }
    }

    Loader m_load;
    VUnicodeString m_domain;
    std::vector<PickerEntry> m_entries;
    ObjectPickerSelection m_chosen;
    QComboBox* m_locations = nullptr;
    QLineEdit* m_filter;
    QTreeWidget* m_list;
    QPushButton* m_ok;
};

// The built-in domain's accounts (S-1-5-32-...), which are shown as this computer's.
bool IsBuiltinDomainSid(PSID sid)
{
    // The count is checked before subauthority 1 is read, which a shorter SID would not have.
    // S-1-5-32-544 passes with its two subauthorities, while S-1-5-32 alone has one and is turned
    // down.
    if (sid == nullptr || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) != 2)
        return false;
    const SID_IDENTIFIER_AUTHORITY nt {{0, 0, 0, 0, 0, 5}};
    // Builds S-1-5-32 with the SID's own last part and compares the whole, which checks the
    // authority and the 32 in one step.
    VSid prefix(nt, 2, 32, *GetSidSubAuthority(sid, 1));
    return prefix.IsEqual(sid);
}

// The logon of the account of the domain that the user named to read its directory with: asked for once in the
// panel's run and kept for every picker after, until the panel ends.
HANDLE g_domainLogon = nullptr;

VUnicodeString ComputerName()
{
    // Room for the 15 characters of a NetBIOS computer name and the null. A failed call gives an
    // empty name.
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
    // Stays null when the name does not resolve or the path lacks the prefix, so callers have to
    // test the result. For a 12-byte SID the path has 12 + 24 + 1 = 37 characters, and 37 - 12 - 1
    // = 24 digits are read. The length check comes first because that subtraction would wrap
    // around on a shorter path.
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
    // The computer's accounts are read once, before any window appears. If that fails, the caller
    // gets Failed and no dialog is shown.
    std::vector<PickerEntry> computer;
    if (!CollectEntries(m_usersOnly, computer))
        return Failed;
    QWidget* parent = m_parent != nullptr ? m_parent->GetWidget() : nullptr;
    QStringList locations {ToQString(ComputerName())};
    VUnicodeString domain;
    VSid domainSid;
    // The domain is added last because PickerDialog starts with the last location and treats it as
    // the domain's when it has more than one.
    if (JoinedDomain(domain, domainSid))
        locations << ToQString(domain);
    // The directory is read as the panel's account, or once that is refused as an account of the domain that the
    // user names.
    HANDLE& logon = g_domainLogon;
    auto readDomain = [&](std::vector<PickerEntry>& entries) {
        // The thread takes on the named account just for the reading and is turned back straight
        // after, whether the reading worked or not. If it cannot take on the account, nothing is
        // read.
        if (logon != nullptr && !ImpersonateLoggedOnUser(logon))
            return GetLastError();
        const DWORD error = CollectDomainEntries(domain, domainSid, m_usersOnly, entries);
        if (logon != nullptr)
            RevertToSelf();
        return error;
    };
    auto load = [&](int location, std::vector<PickerEntry>& entries) {
        // Location 0 is this computer, whose accounts are copied from the list read at the start;
        // the domain is read afresh each time it is chosen.
        if (location == 0)
        {
            entries = computer;
            return;
        }
        DWORD error = readDomain(entries);
        // The logon is asked for when the first reading is denied and none is held yet. Since
        // logon refers to g_domainLogon, the assignment also keeps the token for later pickers.
        if (error == ERROR_ACCESS_DENIED && logon == nullptr && (logon = AskDomainLogon(parent, domain)) != nullptr)
        {
            // Drops what the refused attempt may have added, so that no account is listed twice.
            entries.clear();
            error = readDomain(entries);
        }
        // When the user cancelled the logon the refusal needs no message, and the computer's
        // location can still be chosen.
        if (error == ERROR_SUCCESS || (error == ERROR_ACCESS_DENIED && logon == nullptr))
            return;
        entries.clear();
        VReportMessageParams reason(error);
        const QString text = QStringLiteral("The accounts of %1 cannot be listed for the following reason:\n\n%2")
                                 .arg(ToQString(domain), ToQString(VUnicodeString(reason.GetText())));
        ShowMessageBox(parent, VUnicodeString(text.toStdU16String().c_str()), u"Select User or Group",
                       MB_OK | MB_ICONERROR);
    };
    PickerDialog picker(parent, m_usersOnly, locations, load, domain);
    const int result = picker.exec();
    if (result != QDialog::Accepted)
        return Cancelled;
    // The dialog yields a single account, which replaces the choice of an earlier Show.
    m_selections.assign(1, picker.Chosen());
    return Chosen;
}

void WindowsObjectPicker::GetSelectedAccounts(VSid& sid) const
{
    // Without a choice, or with one that cannot be turned into a SID, the caller receives a null
    // SID.
    sid = m_selections.empty() ? VSid() : SidFromSelection(m_selections.front());
}

AccountEntry::AccountEntry(CorvaneConfig& config, VLsaSidLookup& lookup)
{
    VUnicodeString display;
    PSID sid = nullptr;
    SID_NAME_USE use = SidTypeUnknown;
    // Takes the next answer of a lookup that may hold many, so a caller builds its entries in the
    // order of the SIDs it added. When no answer is left, the entry keeps a null SID and an empty
    // name.
    if (!lookup.GetNext(display, sid, use))
        return;
    m_sid.Set(sid);
    // The user database names its own accounts; the built-in domain's are shown as this computer's.
    config.FindUserDatabaseEntityBySid(m_name, sid);
    // The name from the user database comes first, then the computer's name for a built-in
    // account, then the lookup's own text. S-1-5-32-544 is thus listed under the computer's name
    // and not under the built-in domain's.
    VUnicodeString account;
    if (m_name.IsEmpty() && IsBuiltinDomainSid(sid) && lookup.GetAccountName(account))
        m_name = VJoinAccountName(ComputerName(), account);
    else if (m_name.IsEmpty())
        m_name = display;
    switch (use)
    {
    // Users alone are checked for being disabled, which may ask a domain controller. Types not
    // named here, such as an unknown or deleted account, get the user's icon.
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
    // The database is asked for the part after the backslash. A name without one, an absent
    // database or a name that is no user makes the entry a group.
    const bool user = slash >= 0 && database != nullptr &&
                      database->UserExists(static_cast<const WCHAR*>(m_name) + slash + 1);
    m_kind = user ? User : Group;
}

// Answers false whenever the state cannot be found out, so an account is marked as disabled just
// when its flags say so.
bool AccountEntry::IsAccountDisabled(const VLsaSidLookup& lookup, PSID sid)
{
    bool inAccountDomain = false;
    if (!VIsSidInAccountDomain(sid, inAccountDomain))
        return false;
    VUnicodeString server;
    // A null server means this computer, which knows its own accounts. For an account of another
    // domain a controller of that domain is asked instead.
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
    // Level 1 is the one whose record carries the account flags read below. The buffer is filled
    // on success, so the early return has nothing to free.
    if (!lookup.GetAccountName(account) || account.IsEmpty() ||
        NetUserGetInfo(server.IsEmpty() ? nullptr : static_cast<const WCHAR*>(server), account, 1, &info) !=
            NERR_Success)
        return false;
    const bool disabled = (reinterpret_cast<const USER_INFO_1*>(info)->usri1_flags & UF_ACCOUNTDISABLE) != 0;
    NetApiBufferFree(info);
    return disabled;
}
