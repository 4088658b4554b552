#pragma once
// The up-down control: two arrow buttons beside a buddy edit that step the whole number the edit shows, within
// the control's range, as Up and Down do inside the edit. The edit stays the value's home: data exchange reads
// and checks its text, and each step reaches the edit's window as a change the user made (EN_CHANGE).
//
// A template makes the control with CreateSpinButton, naming its buddy.

#include "Mfc/CWnd.h"

class CSpinButtonCtrl : public CWnd
{
public:
    // The control's widget, placed by the template's layout; its range starts as 0 to 100.
    static QWidget* CreateSpinButton(QWidget* parent, QWidget* buddy);

    void SetRange32(int lower, int upper);
    void GetRange32(int& lower, int& upper) const;
    // The buddy's number; a text that is no number counts as the lower end of the range.
    int GetPos32() const;
};
