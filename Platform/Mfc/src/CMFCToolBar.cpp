/*
 * Keeps the buttons in a list of its own and draws them into a QToolBar by building its actions
 * afresh. A change to the list made through the insert and remove methods ends in Rebuild, while
 * Create attaches the bar and shows what the list already holds.
 */
#include "Mfc/CMFCToolBar.h"

#include <QAction>
#include <QToolBar>

BOOL CMFCToolBar::Create(CWnd* parent)
{
    Attach(new QToolBar(parent != nullptr ? parent->GetWidget() : nullptr));
    Rebuild();
    return TRUE;
}

void CMFCToolBar::RemoveAllButtons()
{
    m_buttons.clear();
    Rebuild();
}

int CMFCToolBar::InsertButton(const CMFCToolBarButton& button, int index)
{
    // An index out of range appends: with 3 buttons, both -1 and 7 become 3, and 3 is returned.
    if (index < 0 || index > GetCount())
        index = GetCount();
    m_buttons.insert(m_buttons.begin() + index, std::make_unique<CMFCToolBarButton>(button));
    Rebuild();
    return index;
}

int CMFCToolBar::InsertSeparator(int index)
{
    CMFCToolBarButton separator;
    separator.m_bSeparator = true;
    return InsertButton(separator, index);
}

// The list keeps ownership, and edits made through the pointer show only after the next Rebuild.
CMFCToolBarButton* CMFCToolBar::GetButton(int index) const
{
    return index >= 0 && index < GetCount() ? m_buttons[static_cast<size_t>(index)].get() : nullptr;
}

BOOL CMFCToolBar::TranslateChar(UINT)
{
    return FALSE;
}

void CMFCToolBar::Rebuild()
{
    auto* bar = qobject_cast<QToolBar*>(GetWidget());
    // Buttons may be inserted before Create; until there is a bar they only wait in the list.
    if (bar == nullptr)
        return;
    bar->clear();
    for (const auto& button : m_buttons)
    {
        if (button->IsSeparator())
        {
            bar->addSeparator();
            continue;
        }
        QAction* action = bar->addAction(button->m_strText.ToQString());
        action->setData(button->m_nID);
    }
}
