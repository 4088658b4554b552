/*
 * Presents a QTreeWidget through tree control calls and reports its changes to the parent window
 * as notifications. A handle is the QTreeWidgetItem pointer itself, except for the sentinels,
 * which are mere markers and must be sorted out before a handle is dereferenced. OnAttached
 * connects the signals: a selection change goes through OnCurrentChanged, which lets the parent
 * refuse it, and an expansion goes straight to NotifyParent. The flags m_expanding and m_reverting
 * silence the signals that the control's own calls set off.
 */
#include "Mfc/CTreeCtrl.h"

#include <QSignalBlocker>
#include <QTreeWidget>

namespace
{
const int kDataRole = Qt::UserRole + 1;

bool IsSentinel(HTREEITEM item)
{
    return item == TVI_ROOT || item == TVI_FIRST || item == TVI_LAST;
}
}

void CTreeCtrl::OnAttached()
{
    QTreeWidget* tree = Tree();
    if (tree == nullptr)
        return;
    QObject::connect(tree, &QTreeWidget::currentItemChanged, tree,
                     [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) { OnCurrentChanged(current, previous); });
    // The item has already expanded when this signal arrives, so the result of the notification is
    // not used.
    QObject::connect(tree, &QTreeWidget::itemExpanded, tree, [this](QTreeWidgetItem* item) {
        if (!m_expanding)
            NotifyParent(TVN_ITEMEXPANDING, TVE_EXPAND, nullptr, item);
    });
    QObject::connect(tree, &QTreeWidget::itemCollapsed, tree, [this](QTreeWidgetItem* item) {
        if (!m_expanding)
            NotifyParent(TVN_ITEMEXPANDING, TVE_COLLAPSE, nullptr, item);
    });
}

QTreeWidget* CTreeCtrl::Tree() const
{
    return qobject_cast<QTreeWidget*>(GetWidget());
}

HTREEITEM CTreeCtrl::InsertItem(LPCWSTR text, HTREEITEM parent, HTREEITEM insertAfter)
{
    QTreeWidget* tree = Tree();
    if (tree == nullptr)
        return nullptr;
    auto* item = new QTreeWidgetItem(QStringList(CStringW(text).ToQString()));
    const auto insert = [&](int index) {
        if (parent == nullptr || IsSentinel(parent))
            tree->insertTopLevelItem(index, item);
        else
            parent->insertChild(index, item);
    };
    const int count = parent == nullptr || IsSentinel(parent) ? tree->topLevelItemCount() : parent->childCount();
    // TVI_FIRST has to be tested before the general sentinel test, which would append the item.
    if (insertAfter == TVI_FIRST)
        insert(0);
    else if (insertAfter == nullptr || IsSentinel(insertAfter))
        insert(count);
    else
    {
        const int at = parent == nullptr || IsSentinel(parent) ? tree->indexOfTopLevelItem(insertAfter)
                                                               : parent->indexOfChild(insertAfter);
        // The item goes right behind its sibling: after the one at index 2 it gets index 3. If
        // insertAfter is not a child of this parent, the item is appended.
        insert(at < 0 ? count : at + 1);
    }
    return item;
}

BOOL CTreeCtrl::DeleteItem(HTREEITEM item)
{
    if (item == nullptr || IsSentinel(item))
        return FALSE;
    // Deleting the item also removes it from the tree and deletes its children, so handles to
    // those become invalid as well.
    delete item;
    return TRUE;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM item, DWORD_PTR data)
{
    if (item == nullptr)
        return FALSE;
    item->setData(0, kDataRole, QVariant::fromValue(static_cast<quintptr>(data)));
    return TRUE;
}

DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM item) const
{
    return item != nullptr ? static_cast<DWORD_PTR>(item->data(0, kDataRole).value<quintptr>()) : 0;
}

CStringW CTreeCtrl::GetItemText(HTREEITEM item) const
{
    return item != nullptr ? CStringW(item->text(0)) : CStringW();
}

BOOL CTreeCtrl::Expand(HTREEITEM item, UINT code)
{
    if (item == nullptr || IsSentinel(item))
        return FALSE;
    // The signal is emitted inside setExpanded, so the flag needs to be set only around this call.
    // Any code other than TVE_EXPAND collapses the item.
    m_expanding = true;
    item->setExpanded(code == TVE_EXPAND);
    m_expanding = false;
    return TRUE;
}

