/*
 * Tests the Windows service API as carried out on top of systemd, in two halves. In the first, a
 * small service runs under the real dispatcher: ServiceMain sends its own process the signals
 * systemd would send, Handler records the controls they become, and NotifySocket collects the
 * status messages. Both callbacks reach the current test's data through g_record, which must be
 * set before the dispatcher starts. In the second half, ServiceInstall puts a shell script in
 * place of systemctl, so the tests can compare the unit files written and the commands run.
 */
#include "TestSystemRoot.h"
#include "Win32/Service.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{
// --- The dispatcher under systemd ----------------------------------------------------------------------------

struct ServiceRecord
{
    // Set by ServiceMain on registration; Report cannot send a status before that.
    SERVICE_STATUS_HANDLE handle = nullptr;
    std::vector<DWORD> controls;
    // Raised for each control after it has been added to the list. ServiceMain polls it to learn
    // that a signal has come through as a control.
    std::atomic<unsigned> count {0};
    // The controls reported as accepted once the service runs. They decide whether a SIGTERM
    // becomes a stop or a shutdown.
    DWORD accepted = SERVICE_ACCEPT_STOP;
    bool ignoreStop = false;
    // Created and closed by the test. It is a manual-reset event, so once set it stays set for
    // every later wait.
    HANDLE stopEvent = nullptr;
    std::u16string argv0;
};
// The service callbacks have no parameter for user data, so the running test leaves the address of
// its local record here.
ServiceRecord* g_record = nullptr;

// The hint is in milliseconds. The pending and stopped states leave accepted at 0, which tells the
// dispatcher that no controls are welcome then.
void Report(DWORD state, DWORD accepted = 0, DWORD hint = 0)
{
    SERVICE_STATUS status {SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, hint};
    EXPECT_TRUE(SetServiceStatus(g_record->handle, &status));
}

void Handler(DWORD control)
{
    g_record->controls.push_back(control);
    ++g_record->count;
    // A shutdown ends the service in every case, while a stop does so only if the record does not
    // ask to ignore it.
    if (control == SERVICE_CONTROL_SHUTDOWN || (control == SERVICE_CONTROL_STOP && !g_record->ignoreStop))
        SetEvent(g_record->stopEvent);
}

