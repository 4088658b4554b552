#pragma once
// The framework's data exchange functions: each binds its control first, so a failed check that follows fails
// at that control. Number texts may have blanks around them; a failed conversion or range check shows its
// message in a box, then fails the exchange.

#include "Mfc/CDialog.h"

void DDX_Text(CDataExchange* exchange, int id, CStringW& value);
void DDX_Text(CDataExchange* exchange, int id, int& value);
void DDX_Text(CDataExchange* exchange, int id, UINT& value);
void DDX_Text(CDataExchange* exchange, int id, unsigned long& value);
// 1 checked, 0 unchecked, 2 indeterminate.
void DDX_Check(CDataExchange* exchange, int id, int& value);
// A group of radio buttons by the index of the checked one (-1 for none): the button of that id and the radio
// buttons that follow it among its siblings, up to the first sibling that is no radio button.
void DDX_Radio(CDataExchange* exchange, int id, int& value);
// Binds the window object to the control.
void DDX_Control(CDataExchange* exchange, int id, CWnd& control);

void DDV_MinMaxInt(CDataExchange* exchange, int value, int minimum, int maximum);
void DDV_MinMaxUInt(CDataExchange* exchange, UINT value, UINT minimum, UINT maximum);
void DDV_MaxChars(CDataExchange* exchange, const CStringW& value, int maximum);

// Sets the window text only when it differs, so a caret and selection survive a reload.
void AfxSetWindowText(QWidget* window, const CStringW& text);

// A date-time control against a UTC time.
void DDX_DateTimeCtrl(CDataExchange* exchange, int id, FILETIME& value);
// A combo box's text: loading selects the item of that text (without regard to case) or, in a box that can be
// typed into, sets the text when there is none; saving reads the shown text.
void DDX_CBStringExact(CDataExchange* exchange, int id, CStringW& value);
// The selected index of a list (-1 for none).
void DDX_CBIndex(CDataExchange* exchange, int id, int& index);
