#pragma once
// The ciphers and MACs the server offers, in its order of preference: the checked rows of two lists that hold
// every algorithm WireCore supports.

#include "PageHelpers.h"

#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_CIPHER_MAC_PAGE 1175
#define IDC_CIPHER_LIST 1196
#define IDC_MAC_LIST 1062

class CipherMacPage : public VPropertyTreePage
{
public:
    explicit CipherMacPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    // A "None" the user has just allowed gets its warning.
    void OnCheckChange(CCheckListBox& list, DWORD warning);

    CorvaneConfig* m_config;
    CCheckListBox m_ciphers;
    CCheckListBox m_macs;
};
