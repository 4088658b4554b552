/*
 * Lets the user pick the event for a new trigger from the table of display names. The choice is
 * kept as an index, which is also the position in that table, so the list must keep the table's
 * order.
 */
#include "SelectTriggerTypeDialog.h"

#include "TemplateParts.h"
#include "TriggerEvents.h"

#include "Mfc/Ddx.h"

#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

namespace
{
void BuildSelectTriggerType(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* list = new QComboBox(window);
    SetDlgCtrlID(list, IDC_TRIGGER_TYPE_LIST);
    auto* label = new QLabel(QStringLiteral("Select type of trigger to add:"), window);
    label->setBuddy(list);
    layout->addWidget(label);
    layout->addWidget(list);
    layout->addLayout(AddOkCancelRow(window));
}
DRAVIK_DIALOG_TEMPLATE(1189, u"Select Trigger", WS_CAPTION, BuildSelectTriggerType);
} // namespace

SelectTriggerTypeDialog::SelectTriggerTypeDialog() : CDialog(IDD_SELECT_TRIGGER_TYPE), m_selectedIndex(0)
{
}

BOOL SelectTriggerTypeDialog::OnInitDialog()
{
    auto* list = qobject_cast<QComboBox*>(FindDlgItem(GetWidget(), IDC_TRIGGER_TYPE_LIST));
    list->clear();
    // The table ends with an empty string, not a null pointer.
    for (const WCHAR* const* name = g_triggerEventDisplayNames; **name != 0; ++name)
        list->addItem(QString::fromUtf16(*name));
    // Called last because the base's loading exchange selects m_selectedIndex, which needs the
    // items in place.
    return CDialog::OnInitDialog();
}

void SelectTriggerTypeDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_CBIndex(exchange, IDC_TRIGGER_TYPE_LIST, m_selectedIndex);
}
