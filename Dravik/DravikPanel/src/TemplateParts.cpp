/*
 * Builds the layouts that several dialog templates share, giving each control the dialog id by
 * which the dialog code finds it. Controls become children of the widget passed in, while a
 * returned layout still has to be added to the caller's own layout.
 */
#include "TemplateParts.h"

#include "Mfc/CListCtrl.h"
#include "Mfc/DialogTemplate.h"
#include "Mfc/MessageBox.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
QPushButton* AddButton(QBoxLayout* layout, QWidget* parent, const char* text, int id)
{
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    SetDlgCtrlID(button, id);
    layout->addWidget(button);
    return button;
}
} // namespace

QBoxLayout* AddListBesideButtons(QWidget* parent, int listId, DWORD listStyle,
                                 std::initializer_list<ListButton> buttons)
{
    auto* row = new QHBoxLayout();
    row->addWidget(CreateListView(parent, listId, listStyle));
    auto* column = new QVBoxLayout();
    for (const ListButton& button : buttons)
        AddButton(column, parent, button.text, button.id);
    // The stretch takes the spare height, so the buttons stay together at the top.
    column->addStretch();
    row->addLayout(column);
    return row;
}

QGroupBox* AddListWithButtons(QWidget* window, const char* title, int listId, DWORD listStyle, int addId, int editId,
                              int deleteId)
{
    auto* group = new QGroupBox(QString::fromUtf8(title), window);
    auto* frame = new QVBoxLayout(group);
    // The group, not the window, is passed as parent, so the list and buttons lie inside the frame
    // and are hidden, disabled or destroyed with it.
    frame->addLayout(
        AddListBesideButtons(group, listId, listStyle, {{"&Add...", addId}, {"&Edit...", editId}, {"&Delete", deleteId}}));
    return group;
}

QBoxLayout* AddOkCancelRow(QWidget* window)
{
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    AddButton(buttons, window, "OK", IDOK)->setDefault(true);
    AddButton(buttons, window, "Cancel", IDCANCEL);
    return buttons;
}
