// Triggers of the real server: logons, logouts and failed authentications run command actions (waited for or
// not, as the service, as the connection's user or as another account), and each outcome reaches the log.

#include "LogonInteropFixture.h"

#include "Core/VBlowfishString.h"
#include "Win32/Text.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{
struct ActionSetting
{
    std::string type = "Command";
    std::string command;
    unsigned wait = 30;
    bool runAs = false;
    std::string user;
    std::string password;
};

// A credential in its stored form, as the administration tools write it.
std::string Protected(const std::string& plain)
{
    VBlowfishString secret;
    secret.Set(Utf8ToUtf16(plain).c_str());
    const VUnicodeString stored = secret.Encrypt();
    return Utf16ToUtf8(std::u16string_view(static_cast<const WCHAR*>(stored), stored.GetLength()));
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitForFile(const fs::path& path, int milliseconds = 30000)
{
    for (int waited = 0; waited < milliseconds; waited += 100)
    {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}
}

class TriggerInterop : public LogonInterop
{
protected:
    // One enabled definition of the event, for everyone, with the actions in order.
    void AddTrigger(const std::string& event, const std::vector<ActionSetting>& actions, int index = 0)
    {
        const std::string key = "Triggers\\" + event + " Trigger [" + std::to_string(index) + "]";
        SetConfigDword("Enabled", 1, key.c_str());
        SetConfigDword("Fire Trigger For All", 1, key.c_str());
        for (size_t i = 0; i < actions.size(); ++i)
        {
            const std::string action = key + "\\Action [" + std::to_string(i) + "]";
            SetConfigString("Type", actions[i].type, action.c_str());
            SetConfigDword("Wait", actions[i].wait, action.c_str());
            SetConfigDword("Sequence", static_cast<unsigned>(i), action.c_str());
            SetConfigString("Action", actions[i].command, action.c_str());
            SetConfigDword("Run Command as a Different User", actions[i].runAs ? 1 : 0, action.c_str());
            SetConfigString("Username", actions[i].user, action.c_str());
            SetConfigString("Password", actions[i].password.empty() ? "" : Protected(actions[i].password),
                            action.c_str());
        }
    }

    // A program that writes its uid, its arguments (one per line, in brackets) and its environment to the file
    // named by its first argument, then sleeps its second argument's seconds and exits with its third.
    std::string Recorder()
    {
        const fs::path script = m_folder / "record.sh";
        std::ofstream(script) << "#!/bin/sh\nout=\"$1\"\n{ id -u; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
                                 "env; } > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\nsleep \"${2:-0}\"\nexit \"${3:-0}\"\n";
        fs::permissions(script, fs::perms(0755));
        return script.string();
    }

    static ActionSetting Command(const std::string& line, unsigned wait = 30)
    {
        ActionSetting action;
        action.command = line;
        action.wait = wait;
        return action;
    }

    // The place of each text in the log, in order; npos for one that is missing or out of order.
    std::vector<size_t> PlacesInOrder(const std::vector<std::string>& texts)
    {
        const std::string log = Log();
        std::vector<size_t> places;
        size_t from = 0;
        for (const std::string& text : texts)
        {
            const size_t at = from == std::string::npos ? std::string::npos : log.find(text, from);
            places.push_back(at);
            from = at == std::string::npos ? at : at + text.size();
        }
        return places;
    }

    fs::path Output(const std::string& name)
    {
        return m_folder / name;
    }
};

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

TEST_F(TriggerInterop, ActionsRunInOrderAndAFailureDoesNotStopTheNext)
{
    const std::string record = Recorder();
    // Not waited for, the first runs on while the others start; the second cannot start; the third is waited
    // for and ends with 1.
    AddTrigger("Login", {Command(record + " " + Output("first").string() + " 10", 0),
                         Command(Output("missing").string()),
                         Command(record + " " + Output("third").string() + " 0 1")});
    StartServer();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    ASSERT_TRUE(m_server.WaitForOutput("trigger info: Trigger completed with exit code 0x00000001")) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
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
    const auto timedOut = std::chrono::steady_clock::now() - start;
    EXPECT_GE(timedOut, std::chrono::seconds(4));
    EXPECT_LT(timedOut, std::chrono::seconds(10));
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
