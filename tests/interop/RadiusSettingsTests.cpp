// The RADIUS settings on a running server: each bad value names itself in the log and turns the method off until a
// registry edit brings a good one; taking "keyboard-interactive" out of the allowed methods turns it off too.

#include "RadiusFixture.h"

#include "WaitUntil.h"

#include <functional>
#include <sstream>
#include <unistd.h>

namespace
{
// A bad value (or two), the edit that makes it, and the log lines that name it.
struct BadValue
{
    const char* name;
    std::function<void()> edit;
    std::vector<std::string> messages;
};

class RadiusSettings : public RadiusInterop
{
protected:
    // Waits until the server has applied the registry edits made since the count of reloads was taken.
    void WaitForReload(int reloadsBefore)
    {
        ASSERT_TRUE(m_server.WaitForReloads(reloadsBefore + 1)) << Log();
    }

    std::string Logon()
    {
        return Paramiko("normal", {std::string("RADIUS=") + kRadiusPassword});
    }

    // A good logon, retried while the server may still be applying the last edit.
    bool LogsOn()
    {
        return WaitUntil([&] { return Logon().find("\nok\n") != std::string::npos; }, 30000);
    }

    // FreeRADIUS and the server, RADIUS the second method, and a good logon through it.
    void StartWithRadius()
    {
        StartFreeRadius();
        ConfigureRadius(m_radiusPort, 2);
        StartServer();
        ASSERT_TRUE(LogsOn()) << Log();
    }

public:
    static std::vector<BadValue> BadValues();
};

std::vector<BadValue> RadiusSettings::BadValues()
{
    return {
        {"Order3AndNoSecret",
         [] {
             SetConfigDword("Radius Authentication Order", 3);
             SetRadiusSecret("");
         },
         {"RADIUS Error: authentication order 3 is out of range (0 to 2)", "RADIUS Error: secret must not be empty"}},
        {"Timeout0", [] { SetConfigDword("Radius Timeout", 0); }, {"RADIUS Error: timeout 0 is out of range (1 to 100)"}},
        {"NasAddressAsAHostName", [] { SetConfigString("Radius NAS Address", "localhost"); },
         {"RADIUS Error: NAS address 'localhost' is invalid"}},
        {"NasAddressOfThreeParts", [] { SetConfigString("Radius NAS Address", "127.0.1"); },
         {"RADIUS Error: NAS address '127.0.1' is invalid"}},
        {"NasAddressEmpty", [] { SetConfigString("Radius NAS Address", ""); },
         {"RADIUS Error: NAS address '' is invalid"}},
        {"NasPort65536", [] { SetConfigDword("Radius NAS Port", 65536); },
         {"RADIUS Error: NAS port 65536 is out of range (0 to 65535)"}},
        {"ServerPort65536", [] { SetConfigDword("Radius Server Port", 65536); },
         {"RADIUS Error: server port 65536 is out of range (0 to 65535)"}},
        {"Retries101", [] { SetConfigDword("Radius Retries", 101); },
         {"RADIUS Error: number of retries 101 is out of range (0 to 100)"}},
    };
}

void PrintTo(const BadValue& value, std::ostream* out)
{
    *out << value.name;
}

// One bad value a test: each case logs on several times, which on a busy machine takes most of a minute.
class RadiusBadValue : public RadiusSettings, public ::testing::WithParamInterface<BadValue>
{
};

TEST_P(RadiusBadValue, TurnsTheMethodOffUntilItIsMended)
{
    const BadValue& entry = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWithRadius());

    const int reloads = m_server.Reloads();
    std::vector<int> counts;
    for (const std::string& message : entry.messages)
        counts.push_back(m_server.CountInOutput(message));
    entry.edit();
    WaitForReload(reloads);
    for (size_t i = 0; i < entry.messages.size(); ++i)
        EXPECT_TRUE(m_server.WaitForOutput(entry.messages[i], counts[i] + 1)) << Log();
    const int refusals = m_server.CountInOutput("failed, because RADIUS was not initialized");
    EXPECT_EQ(Logon(), "AuthenticationException\n");
    EXPECT_EQ(m_server.CountInOutput("failed, because RADIUS was not initialized"), refusals + 1) << Log();
    ConfigureRadius(m_radiusPort, 2);
    EXPECT_TRUE(LogsOn()) << Log();
}

INSTANTIATE_TEST_SUITE_P(Cases, RadiusBadValue, ::testing::ValuesIn(RadiusSettings::BadValues()),
                         [](const ::testing::TestParamInfo<BadValue>& info) { return std::string(info.param.name); });

