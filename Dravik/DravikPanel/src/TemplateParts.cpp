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

QGroupBox* AddListWithButtons(QWidget* window, const char* title, int listId, DWORD listStyle, int addId, int editId,
                              int deleteId, const char* deleteText)
{
    auto* group = new QGroupBox(QString::fromUtf8(title), window);
    auto* row = new QHBoxLayout(group);
    row->addWidget(CreateListView(group, listId, listStyle));
    auto* buttons = new QVBoxLayout();
    AddButton(buttons, group, "&Add...", addId);
    AddButton(buttons, group, "&Edit...", editId);
    AddButton(buttons, group, deleteText, deleteId);
    buttons->addStretch();
    row->addLayout(buttons);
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
