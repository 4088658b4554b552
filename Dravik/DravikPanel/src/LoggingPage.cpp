/*
 * Shows the logging settings and writes them back: topics for the log file and the event log, the
 * log folder and its retention, the W3C format and the syslog server. The constructor copies the
 * configuration into members, and DoDataExchange moves those to and from the controls. On saving,
 * the configuration is written only after the checks have passed, and a shorter retention first
 * offers to delete old files. OnCommand keeps the dependent fields enabled or disabled and reports
 * changes.
 */
#include "LoggingPage.h"

#include "DravikPanelMessages.h"
#include "PageHelpers.h"

#include "Config/CorvaneConfig.h"
#include "Core/VSettingText.h"
#include "IO/VReportMessageParams.h"
#include "IO/VW3CFileDestination.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VMessageBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace
{
// The spin button and the check on saving share these limits. The lowest is 1 because a stored 0
// means that retention is off.
constexpr unsigned int kFewestDays = 1;
constexpr unsigned int kMostDays = 43200;
// Days shown while retention is off.
constexpr unsigned int kDefaultDays = 90;
constexpr unsigned int kHighestPort = 65535;

// Ties a topic's label to its two check boxes and, through member pointers, to the two settings
// behind them, so that loops can handle the topics without naming them.
struct Topic
{
    const char* text;
    int logId;
    int eventLogId;
    VProfile<bool> CorvaneConfig::*log;
    VProfile<bool> CorvaneConfig::*eventLog;
};

// The row number is also the index into m_logTopics and m_eventLogTopics. A new topic needs
// kTopicCount raised with it: with too many rows the array does not compile, and with too few the
// last ones hold null member pointers, which the loops would follow.
constexpr Topic kTopics[LoggingPage::kTopicCount] = {
    {"&Errors", 1006, 1027, &CorvaneConfig::m_logTopicError, &CorvaneConfig::m_eventLogTopicError},
    {"&Warnings", 1007, 1028, &CorvaneConfig::m_logTopicWarning, &CorvaneConfig::m_eventLogTopicWarning},
    {"&Informational", 1008, 1029, &CorvaneConfig::m_logTopicInfo, &CorvaneConfig::m_eventLogTopicInfo},
    {"Co&nnection", 1009, 1031, &CorvaneConfig::m_logTopicConnection, &CorvaneConfig::m_eventLogTopicConnection},
    {"&Authentication", 1010, 1032, &CorvaneConfig::m_logTopicAuthentication,
     &CorvaneConfig::m_eventLogTopicAuthentication},
    {"&SFTP", 1013, 1033, &CorvaneConfig::m_logTopicSftp, &CorvaneConfig::m_eventLogTopicSftp},
    {"&Port Forward", 1011, 1034, &CorvaneConfig::m_logTopicForward, &CorvaneConfig::m_eventLogTopicForward},
    {"&Debug", 1012, 1035, &CorvaneConfig::m_logTopicDebug, &CorvaneConfig::m_eventLogTopicDebug},
    {"&LSA authentication module", 1014, 1036, &CorvaneConfig::m_logTopicLsa, &CorvaneConfig::m_eventLogTopicLsa},
    {"&FTPS", 1015, 1037, &CorvaneConfig::m_logTopicFtps, &CorvaneConfig::m_eventLogTopicFtps},
    {"&HTTPS", 1017, 1038, &CorvaneConfig::m_logTopicHttps, &CorvaneConfig::m_eventLogTopicHttps},
};

// Makes either column from the same table, so both list the topics in the same order; the flag
// only picks which of the two ids a box gets.
QGroupBox* TopicColumn(QWidget* window, const char* title, bool eventLog)
{
    auto* group = new QGroupBox(QString::fromUtf8(title), window);
    auto* column = new QVBoxLayout(group);
    for (const Topic& topic : kTopics)
    {
        auto* box = new QCheckBox(QString::fromUtf8(topic.text), group);
        SetDlgCtrlID(box, eventLog ? topic.eventLogId : topic.logId);
        column->addWidget(box);
    }
    return group;
}

void BuildLoggingPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* columns = new QHBoxLayout;
    columns->addWidget(TopicColumn(window, "L&og file messages", false));
    columns->addWidget(TopicColumn(window, "E&vent log messages", true));
    layout->addLayout(columns);

    auto* files = new QGroupBox(QStringLiteral("Log file folde&r"), window);
    auto* grid = new QGridLayout(files);
    auto* folder = new QLineEdit(files);
    SetDlgCtrlID(folder, IDC_LOG_FOLDER);
    auto* browse = new QPushButton(QStringLiteral("..."), files);
    SetDlgCtrlID(browse, IDC_LOG_BROWSE);
    grid->addWidget(folder, 0, 0, 1, 3);
    grid->addWidget(browse, 0, 3);
    auto* retention = new QCheckBox(QStringLiteral("Auto&matically delete log files older than"), files);
    SetDlgCtrlID(retention, IDC_LOG_RETENTION_CHECK);
    auto* days = new QLineEdit(files);
    SetDlgCtrlID(days, IDC_LOG_RETENTION_DAYS);
    // The spin button is created for the days edit; its range is set later, in OnInitDialog.
    QWidget* spin = CSpinButtonCtrl::CreateSpinButton(files, days);
    SetDlgCtrlID(spin, IDC_LOG_RETENTION_SPIN);
    auto* unit = new QLabel(QStringLiteral("days."), files);
    SetDlgCtrlID(unit, IDC_LOG_RETENTION_UNIT);
    grid->addWidget(retention, 1, 0);
    grid->addWidget(days, 1, 1);
    grid->addWidget(spin, 1, 2);
    grid->addWidget(unit, 1, 3);
    auto* w3c = new QCheckBox(QStringLiteral("&Use W3C log file format"), files);
    SetDlgCtrlID(w3c, IDC_LOG_W3C);
    grid->addWidget(w3c, 2, 0, 1, 4);
    layout->addWidget(files);

    auto* syslog = new QGroupBox(QStringLiteral("Syslo&g options"), window);
    auto* row = new QGridLayout(syslog);
    auto* setting = new QComboBox(syslog);
    // The position of an item is the stored setting: 0 disabled, 1 UDP, 2 TCP. Reordering the
    // items would change the meaning of configurations already saved.
    setting->addItems({QStringLiteral("Disabled"), QStringLiteral("Log to syslog (UDP)"),
                       QStringLiteral("Log to syslog (TCP)")});
    SetDlgCtrlID(setting, IDC_SYSLOG_SETTING);
    row->addWidget(setting, 0, 0, 1, 2);
    auto* hostLabel = new QLabel(QStringLiteral("&Hostname:"), syslog);
    SetDlgCtrlID(hostLabel, IDC_SYSLOG_HOST_LABEL);
    auto* host = new QLineEdit(syslog);
    SetDlgCtrlID(host, IDC_SYSLOG_HOST);
    hostLabel->setBuddy(host);
    auto* portLabel = new QLabel(QStringLiteral("&Port:"), syslog);
    SetDlgCtrlID(portLabel, IDC_SYSLOG_PORT_LABEL);
    auto* port = new QLineEdit(syslog);
    SetDlgCtrlID(port, IDC_SYSLOG_PORT);
    // This keeps out anything but digits, yet lets an empty text or 99999 through; the range is
    // checked on saving. The edit is the validator's parent and deletes it.
    port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port));
    portLabel->setBuddy(port);
    row->addWidget(hostLabel, 1, 0);
    row->addWidget(host, 1, 1);
    row->addWidget(portLabel, 2, 0);
    row->addWidget(port, 2, 1);
    layout->addWidget(syslog);
    layout->addStretch();
}
DRAVIK_DIALOG_TEMPLATE(1003, u"Logging\nEvent Logging Options", WS_CHILD, BuildLoggingPage);
} // namespace

