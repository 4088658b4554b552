/*
 * Presents a flat QTreeWidget as a report-style list control, with one top-level item per row.
 * Item data, image indexes and the last reported check state are kept in item roles, so they
 * travel with a row when it moves. CreateListView builds the widget and leaves the style on it as
 * a property; OnAttached picks that up and connects the Qt signals, which then turn into LVN_ and
 * NM_ notifications for the parent's OnNotify. Row turns an index into an item, or null when it is
 * out of range, and the row methods build on it.
 */
#include "Mfc/CListCtrl.h"

#include "Mfc/CImageList.h"
#include "Mfc/DialogTemplate.h"
#include "Mfc/WindowLayout.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <functional>
#include <vector>

namespace
{
const int kDataRole = Qt::UserRole + 1;
// A cell's image index; a cell without an image holds none.
const int kImageRole = Qt::UserRole + 2;
// The check state the owner was last told of, so that only a changed check box is reported.
const int kNotifiedCheckRole = Qt::UserRole + 3;
const char* const kListStyle = "dravikListStyle";

// Passes Delete, pressed in the list, to the list's owner as LVN_KEYDOWN.
class DeleteKeyFilter : public QObject
{
public:
    DeleteKeyFilter(QObject* parent, std::function<void()> onDelete) : QObject(parent), m_onDelete(std::move(onDelete))
    {
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete)
            m_onDelete();
        // Returning false lets the list handle the key as well.
        return false;
    }

private:
    std::function<void()> m_onDelete;
};

void GiveCheckBox(QTreeWidgetItem* row, bool checked)
{
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    // Written before the check state, so that for a row without a box yet the itemChanged signal
    // from setCheckState finds both states equal and nothing is reported.
    row->setData(0, kNotifiedCheckRole, checked);
    row->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

UINT CheckStateImage(bool checked)
{
    // State image 1 is the empty box and 2 the checked one; the macro shifts the number to bits 12
    // and up, giving 0x1000 and 0x2000.
    return INDEXTOSTATEIMAGEMASK(checked ? 2 : 1);
}

Qt::Alignment AlignmentOf(int format)
{
    // Only the low two bits hold the alignment; other format bits are ignored, so 0x801 still
    // gives right alignment.
    switch (format & 3)
    {
    case LVCFMT_RIGHT: return Qt::AlignRight | Qt::AlignVCenter;
    case LVCFMT_CENTER: return Qt::AlignHCenter | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
    }
}
} // namespace

QTreeWidget* CreateListView(QWidget* parent, int id, DWORD style)
{
    auto* list = new QTreeWidget(parent);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    // A new QTreeWidget starts with one column; at 0, the first InsertColumn takes index 0.
    list->setColumnCount(0);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionsMovable(false);
    // Without clickable sections Qt sends no sectionClicked, so LVS_NOSORTHEADER also stops
    // LVN_COLUMNCLICK.
    list->header()->setSectionsClickable((style & LVS_NOSORTHEADER) == 0);
    list->setSelectionMode((style & LVS_SINGLESEL) != 0 ? QAbstractItemView::SingleSelection
                                                        : QAbstractItemView::ExtendedSelection);
    list->setProperty(kListStyle, static_cast<uint>(style));
    SetDlgCtrlID(list, id);
    return list;
}

QTreeWidget* CListCtrl::List() const
{
    return qobject_cast<QTreeWidget*>(GetWidget());
}

