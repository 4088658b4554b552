/*
 * Edits the idle timeout, the connection limit and the bandwidth limit, and shows and switches the
 * server's services. The constructor copies the settings from the configuration, and the saving
 * half of DoDataExchange writes them back after the range checks. The service rows work apart from
 * that: RefreshServiceStatus, repeated by a timer while the page is active, queries the services
 * and records in m_serviceNames which one a row shows. OnServiceButton uses those names to start
 * or stop a service at once, without waiting for the page to be saved.
 */
#include "CommonPage.h"

#include "DravikPanelMessages.h"
#include "ServerControlPanelApp.h"

#include "Config/CorvaneConfig.h"
#include "Core/VPath.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CSpinButtonCtrl.h"
#include "Mfc/CWnd.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VMessageBox.h"
#include "Win32/Process.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace
{
// The upper end of both ranges, for the spin buttons and for the checks in DoDataExchange. As
// minutes it gives 43200 * 60 = 2592000 seconds, which fits the int product stored there.
constexpr int kMostMinutesOrConnections = 43200;
constexpr int kStatusPeriodMilliseconds = 10000;
// Indexed by row, not by service: which service a row stands for is settled anew at each refresh.
constexpr int kRowButtons[3] = {IDC_SERVICE_BUTTON_1, IDC_SERVICE_BUTTON_2, IDC_SERVICE_BUTTON_3};
constexpr int kRowStates[3] = {IDC_SERVICE_STATE_1, IDC_SERVICE_STATE_2, IDC_SERVICE_STATE_3};

struct ServiceTexts
{
    const WCHAR* serviceName;
    const WCHAR* start;
    const WCHAR* stop;
    const WCHAR* stopped;
    const WCHAR* started;
    const WCHAR* pending;
};

constexpr ServiceTexts kSsh2Texts {nullptr, u"Start SSH2 S&ervice", u"Stop SSH2 S&ervice",
                                   u"The Dravik SSH2 service is stopped.", u"The Dravik SSH2 service is started.",
                                   u"The Dravik service is pending."};
constexpr ServiceTexts kFtpsTexts {u"DravikFTPS", u"Start &FTPS Service", u"Stop &FTPS Service",
                                   u"The Dravik FTPS service is stopped.", u"The Dravik FTPS service is started.",
                                   u"The Dravik FTPS service is pending."};
constexpr ServiceTexts kHttpsTexts {u"DravikHTTPS", u"Start &HTTPS Service", u"Stop &HTTPS Service",
                                    u"The Dravik HTTPS service is stopped.", u"The Dravik HTTPS service is started.",
                                    u"The Dravik HTTPS service is pending."};

// The button's and the state's texts for a state; both empty for the states the page has no words for.
void TextsForState(const ServiceTexts& texts, DWORD state, const WCHAR*& button, const WCHAR*& shown)
{
    button = shown = u"";
    // The Win32 service states begin with SERVICE_STOPPED, which is 1, so 0 is free to mean that
    // no state was obtained.
    if (state == 0)
        button = shown = u"Service unavailable";
    else if (state == SERVICE_STOPPED)
        button = texts.start, shown = texts.stopped;
    else if (state == SERVICE_RUNNING)
        button = texts.stop, shown = texts.started;
    else if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        button = u"Pending", shown = texts.pending;
}

void BuildCommonPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* options = new QGroupBox(QStringLiteral("&Server options"), window);
    auto* grid = new QGridLayout(options);
    auto addRow = [&](int row, const char* check, int checkId, int editId, int spinId, const char* unit) {
        auto* box = new QCheckBox(QString::fromUtf8(check), options);
        SetDlgCtrlID(box, checkId);
        auto* edit = new QLineEdit(options);
        SetDlgCtrlID(edit, editId);
        QWidget* spin = CSpinButtonCtrl::CreateSpinButton(options, edit);
        SetDlgCtrlID(spin, spinId);
        grid->addWidget(box, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(spin, row, 2);
        grid->addWidget(new QLabel(QString::fromUtf8(unit), options), row, 3);
    };
    addRow(0, "Disconnect &idle sessions after", IDC_IDLE_TIMEOUT_CHECK, IDC_IDLE_TIMEOUT, IDC_IDLE_TIMEOUT_SPIN,
           "minutes");
    addRow(1, "&Do not allow more than", IDC_CONNECTION_LIMIT_CHECK, IDC_CONNECTION_LIMIT, IDC_CONNECTION_LIMIT_SPIN,
           "connections per user");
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
    auto* monitor = new QGroupBox(QStringLiteral("Server monitor"), window);
    auto* monitorRow = new QHBoxLayout(monitor);
    auto* launch = new QPushButton(QStringLiteral("&Launch Dravik Monitor"), monitor);
    SetDlgCtrlID(launch, IDC_LAUNCH_MONITOR);
    monitorRow->addWidget(launch);
    monitorRow->addStretch();
    layout->addWidget(monitor);
    // One frame whose unused rows are hidden: it shrinks to the rows in use.
    auto* services = new QGroupBox(QStringLiteral("Service control"), window);
    SetDlgCtrlID(services, IDC_SERVICE_FRAME);
    auto* rows = new QGridLayout(services);
    // Must hold the same ids in the same order as kRowButtons and kRowStates, through which the
    // page later finds these controls. The row of the loop below hides the grid layout of that
    // name above.
    const int ids[3][2] = {{IDC_SERVICE_BUTTON_1, IDC_SERVICE_STATE_1},
                           {IDC_SERVICE_BUTTON_2, IDC_SERVICE_STATE_2},
                           {IDC_SERVICE_BUTTON_3, IDC_SERVICE_STATE_3}};
    for (int row = 0; row < 3; ++row)
    {
        auto* button = new QPushButton(QStringLiteral("S&ervice Unavailable"), services);
        SetDlgCtrlID(button, ids[row][0]);
        auto* state = new QLabel(QStringLiteral("Service state"), services);
        SetDlgCtrlID(state, ids[row][1]);
        rows->addWidget(button, row, 0);
        rows->addWidget(state, row, 1);
    }
    layout->addWidget(services);
    layout->addStretch();
}
DRAVIK_DIALOG_TEMPLATE(1002, u"Common\nCommon Server Options", WS_CHILD, BuildCommonPage);
} // namespace

