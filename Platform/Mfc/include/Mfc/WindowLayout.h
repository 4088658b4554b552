#pragma once
// The place of a control whose window is not shown yet (a page's controls are made hidden): what a control that
// sizes itself from its place, or from another control's, asks before the window shows.

class QWidget;

// Outside in, each hidden window above the widget that no layout places takes at least its preferred size, and
// its layout places its children, as showing it would. A shown widget is left as it is.
void PlaceBeforeShowing(QWidget* widget);