void CListCtrl::OnAttached()
{
    QTreeWidget* list = List();
    if (list == nullptr)
        return;
    m_style |= list->property(kListStyle).toUInt();
    // Reports the first selected row, or -1 when the selection is empty, however many rows
    // changed. The list is the context of the connections, so they end with it.
    QObject::connect(list, &QTreeWidget::itemSelectionChanged, list,
                     [this] { NotifyParent(LVN_ITEMCHANGED, GetNextItem(-1, LVNI_SELECTED), 0); });
    QObject::connect(list->header(), &QHeaderView::sectionClicked, list,
                     [this](int section) { NotifyParent(LVN_COLUMNCLICK, -1, section); });
    QObject::connect(list, &QTreeWidget::itemDoubleClicked, list, [this](QTreeWidgetItem* item, int column) {
        NotifyParent(NM_DBLCLK, List()->indexOfTopLevelItem(item), column);
    });
    // itemChanged also comes for text, icons and stored roles; NotifyCheckChanged picks out real
    // check changes by comparing with the last reported state.
    QObject::connect(list, &QTreeWidget::itemChanged, list, [this](QTreeWidgetItem* row, int column) {
        if (column == 0 && HasCheckBoxes())
            NotifyCheckChanged(row);
    });
    list->installEventFilter(new DeleteKeyFilter(list, [this] {
        CWnd* parent = GetParent();
        if (parent == nullptr)
            return;
        NMLVKEYDOWN notification {{GetSafeHwnd(), static_cast<UINT_PTR>(GetDlgCtrlID()), LVN_KEYDOWN}, VK_DELETE, 0};
        LRESULT result = 0;
        parent->OnNotify(static_cast<WPARAM>(GetDlgCtrlID()), reinterpret_cast<LPARAM>(&notification), &result);
    }));
}

DWORD CListCtrl::SetExtendedStyle(DWORD style)
{
    const DWORD previous = m_extendedStyle;
    m_extendedStyle = style;
    // Rows already present get an unchecked box only when the style changes from off to on;
    // setting it again leaves their checks alone. Rows added later get theirs in InsertItem.
    if ((previous & LVS_EX_CHECKBOXES) == 0 && HasCheckBoxes())
        for (int row = 0; row < GetItemCount(); ++row)
            GiveCheckBox(Row(row), false);
    return previous;
}

// Adds the column after the existing ones and returns its index: with two columns present, that is
// 2. A negative width keeps Qt's default.
int CListCtrl::InsertColumn(int column, LPCWSTR heading, int format, int width, int subItem)
{
    QTreeWidget* list = List();
    if (list == nullptr || column < 0)
        return -1;
    static_cast<void>(subItem);
    const int at = list->columnCount();
    list->setColumnCount(at + 1);
    QTreeWidgetItem* header = list->headerItem();
    header->setText(at, CStringW(heading).ToQString());
    header->setTextAlignment(at, static_cast<int>(AlignmentOf(format)));
    // Alignment belongs to each cell in Qt, so existing rows need it too; InsertItem copies it
    // from the header for new rows.
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        list->topLevelItem(row)->setTextAlignment(at, static_cast<int>(AlignmentOf(format)));
    if (width >= 0)
        list->setColumnWidth(at, width);
    return at;
}

int CListCtrl::GetColumnWidth(int column) const
{
    return List() != nullptr ? List()->columnWidth(column) : 0;
}

int CListCtrl::GetColumnCount() const
{
    return List() != nullptr ? List()->columnCount() : 0;
}

int CListCtrl::GetClientWidth() const
{
    QTreeWidget* list = List();
    if (list == nullptr)
        return 0;
    PlaceBeforeShowing(list);
    const int frame = list->frameWidth() * 2;
    const QScrollBar* bar = list->verticalScrollBar();
    // The bar counts only while visible: a list 300 wide with a frame of 1 and a visible bar of 16
    // gives 300 - 2 - 16 = 282.
    const int scrollBar = bar != nullptr && bar->isVisible() ? bar->width() : 0;
    return std::max(0, list->width() - frame - scrollBar);
}

int CListCtrl::GetVerticalScrollBarWidth()
{
    return QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent);
}

int CListCtrl::GetItemCount() const
{
    return List() != nullptr ? List()->topLevelItemCount() : 0;
}

QTreeWidgetItem* CListCtrl::Row(int item) const
{
    QTreeWidget* list = List();
    return list != nullptr && item >= 0 && item < list->topLevelItemCount() ? list->topLevelItem(item) : nullptr;
}