void ServiceMain(DWORD argc, LPWSTR* argv)
{
    // A failed ASSERT returns from this function at once, before any signal is sent.
    ASSERT_EQ(argc, 1u);
    g_record->argv0 = argv[0];
    g_record->handle = RegisterServiceCtrlHandlerW(u"DravikTest", Handler);
    ASSERT_NE(g_record->handle, nullptr);
    Report(SERVICE_START_PENDING, 0, 5000);
    // Reported before the first signal, because the accepted controls steer how the signals are
    // translated.
    Report(SERVICE_RUNNING, g_record->accepted);
    // The service manager's signals, as systemd sends them, one after the other.
    auto signalAndWait = [](int signal) {
        // The count is read before the signal goes out; read afterwards, it might already include
        // the new control and the loop would wait in vain. The loop gives up after 5000 rounds, so
        // a lost signal shows up as a wrong control list and not as a hang.
        const unsigned before = g_record->count;
        kill(getpid(), signal);
        for (int i = 0; i < 5000 && g_record->count == before; ++i)
            Sleep(1);
    };
    signalAndWait(SIGHUP);
    signalAndWait(SIGTERM);
    if (WaitForSingleObject(g_record->stopEvent, 0) == WAIT_TIMEOUT)
        signalAndWait(SIGTERM);
    EXPECT_EQ(WaitForSingleObject(g_record->stopEvent, 5000), WAIT_OBJECT_0);
    Report(SERVICE_STOP_PENDING, 0, 2000);
    Report(SERVICE_STOPPED);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket
{
public:
    // Binds the socket before publishing its path in NOTIFY_SOCKET, the variable systemd uses to
    // tell a service where to send its notifications.
    NotifySocket()
    {
        const std::string path = TestSystemRoot() + "/notify";
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    // Clears the variable so that later tests do not report to a closed socket, and removes the
    // path because bind fails on one that already exists.
    ~NotifySocket()
    {
        unsetenv("NOTIFY_SOCKET");
        unlink((TestSystemRoot() + "/notify").c_str());
        close(m_fd);
    }
    // Empties the queue, so a second call returns only messages that arrived since. Each datagram
    // is one notification, which keeps the message boundaries without a separator.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        char buffer[512];
        ssize_t got;
        // MSG_DONTWAIT makes recv return -1 once nothing is queued, which ends the loop instead of
        // blocking.
        while ((got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            messages.emplace_back(buffer, static_cast<size_t>(got));
        return messages;
    }

private:
    int m_fd;
};

TEST(ServiceDispatcher, ReportsToSystemdAndTurnsSignalsIntoControls)
{
    NotifySocket systemd;
    ServiceRecord record;
    record.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_record = &record;
    // A named, writable string, because the table entry takes a non-const pointer to the name.
    std::u16string name = u"DravikTest";
    // The entry of null pointers marks the end of the table.
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(record.argv0, u"DravikTest");
    // SIGHUP arrives as an interrogate control. SIGTERM arrives as a stop, the only control this
    // record accepts.
    EXPECT_EQ(record.controls, (std::vector<DWORD> {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
    // Wait hints go from milliseconds to microseconds: the 5000 given with the start becomes
    // 5000000 and the 2000 given with the stop becomes 2000000. A state reported without a hint
    // has no EXTEND_TIMEOUT_USEC line.
    EXPECT_EQ(systemd.Messages(),
              (std::vector<std::string> {"EXTEND_TIMEOUT_USEC=5000000\nSTATUS=Starting", "READY=1\nSTATUS=Running",
                                         "STOPPING=1\nEXTEND_TIMEOUT_USEC=2000000\nSTATUS=Stopping",
                                         "STATUS=Stopped"}));
    CloseHandle(record.stopEvent);

    // Outside a dispatcher there is no service to register for.
    EXPECT_EQ(RegisterServiceCtrlHandlerW(u"DravikTest", Handler), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST(ServiceDispatcher, ASecondTerminationShutsDownAServiceThatIgnoredTheFirst)
{
    struct Case
    {
        DWORD accepted;
        bool ignoreStop;
        std::vector<DWORD> controls;
    };
    // In the first case only shutdown is accepted, so a single SIGTERM already becomes a shutdown.
    // In the second both are accepted: the first SIGTERM becomes a stop, which the handler
    // ignores, and the next becomes a shutdown.
    const Case cases[] = {
        {SERVICE_ACCEPT_SHUTDOWN, false, {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_SHUTDOWN}},
        {SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, true,
         {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}},
    };
    for (const auto& c : cases)
    {
        // A fresh record for each case, so that controls and counts from the previous one do not
        // carry over.
        ServiceRecord record;
        record.accepted = c.accepted;
        record.ignoreStop = c.ignoreStop;
        record.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_record = &record;
        std::u16string name = u"DravikTest";
        const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
        EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
        EXPECT_EQ(record.controls, c.controls);
        CloseHandle(record.stopEvent);
    }
}

// --- Installation as a systemd unit ----------------------------------------------------------------------------

std::string ReadText(const std::string& path)
{
    // A file that does not exist reads as an empty string, so a missing unit or log shows up as a
    // text mismatch.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServiceInstall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The unit directory comes from the environment, which must be set before these tests run.
        m_units = getenv("DRAVIK_SYSTEMD_UNIT_DIR");
        // A stand-in for systemctl that records its arguments and fails "enable" of units named "Broken".
        m_log = TestSystemRoot() + "/systemctl.log";
        const std::string script = TestSystemRoot() + "/systemctl";
        // The script appends one line of arguments per call. For "enable Broken.service" the
        // second argument is the unit name, which triggers exit code 1. The temporary stream
        // closes at the end of the statement, so the script is complete before it is run.
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << m_log << "'\n"
                              << "[ \"$2\" = Broken.service ] && exit 1\nexit 0\n";
        chmod(script.c_str(), 0755);
        // The script only ever appends, so a log left by an earlier test would spoil the exact
        // comparisons.
        unlink(m_log.c_str());
        setenv("DRAVIK_SYSTEMCTL", script.c_str(), 1);
    }
    void TearDown() override { setenv("DRAVIK_SYSTEMCTL", "", 1); }

    // Returns the service handle, which the caller must close, or null with the last error
    // describing why creation failed.
    SC_HANDLE Install(const char16_t* name, const char16_t* commandLine, DWORD startType = SERVICE_AUTO_START,
                      const char16_t* account = nullptr)
    {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
        EXPECT_NE(scm, nullptr);
        SC_HANDLE service = CreateServiceW(scm, name, u"Felmora Software Dravik SSH2/SFTP 100%", GENERIC_READ,
                                           SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL, commandLine,
                                           nullptr, nullptr, nullptr, account, nullptr);
        // Closing the manager handle may change the last error, so the code from CreateServiceW is
        // saved and put back for the caller to check.
        const DWORD error = GetLastError();
        CloseServiceHandle(scm);
        SetLastError(error);
        return service;
    }

    std::string m_units;
    std::string m_log;
};

TEST_F(ServiceInstall, WritesEnablesAndRemovesTheUnit)
{
    SC_HANDLE service = Install(u"DravikSSH2", u"\"/opt/A B/Dravik\" -service DravikSSH2 -config \"My $HOME\"");
    ASSERT_NE(service, nullptr) << GetLastError();
    CloseServiceHandle(service);
    // systemd treats % and $ as special in a unit, so both are doubled: "100%" becomes "100%%" and
    // "$HOME" becomes "$$HOME". Each argument is quoted on its own, which keeps "/opt/A B/Dravik"
    // together as one path.
    EXPECT_EQ(ReadText(m_units + "/DravikSSH2.service"),
              "[Unit]\n"
              "Description=Felmora Software Dravik SSH2/SFTP 100%%\n"
              "After=network-online.target\nWants=network-online.target\n\n"
              "[Service]\nType=notify\nNotifyAccess=main\nLimitNOFILE=524288\nDelegate=yes\n"
              "ExecStart=\"/opt/A B/Dravik\" \"-service\" \"DravikSSH2\" \"-config\" \"My $$HOME\"\n\n"
              "[Install]\nWantedBy=multi-user.target\n");
    // systemd has to reload before it can enable a unit it has not read yet.
    EXPECT_EQ(ReadText(m_log), "daemon-reload\nenable DravikSSH2.service\n");

    // The name alone decides: a different command line does not replace the existing unit.
    EXPECT_EQ(Install(u"DravikSSH2", u"/opt/dravik/Dravik -service DravikSSH2"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE opened = OpenServiceW(scm, u"DravikSSH2", DELETE);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(DeleteService(opened));
    // The handle is still open after the deletion, so a second try finds the service already
    // marked, not unknown.
    EXPECT_FALSE(DeleteService(opened));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    CloseServiceHandle(opened);
    struct stat st;
    EXPECT_NE(stat((m_units + "/DravikSSH2.service").c_str(), &st), 0);
    // The log still holds the lines from the installation. It shows one disable and one further
    // reload, so neither the refused second installation nor the refused second deletion ran
    // systemctl.
    EXPECT_EQ(ReadText(m_log),
              "daemon-reload\nenable DravikSSH2.service\ndisable DravikSSH2.service\ndaemon-reload\n");
    EXPECT_EQ(OpenServiceW(scm, u"DravikSSH2", DELETE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(scm);
}

TEST_F(ServiceInstall, AccountsStartTypesAndRefusals)
{
    // The ".\" prefix names an account on this machine, and only the part after it goes into the
    // unit. The machine must have a nobody account.
    SC_HANDLE manual = Install(u"Manual", u"/opt/dravik/Dravik", SERVICE_DEMAND_START, u".\\nobody");
    ASSERT_NE(manual, nullptr);
    CloseServiceHandle(manual);
    // The line breaks on both sides make sure that User=nobody is a whole line and not part of
    // another.
    EXPECT_NE(ReadText(m_units + "/Manual.service").find("\nUser=nobody\n"), std::string::npos);
    EXPECT_EQ(ReadText(m_log), "daemon-reload\n"); // not enabled

    struct Refusal
    {
        const char16_t* name;
        const char16_t* commandLine;
        const char16_t* account;
        DWORD error;
    };
    // The first two names hold characters a unit name may not have here. The command line must
    // begin with an absolute path, and a line break in it would split the unit's ExecStart line.
    // Only Broken gets as far as systemctl, whose failed enable becomes ERROR_INSTALL_FAILURE.
    const Refusal refusals[] = {
        {u"../etc/x", u"/bin/true", nullptr, ERROR_INVALID_NAME},
        {u"a b", u"/bin/true", nullptr, ERROR_INVALID_NAME},
        {u"Relative", u"Dravik -service x", nullptr, ERROR_INVALID_PARAMETER},
        {u"Newline", u"/bin/true \"a\nb\"", nullptr, ERROR_INVALID_PARAMETER},
        {u"Domain", u"/bin/true", u"CORP\\someone", ERROR_INVALID_SERVICE_ACCOUNT},
        {u"Unknown", u"/bin/true", u".\\no-such-account-here", ERROR_INVALID_SERVICE_ACCOUNT},
        {u"Broken", u"/bin/true", nullptr, ERROR_INSTALL_FAILURE},
    };
    for (const auto& r : refusals)
    {
        EXPECT_EQ(Install(r.name, r.commandLine, SERVICE_AUTO_START, r.account), nullptr);
        EXPECT_EQ(GetLastError(), r.error);
    }
    // A failed enable leaves no unit behind.
    struct stat st;
    EXPECT_NE(stat((m_units + "/Broken.service").c_str(), &st), 0);
}

TEST_F(ServiceInstall, ConfigurationReadsBackFromTheUnit)
{
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    struct Case
    {
        const char16_t* name;
        const char16_t* account;
        const char16_t* startName;
    };
    // A null account and an explicit LocalSystem read back the same. For nobody the ".\" prefix
    // returns, although the unit stores only the bare name.
    const Case cases[] = {
        {u"AsSystem", nullptr, u"LocalSystem"},
        {u"AsNamed", u"LocalSystem", u"LocalSystem"},
        {u"AsNobody", u".\\nobody", u".\\nobody"},
    };
    for (const Case& c : cases)
    {
        SC_HANDLE created = Install(c.name, u"\"/opt/A B/Dravik\" -service x -config \"say \\\"hi\\\"\" 100%",
                                    SERVICE_DEMAND_START, c.account);
        ASSERT_NE(created, nullptr);
        CloseServiceHandle(created);
        SC_HANDLE service = OpenServiceW(scm, c.name, SERVICE_QUERY_CONFIG);
        ASSERT_NE(service, nullptr);
        DWORD needed = 0;
        // The call without a buffer fails but reports the size needed for the structure and its
        // strings together.
        EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // The string pointers in config point into this buffer, so it must outlive every use of
        // them.
        std::vector<BYTE> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
        EXPECT_EQ(std::u16string(config->lpServiceStartName), c.startName);
        EXPECT_EQ(std::u16string(config->lpDisplayName), u"Felmora Software Dravik SSH2/SFTP 100%");
        // The text comes back as it was passed in: -service and x have no quotes although the unit
        // quotes each argument, the inner quotes keep their backslashes, and the percent sign is
        // single again.
        EXPECT_EQ(std::u16string(config->lpBinaryPathName),
                  u"\"/opt/A B/Dravik\" -service x -config \"say \\\"hi\\\"\" 100%");
        EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
        CloseServiceHandle(service);
    }
    // Asking needs the query right.
    SC_HANDLE service = OpenServiceW(scm, u"AsSystem", SERVICE_QUERY_STATUS);
    // This handle was opened with the right to query the status only, so the call fails with
    // access denied and not for want of a buffer.
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}
}

TEST_F(ServiceInstall, StatusStartAndStopGoThroughSystemctl)
{
    SC_HANDLE service = Install(u"Status", u"/usr/sbin/Dravik -service Status");
    ASSERT_NE(service, nullptr);
    struct Case
    {
        const char* state;
        const char* timeouts;
        DWORD expected;
        DWORD waitHint;
    };
    // The wait hint is the timeout of the phase in progress, in milliseconds: "1min 30s" gives
    // 60000 + 30000 = 90000 while starting. While stopping, the stop timeout of 500ms counts and
    // the start timeout is ignored. An infinite timeout gives 0, as do the settled states.
    const Case cases[] = {
        {"active", "", SERVICE_RUNNING, 0},
        {"reloading", "", SERVICE_RUNNING, 0},
        {"activating", "TimeoutStartUSec=1min 30s\nTimeoutStopUSec=5s", SERVICE_START_PENDING, 90000},
        {"activating", "TimeoutStartUSec=infinity", SERVICE_START_PENDING, 0},
        {"deactivating", "TimeoutStartUSec=1min\nTimeoutStopUSec=500ms", SERVICE_STOP_PENDING, 500},
        {"inactive", "", SERVICE_STOPPED, 0},
        {"failed", "", SERVICE_STOPPED, 0},
    };
    const std::string script = TestSystemRoot() + "/systemctl";
    for (const Case& c : cases)
    {
        // Replaces the script's text for each case; the file keeps the execute permission given in
        // SetUp. The doubled backslashes reach the shell as \n, which printf turns into line
        // breaks.
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << m_log << "'\n"
                              << "[ \"$1\" = show ] && printf 'ActiveState=" << c.state << "\\n" << c.timeouts
                              << "\\n'\nexit 0\n";
        SERVICE_STATUS status {};
        ASSERT_TRUE(QueryServiceStatus(service, &status)) << c.state;
        EXPECT_EQ(status.dwCurrentState, c.expected) << c.state;
        EXPECT_EQ(status.dwWaitHint, c.waitHint) << c.state << " " << c.timeouts;
        EXPECT_EQ(status.dwCheckPoint, 0u);
        // Only a stopped unit starts, only a running one stops.
        unlink(m_log.c_str());
        // The script goes on reporting the same state whatever is started or stopped, so the stop
        // below is judged by the same state as this start.
        const BOOL started = StartServiceW(service, 0, nullptr);
        EXPECT_EQ(started != FALSE, c.expected == SERVICE_STOPPED) << c.state;
        if (!started)
        {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
        }
        const BOOL stopped = ControlService(service, SERVICE_CONTROL_STOP, &status);
        // A unit that is still starting or already stopping accepts the stop as well; only a
        // stopped one refuses it.
        EXPECT_EQ(stopped != FALSE, c.expected != SERVICE_STOPPED) << c.state;
        if (!stopped)
        {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
        }
        const std::string calls = ReadText(m_log);
        // The log also holds the status queries, so the test searches for the command instead of
        // comparing the whole text. A refused request must not have reached systemctl.
        EXPECT_EQ(calls.find("start --no-block Status.service") != std::string::npos, started != FALSE) << calls;
        EXPECT_EQ(calls.find("stop --no-block Status.service") != std::string::npos, stopped != FALSE) << calls;
    }
    // Pausing is refused as a control in itself, whatever state the unit is in.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    // Without a systemctl to ask, nothing is known of the unit.
    setenv("DRAVIK_SYSTEMCTL", "", 1);
    SERVICE_STATUS status {};
    EXPECT_FALSE(QueryServiceStatus(service, &status));
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    CloseServiceHandle(service);
}
