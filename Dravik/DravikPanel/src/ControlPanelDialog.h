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

// A page whose settings this panel does not edit yet: it stands in the tree under its name and shows nothing.
class EmptyConfigurationPage : public VPropertyTreePage
{
public:
    EmptyConfigurationPage(UINT resourceId, const WCHAR* treeName);
    void PreModal(CDialog* parent) override;

private:
    const WCHAR* m_treeName;
};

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
    bool ConfirmUserDatabaseSave();

private:
    // The current page accepted its data and the user database file and the record reached the configuration key;
    // otherwise the user was told and nothing more happens.
    bool SaveAfterLeavingPage(bool force);
    void MakeOkTheDefault();

    CorvaneConfig* m_config;
    VIpcLock* m_lock;
    VUnicodeString m_configurationName;
    std::unique_ptr<CommonPage> m_commonPage;
    // Every page but the Common page, in the order they were made.
    std::vector<std::unique_ptr<VPropertyTreePage>> m_pages;
    UserDbPage* m_userDatabasePage = nullptr;
};
