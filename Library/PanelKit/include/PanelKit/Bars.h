#pragma once
// The library's forms of the main window's menu bar and toolbar images.

#include "Mfc/CMFCMenuBar.h"
#include "Mfc/CMFCToolBarImages.h"

// A menu bar on which the Up key opens the highlighted menu, as Down does.
class VMFCMenuBar : public CMFCMenuBar
{
public:
    BOOL TranslateChar(UINT key) override;
};

// Toolbar images whose disabled forms are faded.
class VToolBarImages : public CMFCToolBarImages
{
public:
    VToolBarImages() { m_bFadeInactive = TRUE; }
};
