#pragma once
// The identity file with which a file-transfer trigger action logs on by public key: chosen, or made by the key
// wizard; its pass phrase changed; the pass phrase the action uses, typed twice, with a stored one kept until
// another is typed. OK writes the action's record.

#include "Core/VUnicodeString.h"
#include "Mfc/CDialog.h"
#include "SecretPlaceholder.h"

class ActionInfoTransfer;

#define IDD_PUBLIC_KEY_PROPERTIES 1053
#define IDC_IDENTITY_GROUP 1334
#define IDC_IDENTITY_FILE 1335
#define IDC_IDENTITY_BROWSE 1336
#define IDC_IDENTITY_CREATE 1337
#define IDC_IDENTITY_CHANGE_PASSPHRASE 1339
#define IDC_IDENTITY_PROTECTED 1340
#define IDC_PASSPHRASE_LABEL 1341
#define IDC_PASSPHRASE 1342
#define IDC_PASSPHRASE_CONFIRM_LABEL 1343
#define IDC_PASSPHRASE_CONFIRM 1344
#define IDC_IDENTITY_THUMBPRINT 1192

class PublicKeyPropertiesDialog : public CDialog
{
public:
    PublicKeyPropertiesDialog(ActionInfoTransfer& action, CWnd* parent);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnDestroy() override;

private:
    // The path as typed, with its environment references and time codes expanded.
    VUnicodeString ExpandedPath();
    void UpdateEnabling();
    void ShowThumbprint();
    void OnBrowse();
    // Puts the path into the edit and follows it with the enabling and the thumbprint.
    void SetIdentityFile(const WCHAR* path);
    void OnCreateIdentity();
    void OnChangePassphrase();
    // An empty path fails; an RSA key of exponent 3 passes only when the administrator says so.
    void ValidateIdentityFile(CDataExchange* exchange);

    ActionInfoTransfer& m_action;
    VUnicodeString m_path;
    bool m_protected;
    VUnicodeString m_passphrase;
    VUnicodeString m_confirmation;
    SecretPlaceholder m_placeholder;
};
