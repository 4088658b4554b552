/*
 * Edits a security descriptor's DACL through a list of accounts. Each change works on a separate
 * VAcl, sets it back into m_descriptor and calls LoadSecurityDescriptor, which rebuilds the rows.
 * A row finds its entry by the DACL index in its item data, so sorting does no harm, but an index
 * must not be kept across a rebuild.
 */
#include "UserListCtrl.h"

#include "AccountImageList.h"
#include "AccountPicker.h"
#include "InternalUserGroupPickerDialog.h"

#include "Config/CorvaneConfig.h"
#include "Core/VAcl.h"
#include "Core/VLsaLookup.h"
#include "Core/VSid.h"
#include "Mfc/CImageList.h"
#include "Mfc/CWaitCursor.h"

#include <vector>

void InitDefaultSecurityDescriptor(VSecurityDescriptor& descriptor)
{
    const SID_IDENTIFIER_AUTHORITY nt SECURITY_NT_AUTHORITY;
    descriptor.SetOwner(VGetAdministratorSid());
    // The subauthorities 32 and 544 under the NT authority form S-1-5-32-544, the built-in
    // Administrators group.
    descriptor.SetGroup(VSid(nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS));
    // An empty DACL is not the same as none: with no entries nobody is allowed, whereas a null
    // DACL allows everyone.
    VAcl empty;
    descriptor.SetDacl(empty.Get());
}

UserListCtrl::UserListCtrl(CorvaneConfig* config, bool showAccess, ACCESS_MASK accessMask)
    : m_config(config), m_showAccess(showAccess), m_accessMask(accessMask)
{
    InitDefaultSecurityDescriptor(m_descriptor);
    UseTextSort();
    SetSortColumn(0);
}

UserListCtrl::~UserListCtrl() = default;

void UserListCtrl::InitColumns(const WCHAR* title)
{
    const WCHAR* first = title != nullptr ? title : u"User/Group";
    if (m_showAccess)
    {
        const RelativeColumn columns[] = {{first, 2.0 / 3.0, LVCFMT_LEFT}, {u"Access", 1.0 / 3.0, LVCFMT_LEFT}};
        InsertRelativeColumns(columns, 2, true);
    }
    else
    {
        const RelativeColumn columns[] = {{first, 1.0, LVCFMT_LEFT}};
        InsertRelativeColumns(columns, 1, true);
    }
    // The member keeps the image list alive for as long as the control draws its icons from it.
    m_imageList.reset(CreateAccountImageList());
    SetImageList(m_imageList.get(), LVSIL_SMALL);
}

void UserListCtrl::LoadSecurityDescriptor(const VSecurityDescriptor& descriptor, PSID selectSid)
{
    // GrantAccount, RemoveSelected and ToggleSelectedAccess pass m_descriptor itself, so this may
    // be a self-assignment. The old DACL is replaced here, so selectSid must not point into it.
    m_descriptor = descriptor;
    CWaitCursor wait;
    DeleteAllItems();
    PACL dacl = m_descriptor.GetDacl();
    if (dacl == nullptr)
        return;

    struct DatabaseEntry
    {
        BYTE type;
        PSID sid;
        ACCESS_MASK mask;
        int index;
    };
    std::vector<DatabaseEntry> databaseEntries;
    std::vector<bool> isDatabase;
    VLsaSidLookup lookup;
    VAclIterator entries(dacl);
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
    {
        // The first pass sorts the entries into two kinds. Database accounts are set aside with
        // their index, and the remaining SIDs are collected so that one lookup resolves them
        // together.
        VUnicodeString name;
        const bool database = !m_config->FindUserDatabaseEntityBySid(name, sid).IsEmpty();
        isDatabase.push_back(database);
        if (database)
            databaseEntries.push_back({type, sid, mask, entries.GetIndex()});
        else
            lookup.Sids().Add(sid);
    }
    if (lookup.Sids().GetCount() != 0)
        lookup.Lookup();

    entries.Reset();
    while (entries.Next(type, sid, mask))
    {
        // The lookup's results are matched by order alone, so this pass must skip exactly the
        // entries that were not added to it. With a database account at index 1 of three, the rows
        // are added for entries 0, 2 and then 1.
        if (isDatabase[static_cast<size_t>(entries.GetIndex())])
            continue;
        const AccountEntry entry(*m_config, lookup);
        AddAccountRow(selectSid, entry, type, mask, entries.GetIndex());
    }
    for (const DatabaseEntry& database : databaseEntries)
    {
        VSid copy;
        copy.Set(database.sid);
        const AccountEntry entry(*m_config, copy.Get());
        AddAccountRow(selectSid, entry, database.type, database.mask, database.index);
    }
    Sort();
}

