#pragma once
// Parts that the panel's page and dialog templates share.

#include "Win32/Types.h"

class QBoxLayout;
class QGroupBox;
class QWidget;

// A list of one row per entry beside its "&Add...", "&Edit..." and "&Delete" buttons, in a titled frame.
QGroupBox* AddListWithButtons(QWidget* window, const char* title, int listId, DWORD listStyle, int addId, int editId,
                              int deleteId);
// The OK (the default button) and Cancel buttons of a dialog, at the right.
QBoxLayout* AddOkCancelRow(QWidget* window);
