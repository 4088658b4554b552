/*
 * Builds the list-and-buttons layout of the trigger sub-panels and swaps a finished panel into its
 * owner's dialog in place of a placeholder.
 */
#include "TriggerPanelLayout.h"

#include "Mfc/CDialog.h"
#include "Mfc/CListCtrl.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

void AddButtons(QBoxLayout* layout, QWidget* parent, std::initializer_list<PanelButton> buttons)
{
    for (const PanelButton& button : buttons)
    {
        auto* made = new QPushButton(QString::fromUtf8(button.caption), parent);
        // The id is what GetDlgItem and the owner's OnCommand know the button by.
        SetDlgCtrlID(made, button.id);
        layout->addWidget(made);
    }
}

void BuildListPanel(QWidget* window, int listId, DWORD listStyle, std::initializer_list<PanelButton> buttons)
{
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(11);
    layout->addWidget(CreateListView(window, listId, listStyle), 1);
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    AddButtons(row, window, buttons);
    row->addStretch();
    layout->addLayout(row);
}

void PlaceOverPlaceholder(CDialog& owner, int placeholderId, CDialog& panel)
{
    QWidget* placeholder = FindDlgItem(owner.GetWidget(), placeholderId);
    QWidget* widget = panel.GetWidget();
    if (placeholder == nullptr || widget == nullptr)
        return;
    QWidget* container = placeholder->parentWidget();
    // replaceWidget hands the old layout item to the caller, who must delete it; it gives null if
    // the placeholder is not in this layout, and deleting null does nothing.
    if (container != nullptr && container->layout() != nullptr)
        delete container->layout()->replaceWidget(placeholder, widget);
    // The panel follows the placeholder in the tab order, so hiding the placeholder leaves the
    // panel at its position.
    QWidget::setTabOrder(placeholder, widget);
    widget->show();
    placeholder->hide();
}
