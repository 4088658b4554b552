#pragma once
// The internal user database's switch, the system account under which the service looks up security information
// for database users, and the database's file, which is chosen or created here only. The switch shows or hides the
// User Database page in the tree at once; the stored password stays behind "********" until another is typed.

#include "SecretPlaceholder.h"

#include "Core/VUnicodeString.h"
#include "PanelKit/Controls.h"
#include "PanelKit/VPropertyTreePage.h"
#include "Win32/Security.h"

class CorvaneConfig;
class IPropertyTreeDialog;
class UserDbPage;
class VirtualRootsPage;

#define IDD_ADVANCED_PAGE 1181
#define IDC_ADVANCED_ENABLE_DATABASE 1780
#define IDC_ADVANCED_USER_NAME_LABEL 1781
#define IDC_ADVANCED_USER_NAME 1782
#define IDC_ADVANCED_PICK_USER 1783
#define IDC_ADVANCED_PASSWORD_LABEL 1784
#define IDC_ADVANCED_PASSWORD 1785
#define IDC_ADVANCED_FILE_LABEL 1786
#define IDC_ADVANCED_FILE 1787
#define IDC_ADVANCED_CREATE_DATABASE 1788

class AdvancedPage : public VPropertyTreePage
{
public:
    // The User Database page is reset when the file changes and shown or hidden in the dialog's tree by the
    // switch; an open virtual-root editor learns the switch when it is saved.
    AdvancedPage(CorvaneConfig* config, UserDbPage* userDbPage, VirtualRootsPage* virtualRootsPage,
                 IPropertyTreeDialog* dialog);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    // The account and everything about it are usable exactly while the switch is on.
    void UpdateControls();
    void OnEnableUserDatabase();
    void OnCreateDatabase();
    void OnPickSystemUser();
    // False, after telling the user why, when the looked-up account cannot serve as the system account: the lookup
    // failed (its error is the last one) or the account is no user.
    bool AcceptSystemAccount(bool found, SID_NAME_USE use);

    VUnicodeString m_fileName;
    VUnicodeString m_userName;
    VUnicodeString m_password;
    CorvaneConfig* m_config;
    bool m_enabled;
    SecretPlaceholder m_placeholder;
    VPasswordEdit m_passwordEdit;
    UserDbPage* m_userDbPage;
    VirtualRootsPage* m_virtualRootsPage;
    IPropertyTreeDialog* m_dialog;
};