int CListCtrl::InsertItem(int item, LPCWSTR text)
{
    QTreeWidget* list = List();
    if (list == nullptr)
        return -1;
    // A negative index appends and one past the end is pulled back: with three rows, -1 and 10
    // both give 3.
    const int at = item < 0 ? list->topLevelItemCount() : std::min(item, list->topLevelItemCount());
    auto* row = new QTreeWidgetItem();
    row->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    for (int column = 0; column < list->columnCount(); ++column)
        row->setTextAlignment(column, list->headerItem()->textAlignment(column));
    row->setText(0, CStringW(text).ToQString());
    if (HasCheckBoxes())
        GiveCheckBox(row, false);
    // The row is complete before it joins the list, so filling it sends no itemChanged.
    list->insertTopLevelItem(at, row);
    return at;
}

int CListCtrl::InsertItem(int item, LPCWSTR text, int image)
{
    const int at = InsertItem(item, text);
    SetItemImage(at, 0, image);
    return at;
}

// The image list is held by pointer and not deleted here: it must stay alive while it is set.
// Cells get copies of the icons, so a later change in the image list shows only after ShowImage
// runs again for them.
CImageList* CListCtrl::SetImageList(CImageList* images, int type)
{
    if (type != LVSIL_SMALL)
        return nullptr;
    CImageList* previous = m_smallImages;
    m_smallImages = images;
    QTreeWidget* list = List();
    if (list == nullptr)
        return previous;
    if (images != nullptr)
        list->setIconSize(QSize(images->GetImageWidth(), images->GetImageHeight()));
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        for (int column = 0; column < list->columnCount(); ++column)
            ShowImage(list->topLevelItem(row), column);
    return previous;
}

void CListCtrl::ShowImage(QTreeWidgetItem* row, int column) const
{
    const QVariant image = row->data(column, kImageRole);
    row->setIcon(column, m_smallImages != nullptr && image.isValid() ? m_smallImages->GetIcon(image.toInt()) : QIcon());
}

// A negative image removes the cell's image, and GetItemImage then answers -1. Column 0 is
// accepted even before any column exists.
BOOL CListCtrl::SetItemImage(int item, int subItem, int image)
{
    QTreeWidgetItem* row = Row(item);
    if (row == nullptr || subItem < 0 || subItem >= std::max(List()->columnCount(), 1))
        return FALSE;
    row->setData(subItem, kImageRole, image >= 0 ? QVariant(image) : QVariant());
    ShowImage(row, subItem);
    return TRUE;
}

int CListCtrl::GetItemImage(int item, int subItem) const
{
    QTreeWidgetItem* row = Row(item);
    const QVariant image = row != nullptr ? row->data(subItem, kImageRole) : QVariant();
    return image.isValid() ? image.toInt() : -1;
}

BOOL CListCtrl::DeleteItem(int item)
{
    QTreeWidgetItem* row = Row(item);
    if (row == nullptr)
        return FALSE;
    delete row;
    return TRUE;
}

BOOL CListCtrl::DeleteAllItems()
{
    if (List() == nullptr)
        return FALSE;
    List()->clear();
    return TRUE;
}

BOOL CListCtrl::SetItemText(int item, int subItem, LPCWSTR text)
{
    QTreeWidgetItem* row = Row(item);
    if (row == nullptr || subItem < 0 || subItem >= List()->columnCount())
        return FALSE;
    row->setText(subItem, CStringW(text).ToQString());
    return TRUE;
}

CStringW CListCtrl::GetItemText(int item, int subItem) const
{
    QTreeWidgetItem* row = Row(item);
    return row != nullptr ? CStringW(row->text(subItem)) : CStringW();
}

BOOL CListCtrl::SetItemData(int item, DWORD_PTR data)
{
    QTreeWidgetItem* row = Row(item);
    if (row == nullptr)
        return FALSE;
    row->setData(0, kDataRole, QVariant::fromValue(static_cast<quintptr>(data)));
    return TRUE;
}

DWORD_PTR CListCtrl::GetItemData(int item) const
{
    QTreeWidgetItem* row = Row(item);
    return row != nullptr ? static_cast<DWORD_PTR>(row->data(0, kDataRole).value<quintptr>()) : 0;
}

