// Settings made on the control panel's pages reach the running server: the panel edits the configuration that the
// real server reads, OK saves it, the server reloads, and a real OpenSSH client meets the change. A throwaway
// account behind a private PAM service logs on.

#include "AuthenticationPage.h"
#include "CommonPage.h"
#include "DenyHostPage.h"
#include "KeyExchangePage.h"
#include "LoggingPage.h"
#include "RadiusPage.h"
#include "SSH2Page.h"

#include "RadiusFixture.h"
#include "PanelPageTest.h"

#include "WaitUntil.h"

#include <QAbstractSpinBox>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// The panel over the server's configuration: the steps act on the page of that label, OK saves; then the server's
// reload of what was saved.
void SetOnServersPage(DravikProcess& server, const char* label, const std::function<void(PanelPageTest&)>& steps)
{
    const int before = server.Reloads();
    bool ran = false;
    {
        PanelPageTest panel(u"Server");
        WhenRunning([&] {
            if (panel.Open(label))
            {
                steps(panel);
                ran = true;
                panel.ClickDialogButton(IDOK);
            }
            // A refused value keeps the dialog open with a message answered with OK: it is cancelled then. (A
            // question the steps answer otherwise lets the save go on.)
            if (!ran || (!panel.messages.empty() && panel.answer == IDOK))
                panel.ClickDialogButton(IDCANCEL);
        });
        const INT_PTR result = panel.dialog.DoModal();
        ASSERT_TRUE(ran) << "no page " << label;
        ASSERT_EQ(result, IDOK) << label << ": " << (panel.messages.empty() ? "" : panel.messages[0]);
    }
    ASSERT_TRUE(server.WaitForReloads(before + 1)) << server.Output();
}

class PageToServer : public LogonInterop
{
protected:
    void SetUp() override
    {
        LogonInterop::SetUp();
        if (IsSkipped())
            return;
        // The panel writes every setting, the host key's default path beside this test program among them: the
        // server's key stays in its own folder of the test.
        SetConfigMultiString("Host Key Filenames", {m_server.ProgramFolder() + "/hostkey"});
    }

    // The server started (with the environment entries); its first reload, for the host key it made, is over.
    void Start(const std::vector<std::string>& environment = {})
    {
        m_server.Start(environment);
        ASSERT_TRUE(m_server.WaitForOutput("has started")) << Log();
        m_port = m_server.Port();
        ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    }

    void SetOnPage(const char* label, const std::function<void(PanelPageTest&)>& steps)
    {
        SetOnServersPage(m_server, label, steps);
    }

    // An OpenSSH password logon of the account from a loopback source address, running the command.
    std::string Logon(const std::string& source, const std::string& command, const std::string& options = "",
                      const std::string& password = {})
    {
        const std::string line = Ssh("-b " + source + " -o PreferredAuthentications=password " +
                                         "-o NumberOfPasswordPrompts=1 " + options,
                                     password.empty() ? m_account->Password() : password);
        return line.substr(0, line.rfind(" true")) + " '" + command + "'";
    }

    // The session number the server gave the connection from the source address ("" before it came).
    std::string SessionFrom(const std::string& source)
    {
        const std::string output = Log();
        const size_t at = output.rfind(": Connection accepted from " + source);
        if (at == std::string::npos)
            return {};
        const size_t start = output.find_last_of(" \r\n", at - 1);
        return output.substr(start + 1, at - start - 1);
    }
};

// Replaces the text of the edit of that id on the page, or of the edit inside the spin box of that id, as the
// user types it.
void TypeValue(PanelPageTest& panel, int id, const std::string& text)
{
    QWidget* control = panel.Get<QWidget>(id);
    auto* edit = qobject_cast<QLineEdit*>(control);
    if (edit == nullptr && qobject_cast<QAbstractSpinBox*>(control) != nullptr)
        edit = control->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr) << id;
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromStdString(text));
}

void SetTicked(PanelPageTest& panel, int id, bool ticked)
{
    if (panel.Get<QCheckBox>(id)->isChecked() != ticked)
        panel.Tick(id);
    EXPECT_EQ(panel.Get<QCheckBox>(id)->isChecked(), ticked) << id;
}

// The client's command line, ended after a minute at the latest.
std::string Limited(const std::string& command)
{
    std::string limited = command;
    const size_t at = limited.find("setsid ssh ");
    return at == std::string::npos ? limited : limited.insert(at, "timeout 60 ");
}

std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The Logging page's box of the connection topic of the log file.
constexpr int kLogTopicConnection = 1009;

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The line of OpenSSH's verbose output that starts with the text.
std::string LineOf(const std::string& output, const std::string& start)
{
    const size_t at = output.find(start);
    return at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) - at);
}
} // namespace

