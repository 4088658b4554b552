/*
 * Builds a Qt box of OK and Cancel buttons tagged IDOK and IDCANCEL, so that FindDlgItem can find
 * each by its id.
 */
#include "Mfc/DialogButtons.h"

#include "Mfc/DialogTemplate.h"
#include "Mfc/MessageBox.h"

#include <QDialogButtonBox>
#include <QPushButton>

QWidget* CreateOkCancelButtons(QWidget* window)
{
    auto* buttons = new QDialogButtonBox(window);
    SetDlgCtrlID(buttons->addButton(QDialogButtonBox::Ok), IDOK);
    SetDlgCtrlID(buttons->addButton(QDialogButtonBox::Cancel), IDCANCEL);
    return buttons;
}
