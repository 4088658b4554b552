#pragma once
// Asks for the kind of a new action of a trigger, among the kinds the trigger's event offers.

#include "TriggerEvents.h"

#include "Core/VUnicodeString.h"
#include "Mfc/CDialog.h"

#include <vector>

#define IDD_SELECT_TRIGGER_ACTION 1193
#define IDC_TRIGGER_ACTION_LIST 1621

class SelectTriggerActionDialog : public CDialog
{
public:
    // A caption shown in the list and the action type it stands for.
    using TriggerActionGui = TriggerActionChoice;

    // The entries in the order shown; the first is chosen at the start. Without a parent: the dialog stands on
    // its own over the panel.
    explicit SelectTriggerActionDialog(const std::vector<TriggerActionGui>& entries);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;

    // After OK: the type of the chosen entry (the first entry's when the choice matches none).
    VUnicodeString GetSelectedType() const;

private:
    std::vector<TriggerActionGui> m_entries;
    VUnicodeString m_selectedCaption;
};
