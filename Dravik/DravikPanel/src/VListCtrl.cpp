/*
 * Keeps report lists whose rows stand for an owner's objects. Column setup stores the widths on
 * the tree widget, and an event filter reads them back whenever the widget is resized. A row's
 * object pointer is its item data: the helper turns it into column texts, and it goes to
 * ReleaseItemData before it is replaced or its row deleted. Sorting hands the list, column and
 * direction to the comparison through a SortContext, and does nothing until a comparison has been
 * set.
 */
#include "VListCtrl.h"

#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace
{
// Only a to z change; any other character keeps its code, so the order does not depend on a
// locale.
WCHAR FoldAsciiLetter(WCHAR c)
{
    return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

// The first differing character decides; if there is none, the shorter text comes first. "ab"
// against "ABC" agrees over two characters, then 2 < 3 gives -1.
int CompareFoldingAscii(const CStringW& a, const CStringW& b)
{
    const int common = std::min(a.GetLength(), b.GetLength());
    for (int i = 0; i < common; ++i)
    {
        const WCHAR x = FoldAsciiLetter(a.GetAt(i));
        const WCHAR y = FoldAsciiLetter(b.GetAt(i));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.GetLength() == b.GetLength() ? 0 : (a.GetLength() < b.GetLength() ? -1 : 1);
}
} // namespace

// Styles are only added here, so whatever the list already has stays set.
void VListCtrl::SetListStyle(DWORD extendedStyle)
{
    ModifyStyle(0, LVS_SHOWSELALWAYS);
    SetExtendedStyle(GetExtendedStyle() | extendedStyle | LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP);
}

namespace
{
// The columns' widths as set up, kept on the list itself so that they outlive no object: per column a share of the
// usable width (relative columns) or pixels with -1 for the rest (fixed columns).
constexpr const char* kColumnWidths = "dravikColumnWidths";
constexpr const char* kRelativeColumns = "dravikRelativeColumns";
constexpr const char* kLessScrollBar = "dravikLessScrollBar";
// Set once the resize filter is installed, so a second column setup does not install another.
constexpr const char* kFitted = "dravikColumnsFitted";

// Sets the columns' widths for the list's present width: relative ones take their shares of it, fixed ones keep
// their widths and the column of -1 takes what is left; none is narrower than its heading.
void FitColumns(QTreeWidget* list, int clientWidth)
{
    const QVariantList widths = list->property(kColumnWidths).toList();
    const bool relative = list->property(kRelativeColumns).toBool();
    const bool lessScrollBar = list->property(kLessScrollBar).toBool();
    // Fixed columns leave room for the scroll bar in every case, relative ones only when asked: a
    // client width of 400 and a bar of 17 give 383.
    const int usable = clientWidth - (relative && !lessScrollBar ? 0 : CListCtrl::GetVerticalScrollBarWidth());
    const QHeaderView* header = list->header();
    const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) +
                        header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
    // With 383 usable and fixed widths of 50 and 40, the column of -1 gets 293. In a narrow list
    // this can fall below zero; the heading's width then takes over.
    int rest = usable;
    if (!relative)
        for (const QVariant& width : widths)
            if (width.toDouble() != -1)
                rest -= static_cast<int>(width.toDouble());
    for (int column = 0; column < widths.size() && column < list->columnCount(); ++column)
    {
        const double width = widths[column].toDouble();
        // Rounding down keeps shares that add up to 1 from exceeding the usable width: 0.333 of
        // 383 becomes 127.
        const int wanted = relative ? static_cast<int>(std::floor(width * usable))
                                    : (width == -1 ? rest : static_cast<int>(width));
        const int heading = header->fontMetrics().horizontalAdvance(list->headerItem()->text(column)) + margins;
        list->setColumnWidth(column, std::max(wanted, heading));
    }
}

// The list's width includes its frame and a visible scroll bar, so both come off; a tiny list
// gives 0, not a negative width.
int ClientWidthOf(const QTreeWidget* list)
{
    const QScrollBar* bar = list->verticalScrollBar();
    return std::max(0, list->width() - 2 * list->frameWidth() - (bar != nullptr && bar->isVisible() ? bar->width() : 0));
}

// Fits the columns again whenever the list's size changes; a child of the list, so it goes with it.
class ColumnFitter : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            if (auto* list = qobject_cast<QTreeWidget*>(watched))
                FitColumns(list, ClientWidthOf(list));
        // False lets the list handle the resize itself as well.
        return false;
    }
};

void FollowListWidth(QTreeWidget* list, QVariantList widths, bool relative, bool lessScrollBar, int clientWidth)
{
    // The properties must be stored before FitColumns runs, since it takes the widths and both
    // flags from the list.
    list->setProperty(kColumnWidths, widths);
    list->setProperty(kRelativeColumns, relative);
    list->setProperty(kLessScrollBar, lessScrollBar);
    FitColumns(list, clientWidth);
    // Marked on the list: the fitter has no meta-object of its own, so a search for it would take any child.
    if (!list->property(kFitted).toBool())
    {
        list->installEventFilter(new ColumnFitter(list));
        list->setProperty(kFitted, true);
    }
}
} // namespace

void VListCtrl::InsertRelativeColumns(const RelativeColumn* columns, int count, bool lessScrollBar)
{
    SetListStyle(0);
    QVariantList widths;
    for (int i = 0; i < count; ++i)
    {
        widths << columns[i].width;
        // The width of 0 is provisional: FollowListWidth sets the real widths once all the
        // headings exist to be measured.
        InsertColumn(i, columns[i].title, columns[i].format, 0, i);
    }
    if (QTreeWidget* list = List())
        FollowListWidth(list, widths, true, lessScrollBar, GetClientWidth());
}

