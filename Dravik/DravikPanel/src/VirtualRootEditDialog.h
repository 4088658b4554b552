#pragma once
// The window in which one virtual root is made or changed: its folder, alias and comment, and the accounts that
// may use it with their file and folder rights and the mark of the root that is an account's home. It works on
// its own copy of all roots, which the home rules need, and Apply writes the whole copy into the settings.

#include "UserListCtrl.h"

#include "Config/VirtualRoot.h"
#include "Config/VirtualRootAccess.h"
#include "PanelKit/VDialog.h"

class CorvaneConfig;
class VirtualRootEditDialog;
class VirtualRootsPage;

#define IDD_VIRTUAL_ROOT_EDITOR 1052
#define IDC_VIRTUAL_ROOT_ADD_ACCOUNT 1011
#define IDC_VIRTUAL_ROOT_BROWSE 1018
#define IDC_VIRTUAL_ROOT_REMOVE_ACCOUNT 1045
#define IDC_VIRTUAL_ROOT_ADD_DATABASE_ACCOUNT 1064
#define IDC_VIRTUAL_ROOT_PATH 1075
#define IDC_VIRTUAL_ROOT_TOGGLE_ACCESS 1077
#define IDC_VIRTUAL_ROOT_ALIAS 1078
#define IDC_VIRTUAL_ROOT_ACCOUNTS 1079
#define IDC_VIRTUAL_ROOT_COMMENT 1081
#define IDC_VIRTUAL_ROOT_APPLY 1101
#define IDC_VIRTUAL_ROOT_READ 1240
#define IDC_VIRTUAL_ROOT_WRITE 1241
#define IDC_VIRTUAL_ROOT_DELETE_FILE 1242
#define IDC_VIRTUAL_ROOT_LIST 1243
#define IDC_VIRTUAL_ROOT_CREATE 1244
#define IDC_VIRTUAL_ROOT_DELETE_FOLDER 1245
#define IDC_VIRTUAL_ROOT_FILES 1246
#define IDC_VIRTUAL_ROOT_FOLDERS 1247

// Saving only: the path may not be blank, and "%HOME%" may stand only at its very beginning, once.
void DDV_VirtualRootPath(CDataExchange* exchange, const VUnicodeString& path, int id);
// Saving only: an alias other than the loaded one (case ignored) must be a name a client can use, and no root of
// the settings may have it already.
void DDV_VirtualRootAlias(CDataExchange* exchange, const VUnicodeString& alias, const VUnicodeString& loadedAlias,
                          CorvaneConfig* config, int id);

// The accounts of the root with "Access" and "Home" columns: an added account gets every right and no home. A
// row's home mark (none on a deny entry and on the unrestricted root) flips where it is clicked, moving the
// account's home from another root when the user agrees.
class VirtualRootUserListCtrl : public UserListCtrl, public IVirtualRootHomesSink
{
public:
    // The home index works on the editor's copy of all roots.
    VirtualRootUserListCtrl(VirtualRootEditDialog* editor, CorvaneConfig* config, VirtualRootArray& roots);

    void InitColumns(const WCHAR* title) override;
    bool ToggleSelectedAccess() override;
    void SetRowAccess(int row, BYTE entryType, ACCESS_MASK mask) override;

    bool OnHomeConflict(PSID account, const WCHAR* oldRoot, const WCHAR* newRoot) override;

    // The selected row's rights; false when no row is selected.
    bool GetRowRights(VirtualRootRights& rights) const;
    bool SetRowRights(const VirtualRootRights& rights);
    // The roots changed: the home index is read from them again.
    void SetRoots();
    void SetRootAlias(const WCHAR* alias) { m_rootAlias = alias; }
    void SetHomesEnabled(bool enabled) { m_homesEnabled = enabled; }

protected:
    void OnAttached() override;

private:
    static constexpr int kHomeColumn = 2;

    // The user clicked the row's home mark: the home moves, or the mark goes back.
    void OnHomeMarkChanged(int row);
    void ShowHomeMark(int row, BYTE entryType, ACCESS_MASK mask);
    int SelectedEntry() const;

    VirtualRootEditDialog* m_editor;
    VirtualRootArray& m_roots;
    VirtualRootHomeIndex m_homes;
    VUnicodeString m_rootAlias;
    bool m_updating = false;
    bool m_homesEnabled = true;
};

class VirtualRootEditDialog : public VDialog
{
public:
    VirtualRootEditDialog(VirtualRootsPage* page, CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnOK() override;
    void OnCancel() override;

    // A new root whose alias or path was typed is offered for saving (Apply); asked once.
    void OfferToSave();
    // Shows the root at the index of the settings' roots, in the page's row; -1 and -1 for a new root. OfferToSave
    // comes first.
    void LoadRoot(int rootIndex, int row);
    // Writes the root into the copy of all roots and the copy into the settings; false when a check failed.
    bool Apply();
    void UpdateDatabaseButton();
    void UpdateButtons();
    void UpdateOkApply();
    // The page removed the root from the settings: the copy drops it too, so that no Apply brings it back; the
    // root being edited becomes a new one.
    void ForgetRoot(const WCHAR* alias);
    // The account list changed the accounts, their rights or a home.
    void OnAccountsChanged();

private:
    void OnBrowse();
    void ShowSelectedRights();
    void OnRightClicked();
    bool IsTextChanged(int id, const VUnicodeString& loaded) const;

    CorvaneConfig* m_config;
    VirtualRootArray m_roots;
    VirtualRootsPage* m_page;
    VirtualRoot m_root;
    int m_rootIndex = -1;
    int m_row = -1;
    bool m_dirty = false;
    bool m_unrestricted = false;
    VirtualRootUserListCtrl m_users;
    VUnicodeString m_alias;
    VUnicodeString m_path;
    VUnicodeString m_comment;
    bool m_modified = false;
};
