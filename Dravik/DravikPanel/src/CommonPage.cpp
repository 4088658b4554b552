#include "CommonPage.h"

#include "Config/CorvaneConfig.h"
#include "Mfc/CWnd.h"
#include "PanelKit/DataExchange.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace
{
constexpr int kMostMinutesOrConnections = 43200;

void BuildCommonPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* options = new QGroupBox(QStringLiteral("&Server options"), window);
    auto* grid = new QGridLayout(options);
    auto addRow = [&](int row, const char* check, int checkId, int editId, const char* unit) {
        auto* box = new QCheckBox(QString::fromUtf8(check), options);
        SetDlgCtrlID(box, checkId);
        auto* edit = new QLineEdit(options);
        SetDlgCtrlID(edit, editId);
        grid->addWidget(box, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(new QLabel(QString::fromUtf8(unit), options), row, 2);
    };
    addRow(0, "Disconnect &idle sessions after", IDC_IDLE_TIMEOUT_CHECK, IDC_IDLE_TIMEOUT, "minutes");
    addRow(1, "&Do not allow more than", IDC_CONNECTION_LIMIT_CHECK, IDC_CONNECTION_LIMIT, "connections per user");
    layout->addWidget(options);
    auto* throughput = new QGroupBox(QStringLiteral("Server throughput"), window);
    auto* row = new QGridLayout(throughput);
    auto* bandwidth = new QLineEdit(throughput);
    SetDlgCtrlID(bandwidth, IDC_BANDWIDTH_LIMIT);
    auto* label = new QLabel(QStringLiteral("&Bandwidth limit:"), throughput);
    label->setBuddy(bandwidth);
    row->addWidget(label, 0, 0);
    row->addWidget(bandwidth, 0, 1);
    row->addWidget(new QLabel(QStringLiteral("KB/second (0 is unlimited)"), throughput), 0, 2);
    layout->addWidget(throughput);
    layout->addStretch();
}
DRAVIK_DIALOG_TEMPLATE(1002, u"Common\nCommon Server Options", WS_CHILD, BuildCommonPage);
} // namespace

CommonPage::CommonPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_COMMON_PAGE), m_config(config),
      m_idleTimeoutEnabled(config->m_enableIdleTimeout.GetValue()),
      m_idleMinutes(static_cast<int>(config->m_idleTimeout.GetValue() / 60)),
      m_connectionLimitEnabled(config->m_maximumConnectionsPerUser.GetValue() != 0),
      m_connectionLimit(m_connectionLimitEnabled ? static_cast<int>(config->m_maximumConnectionsPerUser.GetValue()) : 1),
      m_bandwidthLimit(config->m_bandwidthLimit.GetValue())
{
}

BOOL CommonPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    UpdateEnabling();
    return TRUE;
}

void CommonPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_IDLE_TIMEOUT_CHECK, m_idleTimeoutEnabled);
    VDDX_EnabledText(exchange, IDC_IDLE_TIMEOUT, m_idleMinutes);
    if (m_idleTimeoutEnabled)
        DDV_MinMaxInt(exchange, m_idleMinutes, 1, kMostMinutesOrConnections);
    DDX_Check(exchange, IDC_CONNECTION_LIMIT_CHECK, m_connectionLimitEnabled);
    VDDX_EnabledText(exchange, IDC_CONNECTION_LIMIT, m_connectionLimit);
    if (m_connectionLimitEnabled)
        DDV_MinMaxInt(exchange, m_connectionLimit, 1, kMostMinutesOrConnections);
    DDX_Text(exchange, IDC_BANDWIDTH_LIMIT, m_bandwidthLimit);
    if (!exchange->m_bSaveAndValidate)
        return;
    m_config->m_maximumConnectionsPerUser.Set(m_connectionLimitEnabled ? static_cast<unsigned int>(m_connectionLimit) : 0u);
    m_config->m_enableIdleTimeout.Set(m_idleTimeoutEnabled);
    m_config->m_idleTimeout.Set(m_idleMinutes * 60);
    m_config->m_bandwidthLimit.Set(m_bandwidthLimit);
}

BOOL CommonPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (code == BN_CLICKED && (id == IDC_IDLE_TIMEOUT_CHECK || id == IDC_CONNECTION_LIMIT_CHECK))
    {
        UpdateEnabling();
        OnChange();
        return TRUE;
    }
    if (code == EN_CHANGE && (id == IDC_IDLE_TIMEOUT || id == IDC_CONNECTION_LIMIT || id == IDC_BANDWIDTH_LIMIT))
    {
        OnChange();
        return TRUE;
    }
    return VPropertyTreePage::OnCommand(wParam, lParam);
}

void CommonPage::UpdateEnabling()
{
    auto ticked = [this](int id) {
        auto* box = qobject_cast<QCheckBox*>(FindDlgItem(GetWidget(), id));
        return box != nullptr && box->isChecked();
    };
    if (CWnd* edit = GetDlgItem(IDC_IDLE_TIMEOUT))
        edit->EnableWindow(ticked(IDC_IDLE_TIMEOUT_CHECK));
    if (CWnd* edit = GetDlgItem(IDC_CONNECTION_LIMIT))
        edit->EnableWindow(ticked(IDC_CONNECTION_LIMIT_CHECK));
}