TEST_F(RadiusSettings, TheEdgesThatAreGoodKeepTheMethodOn)
{
    ASSERT_NO_FATAL_FAILURE(StartWithRadius());
    // A timeout of 100 seconds, an IPv6 NAS address (sent as NAS-IPv6-Address).
    const int reloads = m_server.Reloads();
    SetConfigDword("Radius Timeout", 100);
    SetConfigString("Radius NAS Address", "::1");
    WaitForReload(reloads);
    EXPECT_TRUE(LogsOn()) << Log();
    EXPECT_TRUE(WaitUntil([&] { return RadiusLog().find("NAS-IPv6-Address = ::1") != std::string::npos; }))
        << RadiusLog();
}

TEST_F(RadiusSettings, AnUnusableSecretTurnsTheMethodOffAndNoPasswordLeaves)
{
    if (access("/usr/bin/tcpdump", X_OK) != 0)
        GTEST_SKIP() << "needs tcpdump";
    StartFreeRadius();
    // Every datagram to and from the RADIUS server, written to the file as it passes.
    const std::string capture = (m_folder / "radius.pcap").string();
    BackgroundCommand tcpdump("/usr/bin/tcpdump -i lo -n -U -w " + capture + " udp port " +
                                  std::to_string(m_radiusPort),
                              (m_folder / "tcpdump.out").string());
    ASSERT_TRUE(tcpdump.WaitForOutput("listening on")) << tcpdump.Output();
    ConfigureRadius(m_radiusPort, 2);
    StartServer();

    const std::string tooLong(257, 's');
    const struct
    {
        const char* name;
        std::string secret;
        const char* message;
    } cases[] = {
        {"257 bytes", tooLong, "RADIUS Error: secret of 257 bytes is longer than 256 bytes"},
        {"empty", "", "RADIUS Error: secret must not be empty"},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        const int reloads = m_server.Reloads();
        const int count = m_server.CountInOutput(entry.message);
        SetRadiusSecret(entry.secret);
        WaitForReload(reloads);
        EXPECT_TRUE(m_server.WaitForOutput(entry.message, count + 1)) << Log();
        const int refusals = m_server.CountInOutput("failed, because RADIUS was not initialized");
        EXPECT_EQ(Logon(), "AuthenticationException\n");
        EXPECT_EQ(m_server.CountInOutput("failed, because RADIUS was not initialized"), refusals + 1) << Log();
    }

    // A secret the server does not share: the request goes out hidden with it, and the server never answers.
    int reloads = m_server.Reloads();
    SetRadiusSecret("not-the-shared-one");
    WaitForReload(reloads);
    EXPECT_EQ(Logon(), "prompt RADIUS|RADIUS Password: |noecho\nAuthenticationException\n");
    EXPECT_EQ(m_server.CountInOutput("RADIUS Error: RADIUS server did not respond"), 1) << Log();

    reloads = m_server.Reloads();
    SetRadiusSecret(kSecret);
    WaitForReload(reloads);
    EXPECT_TRUE(LogsOn()) << Log();

    // Each request opens with the secret it was sent with, never with none, and never holds the password as such.
    const auto readCapture = [&] {
        return RunCommand("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/radius_capture.py " + capture + " " +
                          std::to_string(m_radiusPort) + " " + kRadiusPassword + " '' not-the-shared-one " + kSecret)
            .output;
    };
    // The capture writes each datagram once it has taken it in: the last logon's is the last to arrive.
    EXPECT_TRUE(WaitUntil([&] { return readCapture().find(std::string(" opens-with:") + kSecret) != std::string::npos; },
                          30000));
    tcpdump.Stop();
    const CommandRun read {0, readCapture()};
    std::istringstream lines(read.output);
    int wrong = 0, genuine = 0;
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream words(line);
        for (std::string word; words >> word;)
            EXPECT_TRUE(word != "clear" && word != "hidden" && word != "opens-with:") << line;
        wrong += line.ends_with(" opens-with:not-the-shared-one");
        genuine += line.ends_with(std::string(" opens-with:") + kSecret);
    }
    EXPECT_GT(wrong, 0) << read.output;
    EXPECT_GT(genuine, 0) << read.output;
}

TEST_F(RadiusSettings, TheAllowedMethodsTurnItOffAndOn)
{
    ASSERT_NO_FATAL_FAILURE(StartWithRadius());
    int reloads = m_server.Reloads();
    SetConfigMultiString("Authentications Allowed", {"password"});
    WaitForReload(reloads);
    EXPECT_TRUE(WaitUntil([&] { return Logon() == "BadAuthenticationType\n"; })) << Log();
    reloads = m_server.Reloads();
    SetConfigMultiString("Authentications Allowed", {"password", "keyboard-interactive"});
    WaitForReload(reloads);
    EXPECT_TRUE(LogsOn()) << Log();
}
}
