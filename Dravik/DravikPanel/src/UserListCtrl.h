#pragma once
// The list through which the panel edits who may use something: a security descriptor whose DACL holds one allow or
// deny entry per system or user-database account. Each row is one entry, named by its account, with an "Access" column
// ("Allow" or "Deny") when the owner wants one. Every change edits the control's own copy of the descriptor and
// rebuilds the rows from it, so the rows always mirror the DACL; a row's item data is its entry's index in the DACL,
// valid until the next rebuild.

#include "VListCtrl.h"

#include "Core/VSecurityDescriptor.h"

#include <memory>

class AccountEntry;
class CImageList;
class CorvaneConfig;

// Owner the Administrator account, group BUILTIN\Administrators, and an empty DACL (no one allowed).
void InitDefaultSecurityDescriptor(VSecurityDescriptor& descriptor);

class UserListCtrl : public VListCtrl
{
public:
    // The settings record names the database accounts and must outlive the control; an added account is granted
    // accessMask.
    UserListCtrl(CorvaneConfig* config, bool showAccess, ACCESS_MASK accessMask);
    ~UserListCtrl() override;

    // The columns (the first titled "User/Group" when title is null) and the account icons.
    virtual void InitColumns(const WCHAR* title);
    // An allow entry becomes a deny entry after the other deny entries, a deny entry an allow entry at the end; false
    // when no row is selected.
    virtual bool ToggleSelectedAccess();
    // Appends the entry's row; it is selected when its SID is selectSid (two null SIDs are equal).
    virtual void AddAccountRow(PSID selectSid, const AccountEntry& entry, BYTE entryType, ACCESS_MASK mask,
                               int entryIndex);
    // A row at the top, for the fixed rows of derived lists.
    virtual int InsertRow(const WCHAR* text, int image);
    virtual void SetRowAccess(int row, BYTE entryType, ACCESS_MASK mask);

    // Takes a copy of the descriptor and rebuilds the rows, the database accounts after the system ones before the
    // sort; a descriptor without a DACL (everyone allowed) leaves no rows.
    void LoadSecurityDescriptor(const VSecurityDescriptor& descriptor, PSID selectSid);
    // A copy of the descriptor as edited; untouched, a descriptor without a DACL stays without one.
    VSecurityDescriptor GetSecurityDescriptor() const { return m_descriptor; }

    // The system account chosen in the account picker is granted; false when nothing was chosen.
    bool AddWindowsAccounts();
    // The user-database accounts chosen in the database's picker are granted; false when it was cancelled.
    bool AddDatabaseAccounts();
    // Removes the selected row's entry and selects the row that takes its place; false when none is selected.
    bool RemoveSelected();
    // Grants the access mask to the account (a deny entry of the same rights goes) and selects its row.
    void GrantAccount(PSID sid);
    // The user database is switched on and its file can be written.
    bool IsUserDatabaseAvailable() const;

protected:
    CorvaneConfig* m_config;
    int m_nameColumn = 0;
    int m_accessColumn = 1;
    VSecurityDescriptor m_descriptor;
    std::unique_ptr<CImageList> m_imageList;
    bool m_showAccess;
    ACCESS_MASK m_accessMask;
};
