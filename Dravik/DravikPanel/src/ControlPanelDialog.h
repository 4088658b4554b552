#pragma once
// The control panel's main window: the tree of configuration pages over one settings record, which OK and Apply
// write to the configuration key under the configuration write lock.

#include "PanelKit/VPropertyTreeDialog.h"

#include <memory>
#include <vector>

class CommonPage;
class UserDbPage;
class CorvaneConfig;
class VIpcLock;
class VProfileKey;

class ControlPanelDialog : public VPropertyTreeDialog
{
public:
    // lock: the application's single-instance lock, released once the window exists (null: none held).
    ControlPanelDialog(CorvaneConfig* config, VIpcLock* lock, const WCHAR* productName,
                       const WCHAR* configurationName);
    ~ControlPanelDialog() override;

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void OnApply() override;
    void SetModified(bool modified) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    void ShowHelp();
    // Whether the save may go on: a user database file changed on disk since it was read is overwritten only when
    // the user says so. writeDatabase tells whether the file has changes to write.
    bool ConfirmUserDatabaseSave(bool& writeDatabase);

    // Which listen addresses lack a certificate, the FTPS ones looked at first.
    enum CertificatePromptKind
    {
        CertificatePromptNone = 0,
        CertificatePromptFtps = 1,
        CertificatePromptHttps = 2
    };
    void CheckListenCertificates();
    // The program's own start asks, once the window is up, about listen addresses without a certificate (unless
    // the settings say not to ask); a dialog run for any other purpose does not.
    void EnableCertificatePrompt() { m_certificatePromptEnabled = true; }
    CertificatePromptKind GetCertificatePromptKind() const { return m_certificatePromptKind; }
    // Asks whether to set a certificate now; "Yes" shows the listen addresses lacking one, and the answer not to
    // be asked again is saved at once.
    void PromptForMissingCertificate();

private:
    // The current page accepted its data and the user database file and the record reached the configuration key;
    // otherwise the user was told and nothing more happens.
    bool SaveAfterLeavingPage(bool force);
    // Another machine's configuration: the user database file first, then the settings in one batch.
    bool SaveRemote(VProfileKey& key, bool force, bool writeDatabase);
    void MakeOkTheDefault();

    CorvaneConfig* m_config;
    VIpcLock* m_lock;
    VUnicodeString m_configurationName;
    std::unique_ptr<CommonPage> m_commonPage;
    // Every page but the Common page, in the order they were made.
    std::vector<std::unique_ptr<VPropertyTreePage>> m_pages;
    UserDbPage* m_userDatabasePage = nullptr;
    VPropertyTreePage* m_ftpsListenAddressesPage = nullptr;
    VPropertyTreePage* m_httpsListenAddressesPage = nullptr;
    CertificatePromptKind m_certificatePromptKind = CertificatePromptNone;
    bool m_certificatePromptEnabled = false;
};