// Each case: the change on its page, and what a client meets before and after it.
TEST_F(PageToServer, EachPagesSettingReachesAClientAfterTheReload)
{
    Start();
    const std::string key = MakeKey("id", "ecdsa", 256);
    const fs::path elsewhere = m_folder / "elsewhere";
    fs::create_directories(elsewhere / m_account->Name());
    fs::copy_file(key + ".pub", elsewhere / m_account->Name() / "id.pub");
    const std::string keyLogon = Ssh("-b 127.0.0.71 -o PreferredAuthentications=publickey -i " + key);
    const std::string compressed = Ssh("-b 127.0.0.72 -C -o PreferredAuthentications=publickey -i " + key);
    const std::string denyFile = (m_folder / "denied.txt").string();
    const std::string held = (m_folder / "held.txt").string();

    struct Case
    {
        const char* page;
        std::function<void(PanelPageTest&)> steps;
        // Checks the client's side; after is false before the change.
        std::function<void(bool after)> check;
    };
    const Case cases[] = {
        // The per-user key folder moves: the key that lies only in the new one logs on.
        {"Authentication",
         [&](PanelPageTest& panel) { TypeValue(panel, IDC_AUTH_USER_FOLDER, (elsewhere / "%USER%").string()); },
         [&](bool after) {
             const CommandRun run = RunCommand(keyLogon);
             EXPECT_EQ(run.status == 0, after) << run.output << Log();
         }},
        // Compression off: the server offers only "none" towards the client.
        {"SSH2", [&](PanelPageTest& panel) { SetTicked(panel, IDC_SSH2_COMPRESSION, false); },
         [&](bool after) {
             const CommandRun run = RunCommand(compressed);
             const std::string line = LineOf(run.output, "debug1: kex: server->client");
             EXPECT_EQ(Has(line, "compression: none"), after) << run.output;
             EXPECT_FALSE(line.empty()) << run.output;
         }},
        // One connection per account: a second logon while the first stays is refused.
        {"Common",
         [&](PanelPageTest& panel) {
             SetTicked(panel, IDC_CONNECTION_LIMIT_CHECK, true);
             TypeValue(panel, IDC_CONNECTION_LIMIT, "1");
         },
         [&](bool after) {
             const std::string first = after ? "127.0.0.83" : "127.0.0.73";
             BackgroundCommand holder("env " + Limited(Logon(first, "sleep 60")), held);
             ASSERT_TRUE(WaitUntil([&] { return !SessionFrom(first).empty(); })) << Log();
             const std::string session = SessionFrom(first);
             // The first logon is complete once its command runs.
             ASSERT_TRUE(WaitUntil([&] { return RunCommand("pgrep -u " + m_account->Name() + " -x sleep").status == 0; }))
                 << Log();
             const CommandRun second = RunCommand(Logon(after ? "127.0.0.84" : "127.0.0.74", "true"));
             EXPECT_EQ(Has(second.output, "exceeded the per user connection limit"), after) << second.output;
             EXPECT_EQ(second.status == 0, !after) << second.output;
             holder.Stop();
             RunCommand("pkill -u " + m_account->Name() + " -x sleep");
             // The held connection is gone before the next case logs on.
             EXPECT_TRUE(WaitUntil([&] {
                 const std::string log = Log();
                 return Has(log, session + ": Connection closed") || Has(log, session + ": The transport was aborted");
             })) << Log();
         }},
        // A bandwidth limit of 64 KiB per second: 512 KiB take about eight seconds, never less than four.
        {"Common", [&](PanelPageTest& panel) { TypeValue(panel, IDC_BANDWIDTH_LIMIT, "64"); },
         [&](bool after) {
             const auto start = std::chrono::steady_clock::now();
             const CommandRun run = RunCommand("head -c 524288 /dev/zero | " + Logon("127.0.0.75", "wc -c"));
             const auto seconds =
                 std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
             EXPECT_TRUE(Has(run.output, "524288")) << run.output;
             if (after)
             {
                 EXPECT_GE(seconds, 4) << run.output;
             }
         }},
        // The connection topic off: a logon is no longer logged as an accepted connection.
        {"Logging", [&](PanelPageTest& panel) { SetTicked(panel, kLogTopicConnection, false); },
         [&](bool after) {
             const std::string source = after ? "127.0.0.86" : "127.0.0.85";
             const CommandRun run = RunCommand(Ssh("-b " + source + " -o PreferredAuthentications=publickey -i " + key));
             EXPECT_EQ(run.status, 0) << run.output;
             if (after)
                 EXPECT_FALSE(Has(Log(), "Connection accepted from " + source)) << Log();
             else
                 EXPECT_TRUE(m_server.WaitForOutput("Connection accepted from " + source)) << Log();
         }},
        // After one wrong password an address is turned away before the server says a word.
        {"Deny Host",
         [&](PanelPageTest& panel) {
             // The page offers to make the missing file: yes.
             panel.answer = IDYES;
             SetTicked(panel, IDC_DENY_HOST_CHECK, true);
             TypeValue(panel, IDC_DENY_HOST_COUNT, "1");
             TypeValue(panel, IDC_DENY_HOST_FILE, denyFile);
         },
         [&](bool after) {
             const std::string source = after ? "127.0.0.77" : "127.0.0.76";
             RunCommand(Logon(source, "true", "", "not-the-password"));
             if (after)
             {
                 EXPECT_TRUE(WaitUntil([&] { return Has(ReadText(denyFile), source + " # Failure Count: 1"); }))
                     << Log();
             }
             EXPECT_EQ(ReadAllFrom(source.c_str(), m_server.Port(), 1).rfind("SSH-2.0-", 0) == 0, !after);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.page);
        c.check(false);
        SetOnPage(c.page, c.steps);
        c.check(true);
    }
    EXPECT_EQ(m_server.Exit(), 0);
}

// The timers run on a clock sixty times faster than the wall's, so that the shortest periods the pages take pass
// within seconds: ten minutes of key re-exchange period, one minute of idle time.
TEST_F(PageToServer, TheTimersOfThePagesRunOutOnTheServer)
{
    std::string unavailable;
    const std::vector<std::string> fastClock = FastClockEnvironment(unavailable);
    if (fastClock.empty())
        GTEST_SKIP() << unavailable;
    // The logon's own time-out would pass sixty times faster too.
    SetConfigDword("Use Authentication Timeout", 0);
    SetConfigDword("Enable Idle Timeout", 0);
    Start(fastClock);

    // The period of the key re-exchange: the server starts one while the client keeps a quiet session.
    SetOnPage("Key Exchange", [](PanelPageTest& panel) {
        SetTicked(panel, IDC_REEXCHANGE_CHECK, true);
        TypeValue(panel, IDC_REEXCHANGE_INTERVAL, "10");
    });
    const CommandRun rekeyed = RunCommand("sleep 20 | " + Logon("127.0.0.78", "cat", "-vvv"));
    ASSERT_TRUE(Has(rekeyed.output, "Authenticated to 127.0.0.1")) << rekeyed.output;
    const size_t first = rekeyed.output.find("SSH2_MSG_KEXINIT received");
    EXPECT_NE(rekeyed.output.find("SSH2_MSG_KEXINIT received", first + 1), std::string::npos) << rekeyed.output;

    // The idle time-out: a session that says nothing is ended with the reason.
    SetOnPage("Common", [](PanelPageTest& panel) {
        SetTicked(panel, IDC_IDLE_TIMEOUT_CHECK, true);
        TypeValue(panel, IDC_IDLE_TIMEOUT, "1");
    });
    const CommandRun idle = RunCommand(Limited(Logon("127.0.0.79", "sleep 30")));
    EXPECT_TRUE(Has(idle.output, "Session idle time exceeded")) << idle.output << Log();
    EXPECT_NE(idle.status, 124) << idle.output;
    EXPECT_EQ(m_server.Exit(), 0);
}

// The RADIUS page's secret reaches the server: with the stored one wrong, FreeRADIUS drops every request; the
// right one typed on the page lets the account log on with its RADIUS password alone.
class RadiusPageToServer : public RadiusInterop
{
};

TEST_F(RadiusPageToServer, TheSecretTypedOnThePageReachesTheServer)
{
    SetConfigMultiString("Host Key Filenames", {m_server.ProgramFolder() + "/hostkey"});
    StartFreeRadius();
    ConfigureRadius(m_radiusPort, 2);
    SetRadiusSecret("not-the-secret");
    StartServer();
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    const std::vector<std::string> answers = {std::string("RADIUS=") + kRadiusPassword};
    EXPECT_EQ(Paramiko("normal", answers).find("\nok\n"), std::string::npos) << Log();

    SetOnServersPage(m_server, "RADIUS", [](PanelPageTest& panel) { TypeValue(panel, IDC_RADIUS_SECRET, kSecret); });
    EXPECT_NE(Paramiko("normal", answers).find("\nok\nid "), std::string::npos) << Log() << RadiusLog();
    EXPECT_EQ(m_server.Exit(), 0);
}