// The days depend on m_retention, so that member must be declared before m_days. A stored 30 opens
// ticked with 30, a stored 0 opens unticked with 90 in the field.
LoggingPage::LoggingPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_LOGGING_PAGE), m_config(config), m_folder(config->m_logFolder.GetValue()),
      m_retention(config->m_logFilesMaintained.GetValue() != 0),
      m_days(m_retention ? static_cast<unsigned int>(config->m_logFilesMaintained.GetValue()) : kDefaultDays),
      m_w3c(config->m_useW3cLogging.GetValue()), m_syslogSetting(config->m_syslogSetting.GetValue())
{
    for (int i = 0; i < kTopicCount; ++i)
    {
        m_logTopics[i] = (config->*kTopics[i].log).GetValue();
        m_eventLogTopics[i] = (config->*kTopics[i].eventLog).GetValue();
    }
    // The stored server is one text with host and port, split here and joined again on saving. The
    // port starts at 0 in case the parser sets none.
    std::uint16_t port = 0;
    VParseSyslogServerAddress(config->m_syslogServer.GetValue(), m_syslogHost, port);
    m_syslogPort = port;
}

// The base call comes first because it fills the controls, and UpdateEnabling reads their state.
BOOL LoggingPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    m_spin.Attach(FindDlgItem(GetWidget(), IDC_LOG_RETENTION_SPIN));
    m_spin.SetRange32(static_cast<int>(kFewestDays), static_cast<int>(kMostDays));
    UpdateEnabling();
    AddAutoComplete(GetDlgItem(IDC_LOG_FOLDER), true);
    return TRUE;
}

