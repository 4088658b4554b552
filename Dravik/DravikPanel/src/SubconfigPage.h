#pragma once
// The head of the subconfiguration pages in the tree: it only says what a subconfiguration is; its two child pages
// edit them.

#include "PanelKit/VPropertyTreePage.h"

#define IDD_SUBCONFIG_PAGE 1167

class SubconfigPage : public VPropertyTreePage
{
public:
    SubconfigPage();
};
