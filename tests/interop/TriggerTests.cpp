// Triggers of the real server: logons, logouts and failed authentications run command actions (waited for or
// not, as the service, as the connection's user or as another account), and each outcome reaches the log.

#include "TriggerFixture.h"

TEST_F(TriggerInterop, LoginLogoutAndFailedAuthenticationRunTheirCommands)
{
    const std::string record = Recorder();
    AddTrigger("Login", {Command(record + " " + Output("login").string() + " 0 0 %U %u %S")});
    AddTrigger("Logout", {Command(record + " " + Output("logout").string())});
    AddTrigger("Failed Authentication", {Command(record + " " + Output("failed").string() + " 0 0 %P")});
    // The event comes when a connection has used up its attempts.
    SetConfigDword("Limit Authentication Retries", 1);
    SetConfigDword("Maximum Authentication Retries", 1);
    StartServer();
    EXPECT_EQ(Paramiko("not-the-password"), "AuthenticationException\n");
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    ASSERT_TRUE(WaitForFile(Output("login")));
    ASSERT_TRUE(WaitForFile(Output("logout")));
    const std::string login = ReadFile(Output("login"));
    // Run as the service; %U and %u are both the user, %S the session number.
    EXPECT_EQ(login.substr(0, 2), "0\n") << login;
    const std::string user = "\\" + m_account->Name() + "]\n";
    EXPECT_NE(login.find(user + "[" + login.substr(login.find(user) - 2, 2)), std::string::npos) << login;
    EXPECT_NE(login.find(user + "[0000"), std::string::npos) << login;
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger executed command: '" + record)) << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Logout trigger info: Trigger completed with exit code 0x00000000")) << Log();
    // An authentication event has no path: %P stays as typed.
    ASSERT_TRUE(WaitForFile(Output("failed")));
    EXPECT_NE(ReadFile(Output("failed")).find("[%P]"), std::string::npos);
}

// A client that closes its connection as soon as it reads its success can be seen gone before the server has
// handled the end of writing that success: every logon it was told of still runs the Login trigger, and, being a
// logon, its Logout trigger. Thirty such clients at once make that order likely.
TEST_F(TriggerInterop, ALogonWhoseClientLeavesAtOnceRunsItsTriggers)
{
    AddTrigger("Login", {Command("/bin/true")});
    AddTrigger("Logout", {Command("/bin/true")});
    StartServer();
    constexpr int kClients = 30;
    const std::string script = (m_folder / "quick_logons.py").string();
    std::ofstream(script) << "import sys, threading, paramiko\n"
                             "results = []\n"
                             "def logon():\n"
                             "    t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                             "    try:\n"
                             "        t.start_client(timeout=60)\n"
                             "        t.auth_password(sys.argv[2], sys.argv[3])\n"
                             "        results.append(t.is_authenticated())\n"
                             "    except Exception as e:\n"
                             "        results.append(repr(e))\n"
                             "    t.close()\n"
                             "threads = [threading.Thread(target=logon) for _ in range(int(sys.argv[4]))]\n"
                             "for thread in threads: thread.start()\n"
                             "for thread in threads: thread.join()\n"
                             "print([r for r in results if r is not True])\n";
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + m_account->Name() +
                         " \"" + m_account->Password() + "\" " + std::to_string(kClients))
                  .output,
              "[]\n");
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger info: Trigger completed", kClients)) << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Logout trigger info: Trigger completed", kClients)) << Log();
}

TEST_F(TriggerInterop, ActionsRunInOrderAndAFailureDoesNotStopTheNext)
{
    const std::string record = Recorder();
    // Not waited for, the first runs on while the others start; the second cannot start; the third is waited
    // for and ends with 1.
    AddTrigger("Login", {Command(record + " " + Output("first").string() + " 10", 0),
                         Command(Output("missing").string()),
                         Command(record + " " + Output("third").string() + " 0 1")});
    StartServer();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    ASSERT_TRUE(m_server.WaitForOutput("trigger info: Trigger completed with exit code 0x00000001")) << Log();
    // The third has ended while the first still runs.
    std::string processes;
    RunShell("pgrep -f 'record.sh " + Output("first").string() + "'", processes);
    EXPECT_FALSE(processes.empty());
    const std::vector<size_t> places =
        PlacesInOrder({"Login trigger executed command: '" + record + " " + Output("first").string(),
                       "Login trigger command '" + Output("missing").string() + "' failed: ",
                       "Login trigger executed command: '" + record + " " + Output("third").string(),
                       "Login trigger info: Trigger completed with exit code 0x00000001"});
    for (size_t place : places)
        EXPECT_NE(place, std::string::npos) << Log();
    // Nothing is said of the action nobody waited for.
    EXPECT_EQ(m_server.CountInOutput("Trigger completed with exit code"), 1) << Log();
}

TEST_F(TriggerInterop, AWaitThatRunsOutIsLoggedAndTheCommandRunsOn)
{
    const std::string record = Recorder();
    AddTrigger("Login", {Command(record + " " + Output("slow").string() + " 10", 5),
                         Command(record + " " + Output("next").string())});
    StartServer();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    ASSERT_TRUE(m_server.WaitForOutput("Login trigger info: Trigger timed out")) << Log();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(WaitForFile(Output("next")));
    // The slow command is still running: its process outlives the wait.
    std::string processes;
    RunShell("pgrep -f 'record.sh " + Output("slow").string() + "'", processes);
    EXPECT_FALSE(processes.empty());
}