// Runs in both directions. A failed check leaves by an exception, as in MFC, so the Set calls in
// the second half are reached only with values that passed.
void LoggingPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    for (int i = 0; i < kTopicCount; ++i)
    {
        DDX_Check(exchange, kTopics[i].logId, m_logTopics[i]);
        DDX_Check(exchange, kTopics[i].eventLogId, m_eventLogTopics[i]);
    }
    DDX_Text(exchange, IDC_LOG_FOLDER, m_folder);
    DDX_Check(exchange, IDC_LOG_RETENTION_CHECK, m_retention);
    VDDX_EnabledText(exchange, IDC_LOG_RETENTION_DAYS, m_days);
    // The limits apply only while retention is ticked, so a leftover number in the disabled field
    // cannot block saving.
    if (m_retention)
        DDV_MinMaxUInt(exchange, m_days, kFewestDays, kMostDays);
    DDX_CBIndex(exchange, IDC_SYSLOG_SETTING, m_syslogSetting);
    // Loading always fills host and port, even with syslog disabled. Saving with it disabled skips
    // both fields: the members keep their earlier values, an empty host is no error, and the
    // server text written below still holds the former address.
    if (m_syslogSetting != 0 || !exchange->m_bSaveAndValidate)
    {
        DDX_Text(exchange, IDC_SYSLOG_HOST, m_syslogHost);
        if (exchange->m_bSaveAndValidate && m_syslogHost.IsEmpty())
        {
            VReportMessageParams empty(MSG_PANEL_SYSLOG_HOST_EMPTY);
            VMessageBox(this, &empty, MB_OK);
            // Names the host edit as the field that Fail returns the focus to.
            exchange->PrepareEditCtrl(IDC_SYSLOG_HOST);
            exchange->Fail();
        }
        DDX_Text(exchange, IDC_SYSLOG_PORT, m_syslogPort);
        DDV_MinMaxUInt(exchange, m_syslogPort, 0, kHighestPort);
    }
    DDX_Check(exchange, IDC_LOG_W3C, m_w3c);
    if (!exchange->m_bSaveAndValidate)
        return;
    // From here on only saving continues, with the checks behind it.
    for (int i = 0; i < kTopicCount; ++i)
    {
        (m_config->*kTopics[i].log).Set(m_logTopics[i]);
        (m_config->*kTopics[i].eventLog).Set(m_eventLogTopics[i]);
    }
    m_config->m_logFolder.Set(m_folder);
    // The old value has to be read before it is overwritten below. Going from 90 days to 30 asks,
    // from 90 to 120 does not, and from 0, where nothing was deleted before, any number of days
    // asks.
    const unsigned long stored = m_config->m_logFilesMaintained.GetValue();
    if (m_retention && (stored == 0 || m_days < stored))
        OfferToDeleteOldLogFiles();
    m_config->m_logFilesMaintained.Set(m_retention ? m_days : 0ul);
    m_config->m_useW3cLogging.Set(m_w3c);
    m_config->m_syslogSetting.Set(m_syslogSetting);
    // An IPv6 host goes in brackets, so that its colons are not taken for the port's.
    VUnicodeString server;
    // Host "loghost" with port 514 gives "loghost:514", and "fe80::1" gives "[fe80::1]:514". The
    // constructor takes this text apart again when the page is next created.
    server.Format(m_syslogHost.Find(u':') >= 0 ? u"[%1]:%2!d!" : u"%1:%2!d!", static_cast<const WCHAR*>(m_syslogHost),
                  static_cast<int>(m_syslogPort));
    m_config->m_syslogServer.Set(server);
}