UINT CListCtrl::GetItemState(int item, UINT mask) const
{
    QTreeWidgetItem* row = Row(item);
    if (row == nullptr)
        return 0;
    UINT state = 0;
    if (row->isSelected())
        state |= LVIS_SELECTED;
    if (List()->currentItem() == row)
        state |= LVIS_FOCUSED;
    return state & mask;
}

// Changes only the states named in mask, taking their values from state. With state LVIS_SELECTED
// and both bits in mask, the row is selected and loses the focus if it had it. NoUpdate moves the
// focus without touching the selection.
BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask)
{
    QTreeWidgetItem* row = Row(item);
    if (row == nullptr)
        return FALSE;
    QTreeWidget* list = List();
    if ((mask & LVIS_FOCUSED) != 0)
    {
        if ((state & LVIS_FOCUSED) != 0)
            list->setCurrentItem(row, 0, QItemSelectionModel::NoUpdate);
        else if (list->currentItem() == row)
            list->setCurrentItem(nullptr, 0, QItemSelectionModel::NoUpdate);
    }
    if ((mask & LVIS_SELECTED) != 0)
        row->setSelected((state & LVIS_SELECTED) != 0);
    return TRUE;
}

UINT CListCtrl::GetSelectedCount() const
{
    return List() != nullptr ? static_cast<UINT>(List()->selectedItems().size()) : 0;
}

BOOL CListCtrl::GetCheck(int item) const
{
    QTreeWidgetItem* row = Row(item);
    return row != nullptr && HasCheckBoxes() && row->checkState(0) == Qt::Checked ? TRUE : FALSE;
}

BOOL CListCtrl::SetCheck(int item, BOOL check)
{
    QTreeWidgetItem* row = Row(item);
    if (row == nullptr || !HasCheckBoxes())
        return FALSE;
    // Signals are not blocked, so a real change reaches the parent through NotifyCheckChanged, as
    // a click would.
    row->setCheckState(0, check != FALSE ? Qt::Checked : Qt::Unchecked);
    return TRUE;
}

// Searches from the row after item, so -1 starts at row 0 and passing each result back walks
// through the matches. A row must have all the wanted states; with neither flag, wanted is 0 and
// the next row matches.
int CListCtrl::GetNextItem(int item, UINT flags) const
{
    for (int row = std::max(item + 1, 0); row < GetItemCount(); ++row)
    {
        const UINT wanted = flags & (LVNI_SELECTED | LVNI_FOCUSED);
        UINT state = 0;
        if ((wanted & LVNI_SELECTED) != 0 && GetItemState(row, LVIS_SELECTED) != 0)
            state |= LVNI_SELECTED;
        if ((wanted & LVNI_FOCUSED) != 0 && GetItemState(row, LVIS_FOCUSED) != 0)
            state |= LVNI_FOCUSED;
        if (state == wanted)
            return row;
    }
    return -1;
}

BOOL CListCtrl::EnsureVisible(int item, BOOL partialOk)
{
    QTreeWidgetItem* row = Row(item);
    if (row == nullptr)
        return FALSE;
    static_cast<void>(partialOk);
    List()->scrollToItem(row, QAbstractItemView::EnsureVisible);
    return TRUE;
}

int CListCtrl::FindItem(const LVFINDINFOW* find, int start) const
{
    const int count = GetItemCount();
    if (find == nullptr || (find->flags & LVFI_PARAM) == 0 || count == 0)
        return -1;
    // Searches round the list, ending at the start row itself: with four rows and start 2 the
    // order is 3, 0, 1, 2. A negative start begins at row 0. Only lookup by item data is
    // supported.
    for (int step = 1; step <= count; ++step)
    {
        const int row = ((start < 0 ? -1 : start) + step) % count;
        if (GetItemData(row) == static_cast<DWORD_PTR>(find->lParam))
            return row;
    }
    return -1;
}

