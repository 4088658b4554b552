#pragma once
// The editor of a trigger action that runs a program: the program and its parameters, which may hold the event's
// %-codes, with the shared controls of the action editors.

#include "TriggerActionEditDialogBase.h"

class TriggerActionInfoCommand;

#define IDD_TRIGGER_ACTION_COMMAND 1037
#define IDC_ACTION_COMMAND 1630
#define IDC_ACTION_COMMAND_BROWSE 1631
#define IDC_ACTION_PARAMETERS 1632

class TriggerActionEditCommandDialog : public TriggerActionEditDialogBase
{
public:
    // letters and help: the event's %-codes; userSubstitution: the run-as user name may hold %U.
    TriggerActionEditCommandDialog(const VUnicodeString& titleName, bool adding, TriggerActionInfoCommand* record,
                                   const WCHAR* letters, const VUnicodeString& help, bool userSubstitution,
                                   CWnd* parent);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    TriggerActionInfoCommand* m_command;
    VUnicodeString m_program;
    VUnicodeString m_parameters;
};