// A stored connection limit of 0 means no limit: the box starts off and the edit gets 1, the
// lowest value the range check accepts once the box is ticked. A stored 5 gives a ticked box and
// 5. m_connectionLimit reads m_connectionLimitEnabled, so the class must declare the flag first,
// as members are initialised in declaration order. The idle timeout is stored in seconds and
// edited in minutes: 600 becomes 10.
CommonPage::CommonPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_COMMON_PAGE), m_config(config),
      m_idleTimeoutEnabled(config->m_enableIdleTimeout.GetValue()),
      m_idleMinutes(static_cast<int>(config->m_idleTimeout.GetValue() / 60)),
      m_connectionLimitEnabled(config->m_maximumConnectionsPerUser.GetValue() != 0),
      m_connectionLimit(m_connectionLimitEnabled ? static_cast<int>(config->m_maximumConnectionsPerUser.GetValue()) : 1),
      m_bandwidthLimit(config->m_bandwidthLimit.GetValue())
{
    // The timer is a member, so the connection ends with the page and the captured pointer does
    // not outlive it.
    QObject::connect(&m_statusTimer, &QTimer::timeout, [this] { RefreshServiceStatus(); });
}

BOOL CommonPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    for (const int id : {IDC_IDLE_TIMEOUT_SPIN, IDC_CONNECTION_LIMIT_SPIN})
    {
        CSpinButtonCtrl& spin = id == IDC_IDLE_TIMEOUT_SPIN ? m_idleSpin : m_connectionLimitSpin;
        spin.Attach(FindDlgItem(GetWidget(), id));
        spin.SetRange32(1, kMostMinutesOrConnections);
    }
    // UpdateEnabling reads the check boxes themselves, so it has to follow the base call, whose
    // first exchange sets them.
    UpdateEnabling();
    RefreshServiceStatus();
    return TRUE;
}

int CommonPage::OnSetActive()
{
    const int result = VPropertyTreePage::OnSetActive();
    // The first tick comes only after ten seconds, so the rows are also refreshed at once.
    m_statusTimer.start(kStatusPeriodMilliseconds);
    RefreshServiceStatus();
    return result;
}

int CommonPage::OnKillActive()
{
    // No polling goes on while another page is shown; OnSetActive starts the timer again.
    m_statusTimer.stop();
    return VPropertyTreePage::OnKillActive();
}

