/*
 * Offers the stored virtual roots for choosing one by alias. The dialog binds the list to its
 * control, fills it from the settings and selects the alias it was given; OK or a double click
 * copies the selected alias back. The list only reads the settings. A root without an alias is
 * shown as a fixed text, and that text is turned back into an empty alias when the selection is
 * read.
 */
#include "VirtualRootPickerDialog.h"

#include "TemplateParts.h"

#include "Config/CorvaneConfig.h"
#include "Mfc/CWaitCursor.h"
#include "Mfc/Ddx.h"

#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
void BuildVirtualRootPicker(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(
        CreateListView(window, IDC_VIRTUAL_ROOT_PICKER_LIST, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS));
    layout->addLayout(AddOkCancelRow(window));
}
// The number equals IDD_VIRTUAL_ROOT_PICKER, which the dialog's constructor passes on; the two
// must stay the same.
DRAVIK_DIALOG_TEMPLATE(1191, u"Dravik Virtual Root Picker", WS_CAPTION, BuildVirtualRootPicker);
} // namespace

VirtualRootListCtrl::VirtualRootListCtrl(CorvaneConfig* config, bool singleRow)
    : m_config(config), m_singleRow(singleRow)
{
}

void VirtualRootListCtrl::InitList()
{
    // The columns are inserted only once, so a repeated call refills the rows without doubling the
    // columns.
    if (GetColumnCount() == 0)
    {
        const RelativeColumn columns[] = {{u"Alias", 0.4, LVCFMT_LEFT}, {u"Path", 0.6, LVCFMT_LEFT}};
        InsertRelativeColumns(columns, 2, !m_singleRow);
    }
    DeleteAllItems();
    if (m_singleRow)
        return;
    const CWaitCursor wait;
    for (const VirtualRoot& root : m_config->m_virtualRoots.GetValue())
        AddRow(root.m_alias);
}

void VirtualRootListCtrl::AddRow(const WCHAR* alias)
{
    const VUnicodeString name(alias);
    if (name.IsEmpty())
    {
        const int row = InsertItem(GetItemCount(), kUnrestrictedRootText);
        SetItemText(row, 1, kUnrestrictedRootText);
        return;
    }
    const VirtualRootArray& roots = m_config->m_virtualRoots.GetValue();
    size_t index = 0;
    // The row goes in with its alias first, because the path can only be set on the row number
    // InsertItem returns.
    const int row = InsertItem(GetItemCount(), name);
    SetItemText(row, 1, roots.Find(name, index) ? static_cast<const WCHAR*>(roots[index].m_path) : u"<Unknown Path>");
}

void VirtualRootListCtrl::SelectByName(const WCHAR* name)
{
    const VUnicodeString wanted(name);
    if (m_singleRow)
    {
        DeleteAllItems();
        AddRow(wanted);
        return;
    }
    // Row 0 is the fallback: with rows "a", "b" and the wanted name "c", the loop ends without a
    // match and "a" is selected.
    int found = 0;
    for (int row = 0; row < GetItemCount() && !wanted.IsEmpty(); ++row)
        if (VUnicodeString(GetItemText(row, 0).GetString()) == wanted)
        {
            found = row;
            break;
        }
    if (GetItemCount() > 0)
        SelectItem(found);
}

VUnicodeString VirtualRootListCtrl::GetSelectedAlias() const
{
    const int row = GetNextItem(-1, LVNI_SELECTED);
    if (row < 0)
        return VUnicodeString();
    // The alias is read back from the text in column 0, so this comparison must use the same
    // constant that AddRow wrote.
    const VUnicodeString alias(GetItemText(row, 0).GetString());
    return alias == kUnrestrictedRootText ? VUnicodeString() : alias;
}

VirtualRootPickerDialog::VirtualRootPickerDialog(CorvaneConfig* config, const WCHAR* alias, CWnd* parent)
    : VDialog(IDD_VIRTUAL_ROOT_PICKER, nullptr, parent), m_list(config, false), m_alias(alias)
{
}

BOOL VirtualRootPickerDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    // The columns and rows must exist before SelectByName can look for the alias among them.
    m_list.InitList();
    m_list.SelectByName(m_alias);
    return TRUE;
}

void VirtualRootPickerDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_VIRTUAL_ROOT_PICKER_LIST, m_list);
}

void VirtualRootPickerDialog::OnOK()
{
    // OK closes the dialog with IDOK even when no row is selected; m_alias then keeps the alias
    // from the constructor, and only WasChosen tells the two cases apart.
    m_chosen = m_list.GetNextItem(-1, LVNI_SELECTED) >= 0;
    if (m_chosen)
        m_alias = m_list.GetSelectedAlias();
    EndDialog(IDOK);
}

BOOL VirtualRootPickerDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (wParam == IDC_VIRTUAL_ROOT_PICKER_LIST && header->code == NM_DBLCLK)
    {
        if (m_list.OnItemClick(header, result))
            OnOK();
        return TRUE;
    }
    return VDialog::OnNotify(wParam, lParam, result);
}
