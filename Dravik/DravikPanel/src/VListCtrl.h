#pragma once
// The report-view list from which the panel builds its lists of objects: columns set up from a table of column
// descriptions, rows that carry a pointer to the owner's object and take their texts from the owner, a clickable
// header that sorts by a comparison of the list's choice, and the selection operations. The owner keeps the
// objects; the list tells it when a pointer leaves the list.

#include "Core/VArray.h"
#include "Core/VUnicodeString.h"
#include "Mfc/CListCtrl.h"

class IListCtrlHelper
{
public:
    virtual ~IListCtrlHelper() = default;
    // The texts of the row's columns, column 0 first (at least one); the array is empty on entry.
    virtual void GetItemColumns(void* object, VArray<VUnicodeString>& texts) = 0;
    // The object's pointer is leaving the list: the owner frees or forgets it.
    virtual void ReleaseItemData(void* object) = 0;
};

class VListCtrl : public CListCtrl
{
public:
    struct RelativeColumn
    {
        const WCHAR* title;
        // A fraction of the usable width.
        double width;
        int format;
    };
    struct FixedColumn
    {
        const WCHAR* title;
        // In pixels; -1 takes the rest.
        int width;
        int format;
    };
    struct SortContext
    {
        VListCtrl* list;
        int column;
        int descending;
        LPARAM param;
    };
    // Compares two rows' objects; negative, zero or positive. The context is a SortContext.
    using SortCompare = int (*)(LPARAM first, LPARAM second, LPARAM context);

    explicit VListCtrl(IListCtrlHelper* helper = nullptr) : m_helper(helper) {}

    void SetListStyle(DWORD extendedStyle);
    // The columns follow the list's width and are never narrower than their headings (widths kept on the list).
    void InsertRelativeColumns(const RelativeColumn* columns, int count, bool lessScrollBar);
    void InsertFixedColumns(const FixedColumn* columns, int count, DWORD extendedStyle);

    int AddItem(void* object);
    void UpdateItem(int item);
    BOOL DeleteItem(int item);
    BOOL SetItemData(int item, DWORD_PTR data);
    void ReleaseAllItemData();

    void SelectItem(int item);
    void SelectFirstItem();
    void EnsureSelectionVisible();

    void UseTextSort() { m_sortCompare = &VListCtrl::CompareItemText; }
    void SetSortCompare(SortCompare compare) { m_sortCompare = compare; }
    void SetSortParam(LPARAM param) { m_sortParam = param; }
    void SetSortColumn(int column)
    {
        m_sortColumn = column;
        m_sortDescending = 0;
    }
    void Sort();
    // The header-click notification: the current column flips its direction, another one sorts ascending.
    void OnColumnClick(const NMHDR* notification, LRESULT* result);
    // The double-click notification: true (after selecting the row) when the owner should open the row.
    bool OnItemClick(const NMHDR* notification, LRESULT* result);

    // The row texts in the context's column, ordinally with A to Z folded to one case.
    static int CompareItemText(LPARAM first, LPARAM second, LPARAM context);

    void OnDestroy() override { ReleaseAllItemData(); }

private:
    void SetColumnTexts(int item, const VArray<VUnicodeString>& texts, int firstColumn);

    IListCtrlHelper* m_helper;
    SortCompare m_sortCompare = nullptr;
    LPARAM m_sortParam = 0;
    int m_sortColumn = 0;
    int m_sortDescending = 0;
};
