/*
 * Shows a menu's top-level items in a QMenuBar and keeps m_buttons in step with them, so one index
 * serves both the bar and the buttons. Create must attach the bar before CreateFromMenu, which
 * does nothing without one.
 */
#include "Mfc/CMFCMenuBar.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

BOOL CMFCMenuBar::Create(CWnd* parent)
{
    Attach(new QMenuBar(parent != nullptr ? parent->GetWidget() : nullptr));
    return TRUE;
}

void CMFCMenuBar::CreateFromMenu(HMENU menu)
{
    auto* bar = qobject_cast<QMenuBar*>(GetWidget());
    if (bar == nullptr || menu == nullptr)
        return;
    bar->clear();
    m_buttons.clear();
    for (QAction* item : menu->actions())
    {
        // The bar shares the menu's own actions rather than copying them, so a change to an item
        // shows in both. An item that opens a sub-menu gets command id 0.
        bar->addAction(item);
        m_buttons.push_back(std::make_unique<CMFCToolBarButton>(item->menu() != nullptr ? 0u : item->data().toUInt(),
                                                                -1, CStringW(item->text()).GetString()));
    }
}

int CMFCMenuBar::GetHighlightedButton() const
{
    auto* bar = qobject_cast<QMenuBar*>(GetWidget());
    return bar != nullptr && bar->activeAction() != nullptr ? bar->actions().indexOf(bar->activeAction()) : -1;
}

BOOL CMFCMenuBar::DropDownMenu(int index)
{
    auto* bar = qobject_cast<QMenuBar*>(GetWidget());
    if (bar == nullptr || index < 0 || index >= bar->actions().size() || bar->actions().at(index)->menu() == nullptr)
        return FALSE;
    // Making a pop-up's item the active one opens its menu.
    bar->setActiveAction(bar->actions().at(index));
    return TRUE;
}