BOOL CListCtrl::SortItems(PFNLVCOMPARE compare, DWORD_PTR sortParam)
{
    QTreeWidget* list = List();
    if (list == nullptr || compare == nullptr)
        return FALSE;
    // Selection is noted because a row taken out of the tree loses it.
    struct Entry
    {
        QTreeWidgetItem* row;
        LPARAM data;
        bool selected;
    };
    // The order is found with every row still in the list: a comparison may look rows up by their data.
    std::vector<Entry> rows;
    for (int index = 0; index < list->topLevelItemCount(); ++index)
    {
        QTreeWidgetItem* row = list->topLevelItem(index);
        rows.push_back({row, static_cast<LPARAM>(row->data(0, kDataRole).value<quintptr>()), row->isSelected()});
    }
    // Rows that compare equal keep their order, so sorting by one column and then another keeps
    // the first order within ties. compare must order the data consistently, as stable_sort needs.
    std::stable_sort(rows.begin(), rows.end(), [&](const Entry& a, const Entry& b) {
        return compare(a.data, b.data, static_cast<LPARAM>(sortParam)) < 0;
    });
    // The rows keep their selection and focus: the sort changes neither, so it sends no change notification.
    QTreeWidgetItem* current = list->currentItem();
    const QSignalBlocker blocker(list);
    while (list->topLevelItemCount() > 0)
        list->takeTopLevelItem(0);
    for (const Entry& entry : rows)
        list->addTopLevelItem(entry.row);
    if (current != nullptr)
        list->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
    for (const Entry& entry : rows)
        entry.row->setSelected(entry.selected);
    return TRUE;
}

void CListCtrl::NotifyCheckChanged(QTreeWidgetItem* row)
{
    const bool checked = row->checkState(0) == Qt::Checked;
    const bool notified = row->data(0, kNotifiedCheckRole).toBool();
    if (checked == notified)
        return;
    // Stored before the parent is told: setData sends itemChanged itself, and the nested call then
    // finds the states equal and returns.
    row->setData(0, kNotifiedCheckRole, checked);
    CWnd* parent = GetParent();
    if (parent == nullptr)
        return;
    const int item = List()->indexOfTopLevelItem(row);
    const UINT selection = GetItemState(item, LVIS_SELECTED | LVIS_FOCUSED);
    NMLISTVIEW notification {};
    notification.hdr = {GetSafeHwnd(), static_cast<UINT_PTR>(GetDlgCtrlID()), LVN_ITEMCHANGED};
    notification.iItem = item;
    notification.uChanged = LVIF_STATE;
    // Selection and focus appear in both states, so only the check box differs: checking a
    // selected row without focus gives 0x1002, then 0x2002.
    notification.uOldState = CheckStateImage(notified) | selection;
    notification.uNewState = CheckStateImage(checked) | selection;
    notification.lParam = static_cast<LPARAM>(GetItemData(item));
    LRESULT result = 0;
    parent->OnNotify(static_cast<WPARAM>(GetDlgCtrlID()), reinterpret_cast<LPARAM>(&notification), &result);
}

// Sends one struct type for all its codes: NMITEMACTIVATE begins with the same fields as
// NMLISTVIEW, so a handler can read either. For item -1 the state and lParam are 0.
void CListCtrl::NotifyParent(UINT code, int item, int subItem)
{
    CWnd* parent = GetParent();
    if (parent == nullptr)
        return;
    NMITEMACTIVATE notification {};
    notification.hdr = {GetSafeHwnd(), static_cast<UINT_PTR>(GetDlgCtrlID()), code};
    notification.iItem = item;
    notification.iSubItem = subItem;
    if (code == LVN_ITEMCHANGED)
    {
        notification.uChanged = LVIF_STATE;
        notification.uNewState = item >= 0 ? GetItemState(item, LVIS_SELECTED | LVIS_FOCUSED) : 0;
    }
    notification.lParam = static_cast<LPARAM>(GetItemData(item));
    LRESULT result = 0;
    parent->OnNotify(static_cast<WPARAM>(GetDlgCtrlID()), reinterpret_cast<LPARAM>(&notification), &result);
}
