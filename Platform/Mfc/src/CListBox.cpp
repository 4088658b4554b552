/*
 * Presents a QListWidget as a list box, and as a check list box whose rows carry check boxes. User
 * changes of the current row or a check box reach the parent's OnCommand through NotifyParent.
 * Changes made through the methods here block the list's signals first, so the parent hears
 * nothing of them. Without a list widget, the methods do nothing or return an error or empty
 * value.
 */
#include "Mfc/CListBox.h"

#include <QListWidget>
#include <QSignalBlocker>

namespace
{
const int kDataRole = Qt::UserRole + 1;
}

QListWidget* CListBox::List() const
{
    return qobject_cast<QListWidget*>(GetWidget());
}

void CListBox::OnAttached()
{
    QListWidget* list = List();
    if (list == nullptr)
        return;
    // Rows must stay where they were inserted, because callers address them by index.
    list->setSortingEnabled(false);
    QObject::connect(list, &QListWidget::currentRowChanged, &m_connections, [this] { NotifyParent(LBN_SELCHANGE); });
}

void CListBox::NotifyParent(UINT code)
{
    // The control id goes in the low word and the code in the high word, the order
    // CDialog::OnCommand unpacks.
    if (CWnd* parent = GetParent())
        parent->OnCommand(MAKEWPARAM(GetDlgCtrlID(), code), reinterpret_cast<LPARAM>(GetWidget()));
}

int CListBox::GetCount() const
{
    QListWidget* list = List();
    return list != nullptr ? list->count() : 0;
}

int CListBox::AddString(LPCWSTR text)
{
    return InsertString(-1, text);
}

int CListBox::InsertString(int index, LPCWSTR text)
{
    QListWidget* list = List();
    if (list == nullptr || index > list->count())
        return LB_ERR;
    const QSignalBlocker quiet(list);
    // A negative index appends: with three rows, -1 gives 3.
    const int at = index < 0 ? list->count() : index;
    auto* item = new QListWidgetItem(CStringW(text).ToQString());
    item->setData(kDataRole, QVariant::fromValue<qulonglong>(0));
    // Runs before the row joins the list, so a check list box row arrives with its box.
    PrepareItem(item);
    list->insertItem(at, item);
    return at;
}

int CListBox::DeleteString(UINT index)
{
    QListWidget* list = List();
    if (list == nullptr || index >= static_cast<UINT>(list->count()))
        return LB_ERR;
    const QSignalBlocker quiet(list);
    // takeItem hands the row over to the caller, so it must be deleted here.
    delete list->takeItem(static_cast<int>(index));
    return list->count();
}

CStringW CListBox::GetText(int index) const
{
    QListWidget* list = List();
    QListWidgetItem* item = list != nullptr ? list->item(index) : nullptr;
    return item != nullptr ? CStringW(item->text()) : CStringW();
}

DWORD_PTR CListBox::GetItemData(int index) const
{
    QListWidget* list = List();
    QListWidgetItem* item = list != nullptr ? list->item(index) : nullptr;
    // A missing row gives LB_ERR, which as an unsigned value has all bits set.
    return item != nullptr ? static_cast<DWORD_PTR>(item->data(kDataRole).toULongLong()) : static_cast<DWORD_PTR>(LB_ERR);
}

int CListBox::SetItemData(int index, DWORD_PTR data)
{
    QListWidget* list = List();
    QListWidgetItem* item = list != nullptr ? list->item(index) : nullptr;
    if (item == nullptr)
        return LB_ERR;
    const QSignalBlocker quiet(list);
    item->setData(kDataRole, QVariant::fromValue<qulonglong>(data));
    return 0;
}

int CListBox::GetCurSel() const
{
    QListWidget* list = List();
    return list != nullptr ? list->currentRow() : -1;
}

int CListBox::SetCurSel(int index)
{
    QListWidget* list = List();
    // -1 is let through: it clears the current row.
    if (list == nullptr || index >= list->count() || index < -1)
        return LB_ERR;
    const QSignalBlocker quiet(list);
    list->setCurrentRow(index);
    return index;
}

void CCheckListBox::OnAttached()
{
    CListBox::OnAttached();
    if (QListWidget* list = List())
        // The user cannot edit a row's text: a change the program did not make is a check box's.
        QObject::connect(list, &QListWidget::itemChanged, &m_connections, [this] { NotifyParent(CLBN_CHKCHANGE); });
}

void CCheckListBox::PrepareItem(QListWidgetItem* item)
{
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
}

void CCheckListBox::SetCheck(int index, int check)
{
    QListWidget* list = List();
    QListWidgetItem* item = list != nullptr ? list->item(index) : nullptr;
    if (item == nullptr)
        return;
    const QSignalBlocker quiet(list);
    // Any state but BST_CHECKED, such as BST_INDETERMINATE, unchecks the box.
    item->setCheckState(check == BST_CHECKED ? Qt::Checked : Qt::Unchecked);
}

int CCheckListBox::GetCheck(int index) const
{
    QListWidget* list = List();
    QListWidgetItem* item = list != nullptr ? list->item(index) : nullptr;
    return item != nullptr && item->checkState() == Qt::Checked ? BST_CHECKED : BST_UNCHECKED;
}
