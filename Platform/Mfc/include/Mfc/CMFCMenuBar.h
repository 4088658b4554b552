#pragma once
// The main window's menu bar over Qt's: one button per pop-up of the menu it was made from. A button is
// highlighted as the pointer or the keyboard moves over it; dropping it down opens its menu.

#include "Mfc/CMFCToolBar.h"
#include "Mfc/CMenu.h"

#define VK_UP 0x26

class CMFCMenuBar : public CMFCToolBar
{
public:
    // Makes the Qt menu bar inside the parent.
    BOOL Create(CWnd* parent);
    // One button for each item of the menu, which stays the caller's.
    void CreateFromMenu(HMENU menu);
    // The highlighted button's index, -1 when none is.
    int GetHighlightedButton() const;
    // Opens the menu of the button; FALSE when it has none.
    BOOL DropDownMenu(int index);
};