void VListCtrl::InsertFixedColumns(const FixedColumn* columns, int count, DWORD extendedStyle)
{
    SetListStyle(extendedStyle);
    QVariantList widths;
    for (int i = 0; i < count; ++i)
    {
        // Stored as a double so that FitColumns reads both kinds of column alike; -1 stays exact
        // and can be compared.
        widths << static_cast<double>(columns[i].width);
        InsertColumn(i, columns[i].title, columns[i].format, 0, i);
    }
    if (QTreeWidget* list = List())
        FollowListWidth(list, widths, false, false, GetClientWidth());
}

// Columns beyond the end of the texts are not touched and keep what they showed.
void VListCtrl::SetColumnTexts(int item, const VArray<VUnicodeString>& texts, int firstColumn)
{
    for (size_t column = static_cast<size_t>(firstColumn); column < texts.GetCount(); ++column)
        SetItemText(item, static_cast<int>(column), texts[column]);
}

// Appends the row without sorting it in. The returned index holds only until rows are sorted,
// inserted or deleted.
int VListCtrl::AddItem(void* object)
{
    VArray<VUnicodeString> texts;
    if (m_helper != nullptr)
        m_helper->GetItemColumns(object, texts);
    const int item = InsertItem(GetItemCount(), texts.GetCount() > 0 ? static_cast<const WCHAR*>(texts[0]) : u"");
    // The base class's method is called on purpose: this class's own would first pass the new
    // row's initial data to ReleaseItemData.
    CListCtrl::SetItemData(item, reinterpret_cast<DWORD_PTR>(object));
    SetColumnTexts(item, texts, 1);
    return item;
}

void VListCtrl::UpdateItem(int item)
{
    VArray<VUnicodeString> texts;
    if (m_helper != nullptr)
        m_helper->GetItemColumns(reinterpret_cast<void*>(GetItemData(item)), texts);
    SetColumnTexts(item, texts, 0);
    // The new texts may belong elsewhere in the order, so the row's index can differ after this
    // call.
    if (m_sortCompare != nullptr)
        Sort();
}

BOOL VListCtrl::DeleteItem(int item)
{
    // The pointer has to be read and released while the row still exists. An index out of range
    // never reaches the helper.
    if (m_helper != nullptr && item >= 0 && item < GetItemCount())
        m_helper->ReleaseItemData(reinterpret_cast<void*>(GetItemData(item)));
    return CListCtrl::DeleteItem(item);
}

// The old pointer is released even if the same one is set again.
BOOL VListCtrl::SetItemData(int item, DWORD_PTR data)
{
    if (m_helper != nullptr && item >= 0 && item < GetItemCount())
        m_helper->ReleaseItemData(reinterpret_cast<void*>(GetItemData(item)));
    return CListCtrl::SetItemData(item, data);
}

void VListCtrl::ReleaseAllItemData()
{
    if (m_helper == nullptr)
        return;
    // The rows stay, with 0 as their data. Deleting them later calls ReleaseItemData with a null
    // pointer, which the helper has to accept.
    for (int item = 0; item < GetItemCount(); ++item)
        SetItemData(item, 0);
}

void VListCtrl::SelectItem(int item)
{
    // Every other selected row is cleared first, so one row remains selected even in a list that
    // allows several.
    for (int selected = GetNextItem(-1, LVNI_SELECTED); selected >= 0; selected = GetNextItem(selected, LVNI_SELECTED))
        SetItemState(selected, 0, LVIS_SELECTED | LVIS_FOCUSED);
    SetItemState(item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    EnsureVisible(item, FALSE);
}

void VListCtrl::SelectFirstItem()
{
    if (GetItemCount() > 0)
        SelectItem(0);
}

void VListCtrl::EnsureSelectionVisible()
{
    const int selected = GetNextItem(-1, LVNI_SELECTED);
    if (selected >= 0)
        EnsureVisible(selected, FALSE);
}

void VListCtrl::Sort()
{
    if (m_sortCompare == nullptr)
        return;
    // The context lives on the stack, which is enough because the comparisons run before SortItems
    // returns.
    SortContext context {this, m_sortColumn, m_sortDescending, m_sortParam};
    SortItems(m_sortCompare, reinterpret_cast<DWORD_PTR>(&context));
    EnsureSelectionVisible();
}

void VListCtrl::OnColumnClick(const NMHDR* notification, LRESULT* result)
{
    const int column = reinterpret_cast<const NMLISTVIEW*>(notification)->iSubItem;
    // The sort column starts as 0 and ascending, so a first click on column 0 already sorts it
    // descending.
    if (column == m_sortColumn)
        m_sortDescending = m_sortDescending != 0 ? 0 : 1;
    else
        SetSortColumn(column);
    Sort();
    *result = 0;
}

bool VListCtrl::OnItemClick(const NMHDR* notification, LRESULT* result)
{
    *result = 0;
    if (GetItemCount() == 0)
        return false;
    SelectItem(reinterpret_cast<const NMITEMACTIVATE*>(notification)->iItem);
    return true;
}

int VListCtrl::CompareItemText(LPARAM first, LPARAM second, LPARAM context)
{
    const auto& sort = *reinterpret_cast<const SortContext*>(context);
    // The comparison gets the rows' data, not their numbers, so each row is searched for by its
    // data. Rows must carry different pointers, or the search finds the first of them for both.
    LVFINDINFOW find {LVFI_PARAM, nullptr, first};
    const int firstRow = sort.list->FindItem(&find, -1);
    find.lParam = second;
    const int secondRow = sort.list->FindItem(&find, -1);
    const int order = CompareFoldingAscii(sort.list->GetItemText(firstRow, sort.column),
                                          sort.list->GetItemText(secondRow, sort.column));
    return sort.descending == 1 ? -order : order;
}
