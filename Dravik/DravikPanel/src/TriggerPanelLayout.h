#pragma once
// The sub-panels of the trigger dialogs (a trigger's users, a file trigger's conditions): a list above a row of
// buttons, made as a child dialog that takes the place of a placeholder frame in its owner's template.

#include "Win32/Types.h"

#include <initializer_list>

class CDialog;
class QBoxLayout;
class QWidget;

struct PanelButton
{
    const char* caption;
    int id;
};

// Push buttons of the parent, added to the layout in order.
void AddButtons(QBoxLayout* layout, QWidget* parent, std::initializer_list<PanelButton> buttons);
// The panel's template: the list with the whole width, the buttons in a row below it at their own sizes.
void BuildListPanel(QWidget* window, int listId, DWORD listStyle, std::initializer_list<PanelButton> buttons);
// Puts the panel, made as a child of the owner, where the owner's placeholder stands (its place in the layout and
// in the focus order), shows the panel and hides the placeholder.
void PlaceOverPlaceholder(CDialog& owner, int placeholderId, CDialog& panel);
