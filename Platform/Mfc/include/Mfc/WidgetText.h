#pragma once
// The window text of a Qt widget, as the matching Windows control has it: an edit box's contents (a multi-line
// box's line breaks as CR LF), a button's or a static's label, a window's title.

#include "Mfc/CString.h"

class QWidget;

CStringW GetWidgetText(const QWidget* widget);
void SetWidgetText(QWidget* widget, const CStringW& text);
