#pragma once
// Choosing one virtual root by its alias, for the pages that name a root (trigger conditions): a read-only list of
// the roots by alias and path, and the modal picker over it.

#include "VListCtrl.h"

#include "Core/VUnicodeString.h"
#include "PanelKit/VDialog.h"

class CorvaneConfig;

#define IDD_VIRTUAL_ROOT_PICKER 1191
#define IDC_VIRTUAL_ROOT_PICKER_LIST 1293

// The text that stands for the root without an alias, whose path is not restricted.
inline constexpr WCHAR kUnrestrictedRootText[] = u"<Unrestricted>";

// Rows of alias and path. In the all-roots mode every root of the settings is listed; in the single-row mode the
// list shows the one root SelectByName names, also one that no longer exists.
class VirtualRootListCtrl : public VListCtrl
{
public:
    VirtualRootListCtrl(CorvaneConfig* config, bool singleRow);

    // The columns, and in the all-roots mode a row for every root in stored order.
    void InitList();
    // A row at the end for the alias: "<Unrestricted>" in both columns for the empty alias, the path
    // "<Unknown Path>" for an alias no root has.
    void AddRow(const WCHAR* alias);
    // Single-row mode: the row of that name, not selected. All-roots mode: the row whose alias is exactly the name
    // is selected, else (and for an empty name) the first row.
    void SelectByName(const WCHAR* name);
    // The selected row's alias; empty for the unrestricted root and when nothing is selected.
    VUnicodeString GetSelectedAlias() const;

private:
    CorvaneConfig* m_config;
    bool m_singleRow;
};

class VirtualRootPickerDialog : public VDialog
{
public:
    VirtualRootPickerDialog(CorvaneConfig* config, const WCHAR* alias, CWnd* parent);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    void OnOK() override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    bool WasChosen() const { return m_chosen; }
    // The chosen root's alias: empty for the unrestricted root.
    const VUnicodeString& GetAlias() const { return m_alias; }

private:
    VirtualRootListCtrl m_list;
    bool m_chosen = false;
    VUnicodeString m_alias;
};
