#pragma once
// The OK and Cancel buttons of a dialog template, as one row under the fields, with the ids the dialog's command
// routing knows (IDOK, IDCANCEL).

class QWidget;

QWidget* CreateOkCancelButtons(QWidget* window);
