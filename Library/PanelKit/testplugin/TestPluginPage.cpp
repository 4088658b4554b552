// A plug-in that holds a page template of its own; the host program gives it the window framework.

#include "Mfc/DialogTemplate.h"

#include <QLineEdit>
#include <QVBoxLayout>

namespace
{
void BuildPluginPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* edit = new QLineEdit(QStringLiteral("from the plug-in"), window);
    SetDlgCtrlID(edit, 7002);
    layout->addWidget(edit);
}
}

DRAVIK_DIALOG_TEMPLATE(7001, u"Plug-in\nPlug-in Settings", WS_CHILD, BuildPluginPage);
