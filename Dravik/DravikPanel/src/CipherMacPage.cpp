/*
 * Fills two check lists with the supported ciphers and MACs, ticks them from the stored settings
 * and writes the ticked rows back. OnInitDialog does the reading and the saving half of
 * DoDataExchange the writing. In between, OnCommand passes changed ticks to OnCheckChange, which
 * warns about "None" and reports the page as changed.
 */
#include "CipherMacPage.h"

#include "DravikPanelMessages.h"

#include "Config/CorvaneConfig.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "PanelKit/VMessageBox.h"
#include "SSH2/Algorithms.h"

#include <QGroupBox>
#include <QListWidget>
#include <QVBoxLayout>

namespace
{
void BuildCipherMacPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    for (const auto& [title, id] : {std::pair {"Ciphe&r", IDC_CIPHER_LIST}, std::pair {"&MAC", IDC_MAC_LIST}})
    {
        auto* group = new QGroupBox(QString::fromUtf8(title), window);
        auto* inner = new QVBoxLayout(group);
        auto* list = new QListWidget(group);
        SetDlgCtrlID(list, id);
        inner->addWidget(list);
        layout->addWidget(group);
    }
}
DRAVIK_DIALOG_TEMPLATE(1175, u"Cipher / MAC\nCipher / MAC Options", WS_CHILD, BuildCipherMacPage);
} // namespace

CipherMacPage::CipherMacPage(CorvaneConfig* config) : VPropertyTreePage(IDD_CIPHER_MAC_PAGE), m_config(config) {}

BOOL CipherMacPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    // The lists can be filled only after the base call, whose first exchange binds them to their
    // controls through DDX_Control. The rows must also exist before the stored setting is applied
    // to them.
    FillAlgorithmList(m_ciphers, SSH2::GetCipherAlgorithm, SSH2::GetCipherAlgorithmDisplay);
    ApplyAlgorithmSetting(m_ciphers, m_config->m_serverToClientCiphers.GetValue());
    m_ciphers.SetCurSel(0);
    FillAlgorithmList(m_macs, SSH2::GetMacAlgorithm, SSH2::GetMacAlgorithmDisplay);
    ApplyAlgorithmSetting(m_macs, m_config->m_serverToClientMacs.GetValue());
    m_macs.SetCurSel(0);
    return TRUE;
}

void CipherMacPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_CIPHER_LIST, m_ciphers);
    DDX_Control(exchange, IDC_MAC_LIST, m_macs);
    // PrepareCtrl names the control that the next check concerns, hence one call before each
    // check. Both checks come before either setting is written, so a failure that throws, as in
    // MFC, leaves both settings as they were.
    exchange->PrepareCtrl(IDC_CIPHER_LIST);
    DDV_AtLeastOneChecked(exchange, u"You must select at least one cipher.", m_ciphers);
    exchange->PrepareCtrl(IDC_MAC_LIST);
    DDV_AtLeastOneChecked(exchange, u"You must select at least one MAC.", m_macs);
    if (!exchange->m_bSaveAndValidate)
        return;
    VUnicodeString ciphers;
    ReadAlgorithmList(m_ciphers, ciphers);
    m_config->m_serverToClientCiphers.Set(ciphers);
    VUnicodeString macs;
    ReadAlgorithmList(m_macs, macs);
    m_config->m_serverToClientMacs.Set(macs);
}

BOOL CipherMacPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != CLBN_CHKCHANGE)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    if (LOWORD(wParam) == IDC_CIPHER_LIST)
        OnCheckChange(m_ciphers, MSG_PANEL_CIPHER_NONE);
    else if (LOWORD(wParam) == IDC_MAC_LIST)
        OnCheckChange(m_macs, MSG_PANEL_MAC_NONE);
    return TRUE;
}

void CipherMacPage::OnCheckChange(CCheckListBox& list, DWORD warning)
{
    const int selected = list.GetCurSel();
    // The selected row is taken to be the one whose tick has just changed. Clearing "None" gives
    // no warning, and the warning does not undo the tick.
    if (selected >= 0 && list.GetText(selected) == u"None" && list.GetCheck(selected) == BST_CHECKED)
    {
        VReportMessageParams message(warning);
        VMessageBox(this, &message, MB_OK);
    }
    OnChange();
}
