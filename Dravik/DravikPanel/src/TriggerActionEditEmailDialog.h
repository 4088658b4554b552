#pragma once
// The editor of a trigger action that sends an e-mail: sender, recipients, subject and body. The subject and
// body may hold the event's %-codes; the addresses may not.

#include "TriggerActionEditDialogBase.h"

class TriggerActionInfoEmail;

#define IDD_TRIGGER_ACTION_EMAIL 1186
#define IDC_ACTION_EMAIL_FROM 1640
#define IDC_ACTION_EMAIL_TO 1641
#define IDC_ACTION_EMAIL_SUBJECT 1642
#define IDC_ACTION_EMAIL_BODY 1643

class TriggerActionEditEmailDialog : public TriggerActionEditDialogBase
{
public:
    // letters and help: the event's %-codes.
    TriggerActionEditEmailDialog(const VUnicodeString& titleName, bool adding, TriggerActionInfoEmail* record,
                                 const WCHAR* letters, const VUnicodeString& help, CWnd* parent);

    void DoDataExchange(CDataExchange* exchange) override;

private:
    // Saving only: with substitutions not allowed any "%" fails; then the %-codes and emptiness are checked under
    // the name "The <name>".
    void ValidateEmailField(CDataExchange* exchange, const WCHAR* name, const VUnicodeString& text, int id,
                            bool substitutions, bool emptyAllowed);

    TriggerActionInfoEmail* m_email;
    VUnicodeString m_from;
    VUnicodeString m_to;
    VUnicodeString m_subject;
    VUnicodeString m_body;
};
