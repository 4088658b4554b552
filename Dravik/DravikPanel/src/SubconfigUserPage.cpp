/*
 * Runs the page that lists user/group subconfigurations and shows the accounts of the selected
 * one. OnInitDialog makes one row per entry of the setting's map, and each row carries a pointer
 * to its entry. Row numbers double as map indexes, so rows and entries must be added and removed
 * together. Add and Edit open SubconfigUserDialog on an entry and go on only after OK; Remove acts
 * directly. Selection changes arrive through OnNotify and refresh the accounts and buttons, and
 * OnChange is called after every completed edit.
 */
#include "SubconfigUserPage.h"

#include "SubconfigUserDialog.h"

#include "Config/CorvaneConfig.h"
#include "Mfc/Ddx.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <functional>
#include <memory>

namespace
{
void BuildUserPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* row = new QHBoxLayout();
    // LVS_NOSORTHEADER keeps the header from acting as a sort button: the order of the rows is the
    // order of the map.
    row->addWidget(CreateListView(window, IDC_SUBCONFIG_USER_LIST,
                                  LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER));
    auto* buttons = new QVBoxLayout();
    for (const auto& [text, id] : {std::pair {"&Add...", IDC_SUBCONFIG_USER_ADD},
                                   std::pair {"&Edit...", IDC_SUBCONFIG_USER_EDIT},
                                   std::pair {"&Remove", IDC_SUBCONFIG_USER_DELETE}})
    {
        auto* button = new QPushButton(QString::fromUtf8(text), window);
        SetDlgCtrlID(button, id);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    row->addLayout(buttons);
    layout->addLayout(row);
    auto* label = new QLabel(window);
    SetDlgCtrlID(label, IDC_SUBCONFIG_USER_LABEL);
    layout->addWidget(label);
    layout->addWidget(
        CreateListView(window, IDC_SUBCONFIG_USER_PAGE_ACCOUNTS, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS));
}
DRAVIK_DIALOG_TEMPLATE(1170, u"User/Group\nUser/Group Subconfigurations", WS_CHILD, BuildUserPage);

// Tells whether a widget gained or lost the keyboard focus.
class FocusWatcher : public QObject
{
public:
    // The watched widget becomes the QObject parent, so it deletes the watcher when it is
    // destroyed and nobody else has to keep the pointer.
    FocusWatcher(QObject* watched, std::function<void(bool)> changed) : QObject(watched), m_changed(std::move(changed))
    {
        watched->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
            m_changed(event->type() == QEvent::FocusIn);
        // Returning false lets the event go on to the widget, which still needs it for its own
        // focus handling.
        return false;
    }

private:
    std::function<void(bool)> m_changed;
};
} // namespace

SubconfigUserPage::SubconfigUserPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_SUBCONFIG_USER_PAGE), m_config(config), m_entries(this), m_accounts(config, false, 1)
{
}

BOOL SubconfigUserPage::OnInitDialog()
{
    // The base call comes first because the lists are tied to their controls in DoDataExchange,
    // and the lines below already use them.
    VPropertyTreePage::OnInitDialog();
    GetDlgItem(IDC_SUBCONFIG_USER_LABEL)->SetWindowText(u"");
    const VListCtrl::FixedColumn column {u"Subconfiguration", -1, LVCFMT_LEFT};
    m_entries.InsertFixedColumns(&column, 1, 0);
    m_accounts.InitColumns(nullptr);
    new FocusWatcher(m_accounts.List(), [this](bool focused) {
        m_accountsFocused = focused;
        UpdateButtons();
    });
    const UserConfigArray& map = m_config->m_subconfigurationUserMap.GetValue();
    for (std::uint32_t i = 0; i < map.GetCount(); ++i)
        m_entries.AddItem(map.GetAt(i));
    m_entries.SelectFirstItem();
    // Both calls are made outright rather than left to a selection notification: with an empty map
    // no row gets selected, yet the label and buttons still need their initial state.
    ShowAccounts();
    UpdateButtons();
    return TRUE;
}

void SubconfigUserPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_SUBCONFIG_USER_LIST, m_entries);
    DDX_Control(exchange, IDC_SUBCONFIG_USER_PAGE_ACCOUNTS, m_accounts);
}

void SubconfigUserPage::GetItemColumns(void* object, VArray<VUnicodeString>& texts)
{
    texts.Add(static_cast<const UserConfigEntry*>(object)->m_path);
}

// Starting at -1 searches from the first row. Without a selection, row becomes -1 and the result
// is null, so callers must test the pointer before using the row.
UserConfigEntry* SubconfigUserPage::SelectedEntry(int& row) const
{
    row = m_entries.GetNextItem(-1, LVNI_SELECTED);
    return row >= 0 ? reinterpret_cast<UserConfigEntry*>(m_entries.GetItemData(row)) : nullptr;
}

