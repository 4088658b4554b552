/*
 * Lets the user pick one of the given action kinds and returns its type. The choice is kept as a
 * caption: the first entry's at the start, the list's current one after OK, and GetSelectedType
 * looks it up among the entries.
 */
#include "SelectTriggerActionDialog.h"

#include "TemplateParts.h"

#include "PanelKit/DataExchange.h"

#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

namespace
{
void BuildSelectTriggerAction(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* list = new QComboBox(window);
    SetDlgCtrlID(list, IDC_TRIGGER_ACTION_LIST);
    auto* label = new QLabel(QStringLiteral("Select type of action to add:"), window);
    label->setBuddy(list);
    layout->addWidget(label);
    layout->addWidget(list);
    layout->addLayout(AddOkCancelRow(window));
}
DRAVIK_DIALOG_TEMPLATE(1193, u"Select Trigger Action", WS_CAPTION, BuildSelectTriggerAction);

QString Text(const WCHAR* text)
{
    return QString::fromUtf16(text);
}
} // namespace

SelectTriggerActionDialog::SelectTriggerActionDialog(const std::vector<TriggerActionGui>& entries)
    : CDialog(IDD_SELECT_TRIGGER_ACTION), m_entries(entries),
      m_selectedCaption(entries.empty() ? u"" : entries.front().caption)
{
}

BOOL SelectTriggerActionDialog::OnInitDialog()
{
    auto* list = qobject_cast<QComboBox*>(FindDlgItem(GetWidget(), IDC_TRIGGER_ACTION_LIST));
    list->clear();
    for (const TriggerActionGui& entry : m_entries)
        list->addItem(Text(entry.caption));
    // Must follow the filling, as findText searches the items. With no entries it gives -1, which
    // selects nothing.
    list->setCurrentIndex(list->findText(Text(m_selectedCaption), Qt::MatchExactly | Qt::MatchCaseSensitive));
    return CDialog::OnInitDialog();
}

void SelectTriggerActionDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    // Only saving needs the exchange; OnInitDialog has already made the first selection.
    if (exchange->m_bSaveAndValidate)
        DDX_CBStringExact(exchange, IDC_TRIGGER_ACTION_LIST, m_selectedCaption);
}

// If two entries share a caption, the earlier one's type is returned.
VUnicodeString SelectTriggerActionDialog::GetSelectedType() const
{
    for (const TriggerActionGui& entry : m_entries)
        if (m_selectedCaption == VUnicodeString(entry.caption))
            return VUnicodeString(entry.type);
    return VUnicodeString(m_entries.empty() ? u"" : m_entries.front().type);
}
