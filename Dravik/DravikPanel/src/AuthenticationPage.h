#pragma once
// How the server authenticates users: failed attempts and the time allowed, the methods allowed and required,
// the public-key folders, Kerberos protocol transition, and how a user who must use a public key may still log
// on with a password alone.

#include "Core/VStringArray.h"
#include "Mfc/CSpinButtonCtrl.h"
#include "PanelKit/Controls.h"
#include "PanelKit/VPropertyTreePage.h"

#include <vector>

class CorvaneConfig;

#define IDD_AUTHENTICATION_PAGE 1006
#define IDC_AUTH_LIMIT_CHECK 1024
#define IDC_AUTH_LIMIT 1022
#define IDC_AUTH_LIMIT_SPIN 1023
#define IDC_AUTH_TIMEOUT_CHECK 1029
#define IDC_AUTH_TIMEOUT 1025
#define IDC_AUTH_TIMEOUT_SPIN 1026
#define IDC_AUTH_METHOD_LABEL 1127
#define IDC_AUTH_ALLOW_LABEL 1128
#define IDC_AUTH_REQUIRE_LABEL 1129
#define IDC_AUTH_METHODS 1130
#define IDC_AUTH_KEY_FOLDER_GROUP 1165
#define IDC_AUTH_USER_FOLDER_LABEL 1131
#define IDC_AUTH_USER_FOLDER 1032
#define IDC_AUTH_USER_FOLDER_BROWSE 1284
#define IDC_AUTH_COMMON_FOLDER_LABEL 1133
#define IDC_AUTH_COMMON_FOLDER 1033
#define IDC_AUTH_COMMON_FOLDER_BROWSE 1019
#define IDC_AUTH_KERBEROS 1229
#define IDC_AUTH_PASSWORD_ONLY_TEXT 1132
#define IDC_AUTH_PASSWORD_ONLY_CHECK 1102
#define IDC_AUTH_PASSWORD_ONLY 1103
#define IDC_AUTH_PASSWORD_ONLY_SPIN 1104
#define IDC_AUTH_PASSWORD_ONLY_LABEL 1113
#define IDC_AUTH_AUTOMATIC_KEY_SAVING 1105

class AuthenticationPage : public VPropertyTreePage
{
public:
    struct MethodData
    {
        const WCHAR* displayText;
        const char* methodName;
        BYTE allow;
        BYTE require;
    };

    explicit AuthenticationPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    // The rows' flags from the lists; names no row has (compared with case) are kept apart, in order.
    void ApplyMethodLists(const VStringArray& allowed, const VStringArray& required);
    // The rows' names in table order, then the names kept apart.
    void ReadMethodLists(VStringArray& allowed, VStringArray& required) const;
    // The password-only options are usable exactly while the public key is required; else they are cleared.
    void UpdatePasswordOnlyOptions(bool enable);

private:
    static void OnMethodsChanged();
    void OnMethodChecked();
    void BrowseKeyFolder(int editId, bool perUser);
    bool IsPublicKeyRequired() const { return m_publicKeyRow->require != 0; }
    // The edit and its up-down control are usable exactly while the check box is ticked.
    void EnableWithCheck(int checkId, int editId, int spinId);

    CorvaneConfig* m_config;
    std::vector<MethodData> m_methods;
    MethodData* m_publicKeyRow = nullptr;
    VStringArray m_unlistedAllowed;
    VStringArray m_unlistedRequired;
    VCheckListBox m_methodList;
    // Limit, time-out and password-only count.
    CSpinButtonCtrl m_spins[3];
    bool m_limitRetries;
    unsigned int m_maximumRetries;
    bool m_useTimeout;
    int m_timeout;
    VUnicodeString m_perUserFolder;
    VUnicodeString m_commonFolder;
    bool m_passwordOnly;
    unsigned int m_maximumPasswordOnly;
    bool m_automaticKeySaving;
    bool m_kerberos;
};