UINT CTreeCtrl::GetItemState(HTREEITEM item, UINT mask) const
{
    if (item == nullptr)
        return 0;
    UINT state = 0;
    if (item->isExpanded())
        state |= TVIS_EXPANDED;
    if (item == GetSelectedItem())
        state |= TVIS_SELECTED;
    return state & mask;
}

BOOL CTreeCtrl::SetItemState(HTREEITEM item, UINT state, UINT mask)
{
    if (item == nullptr)
        return FALSE;
    if (mask & TVIS_EXPANDED)
        Expand(item, (state & TVIS_EXPANDED) ? TVE_EXPAND : TVE_COLLAPSE);
    // Clearing the selected state takes the item out of the selection without selecting another.
    if ((mask & TVIS_SELECTED) && !(state & TVIS_SELECTED) && item == GetSelectedItem())
    {
        // With the signals blocked, OnCurrentChanged does not run: the parent is neither asked nor
        // told.
        const QSignalBlocker blocker(Tree());
        Tree()->setCurrentItem(nullptr);
    }
    return TRUE;
}

BOOL CTreeCtrl::SelectItem(HTREEITEM item)
{
    QTreeWidget* tree = Tree();
    if (tree == nullptr)
        return FALSE;
    // OnCurrentChanged runs before this call returns. If the parent refuses the change, the old
    // item is current again by then, and the comparison below gives FALSE.
    tree->setCurrentItem(item);
    return tree->currentItem() == item ? TRUE : FALSE;
}

HTREEITEM CTreeCtrl::GetSelectedItem() const
{
    return Tree() != nullptr ? Tree()->currentItem() : nullptr;
}

HTREEITEM CTreeCtrl::GetRootItem() const
{
    return Tree() != nullptr && Tree()->topLevelItemCount() > 0 ? Tree()->topLevelItem(0) : nullptr;
}

HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM item) const
{
    return item != nullptr ? item->parent() : nullptr;
}

// Follows the rows as they are shown: the first child comes after an expanded item, while the
// children of a collapsed one are skipped.
HTREEITEM CTreeCtrl::GetNextVisibleItem(HTREEITEM item) const
{
    return item != nullptr && Tree() != nullptr ? Tree()->itemBelow(item) : nullptr;
}

HTREEITEM CTreeCtrl::GetPrevVisibleItem(HTREEITEM item) const
{
    return item != nullptr && Tree() != nullptr ? Tree()->itemAbove(item) : nullptr;
}

void CTreeCtrl::OnCurrentChanged(HTREEITEM current, HTREEITEM previous)
{
    if (m_reverting)
        return;
    // A nonzero answer refuses the change. The tree has already moved by now, so the move is
    // undone, and m_reverting keeps that from being reported as another change. Going from A to B
    // with a refusal ends on A without TVN_SELCHANGED.
    if (NotifyParent(TVN_SELCHANGING, 0, previous, current) != 0)
    {
        m_reverting = true;
        Tree()->setCurrentItem(previous);
        m_reverting = false;
        return;
    }
    NotifyParent(TVN_SELCHANGED, 0, previous, current);
}

LRESULT CTreeCtrl::NotifyParent(UINT code, UINT action, HTREEITEM oldItem, HTREEITEM newItem)
{
    CWnd* parent = GetParent();
    // Without a parent the answer is 0, which OnCurrentChanged takes as consent.
    if (parent == nullptr)
        return 0;
    // The structure lives on the stack, so the parent may use its address only during OnNotify.
    NMTREEVIEWW notification {{GetSafeHwnd(), static_cast<UINT_PTR>(GetDlgCtrlID()), code},
                              action,
                              {oldItem, static_cast<LPARAM>(GetItemData(oldItem))},
                              {newItem, static_cast<LPARAM>(GetItemData(newItem))}};
    LRESULT result = 0;
    parent->OnNotify(static_cast<WPARAM>(GetDlgCtrlID()), reinterpret_cast<LPARAM>(&notification), &result);
    return result;
}
