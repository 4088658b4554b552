#pragma once
// What the editors of a trigger's actions share: the title ("Add File Uploaded Command"), how many seconds the
// action may take, the account the action runs as with its password typed twice, and the list of %-codes the
// fields accept. The editors change the editor record's own copy of the action; the trigger takes it only when
// its editor ends with OK.
//
// A stored run-as password never enters a control: the fields show "********" until the administrator types a
// new one, and only then is the stored one replaced.

#include "SecretPlaceholder.h"

#include "Core/VUnicodeString.h"
#include "Mfc/CDialog.h"
#include "Mfc/CSpinButtonCtrl.h"

class QBoxLayout;
class QGridLayout;
class TriggerActionInfo;

#define IDC_ACTION_WAIT 1600
#define IDC_ACTION_WAIT_SECONDS 1601
#define IDC_ACTION_WAIT_SPIN 1602
#define IDC_ACTION_WAIT_LABEL 1603
#define IDC_ACTION_RUN_AS 1604
#define IDC_ACTION_USERNAME_LABEL 1605
#define IDC_ACTION_USERNAME 1606
#define IDC_ACTION_PASSWORD_LABEL 1607
#define IDC_ACTION_PASSWORD 1608
#define IDC_ACTION_CONFIRM_LABEL 1609
#define IDC_ACTION_CONFIRM 1610
#define IDC_ACTION_HELP_GROUP 1611
#define IDC_ACTION_HELP 1612

// The field in the grid's second column (over span columns), after its label, which names it for the keyboard;
// a label id of 0 leaves the label without one.
void AddLabelledField(QGridLayout* grid, const char* caption, QWidget* field, int fieldId, int row, int labelId = 0,
                      int span = 1);
// The editors' templates end with these controls: the seconds, the run-as account (when the editor has one),
// the substitution help, and OK and Cancel.
void AddActionEditorCommonControls(QWidget* window, QBoxLayout* layout, bool runAs);

class TriggerActionEditDialogBase : public CDialog
{
public:
    // titleName: the event's title name; kindWord: the last word of the title. The record is the caller's.
    // letters and help: the %-codes the editor's fields accept, and their list for the user.
    // userSubstitution: the run-as user name may hold %U.
    TriggerActionEditDialogBase(UINT templateId, const VUnicodeString& titleName, const WCHAR* kindWord, bool adding,
                                TriggerActionInfo* record, const WCHAR* letters, const VUnicodeString& help,
                                bool hasRunAs, bool userSubstitution, CWnd* parent);

    BOOL OnInitDialog() override;
    // The editors' own exchanges call this first; in the saving direction it writes the seconds and the run-as
    // account into the record's action.
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnDestroy() override;

protected:
    // The seconds are usable while "&Allow this command" is ticked.
    void UpdateWaitControls();
    // The account's fields are usable while run-as is ticked; the confirmation only while there is a password to
    // confirm, and it is emptied with the password.
    void UpdateRunAsControls();

    TriggerActionInfo* m_record;
    bool m_adding;
    const WCHAR* m_letters;

private:
    bool m_waitOn;
    int m_waitSeconds;
    bool m_hasRunAs;
    bool m_userSubstitution;
    bool m_runAs;
    VUnicodeString m_username;
    VUnicodeString m_password;
    VUnicodeString m_confirmation;
    SecretPlaceholder m_placeholder;
    VUnicodeString m_titleName;
    VUnicodeString m_kindWord;
    VUnicodeString m_help;
    CSpinButtonCtrl m_spin;
};