void SubconfigUserPage::UpdateButtons()
{
    const BOOL selected = m_entries.GetNextItem(-1, LVNI_SELECTED) >= 0 ? TRUE : FALSE;
    GetDlgItem(IDC_SUBCONFIG_USER_EDIT)->EnableWindow(selected);
    // With an entry selected and the focus in the account list, Edit stays enabled but Remove does
    // not; when the focus leaves, FocusWatcher's callback enables it again.
    GetDlgItem(IDC_SUBCONFIG_USER_DELETE)->EnableWindow(selected && !m_accountsFocused ? TRUE : FALSE);
}

void SubconfigUserPage::ShowAccounts()
{
    int row = -1;
    const UserConfigEntry* entry = SelectedEntry(row);
    // The list is emptied before the entry is tested, so without a selection the accounts of the
    // previous entry do not linger and the label is set to empty text.
    m_accounts.DeleteAllItems();
    VUnicodeString label;
    if (entry != nullptr)
    {
        m_accounts.LoadSecurityDescriptor(entry->m_users.GetValue(), nullptr);
        label = u"Subconfiguration: ";
        label += entry->m_path;
    }
    GetDlgItem(IDC_SUBCONFIG_USER_LABEL)->SetWindowText(label);
}

void SubconfigUserPage::OnUserDatabaseChanged()
{
    // The notice can come while the page has no window; the controls ShowAccounts needs do not
    // exist then, and OnInitDialog loads the accounts later anyway.
    if (GetSafeHwnd() != nullptr)
        ShowAccounts();
}

void SubconfigUserPage::OnAdd()
{
    // The new entry belongs to the unique_ptr while the dialog runs, so Cancel frees it and the
    // map never sees it. After OK, ownership passes to the map, and the new row points at the same
    // object.
    auto entry = std::make_unique<UserConfigEntry>();
    InitDefaultSecurityDescriptor(entry->m_users.GetValue());
    SubconfigUserDialog dialog(this, m_config, entry.get(), -1);
    if (dialog.DoModal() != IDOK)
        return;
    UserConfigEntry* added = entry.release();
    m_config->m_subconfigurationUserMap.GetValue().Add(added);
    m_entries.SelectItem(m_entries.AddItem(added));
    OnChange();
}

void SubconfigUserPage::OnEdit()
{
    int row = -1;
    UserConfigEntry* entry = SelectedEntry(row);
    if (entry == nullptr)
        return;
    // The account row selected on the page is passed along so that the dialog opens with the same
    // one selected; it is -1 when there is none.
    SubconfigUserDialog dialog(this, m_config, entry, m_accounts.GetNextItem(-1, LVNI_SELECTED));
    if (dialog.DoModal() != IDOK)
        return;
    // The edit changes the entry in place and leaves the selection where it was, so no selection
    // change can be counted on to refresh the row's text and the accounts.
    m_entries.UpdateItem(row);
    ShowAccounts();
    OnChange();
}

void SubconfigUserPage::OnRemove()
{
    int row = -1;
    if (SelectedEntry(row) == nullptr)
        return;
    // The row goes first, while its entry is still in the map; the other way round, a row would
    // for a moment point at an entry already removed. The same number serves both calls because
    // rows follow the map's order.
    m_entries.DeleteItem(row);
    m_config->m_subconfigurationUserMap.GetValue().RemoveAt(static_cast<size_t>(row));
    // The selection moves to the row above: removing row 2 selects row 1, removing row 0 selects
    // the new row 0, and removing the last remaining entry selects nothing.
    if (m_entries.GetItemCount() > 0)
        m_entries.SelectItem(row > 0 ? row - 1 : 0);
    ShowAccounts();
    UpdateButtons();
    OnChange();
}

BOOL SubconfigUserPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_SUBCONFIG_USER_ADD: OnAdd(); return TRUE;
    case IDC_SUBCONFIG_USER_EDIT: OnEdit(); return TRUE;
    case IDC_SUBCONFIG_USER_DELETE: OnRemove(); return TRUE;
    default: return VPropertyTreePage::OnCommand(wParam, lParam);
    }
}

BOOL SubconfigUserPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // Each notification structure begins with NMHDR, so the code can be read through this cast for
    // any of them; iItem is read only once the code is NM_DBLCLK. It is -1 for a double click
    // outside the rows, which is passed to the base class.
    const auto* notification = reinterpret_cast<const NMITEMACTIVATE*>(lParam);
    if (wParam == IDC_SUBCONFIG_USER_LIST && notification->hdr.code == LVN_ITEMCHANGED)
    {
        ShowAccounts();
        UpdateButtons();
    }
    else if (notification->hdr.code == NM_DBLCLK && notification->iItem >= 0 &&
             (wParam == IDC_SUBCONFIG_USER_LIST || wParam == IDC_SUBCONFIG_USER_PAGE_ACCOUNTS))
    {
        // The row clicked is the one edited, or for an account, the one the dialog shows selected first.
        VListCtrl& list = wParam == IDC_SUBCONFIG_USER_LIST ? m_entries : m_accounts;
        list.SelectItem(notification->iItem);
        OnEdit();
    }
    else
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    *result = 0;
    return TRUE;
}
