// The Logging page in the real dialog: every topic box on its setting, the retention question and the deletion
// of old log files on the test clock, and the syslog destination.

#include "LoggingPage.h"

#include "PanelTestDialog.h"
#include "TestSystemRoot.h"

#include "Core/VTime.h"
#include "Win32/Time.h"

#include <QComboBox>

#include <filesystem>
#include <fstream>

namespace
{
// Starts from "(missing)", so a value that GetString leaves alone shows up as that text in a
// failed comparison rather than as an empty one. The key is reopened for the read, so the test
// looks at the configuration and not at what the page holds.
std::string Stored(PanelConfiguration& configuration, const WCHAR* name)
{
    VUnicodeString text(u"(missing)");
    configuration.key.Reopen(true)->GetString(name, text);
    return QString::fromStdU16String(static_cast<const WCHAR*>(text)).toStdString();
}

// Flips the box from whatever state it has. The click goes to a point near the top left corner
// because a QCheckBox reacts only on its indicator and text: when the layout makes the box wider
// than its text, a click in the middle, QTest's default, can miss.
void Tick(PanelDialog& panel, int id)
{
    QTest::mouseClick(panel.Check(id), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
}

// The panel's clock at a local time.
void SetLocalNow(int year, int month, int day, int hour)
{
    FILETIME time;
    VTime(year, month, day, hour, 0, 0).GetFileTime(&time);
    // FILETIME holds a 64-bit count in two 32-bit halves; the high half is widened before the
    // shift, as a 32-bit value cannot be shifted by 32. The time stays set until
    // ClearSystemTimeForTesting is called.
    Platform::SetSystemTimeForTesting((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}
} // namespace

// The test writes no topic value first, so the page opens with its defaults. Each box is then
// clicked once, and the value stored on OK has to be the opposite of its default.
TEST(LoggingPage, EveryTopicBoxIsItsSetting)
{
    struct Topic
    {
        // Control IDs of the two boxes of one topic. They do not run in step (1010 goes with 1032,
        // but 1013 with 1033), so each row spells out both.
        int logId;
        int eventLogId;
        const WCHAR* log;
        const WCHAR* eventLog;
        // The state a box shows while the configuration has no value for it.
        bool logDefault;
        bool eventLogDefault;
    };
    const Topic topics[] = {
        {1006, 1027, u"Log Topic Error", u"Event Log Topic Error", true, true},
        {1007, 1028, u"Log Topic Warning", u"Event Log Topic Warning", true, true},
        {1008, 1029, u"Log Topic Info", u"Event Log Topic Info", true, true},
        {1009, 1031, u"Log Topic Connection", u"Event Log Topic Connection", true, false},
        {1010, 1032, u"Log Topic Authentication", u"Event Log Topic Authentication", true, false},
        {1013, 1033, u"Log Topic SFTP", u"Event Log Topic SFTP", true, false},
        {1011, 1034, u"Log Topic Forward", u"Event Log Topic Forward", true, false},
        {1012, 1035, u"Log Topic Debug", u"Event Log Topic Debug", false, false},
        {1014, 1036, u"Log Topic LSA", u"Event Log Topic LSA", false, false},
        {1015, 1037, u"Log Topic FTPS", u"Event Log Topic FTPS", true, false},
        {1017, 1038, u"Log Topic HTTPS", u"Event Log Topic HTTPS", true, false},
    };
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    // Registered before DoModal, which runs the dialog's event loop and returns only once the
    // dialog is closed. The steps therefore run inside DoModal, and the click on IDOK at their end
    // lets the test go on to the stored values.
    WhenRunning([&] {
        panel.Show("Logging");
        for (const Topic& topic : topics)
        {
            EXPECT_EQ(panel.Check(topic.logId)->isChecked(), topic.logDefault) << topic.logId;
            EXPECT_EQ(panel.Check(topic.eventLogId)->isChecked(), topic.eventLogDefault) << topic.eventLogId;
            Tick(panel, topic.logId);
            Tick(panel, topic.eventLogId);
        }
        // One click has to end in a stored 0 below, so this box too is expected to be ticked when
        // the page opens.
        Tick(panel, IDC_LOG_W3C);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_TRUE(panel.messages.empty());
    for (const Topic& topic : topics)
    {
        // One click reverses the default: Debug starts unticked and is stored as 1, Error starts
        // ticked and is stored as 0.
        EXPECT_EQ(configuration.Dword(topic.log), topic.logDefault ? 0u : 1u) << topic.logId;
        EXPECT_EQ(configuration.Dword(topic.eventLog), topic.eventLogDefault ? 0u : 1u) << topic.eventLogId;
    }
    EXPECT_EQ(configuration.Dword(u"Use W3C Logging"), 0u);
}

// Retention switched on or shortened offers to delete the files already too old, of the SSH2 and FTPS services,
// in the folder typed on the page; lengthened it asks nothing.
TEST(LoggingPage, ShorterRetentionDeletesTheOldLogFilesWhenTheUserAgrees)
{
    struct Case
    {
        // Days in "Log Files Maintained" before the page opens; 0 means that retention is off, and
        // the days field is then disabled.
        DWORD stored;
        bool tick;
        // Null leaves the field as the page fills it. The row that switches retention on does so
        // and expects the page's own 90, in the question as well as in the stored value.
        const char* days;
        int answer;
        bool asked;
        bool deleted;
    };
    // In order: shortened and agreed to, shortened but declined, lengthened, and switched on from
    // 0. The third row's answer is IDYES although no question is expected, so a question asked by
    // mistake would also delete files.
    const Case cases[] = {
        {90, false, "30", IDYES, true, true},  {90, false, "30", IDNO, true, false},
        {30, false, "90", IDYES, false, false}, {0, true, nullptr, IDYES, true, true},
    };
    // Differs from the stored folder "C:\\Logs", so files disappear here only if the deletion uses
    // the text typed on the page.
    const std::string folder = TestSystemRoot() + "/typed-logs";
    const std::vector<std::string> old = {"20150501.log", "FTPS 20150501.log"};
    // Near misses of the two name forms: an upper-case extension, a prefix, a suffix after ".log",
    // and "FTPS" without its space. All of them carry the old date and must stay because of their
    // names; "20150801.log" has the right form and stays because it is only 8 days old, under both
    // the 30 and the 90 day limit.
    const std::vector<std::string> kept = {"20150501.LOG",      "X20150501.log", "20150501.log.bak",
                                           "FTPS 20150501.LOG", "20150801.log",  "FTPS20150501.log"};
    for (const Case& c : cases)
    {
        // Folder and files are made anew for each case, as a case that deletes would leave nothing
        // for the next one to check.
        std::filesystem::create_directories(folder);
        for (const std::vector<std::string>* names : {&old, &kept})
            for (const std::string& name : *names)
                std::ofstream(folder + "/" + name) << "log";
        // 100 days after the old files' day, 8 after the newest one's.
        SetLocalNow(2015, 8, 9, 12);
        PanelConfiguration configuration;
        configuration.Key()->SetDword(u"Log Files Maintained", c.stored);
        configuration.Key()->SetString(u"Log Folder", u"C:\\Logs");
        PanelDialog panel(configuration);
        panel.answer = c.answer;
        const std::string label = std::to_string(c.stored) + " to " + (c.days != nullptr ? c.days : "90");
        WhenRunning([&] {
            panel.Show("Logging");
            // Looked at before the tick: with 0 stored the field is still disabled, and ticking
            // the box has to come before any typing into it.
            EXPECT_EQ(panel.Edit(IDC_LOG_RETENTION_DAYS)->isEnabled(), c.stored != 0) << label;
            if (c.tick)
                Tick(panel, IDC_LOG_RETENTION_CHECK);
            if (c.days != nullptr)
                panel.Type(IDC_LOG_RETENTION_DAYS, c.days);
            panel.Type(IDC_LOG_FOLDER, folder.c_str());
            panel.Click(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK) << label;
        // Ends the set time as soon as the dialog has closed, so that later cases and tests do not
        // inherit it.
        Platform::ClearSystemTimeForTesting();
        EXPECT_EQ(panel.messages.size(), c.asked ? 1u : 0u) << label;
        if (c.asked && !panel.messages.empty())
        {
            EXPECT_EQ(panel.messages[0], "Do you wish to delete log files older than " +
                                             std::string(c.days != nullptr ? c.days : "90") + " day(s) now?\r\n");
        }
        // A declined question, or none at all, must leave these files in place too.
        for (const std::string& name : old)
            EXPECT_EQ(std::filesystem::exists(folder + "/" + name), !c.deleted) << label << " " << name;
        for (const std::string& name : kept)
            EXPECT_TRUE(std::filesystem::exists(folder + "/" + name)) << label << " " << name;
        // The new number of days is saved whatever the answer was: declining the deletion does not
        // undo the change of the setting.
        EXPECT_EQ(configuration.Dword(u"Log Files Maintained"), c.days != nullptr ? std::stoul(c.days) : 90ul)
            << label;
        EXPECT_EQ(Stored(configuration, u"Log Folder"), folder) << label;
        std::filesystem::remove_all(folder);
    }
}

// The same out-of-range number is refused while the box is ticked and ignored once it is not. The
// first OK leaves the dialog open, which the steps after it rely on.
TEST(LoggingPage, RetentionDaysAreCheckedOnlyWhileTicked)
{
    PanelConfiguration configuration;
    configuration.Key()->SetDword(u"Log Files Maintained", 30);
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Logging");
        panel.Type(IDC_LOG_RETENTION_DAYS, "43201");
        panel.Click(IDOK);
        EXPECT_EQ(panel.messages.size(), 1u);
        // A refused value gets the focus, so the user can correct it at once.
        EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(IDC_LOG_RETENTION_DAYS));
        Tick(panel, IDC_LOG_RETENTION_CHECK);
        EXPECT_FALSE(FindDlgItem(panel.Page(), IDC_LOG_RETENTION_SPIN)->isEnabled());
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    // Still the one message from the first OK: the second neither complained about the number nor
    // asked about deleting files.
    EXPECT_EQ(panel.messages.size(), 1u);
    // Unticking is stored as 0; neither the typed 43201 nor the earlier 30 survives.
    EXPECT_EQ(configuration.Dword(u"Log Files Maintained"), 0u);
}

TEST(LoggingPage, TheSyslogDestination)
{
    struct Case
    {
        const WCHAR* stored;
        // Both the stored "Syslog Setting" and the index expected in the combo box; with 0 the
        // host field is disabled.
        int setting;
        const char* shownHost;
        const char* shownPort;
        const char* typedHost;
        const char* typedPort;
        // Null means that OK is accepted. An empty text means that a message must appear but its
        // wording is not compared.
        const char* message;
        // The text written back as host:port; null for the refused rows, where the dialog is
        // cancelled.
        const char* saved;
    };
    // Reading is lenient: "logs:1234:more" loses what follows the second colon, "1234x" counts as
    // 1234, and "abc" gives way to 514. An IPv6 address is shown without its brackets and gets
    // them back when saved, so a typed "::1" with port 0 becomes "[::1]:0". Typed ports are
    // strict: 65536 is one above the largest 16-bit port.
    const Case cases[] = {
        // Disabled, the text is written from what the page holds, even empty.
        {u"", 0, "", "514", nullptr, nullptr, nullptr, ":514"},
        {u"logs:1234:more", 0, "logs", "1234", nullptr, nullptr, nullptr, "logs:1234"},
        {u"logs:abc", 1, "logs", "514", nullptr, nullptr, nullptr, "logs:514"},
        {u"logs:1234x", 2, "logs", "1234", nullptr, nullptr, nullptr, "logs:1234"},
        {u"[fe80::1]:1514", 1, "fe80::1", "1514", nullptr, nullptr, nullptr, "[fe80::1]:1514"},
        {u"logs", 1, "logs", "514", "::1", "0", nullptr, "[::1]:0"},
        {u"logs", 1, "logs", "514", "", nullptr, "The hostname cannot be empty.\r\n", nullptr},
        {u"logs", 2, "logs", "514", nullptr, "65536", "", nullptr},
    };
    for (const Case& c : cases)
    {
        PanelConfiguration configuration;
        configuration.Key()->SetString(u"Syslog Server", c.stored);
        configuration.Key()->SetDword(u"Syslog Setting", static_cast<DWORD>(c.setting));
        PanelDialog panel(configuration);
        const std::string label = QString::fromStdU16String(c.stored).toStdString();
        WhenRunning([&] {
            panel.Show("Logging");
            EXPECT_EQ(Control<QComboBox>(panel.Page(), IDC_SYSLOG_SETTING)->currentIndex(), c.setting) << label;
            EXPECT_EQ(panel.Edit(IDC_SYSLOG_HOST)->text().toStdString(), c.shownHost) << label;
            EXPECT_EQ(panel.Edit(IDC_SYSLOG_PORT)->text().toStdString(), c.shownPort) << label;
            EXPECT_EQ(panel.Edit(IDC_SYSLOG_HOST)->isEnabled(), c.setting != 0) << label;
            if (c.typedHost != nullptr)
                panel.Type(IDC_SYSLOG_HOST, c.typedHost);
            if (c.typedPort != nullptr)
                panel.Type(IDC_SYSLOG_PORT, c.typedPort);
            panel.Click(IDOK);
            // Accepted rows are done here, as OK has closed the dialog; the rest applies to a
            // dialog that stayed open.
            if (c.message == nullptr)
                return;
            EXPECT_EQ(panel.messages.size(), 1u) << label;
            if (*c.message != 0 && !panel.messages.empty())
            {
                EXPECT_EQ(panel.messages[0], c.message) << label;
            }
            // Each refused row types into just one of the two fields, so the field typed into is
            // the one at fault and must have the focus.
            EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(c.typedHost != nullptr ? IDC_SYSLOG_HOST : IDC_SYSLOG_PORT))
                << label;
            // After a refusal the dialog is still running, and without this DoModal would not
            // return.
            panel.Click(IDCANCEL);
        });
        EXPECT_EQ(panel.dialog.DoModal(), c.message == nullptr ? IDOK : IDCANCEL) << label;
        if (c.saved != nullptr)
        {
            EXPECT_TRUE(panel.messages.empty()) << label;
            EXPECT_EQ(Stored(configuration, u"Syslog Server"), c.saved) << label;
        }
    }
}
