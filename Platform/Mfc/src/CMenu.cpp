/*
 * Offers menu calls on top of QMenu, whose pointer serves as the menu handle and whose actions
 * serve as the items. A CMenu deletes its handle when it is destroyed, unless Detach has given the
 * handle away first. Command IDs travel as the data of each action, written by AppendMenu and read
 * back by GetMenuItemID.
 */
#include "Mfc/CMenu.h"

#include <QAction>
#include <QMenu>

namespace
{
QAction* ItemAt(HMENU menu, int position)
{
    if (menu == nullptr || position < 0 || position >= menu->actions().size())
        return nullptr;
    return menu->actions().at(position);
}
}

CMenu::~CMenu()
{
    DestroyMenu();
}

BOOL CMenu::CreateMenu()
{
    return Attach(new QMenu);
}

BOOL CMenu::CreatePopupMenu()
{
    return Attach(new QMenu);
}

BOOL CMenu::Attach(HMENU menu)
{
    // A second handle is refused, since overwriting the first would lose it without deleting it.
    if (m_hMenu != nullptr || menu == nullptr)
        return FALSE;
    m_hMenu = menu;
    return TRUE;
}

HMENU CMenu::Detach()
{
    HMENU menu = m_hMenu;
    m_hMenu = nullptr;
    return menu;
}

BOOL CMenu::DestroyMenu()
{
    const BOOL destroyed = ::DestroyMenu(m_hMenu);
    // Clearing the handle makes a second call, such as the one from the destructor, return FALSE
    // instead of deleting twice.
    m_hMenu = nullptr;
    return destroyed;
}

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR item, LPCWSTR text)
{
    if (m_hMenu == nullptr)
        return FALSE;
    const QString label = CStringW(text).ToQString();
    if ((flags & MF_SEPARATOR) != 0)
    {
        m_hMenu->addSeparator();
        return TRUE;
    }
    if ((flags & MF_POPUP) != 0)
    {
        auto* popup = reinterpret_cast<QMenu*>(item);
        if (popup == nullptr)
            return FALSE;
        // The popup becomes a child of this menu and is deleted with it. Its window flags are
        // passed again because setParent without them would turn it into an embedded widget.
        popup->setParent(m_hMenu, popup->windowFlags());
        popup->setTitle(label);
        m_hMenu->addMenu(popup);
        return TRUE;
    }
    QAction* action = m_hMenu->addAction(label);
    action->setData(static_cast<uint>(item));
    return TRUE;
}

int CMenu::GetMenuItemCount() const
{
    return ::GetMenuItemCount(m_hMenu);
}

UINT CMenu::GetMenuItemID(int position) const
{
    return ::GetMenuItemID(m_hMenu, position);
}

int CMenu::GetMenuString(UINT position, CStringW& text, UINT flags) const
{
    QAction* action = (flags & MF_BYPOSITION) != 0 ? ItemAt(m_hMenu, static_cast<int>(position)) : nullptr;
    text = action != nullptr ? CStringW(action->text()) : CStringW();
    return text.GetLength();
}

int GetMenuItemCount(HMENU menu)
{
    return menu != nullptr ? menu->actions().size() : -1;
}

UINT GetMenuItemID(HMENU menu, int position)
{
    QAction* action = ItemAt(menu, position);
    // A popup or a bad position gives -1 as a UINT, which keeps both apart from a separator's 0.
    if (action == nullptr || action->menu() != nullptr)
        return static_cast<UINT>(-1);
    return action->isSeparator() ? 0 : action->data().toUInt();
}

HMENU GetSubMenu(HMENU menu, int position)
{
    QAction* action = ItemAt(menu, position);
    return action != nullptr ? action->menu() : nullptr;
}

BOOL DestroyMenu(HMENU menu)
{
    if (menu == nullptr)
        return FALSE;
    delete menu;
    return TRUE;
}