void CommonPage::RefreshServiceStatus()
{
    if (GetWidget() == nullptr)
        return;
    int used = 0;
    for (const ServiceTexts* texts : {&kSsh2Texts, &kFtpsTexts, &kHttpsTexts})
    {
        const WCHAR* name = texts->serviceName != nullptr ? texts->serviceName : GetProductServiceName();
        // Each service is asked afresh: the handles of the last one are not this one's.
        m_services.Close();
        const DWORD state = m_services.QueryState(name);
        // A service without a state gets no row, except SSH2, which keeps the first row and is
        // shown there as unavailable and disabled. Only filled rows advance the counter: with FTPS
        // absent and HTTPS running, SSH2 takes row 0, HTTPS takes row 1, and the loop at the end
        // hides row 2.
        if (state == 0 && texts != &kSsh2Texts)
            continue;
        const WCHAR* buttonText = nullptr;
        const WCHAR* stateText = nullptr;
        TextsForState(*texts, state, buttonText, stateText);
        for (int id : {kRowButtons[used], kRowStates[used]})
        {
            CWnd* control = GetDlgItem(id);
            control->SetWindowText(id == kRowButtons[used] ? buttonText : stateText);
            control->ShowWindow(SW_SHOW);
            control->EnableWindow(state != 0);
        }
        m_serviceNames[used++] = name;
    }
    m_services.Close();
    // An earlier refresh may have found more services, so the rows left over are hidden and lose
    // their names.
    for (int row = used; row < 3; ++row)
    {
        GetDlgItem(kRowButtons[row])->ShowWindow(SW_HIDE);
        GetDlgItem(kRowStates[row])->ShowWindow(SW_HIDE);
        m_serviceNames[row] = u"";
    }
}

void CommonPage::OnServiceButton(int row)
{
    // Qt stacks override cursors, so this call needs its restore at the end, and no path in
    // between may return early.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const WCHAR* name = m_serviceNames[row];
    m_services.Close();
    // The state is queried again because the row may be some seconds old. This answer, not the
    // button's text, decides between stopping and starting; in a pending or other state the click
    // only refreshes the rows.
    const DWORD state = m_services.QueryState(name);
    if (state == SERVICE_RUNNING)
        m_services.StopAndWait(name);
    else if (state == SERVICE_STOPPED)
        m_services.StartAndWait(name);
    m_services.Close();
    RefreshServiceStatus();
    QApplication::restoreOverrideCursor();
}

void CommonPage::LaunchMonitor()
{
    const std::u16string path = std::u16string(VGetModuleDirectory()) + u"/DravikMonitor";
    // CreateProcessW may write into its command line, so it gets a modifiable copy and not the
    // path itself.
    std::u16string commandLine = path;
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process))
    {
        // Closing the handles does not end the monitor; it only gives up this process's hold on
        // it.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return;
    }
    VReportMessageParams failed(MSG_PANEL_CANNOT_START);
    failed.AddString(path.c_str());
    VMessageBox(this, &failed, MB_OK);
}

void CommonPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_IDLE_TIMEOUT_CHECK, m_idleTimeoutEnabled);
    VDDX_EnabledText(exchange, IDC_IDLE_TIMEOUT, m_idleMinutes);
    // The DDX_Check above must come first, since it brings the flag up to date when saving. With
    // the box off the minutes are not range checked.
    if (m_idleTimeoutEnabled)
        DDV_MinMaxInt(exchange, m_idleMinutes, 1, kMostMinutesOrConnections);
    DDX_Check(exchange, IDC_CONNECTION_LIMIT_CHECK, m_connectionLimitEnabled);
    VDDX_EnabledText(exchange, IDC_CONNECTION_LIMIT, m_connectionLimit);
    if (m_connectionLimitEnabled)
        DDV_MinMaxInt(exchange, m_connectionLimit, 1, kMostMinutesOrConnections);
    DDX_Text(exchange, IDC_BANDWIDTH_LIMIT, m_bandwidthLimit);
    if (!exchange->m_bSaveAndValidate)
        return;
    // An unticked limit is stored as 0, so its number is not kept for the next time. The idle
    // timeout has a flag of its own and its minutes are stored even when it is off; 10 minutes
    // become 600 seconds.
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
    // The service buttons and the monitor button act at once and change no setting, so unlike the
    // boxes and edits they do not call OnChange.
    if (code == BN_CLICKED)
        for (int row = 0; row < 3; ++row)
            if (id == kRowButtons[row])
            {
                OnServiceButton(row);
                return TRUE;
            }
    if (code == BN_CLICKED && id == IDC_LAUNCH_MONITOR)
    {
        LaunchMonitor();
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
    // Reads the box on the screen and not the member flag, which a click does not change until the
    // next saving exchange. A box that is not found counts as unticked.
    auto ticked = [this](int id) {
        auto* box = qobject_cast<QCheckBox*>(FindDlgItem(GetWidget(), id));
        return box != nullptr && box->isChecked();
    };
    for (const int id : {IDC_IDLE_TIMEOUT, IDC_IDLE_TIMEOUT_SPIN})
        if (CWnd* control = GetDlgItem(id))
            control->EnableWindow(ticked(IDC_IDLE_TIMEOUT_CHECK));
    for (const int id : {IDC_CONNECTION_LIMIT, IDC_CONNECTION_LIMIT_SPIN})
        if (CWnd* control = GetDlgItem(id))
            control->EnableWindow(ticked(IDC_CONNECTION_LIMIT_CHECK));
}
