#pragma once
// Asks for the event of a new trigger: one of the ten events, "Login" first.

#include "Mfc/CDialog.h"

#define IDD_SELECT_TRIGGER_TYPE 1189
#define IDC_TRIGGER_TYPE_LIST 1620

class SelectTriggerTypeDialog : public CDialog
{
public:
    // Without a parent: the dialog stands on its own over the panel.
    SelectTriggerTypeDialog();

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;

    // After OK: the chosen event's index (TriggerEvents.h).
    int m_selectedIndex;
};
