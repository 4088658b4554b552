#pragma once
// The list-view control in report view over a QTreeWidget without a tree: rows of cells under a header, each row
// with one item data value. Its notifications go to the parent window's OnNotify as WM_NOTIFY would bring them:
// LVN_ITEMCHANGED when the selection changed (by the user or by the program) and, in a list with check boxes, when a
// row's check box changed (its state image in uOldState and uNewState), LVN_COLUMNCLICK when a header section was
// clicked (unless the list has LVS_NOSORTHEADER), NM_DBLCLK when a row was double-clicked, LVN_KEYDOWN when Delete
// was pressed in the list.
//
// A template makes the control with CreateListView, which gives the widget the list's styles.

#include "Mfc/CWnd.h"

class CImageList;
class QTreeWidget;
class QTreeWidgetItem;

#define LVS_REPORT 0x0001u
#define LVS_SINGLESEL 0x0004u
#define LVS_SHOWSELALWAYS 0x0008u
#define LVS_NOSORTHEADER 0x8000u

#define LVS_EX_CHECKBOXES 0x00000004u
#define LVS_EX_FULLROWSELECT 0x00000020u
#define LVS_EX_INFOTIP 0x00000400u
#define LVS_EX_LABELTIP 0x00004000u

#define LVSIL_NORMAL 0
#define LVSIL_SMALL 1

#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002

#define LVIS_FOCUSED 0x0001u
#define LVIS_SELECTED 0x0002u
#define LVIS_STATEIMAGEMASK 0xF000u
// State image 1 is a cleared check box, 2 a ticked one.
#define INDEXTOSTATEIMAGEMASK(index) (static_cast<UINT>(index) << 12)

#define LVNI_ALL 0x0000u
#define LVNI_FOCUSED 0x0001u
#define LVNI_SELECTED 0x0002u

#define LVIF_STATE 0x0008u
#define LVFI_PARAM 0x0001u

#define NM_CLICK (0u - 2u)
#define NM_DBLCLK (0u - 3u)
#define LVN_ITEMCHANGED (0u - 101u)
#define LVN_COLUMNCLICK (0u - 108u)
#define LVN_KEYDOWN (0u - 155u)

struct NMLISTVIEW
{
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};

// NM_DBLCLK's: the row and column under the click, and the keys held.
struct NMITEMACTIVATE : NMLISTVIEW
{
    UINT uKeyFlags;
};

struct NMLVKEYDOWN
{
    NMHDR hdr;
    WORD wVKey;
    UINT flags;
};

struct LVFINDINFOW
{
    UINT flags;
    LPCWSTR psz;
    LPARAM lParam;
};

// A row comparison for SortItems: the two rows' item data and the caller's value; negative, zero or positive.
using PFNLVCOMPARE = int (*)(LPARAM first, LPARAM second, LPARAM sortParam);

// Makes a list-view control of that id in the parent, with the LVS_ styles.
QTreeWidget* CreateListView(QWidget* parent, int id, DWORD style);

class CListCtrl : public CWnd
{
public:
    QTreeWidget* List() const;

    // Qt's rows are selected whole and show their full text as a tip: of the extended styles only
    // LVS_EX_CHECKBOXES changes what the list shows (a check box in each row's first cell, cleared on new rows).
    DWORD GetExtendedStyle() const { return m_extendedStyle; }
    DWORD SetExtendedStyle(DWORD style);

    // Columns are added after the last one (the lists add theirs in order); the new column's index.
    int InsertColumn(int column, LPCWSTR heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
    int GetColumnWidth(int column) const;
    int GetColumnCount() const;
    // The width of the list's area for rows: the widget less its frame and any scroll bar shown; a list not shown
    // yet is first placed where its window's layouts put it.
    int GetClientWidth() const;
    // The width of the system's vertical scroll bar.
    static int GetVerticalScrollBarWidth();

    // The report view shows the small images (LVSIL_SMALL). The list stays the caller's and must outlive its use
    // here; rows keep their image indexes. The previous list is returned.
    CImageList* SetImageList(CImageList* images, int type);
    CImageList* GetImageList(int type) const { return type == LVSIL_SMALL ? m_smallImages : nullptr; }

    int GetItemCount() const;
    // Inserts a row at the index (clamped to the end); its index.
    int InsertItem(int item, LPCWSTR text);
    // The same with the small image of that index before the text (-1: none).
    int InsertItem(int item, LPCWSTR text, int image);
    // A cell's small image index; -1 for none.
    BOOL SetItemImage(int item, int subItem, int image);
    int GetItemImage(int item, int subItem) const;
    BOOL DeleteItem(int item);
    BOOL DeleteAllItems();
    BOOL SetItemText(int item, int subItem, LPCWSTR text);
    CStringW GetItemText(int item, int subItem) const;
    BOOL SetItemData(int item, DWORD_PTR data);
    DWORD_PTR GetItemData(int item) const;
    // LVIS_SELECTED and LVIS_FOCUSED.
    UINT GetItemState(int item, UINT mask) const;
    BOOL SetItemState(int item, UINT state, UINT mask);
    UINT GetSelectedCount() const;
    // The row's check box; FALSE for a row without one.
    BOOL GetCheck(int item) const;
    BOOL SetCheck(int item, BOOL check = TRUE);
    // The next row after `item` (-1: from the start) with the LVNI_ flags' states, or -1.
    int GetNextItem(int item, UINT flags) const;
    BOOL EnsureVisible(int item, BOOL partialOk);
    // LVFI_PARAM: the row after `start` (-1: from the start) whose item data is lParam, wrapping; -1 when none.
    int FindItem(const LVFINDINFOW* find, int start = -1) const;
    // Orders the rows by the comparison of their item data; the selection and focus stay with their rows.
    BOOL SortItems(PFNLVCOMPARE compare, DWORD_PTR sortParam);

protected:
    void OnAttached() override;

private:
    QTreeWidgetItem* Row(int item) const;
    void NotifyParent(UINT code, int item, int subItem);
    void NotifyCheckChanged(QTreeWidgetItem* row);
    bool HasCheckBoxes() const { return (m_extendedStyle & LVS_EX_CHECKBOXES) != 0; }
    void ShowImage(QTreeWidgetItem* row, int column) const;

    DWORD m_extendedStyle = 0;
    CImageList* m_smallImages = nullptr;
};
