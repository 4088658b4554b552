#pragma once
// The virtual roots that SFTP and SCP users see as the top of their file system: the list of roots, which the
// editor window adds and changes and the page removes, and the three settings of how users reach their roots.
// The page edits the roots in the settings record itself; the dialog's save writes them.

#include "SelectionFollowing.h"
#include "VListCtrl.h"

#include "PanelKit/VPropertyTreePage.h"

#include <memory>

class CorvaneConfig;
class VirtualRoot;
class VirtualRootEditDialog;

#define IDD_VIRTUAL_ROOTS_PAGE 1011
#define IDC_VIRTUAL_ROOTS_ADD 1011
#define IDC_VIRTUAL_ROOTS_EDIT 1012
#define IDC_VIRTUAL_ROOTS_REMOVE 1045
#define IDC_VIRTUAL_ROOTS_SINGLE_ROOT 1073
#define IDC_VIRTUAL_ROOTS_LIST 1076
#define IDC_VIRTUAL_ROOTS_LOAD_ENVIRONMENT 1227
#define IDC_VIRTUAL_ROOTS_AUTO_CREATE 1234

class VirtualRootsPage : public VPropertyTreePage, public IListCtrlHelper
{
public:
    explicit VirtualRootsPage(CorvaneConfig* config);
    ~VirtualRootsPage() override;

    BOOL OnInitDialog() override;
    int OnSetActive() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    // A row's object is a copy of its root's alias.
    void GetItemColumns(void* object, VArray<VUnicodeString>& texts) override;
    void ReleaseItemData(void* object) override;

    // The editor applied the root at the index of the settings' roots; row -1 for a root it added. The first
    // selected row afterwards.
    int OnRootApplied(int row, size_t rootIndex);
    // The user database was switched on or off on another page: an open editor offers its accounts or not.
    void UpdateOpenEditor();

    // The editor window, once Add or Edit made it.
    VirtualRootEditDialog* GetEditor() const { return m_editor.get(); }

private:
    void AddRootRow(const VirtualRoot& root);
    void SortRows(int column);
    // The first stored root keeps row 0 whatever the column and direction.
    static int CompareRootRows(LPARAM first, LPARAM second, LPARAM context);
    // The root behind the row, by its alias; false when there is none.
    bool FindRootOfRow(int row, size_t& index) const;
    // The row of the root with the alias; -1 when none.
    int FindRowOfAlias(const VUnicodeString& alias) const;
    void OnHeaderClick(int column);
    void RemoveSelectedRoot();
    // Shows the editor with a new root, or with the root of the selected row.
    void ShowEditor(bool newRoot);
    bool IsEditorVisible() const;
    // A visible editor switches to the selected row's root, after it offered to save a new root it holds.
    void ShowSelectedInEditor();
    // Selects the root's row and loads the root into the editor.
    void LoadIntoEditor(const VUnicodeString& alias);
    void UpdateButtons();

    CorvaneConfig* m_config;
    bool m_loaded = false;
    VListCtrl m_list;
    int m_sortColumn;
    int m_descending;
    std::unique_ptr<VirtualRootEditDialog> m_editor;
    // Off while the page itself changes the selection.
    SelectionFollowing m_following;
    bool m_useSingleRoot;
    bool m_autoCreateRootPath;
    int m_loadUserEnvironment;
};
