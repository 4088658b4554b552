#pragma once
// The editor of a trigger action that copies or moves the file of the event into a folder, under its own name or
// another; folder and name may hold the date, time, user, session and protocol codes.

#include "FilenamePlaceholder.h"
#include "TriggerActionEditDialogBase.h"

class TriggerActionInfoFileOp;

#define IDD_TRIGGER_ACTION_FILE_OPS 1192
#define IDC_ACTION_OPERATION 1650
#define IDC_ACTION_FOLDER 1651
#define IDC_ACTION_FOLDER_BROWSE 1652
#define IDC_ACTION_FILENAME 1653
#define IDC_ACTION_OVERWRITE 1654

class TriggerActionEditFileOpsDialog : public TriggerActionEditDialogBase
{
public:
    TriggerActionEditFileOpsDialog(const VUnicodeString& titleName, bool adding, TriggerActionInfoFileOp* record,
                                   CWnd* parent);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    // A folder that does not exist yet (and is not the one stored) is made when the administrator agrees; the
    // exchange goes on whatever the answer.
    void OfferToCreateFolder();

    TriggerActionInfoFileOp* m_fileOp;
    VUnicodeString m_operation;
    VUnicodeString m_folder;
    FilenamePlaceholder m_placeholder;
    VUnicodeString m_filename;
    bool m_overwrite;
};
