/*
 * Edits the program and parameters of a trigger action, on top of the time limit and run-as
 * account handled by the base class. Both texts are copied from the record at construction,
 * exchanged with the fields, and written back together once their substitutions have been checked.
 * Each override leaves the shared controls to the base class.
 */
#include "TriggerActionEditCommandDialog.h"

#include "TemplateParts.h"
#include "TriggerActionInfo.h"

#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
void BuildCommandEditor(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* grid = new QGridLayout;
    AddLabelledField(grid, "&Command:", new QLineEdit, IDC_ACTION_COMMAND, 0);
    AddControl(grid, new QPushButton(QStringLiteral("...")), IDC_ACTION_COMMAND_BROWSE, 0, 2);
    // The label gets id 0, and the field spans two columns, 1 and 2, so it ends level with the
    // browse button in the row above.
    AddLabelledField(grid, "&Parameters:", new QLineEdit, IDC_ACTION_PARAMETERS, 1, 0, 2);
    layout->addLayout(grid);
    AddActionEditorCommonControls(window, layout, true);
}
DRAVIK_DIALOG_TEMPLATE(1037, u"", WS_CAPTION, BuildCommandEditor);
} // namespace

TriggerActionEditCommandDialog::TriggerActionEditCommandDialog(const VUnicodeString& titleName, bool adding,
                                                               TriggerActionInfoCommand* record,
                                                               const WCHAR* letters, const VUnicodeString& help,
                                                               bool userSubstitution, CWnd* parent)
    : TriggerActionEditDialogBase(IDD_TRIGGER_ACTION_COMMAND, titleName, u"Command", adding, record, letters, help,
                                  true, userSubstitution, parent),
      m_command(record), m_program(record->GetCommandText()), m_parameters(record->GetParametersText())
{
}

BOOL TriggerActionEditCommandDialog::OnInitDialog()
{
    TriggerActionEditDialogBase::OnInitDialog();
    AddAutoComplete(GetDlgItem(IDC_ACTION_COMMAND), false);
    return TRUE;
}

void TriggerActionEditCommandDialog::DoDataExchange(CDataExchange* exchange)
{
    TriggerActionEditDialogBase::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_ACTION_COMMAND, m_program);
    DDX_Text(exchange, IDC_ACTION_PARAMETERS, m_parameters);
    if (!exchange->m_bSaveAndValidate)
        return;
    // Both checks come before SetCommandLine, so a check that ends the exchange keeps the record's
    // old command line.
    ValidateSubstitutions(exchange, u"Command", m_program, m_letters, IDC_ACTION_COMMAND, false);
    ValidateSubstitutions(exchange, u"Parameter", m_parameters, m_letters, IDC_ACTION_PARAMETERS, true);
    m_command->SetCommandLine(m_program, m_parameters);
}

BOOL TriggerActionEditCommandDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // The base class must get the other commands, since it handles the time limit and run-as
    // boxes.
    if (LOWORD(wParam) != IDC_ACTION_COMMAND_BROWSE || HIWORD(wParam) != BN_CLICKED)
        return TriggerActionEditDialogBase::OnCommand(wParam, lParam);
    // Only the program's field takes the choice: what was typed in the other fields stays.
    OnBrowseHelper(GetDlgItem(IDC_ACTION_COMMAND), true, nullptr, nullptr, nullptr, nullptr, OFN_HIDEREADONLY,
                   u"All Files (*.*)|*.*||", this);
    return TRUE;
}
