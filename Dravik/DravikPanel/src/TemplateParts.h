#pragma once
// Parts that the panel's page and dialog templates share.

#include "Mfc/DialogTemplate.h"
#include "Win32/Types.h"

#include <QGridLayout>

#include <initializer_list>

class QBoxLayout;
class QGroupBox;
class QWidget;

// Puts the control with its dialog id into the grid's cell (the grid's widget becomes its parent).
template <class Widget>
Widget* AddControl(QGridLayout* grid, Widget* control, int id, int row, int column, int span = 1)
{
    SetDlgCtrlID(control, id);
    grid->addWidget(control, row, column, 1, span);
    return control;
}

struct ListButton
{
    const char* text;
    int id;
};

// A list beside a column of buttons, in the parent widget.
QBoxLayout* AddListBesideButtons(QWidget* parent, int listId, DWORD listStyle,
                                 std::initializer_list<ListButton> buttons);
// A list of one row per entry beside its "&Add...", "&Edit..." and "&Delete" buttons, in a titled frame.
QGroupBox* AddListWithButtons(QWidget* window, const char* title, int listId, DWORD listStyle, int addId, int editId,
                              int deleteId);
// The OK (the default button) and Cancel buttons of a dialog, at the right.
QBoxLayout* AddOkCancelRow(QWidget* window);
