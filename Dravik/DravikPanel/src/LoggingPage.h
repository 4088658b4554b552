#pragma once
// What the server logs and where: the message topics of its log files and of the event log, the log folder, the
// W3C format, how many days log files stay (shortening it offers to delete the older files at once) and the
// syslog destination.

#include "Mfc/CSpinButtonCtrl.h"
#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_LOGGING_PAGE 1003
#define IDC_LOG_W3C 1016
#define IDC_LOG_BROWSE 1018
#define IDC_LOG_FOLDER 1030
#define IDC_LOG_RETENTION_CHECK 1073
#define IDC_LOG_RETENTION_DAYS 1077
#define IDC_LOG_RETENTION_SPIN 1078
#define IDC_LOG_RETENTION_UNIT 1079
#define IDC_SYSLOG_HOST 1199
#define IDC_SYSLOG_HOST_LABEL 1200
#define IDC_SYSLOG_PORT 1201
#define IDC_SYSLOG_PORT_LABEL 1202
#define IDC_SYSLOG_SETTING 1218

class LoggingPage : public VPropertyTreePage
{
public:
    // Each topic has a check box for the log files and one for the event log.
    static constexpr int kTopicCount = 11;

    explicit LoggingPage(CorvaneConfig* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    // The days are usable while retention is ticked, the syslog host and port while syslog is on.
    void UpdateEnabling();
    // Retention switched on or shortened: the files already too old may go now, of both services.
    void OfferToDeleteOldLogFiles();

    CorvaneConfig* m_config;
    bool m_logTopics[kTopicCount];
    bool m_eventLogTopics[kTopicCount];
    VUnicodeString m_folder;
    bool m_retention;
    unsigned int m_days;
    bool m_w3c;
    int m_syslogSetting;
    VUnicodeString m_syslogHost;
    unsigned int m_syslogPort;
    CSpinButtonCtrl m_spin;
};
