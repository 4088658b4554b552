#pragma once
// Menus over Qt's: a menu handle is the Qt menu. Items carry their command id; a pop-up item carries its menu,
// which from then on belongs to the menu it was appended to (it goes when that menu goes).

#include "Mfc/CString.h"
#include "Win32/Types.h"

class QMenu;
using HMENU = QMenu*;

#define MF_STRING 0x0000u
#define MF_POPUP 0x0010u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u

class CMenu
{
public:
    CMenu() = default;
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;
    // Destroys the menu it still holds.
    virtual ~CMenu();

    BOOL CreateMenu();
    BOOL CreatePopupMenu();
    BOOL Attach(HMENU menu);
    HMENU Detach();
    BOOL DestroyMenu();
    HMENU GetSafeHmenu() const { return m_hMenu; }

    // MF_STRING: item is the command id; MF_POPUP: item is the pop-up's HMENU; MF_SEPARATOR: no item or text.
    BOOL AppendMenu(UINT flags, UINT_PTR item = 0, LPCWSTR text = nullptr);
    int GetMenuItemCount() const;
    UINT GetMenuItemID(int position) const;
    // The item's text (MF_BYPOSITION only); its length.
    int GetMenuString(UINT position, CStringW& text, UINT flags) const;

    HMENU m_hMenu = nullptr;
};

int GetMenuItemCount(HMENU menu);
// The command id of the item; 0 for a separator, (UINT)-1 for a pop-up.
UINT GetMenuItemID(HMENU menu, int position);
// The pop-up menu of the item, or null.
HMENU GetSubMenu(HMENU menu, int position);
BOOL DestroyMenu(HMENU menu);