// The answer affects only the files that exist now. The caller stores the new retention whether or
// not the user agrees.
void LoggingPage::OfferToDeleteOldLogFiles()
{
    VReportMessageParams question(MSG_PANEL_DELETE_OLD_LOGS);
    question.AddFormatted(u"%1!u!", m_days);
    if (VMessageBox(this, &question, MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
        return;
    // The folder typed on the page counts, saved or not; the FTPS service keeps its logs there under its prefix.
    PurgeOldLogFiles(u"", m_folder, m_days);
    PurgeOldLogFiles(u"FTPS ", m_folder, m_days);
}

BOOL LoggingPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // These two controls also change which fields are enabled, so they must be caught before the
    // general branch for clicks and edits, which only reports a change.
    if ((id == IDC_LOG_RETENTION_CHECK && code == BN_CLICKED) || (id == IDC_SYSLOG_SETTING && code == CBN_SELCHANGE))
    {
        UpdateEnabling();
        OnChange();
    }
    else if (id == IDC_LOG_BROWSE && code == BN_CLICKED)
    {
        CWnd* edit = GetDlgItem(IDC_LOG_FOLDER);
        // The current text goes in as the starting folder and the choice comes back in the same
        // variable; when no folder is chosen the edit stays as it is.
        VUnicodeString folder(edit->GetWindowText().GetString());
        if (BrowseForLocalFolder(this, u"Select a folder for Dravik log files:", folder))
            edit->SetWindowText(folder);
    }
    else if (code == BN_CLICKED || code == EN_CHANGE)
        OnChange();
    else
        return VPropertyTreePage::OnCommand(wParam, lParam);
    return TRUE;
}

// Reads the controls and not the members, which are still at their old values until the next
// exchange.
void LoggingPage::UpdateEnabling()
{
    const BOOL retention = IsBoxTicked(this, IDC_LOG_RETENTION_CHECK) ? TRUE : FALSE;
    for (int id : {IDC_LOG_RETENTION_DAYS, IDC_LOG_RETENTION_SPIN})
        GetDlgItem(id)->EnableWindow(retention);
    auto* setting = qobject_cast<QComboBox*>(FindDlgItem(GetWidget(), IDC_SYSLOG_SETTING));
    // Item 0 is "Disabled", so only a higher index enables the fields; a missing combo box or an
    // empty selection, index -1, leaves them disabled.
    const BOOL syslog = setting != nullptr && setting->currentIndex() > 0 ? TRUE : FALSE;
    for (int id : {IDC_SYSLOG_HOST_LABEL, IDC_SYSLOG_HOST, IDC_SYSLOG_PORT_LABEL, IDC_SYSLOG_PORT})
        GetDlgItem(id)->EnableWindow(syslog);
}
