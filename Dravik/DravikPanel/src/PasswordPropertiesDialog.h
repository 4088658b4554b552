#pragma once
// The password with which a file-transfer trigger action logs on to the remote server, typed twice. A stored
// password stays in force until another is typed; OK writes the action's record.

#include "Core/VUnicodeString.h"
#include "Mfc/CDialog.h"
#include "SecretPlaceholder.h"

class ActionInfoTransfer;

#define IDD_PASSWORD_PROPERTIES 1051
#define IDC_TRANSFER_PASSWORD 1116
#define IDC_TRANSFER_PASSWORD_CONFIRM_LABEL 1320
#define IDC_TRANSFER_PASSWORD_CONFIRM 1319
#define IDC_TRANSFER_PASSWORD_NOTE 1315

class PasswordPropertiesDialog : public CDialog
{
public:
    PasswordPropertiesDialog(ActionInfoTransfer& action, CWnd* parent);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    void OnDestroy() override;

private:
    ActionInfoTransfer& m_action;
    VUnicodeString m_password;
    VUnicodeString m_confirmation;
    SecretPlaceholder m_placeholder;
};