TEST_F(TriggerInterop, CommandsRunAsTheUserOrAnotherAccountWithItsEnvironment)
{
    TestAccount other("Juniper-Lantern-58");
    ASSERT_TRUE(other.Made());
    const std::string record = Recorder();
    ActionSetting asUser = Command(record + " " + Output("as-user").string());
    asUser.runAs = true;
    asUser.user = "%U";
    ActionSetting asOther = Command(record + " " + Output("as-other").string());
    asOther.runAs = true;
    asOther.user = other.Name();
    asOther.password = other.Password();
    ActionSetting wrong = Command(record + " " + Output("wrong").string());
    wrong.runAs = true;
    wrong.user = other.Name();
    wrong.password = "not-the-password";
    // "%u" is an account name, not the connection's user.
    ActionSetting lowerCase = Command(record + " " + Output("lower").string());
    lowerCase.runAs = true;
    lowerCase.user = "%u";
    AddTrigger("Login", {asUser, asOther, wrong, lowerCase, Command(record + " " + Output("last").string())});
    StartServer();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    ASSERT_TRUE(WaitForFile(Output("last"), 60000)) << Log();
    const std::string user = ReadFile(Output("as-user"));
    EXPECT_EQ(user.substr(0, user.find('\n')), std::to_string(m_account->Uid())) << user;
    const std::string asAccount = ReadFile(Output("as-other"));
    EXPECT_EQ(asAccount.substr(0, asAccount.find('\n')), std::to_string(other.Uid())) << asAccount;
    EXPECT_NE(asAccount.find("\nHOME=" + other.Home() + "\n"), std::string::npos) << asAccount;
    EXPECT_NE(asAccount.find("\nUSER=" + other.Name() + "\n"), std::string::npos) << asAccount;
    EXPECT_FALSE(fs::exists(Output("wrong")));
    EXPECT_FALSE(fs::exists(Output("lower")));
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger command '" + record + " " + Output("wrong").string() +
                                       "' failed: "))
        << Log();
}

// A failed authentication has nobody logged on: an action run as "%U" fails rather than run as the service. An
// action run as another account that nobody waits for lets the run go on once, never a second time when its logon
// completes.
TEST_F(TriggerInterop, RunAsWithoutAUserFailsAndAnUnwaitedRunAsGoesOnOnce)
{
    TestAccount other("Quarry-Beacon-39");
    ASSERT_TRUE(other.Made());
    const std::string record = Recorder();
    ActionSetting asUser = Command(record + " " + Output("as-user").string());
    asUser.runAs = true;
    asUser.user = "%U";
    ActionSetting asOther = Command(record + " " + Output("as-other").string(), 0);
    asOther.runAs = true;
    asOther.user = other.Name();
    asOther.password = other.Password();
    const std::string after = record + " " + Output("after").string();
    AddTrigger("Failed Authentication", {asUser, asOther, Command(after)});
    SetConfigDword("Limit Authentication Retries", 1);
    SetConfigDword("Maximum Authentication Retries", 1);
    StartServer();
    EXPECT_EQ(Paramiko("not-the-password"), "AuthenticationException\n");
    ASSERT_TRUE(WaitForFile(Output("as-other"), 60000)) << Log();
    ASSERT_TRUE(WaitForFile(Output("after"), 60000)) << Log();
    EXPECT_TRUE(m_server.WaitForOutput("The logon session does not exist")) << Log();
    EXPECT_TRUE(m_server.WaitForOutput("trigger info: Trigger completed with exit code 0x00000000")) << Log();
    EXPECT_FALSE(fs::exists(Output("as-user")));
    const std::string asAccount = ReadFile(Output("as-other"));
    EXPECT_EQ(asAccount.substr(0, asAccount.find('\n')), std::to_string(other.Uid())) << asAccount;
    EXPECT_EQ(m_server.CountInOutput("executed command: '" + after), 1) << Log();
}

// A reload while an action runs drops the trigger from the settings; the trigger that fired keeps running its
// actions to the end.
TEST_F(TriggerInterop, ATriggerDroppedByAReloadFinishesTheActionsItStarted)
{
    const std::string record = Recorder();
    AddTrigger("Login", {Command(record + " " + Output("first").string() + " 5"),
                         Command(record + " " + Output("after").string())});
    StartServer();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    ASSERT_TRUE(WaitForFile(Output("first"))) << Log();
    const int reloads = m_server.Reloads();
    SetConfigDword("Enabled", 0, TriggerKey("Login", 0).c_str());
    ASSERT_TRUE(m_server.WaitForReloads(reloads + 1)) << Log();
    EXPECT_TRUE(WaitForFile(Output("after"))) << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger executed command: '" + record + " " + Output("after").string()))
        << Log();
}

// Twelve definitions of one event fire in the order the tools saved them, though the store lists "[10]" before
// "[2]".
TEST_F(TriggerInterop, DefinitionsOfAnEventFireInTheirSavedOrderPastTen)
{
    const std::string record = Recorder();
    std::vector<std::string> started;
    for (int i = 0; i < 12; ++i)
    {
        const std::string output = Output("definition-" + std::to_string(100 + i)).string();
        AddTrigger("Login", {Command(record + " " + output, 0)}, i);
        started.push_back("Login trigger executed command: '" + record + " " + output);
    }
    StartServer();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    ASSERT_TRUE(m_server.WaitForOutput(started.back())) << Log();
    const std::vector<size_t> places = PlacesInOrder(started);
    for (size_t place : places)
        EXPECT_NE(place, std::string::npos) << Log();
}
