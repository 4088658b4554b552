/*
 * Makes the Up key drop down the highlighted button's menu.
 */
#include "PanelKit/Bars.h"

BOOL VMFCMenuBar::TranslateChar(UINT key)
{
    if (key != VK_UP)
        return CMFCToolBar::TranslateChar(key);
    DropDownMenu(GetHighlightedButton());
    return TRUE;
}
