/*
 * Sizes and lays out a widget's hidden ancestors, so that the widget has its real place before it
 * is shown.
 */
#include "Mfc/WindowLayout.h"

#include <QLayout>
#include <QWidget>

#include <vector>

void PlaceBeforeShowing(QWidget* widget)
{
    if (widget == nullptr || widget->isVisible())
        return;
    std::vector<QWidget*> hidden;
    for (QWidget* parent = widget->parentWidget(); parent != nullptr && !parent->isVisible();
         parent = parent->parentWidget())
        hidden.push_back(parent);
    // Goes from the outermost inwards, because activating a parent's layout sets the size its
    // children then lay out in.
    for (auto window = hidden.rbegin(); window != hidden.rend(); ++window)
    {
        const QWidget* parent = (*window)->parentWidget();
        // A window placed by its parent's layout keeps that size. Others only grow: 200x300 with a
        // hint of 250x100 becomes 250x300.
        if (parent == nullptr || parent->layout() == nullptr || parent->layout()->indexOf(*window) < 0)
            (*window)->resize((*window)->size().expandedTo((*window)->sizeHint()));
        if ((*window)->layout() != nullptr)
            (*window)->layout()->activate();
    }
}
