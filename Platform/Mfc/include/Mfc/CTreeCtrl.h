#pragma once
// The tree control over a QTreeWidget. Its notifications go to the parent window's OnNotify as WM_NOTIFY would
// bring them: TVN_SELCHANGING before a change of the selected item (a non-zero result keeps the old one),
// TVN_SELCHANGED after it, TVN_ITEMEXPANDING when the user opens or closes an item (Expand sends none).

#include "Mfc/CWnd.h"

class QTreeWidget;
class QTreeWidgetItem;

using HTREEITEM = QTreeWidgetItem*;
#define TVI_ROOT (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x10000)))
#define TVI_FIRST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFF)))
#define TVI_LAST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFE)))

#define TVN_SELCHANGING (0u - 450u)
#define TVN_SELCHANGED (0u - 451u)
#define TVN_ITEMEXPANDING (0u - 454u)
#define TVE_COLLAPSE 0x0001u
#define TVE_EXPAND 0x0002u
#define TVIS_SELECTED 0x0002u
#define TVIS_EXPANDED 0x0020u

struct TVITEMW
{
    HTREEITEM hItem;
    LPARAM lParam;
};

struct NMTREEVIEWW
{
    NMHDR hdr;
    UINT action;
    TVITEMW itemOld;
    TVITEMW itemNew;
};

class CTreeCtrl : public CWnd
{
public:
    QTreeWidget* Tree() const;

    HTREEITEM InsertItem(LPCWSTR text, HTREEITEM parent = TVI_ROOT, HTREEITEM insertAfter = TVI_LAST);
    BOOL DeleteItem(HTREEITEM item);
    BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
    DWORD_PTR GetItemData(HTREEITEM item) const;
    CStringW GetItemText(HTREEITEM item) const;
    BOOL Expand(HTREEITEM item, UINT code);
    UINT GetItemState(HTREEITEM item, UINT mask) const;
    BOOL SetItemState(HTREEITEM item, UINT state, UINT mask);
    // Selects the item (null: none), with the notifications; FALSE when the parent refused.
    BOOL SelectItem(HTREEITEM item);
    HTREEITEM GetSelectedItem() const;
    HTREEITEM GetRootItem() const;
    HTREEITEM GetParentItem(HTREEITEM item) const;
    // The next and previous items a reader of the tree sees (children of collapsed items are not seen), or null.
    HTREEITEM GetNextVisibleItem(HTREEITEM item) const;
    HTREEITEM GetPrevVisibleItem(HTREEITEM item) const;

protected:
    // Starts sending the tree widget's notifications.
    void OnAttached() override;

private:
    void OnCurrentChanged(HTREEITEM current, HTREEITEM previous);
    LRESULT NotifyParent(UINT code, UINT action, HTREEITEM oldItem, HTREEITEM newItem);

    bool m_reverting = false;
    bool m_expanding = false;
};
