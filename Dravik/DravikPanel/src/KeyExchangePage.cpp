/*
 * Builds the Qt controls of the key exchange page and carries three settings between them and
 * CorvaneConfig: the method list, the re-exchange flag and the interval. The constructor reads
 * flag and interval, OnInitDialog fills the list, and DoDataExchange writes all three back once
 * its checks have passed. The config counts the interval in seconds and the page in minutes, so
 * both ends convert. OnCommand turns edits into OnChange calls.
 */
#include "KeyExchangePage.h"

#include "Config/CorvaneConfig.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "SSH2/Algorithms.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

namespace
{
// Limits for both the spin button and the check in DoDataExchange. The upper one is a week, 7 * 24
// * 60 minutes; times 60 it is 604800 seconds, which fits the int the config takes.
constexpr unsigned int kFewestMinutes = 10;
constexpr unsigned int kMostMinutes = 10080;

void BuildKeyExchangePage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* algorithms = new QGroupBox(QStringLiteral("&Algorithms"), window);
    auto* listLayout = new QVBoxLayout(algorithms);
    auto* list = new QListWidget(algorithms);
    SetDlgCtrlID(list, IDC_KEX_LIST);
    listLayout->addWidget(list);
    layout->addWidget(algorithms);
    auto* reExchange = new QGroupBox(QStringLiteral("&Re-exchange"), window);
    auto* grid = new QGridLayout(reExchange);
    auto* check = new QCheckBox(QStringLiteral("&Enable key re-exchange"), reExchange);
    SetDlgCtrlID(check, IDC_REEXCHANGE_CHECK);
    grid->addWidget(check, 0, 0, 1, 2);
    auto* label = new QLabel(QStringLiteral("&Key re-exchange interval (in minutes):"), reExchange);
    SetDlgCtrlID(label, IDC_REEXCHANGE_LABEL);
    auto* edit = new QLineEdit(reExchange);
    SetDlgCtrlID(edit, IDC_REEXCHANGE_INTERVAL);
    label->setBuddy(edit);
    QWidget* spin = CSpinButtonCtrl::CreateSpinButton(reExchange, edit);
    SetDlgCtrlID(spin, IDC_REEXCHANGE_SPIN);
    grid->addWidget(label, 1, 0);
    grid->addWidget(edit, 1, 1);
    grid->addWidget(spin, 1, 2);
    layout->addWidget(reExchange);
}
// 1054 must stay equal to IDD_KEY_EXCHANGE_PAGE, the id the constructor hands to the base class.
DRAVIK_DIALOG_TEMPLATE(1054, u"Key Exchange\nKey Exchange Options", WS_CHILD, BuildKeyExchangePage);
} // namespace

// The division keeps whole minutes only: 5400 stored seconds show as 90, while 650 show as 10 and
// are saved back as 600.
KeyExchangePage::KeyExchangePage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_KEY_EXCHANGE_PAGE), m_config(config),
      m_intervalMinutes(static_cast<unsigned int>(config->m_keyReExchangeTimeout.GetValue()) / 60),
      m_reExchange(config->m_enableKeyReExchangeCompatibility.GetValue())
{
}

BOOL KeyExchangePage::OnInitDialog()
{
    // The base call comes first: m_methods is attached by DDX_Control in DoDataExchange, and the
    // list must be attached before it is filled.
    VPropertyTreePage::OnInitDialog();
    FillAlgorithmList(m_methods, SSH2::GetKeyExchangeMethod, SSH2::GetKeyExchangeMethodDisplay);
    ApplyAlgorithmSetting(m_methods, m_config->m_keyExchangeMethods.GetValue());
    m_methods.SetCurSel(0);
    m_spin.Attach(FindDlgItem(GetWidget(), IDC_REEXCHANGE_SPIN));
    m_spin.SetRange32(static_cast<int>(kFewestMinutes), static_cast<int>(kMostMinutes));
    UpdateEnabling();
    return TRUE;
}

void KeyExchangePage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_REEXCHANGE_CHECK, m_reExchange);
    VDDX_EnabledText(exchange, IDC_REEXCHANGE_INTERVAL, m_intervalMinutes);
    // With the box unticked the interval goes unchecked, so a number out of range cannot block the
    // page.
    if (m_reExchange)
        DDV_MinMaxUInt(exchange, m_intervalMinutes, kFewestMinutes, kMostMinutes);
    DDX_Control(exchange, IDC_KEX_LIST, m_methods);
    // A server that offers no key exchange cannot be connected to.
    exchange->PrepareCtrl(IDC_KEX_LIST);
    DDV_AtLeastOneChecked(exchange, u"You must select at least one key exchange method.", m_methods);
    if (!exchange->m_bSaveAndValidate)
        return;
    m_config->m_enableKeyReExchangeCompatibility.Set(m_reExchange);
    m_config->m_keyReExchangeTimeout.Set(static_cast<int>(m_intervalMinutes * 60));
    VUnicodeString methods;
    ReadAlgorithmList(m_methods, methods);
    m_config->m_keyExchangeMethods.Set(methods);
}

BOOL KeyExchangePage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (id == IDC_REEXCHANGE_CHECK && code == BN_CLICKED)
        UpdateEnabling();
    else if (id == IDC_KEX_LIST && code == CLBN_CHKCHANGE)
    {
        // Without a current row a tick is not reported as a change; OnInitDialog selects row 0
        // only after applying the stored ticks.
        if (m_methods.GetCurSel() >= 0)
            OnChange();
    }
    else if (id == IDC_REEXCHANGE_INTERVAL && code == EN_CHANGE)
        OnChange();
    else
        return VPropertyTreePage::OnCommand(wParam, lParam);
    return TRUE;
}

void KeyExchangePage::UpdateEnabling()
{
    const BOOL enabled = IsBoxTicked(this, IDC_REEXCHANGE_CHECK) ? TRUE : FALSE;
    for (int id : {IDC_REEXCHANGE_LABEL, IDC_REEXCHANGE_INTERVAL, IDC_REEXCHANGE_SPIN})
        if (CWnd* control = GetDlgItem(id))
            control->EnableWindow(enabled);
    OnChange();
}