void UserListCtrl::AddAccountRow(PSID selectSid, const AccountEntry& entry, BYTE entryType, ACCESS_MASK mask,
                                 int entryIndex)
{
    const int row = InsertItem(GetItemCount(), entry.m_name, entry.m_kind);
    CListCtrl::SetItemData(row, static_cast<DWORD_PTR>(entryIndex));
    // With no SID to select, only an entry whose own SID is null gets selected.
    const bool selected = selectSid == nullptr ? entry.m_sid.IsNull() : entry.m_sid.IsEqual(selectSid);
    if (selected)
        SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    SetRowAccess(row, entryType, mask);
}

int UserListCtrl::InsertRow(const WCHAR* text, int image)
{
    return InsertItem(0, text, image);
}

void UserListCtrl::SetRowAccess(int row, BYTE entryType, ACCESS_MASK)
{
    // Only the entry type decides the text: anything but a deny entry reads "Allow". The mask is
    // not shown.
    if (m_showAccess)
        SetItemText(row, m_accessColumn, entryType == ACCESS_DENIED_ACE_TYPE ? u"Deny" : u"Allow");
}

bool UserListCtrl::AddWindowsAccounts()
{
    WindowsObjectPicker picker(this, false);
    if (picker.Show() != WindowsObjectPicker::Chosen)
        return false;
    VSid sid;
    picker.GetSelectedAccounts(sid);
    // A choice that carries no SID cannot be granted.
    if (sid.IsNull())
        return false;
    GrantAccount(sid);
    return true;
}

bool UserListCtrl::AddDatabaseAccounts()
{
    IUserDatabase* database = m_config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    if (database == nullptr)
        return false;
    InternalUserGroupPickerDialog picker(InternalUserGroupPickerDialog::UsersAndGroups, database, nullptr, this);
    if (picker.DoModal() != IDOK)
        return false;
    // Each grant rebuilds the list, so the last account granted ends up selected. Entities without
    // a SID are passed over.
    for (UserDatabaseEntity* entity : picker.GetSelectedEntities())
    {
        const VSid sid = entity->GetSid();
        if (!sid.IsNull())
            GrantAccount(sid);
    }
    return true;
}

void UserListCtrl::GrantAccount(PSID sid)
{
    VAcl dacl(m_descriptor.GetDacl());
    dacl.GrantSid(sid, m_accessMask, 0);
    m_descriptor.SetDacl(dacl.Get());
    LoadSecurityDescriptor(m_descriptor, sid);
}

bool UserListCtrl::RemoveSelected()
{
    const int row = GetNextItem(-1, LVNI_SELECTED);
    if (row < 0)
        return false;
    VAcl dacl(m_descriptor.GetDacl());
    VAclIterator entries(dacl);
    entries.SetIndex(static_cast<int>(GetItemData(row)));
    entries.DeleteCurrent();
    m_descriptor.SetDacl(dacl.Get());
    LoadSecurityDescriptor(m_descriptor, nullptr);
    // No entry is unnamed: the rebuild selected nothing.
    const int count = GetItemCount();
    // The same position is selected again, or the last row if the removed one was at the end:
    // removing row 3 of four selects row 2.
    if (count > 0)
        SelectItem(row < count ? row : count - 1);
    return true;
}

bool UserListCtrl::ToggleSelectedAccess()
{
    const int row = GetNextItem(-1, LVNI_SELECTED);
    if (row < 0)
        return false;
    VAcl dacl(m_descriptor.GetDacl());
    VAclIterator entries(dacl);
    // Next steps forward before it reads, so the index is set one short: for entry 0 it starts at
    // -1. The entry read is then the current one, which DeleteCurrent removes.
    entries.SetIndex(static_cast<int>(GetItemData(row)) - 1);
    BYTE type = 0;
    PSID entrySid = nullptr;
    ACCESS_MASK mask = 0;
    if (!entries.Next(type, entrySid, mask))
        return false;
    // The SID is copied because entrySid points into the ACL that is about to change.
    VSid sid;
    sid.Set(entrySid);
    entries.DeleteCurrent();
    if (type == ACCESS_DENIED_ACE_TYPE)
    {
        // The count is taken after the deletion: of three entries two remain, and index 2 is the
        // end.
        entries.SetIndex(static_cast<int>(entries.GetCount()));
        entries.Insert(ACCESS_ALLOWED_ACE_TYPE, sid, mask, 0);
    }
    else
    {
        // Windows reads a DACL in order, so a deny entry must stand before the allow entries to
        // take effect. The mask is kept, and an entry of another type is reinserted with its type
        // unchanged.
        entries.SeekFirstAllowed();
        entries.Insert(type == ACCESS_ALLOWED_ACE_TYPE ? ACCESS_DENIED_ACE_TYPE : type, sid, mask, 0);
    }
    m_descriptor.SetDacl(dacl.Get());
    LoadSecurityDescriptor(m_descriptor, sid);
    return true;
}

bool UserListCtrl::IsUserDatabaseAvailable() const
{
    IUserDatabase* database = m_config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    return m_config->m_enableUserDatabase.GetValue() && database != nullptr && database->FileExists();
}
