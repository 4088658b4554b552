// The RADIUS client against a server that misbehaves on purpose (radius_scripted_server.py, pyrad): Identifiers,
// resends into silence, answers from elsewhere, forged, malformed or late answers, challenges without State, and
// malformed keyboard-interactive responses from the SSH client. After each fault the next logon still works.

#include "PreloadEnvironment.h"
#include "RadiusFixture.h"

#include "WaitUntil.h"

#include <future>
#include <set>

namespace
{
const std::string kRadiusPrompt = "prompt RADIUS|RADIUS Password: |noecho\n";

class RadiusScripted : public RadiusInterop
{
protected:
    void Start(const std::string& mode, unsigned retries = 2)
    {
        StartScriptedServer(mode);
        ConfigureRadius(m_radiusPort, 2);
        SetConfigDword("Radius Retries", retries);
        StartServer();
    }

    std::string Logon(const std::string& mode = "normal")
    {
        return Paramiko(mode, {"RADIUS=any password"});
    }

    std::string LoggedOn() { return kRadiusPrompt + "ok\nid " + LocalId() + "\n"; }
};

TEST_F(RadiusScripted, IdentifiersStartAt128)
{
    Start("accept");
    EXPECT_EQ(Logon(), LoggedOn()) << Log();
    EXPECT_EQ(Logon(), LoggedOn()) << Log();
    const auto requests = ScriptedRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].first, 128);
    EXPECT_EQ(requests[1].first, 129);
}

TEST_F(RadiusScripted, SilenceIsAskedAsOftenAsTheRetriesSay)
{
    const struct
    {
        unsigned retries;
        size_t datagrams;
    } cases[] = {{3, 3}, {1, 1}, {0, 1}};
    StartScriptedServer("silence");
    ConfigureRadius(m_radiusPort, 2);
    StartServer();
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.retries);
        const int reloads = m_server.Reloads();
        SetConfigDword("Radius Retries", entry.retries);
        ASSERT_TRUE(m_server.WaitForReloads(reloads + 1));
        const size_t before = ScriptedRequests().size();
        const int giveUps = m_server.CountInOutput("RADIUS Error: RADIUS server did not respond");
        EXPECT_EQ(Logon(), kRadiusPrompt + "AuthenticationException\n") << Log();
        EXPECT_EQ(m_server.CountInOutput("RADIUS Error: RADIUS server did not respond"), giveUps + 1) << Log();
        const auto requests = ScriptedRequests();
        ASSERT_EQ(requests.size(), before + entry.datagrams);
        // A resend is the same datagram: same Identifier, same authenticator, same hidden password.
        for (size_t i = before + 1; i < requests.size(); ++i)
            EXPECT_EQ(requests[i], requests[before]);
    }
}

TEST_F(RadiusScripted, AnswersThatAreNotTheServersAreDropped)
{
    const struct
    {
        const char* mode;
        const char* logged;
    } cases[] = {
        {"other-port", "RADIUS Error: Packet came from unexpected sender '127.0.0.1:"},
        {"forged", "RADIUS Error: Authenticator mismatch, check radius secret."},
        {"malformed", nullptr},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.mode);
        StartScriptedServer(entry.mode);
        ConfigureRadius(m_radiusPort, 2);
        StartServer();
        // The genuine answer that follows still logs the user on.
        EXPECT_EQ(Logon(), LoggedOn()) << Log();
        if (entry.logged != nullptr)
            EXPECT_NE(Log().find(entry.logged), std::string::npos) << Log();
        else
        {
            // Broken datagrams are dropped before any check of their authenticator.
            EXPECT_EQ(Log().find("Authenticator mismatch"), std::string::npos) << Log();
            EXPECT_EQ(Log().find("Packet came from unexpected sender"), std::string::npos) << Log();
        }
        m_server.Exit();
    }
}

TEST_F(RadiusScripted, ALateAnswerIsIgnored)
{
    Start("late", 1);
    EXPECT_EQ(Logon(), kRadiusPrompt + "AuthenticationException\n") << Log();
    EXPECT_NE(Log().find("RADIUS Error: RADIUS server did not respond"), std::string::npos) << Log();
    // The next request waits behind the late answer to the first, which finds no request and changes nothing.
    EXPECT_EQ(Logon(), LoggedOn()) << Log();
    const auto requests = ScriptedRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].first, 129);
}

TEST_F(RadiusScripted, AChallengeWithoutStateFails)
{
    Start("challenge-without-state");
    EXPECT_EQ(Logon(), kRadiusPrompt + "AuthenticationException\n") << Log();
    EXPECT_NE(Log().find("RADIUS Error: State attribute is missing, packet returned from RADIUS is invalid"),
              std::string::npos)
        << Log();
}

TEST_F(RadiusScripted, MalformedResponsesFailTheAttemptOnly)
{
    Start("accept");
    for (const char* mode : {"short", "huge", "none"})
    {
        SCOPED_TRACE(mode);
        const size_t before = ScriptedRequests().size();
        // The malformed attempt fails without reaching RADIUS; the next one on the same connection logs on.
        EXPECT_EQ(Logon(mode), kRadiusPrompt + "AuthenticationException\n" + LoggedOn()) << Log();
        EXPECT_EQ(ScriptedRequests().size(), before + 1);
    }
    EXPECT_EQ(m_server.CountInOutput("The keyboard-interactive response is malformed or holds no answer"), 3) << Log();
}

TEST_F(RadiusScripted, AResponseAfterTheDialogueEndedIsNotTaken)
{
    Start("challenge-without-state");
    const std::string run = Logon("stray");
    EXPECT_EQ(run, kRadiusPrompt + "AuthenticationException\ndown\n") << Log();
    EXPECT_EQ(ScriptedRequests().size(), 1u);
}

TEST_F(RadiusScripted, AnUnresolvableServerFailsAtOnceAndIsAskedForAgain)
{
    StartScriptedServer("accept");
    ConfigureRadius(m_radiusPort, 2);
    SetConfigString("Radius Server Address", "no-such-host.invalid");
    StartServer();
    EXPECT_TRUE(m_server.WaitForOutput("Failed to resolve RADIUS server 'no-such-host.invalid'")) << Log();
    EXPECT_EQ(Logon(), kRadiusPrompt + "AuthenticationException\n") << Log();
    EXPECT_NE(Log().find("RADIUS Error: The request could not be sent"), std::string::npos) << Log();
    // A reload that changes none of the server's values asks for the name again.
    SetConfigDword("Radius Timeout", 2);
    EXPECT_TRUE(m_server.WaitForOutput("Failed to resolve RADIUS server 'no-such-host.invalid'", 2)) << Log();
    SetConfigString("Radius Server Address", "127.0.0.1");
    EXPECT_TRUE(WaitUntil([&] { return Logon() == LoggedOn(); }, 30000)) << Log();
}

// The name resolved, then the socket could not be made or bound: each reload, though it changes none of the server's
// values, sets the socket up again, and once that works logons go through.
TEST_F(RadiusScripted, ASocketThatFailedAfterTheNameResolvedIsMadeAgainOnAReload)
{
    StartScriptedServer("accept");
    ConfigureRadius(m_radiusPort, 2);
    const fs::path refusal = m_folder / "refuse-udp";
    std::ofstream(refusal) << "socket\n";
    m_server.Start({std::string("LD_PRELOAD=") + UDP_REFUSAL_LIBRARY, "UDP_REFUSAL_FILE=" + refusal.string(),
                    AsanOptionsForAPreload()});
    ASSERT_TRUE(m_server.WaitForOutput("has started")) << Log();
    m_port = m_server.Port();
    // The first start's own reload, after which only the test's changes reload.
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    const auto holdsUdpSocket = [&] {
        std::string sockets;
        RunShell("ss -Huanp", sockets);
        return sockets.find("pid=" + std::to_string(m_server.Pid()) + ",") != std::string::npos;
    };
    EXPECT_TRUE(m_server.WaitForOutput("RADIUS Error: Socket create: ")) << Log();
    EXPECT_EQ(Logon(), kRadiusPrompt + "AuthenticationException\n") << Log();

    // A reload that changes no value of the RADIUS server's.
    unsigned timeout = 2;
    const auto reload = [&] {
        const int reloads = m_server.Reloads();
        SetConfigDword("Radius Timeout", ++timeout);
        return m_server.WaitForReloads(reloads + 1);
    };
    const struct
    {
        const char* refused;
        const char* message;
    } failures[] = {{"bind", "RADIUS Error: Socket bind: "}, {"socket", "RADIUS Error: Socket create: "}};
    for (const auto& failure : failures)
    {
        SCOPED_TRACE(failure.refused);
        std::ofstream(refusal) << failure.refused << "\n";
        const int logged = m_server.CountInOutput(failure.message);
        ASSERT_TRUE(reload()) << Log();
        EXPECT_TRUE(m_server.WaitForOutput(failure.message, logged + 1)) << Log();
        EXPECT_FALSE(holdsUdpSocket());
        EXPECT_EQ(Logon(), kRadiusPrompt + "AuthenticationException\n") << Log();
    }
    fs::remove(refusal);
    ASSERT_TRUE(reload()) << Log();
    ASSERT_TRUE(WaitUntil(holdsUdpSocket)) << Log();
    EXPECT_EQ(Logon(), LoggedOn()) << Log();
    EXPECT_EQ(ScriptedRequests().size(), 1u);
}

TEST_F(RadiusScripted, APasswordTooLongForRadiusIsRefusedWhole)
{
    Start("accept");
    EXPECT_EQ(Paramiko("normal", {"RADIUS=" + std::string(129, 'p')}), kRadiusPrompt + "AuthenticationException\n")
        << Log();
    EXPECT_NE(Log().find("is too long for RADIUS"), std::string::npos) << Log();
    EXPECT_TRUE(ScriptedRequests().empty());
    EXPECT_EQ(Paramiko("normal", {"RADIUS=" + std::string(128, 'p')}), LoggedOn()) << Log();
}
}

// With every Identifier waiting on a server that never answers, one more logon is refused at once and no Identifier
// is handed out twice.
TEST_F(RadiusScripted, RunningOutOfIdentifiersRefusesTheNextRequest)
{
    StartScriptedServer("silence");
    ConfigureRadius(m_radiusPort, 2);
    SetConfigDword("Radius Timeout", 100);
    SetConfigDword("Radius Retries", 100);
    StartServer();
    const CommandRun run = RunCommand("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/kbdint_many.py " +
                                      std::to_string(m_port) + " " + m_account->Name() + " 256 " +
                                      (m_folder / "scripted.log").string());
    EXPECT_EQ(run.output, "held 256\n" + kRadiusPrompt + "AuthenticationException\n") << Log();
    EXPECT_NE(Log().find("RADIUS Error: The request could not be sent"), std::string::npos) << Log();
    std::set<int> identifiers;
    for (const auto& request : ScriptedRequests())
        identifiers.insert(request.first);
    EXPECT_EQ(identifiers.size(), 256u);
    EXPECT_EQ(ScriptedRequests().size(), 256u);
}

// A reload that turns RADIUS off while a request waits for its answer fails the attempt for what it is: the request
// was sent, and the client stopped before the server answered.
TEST_F(RadiusScripted, AClientStoppedWhileARequestWaitsSaysSo)
{
    StartScriptedServer("silence");
    ConfigureRadius(m_radiusPort, 2);
    SetConfigDword("Radius Timeout", 100);
    SetConfigDword("Radius Retries", 100);
    StartServer();
    std::future<std::string> logon = std::async(std::launch::async, [&] { return Logon(); });
    ASSERT_TRUE(WaitUntil([&] { return ScriptedRequests().size() == 1; }, 60000)) << Log();
    const int reloads = m_server.Reloads();
    SetConfigMultiString("Authentications Allowed", {"password"});
    ASSERT_TRUE(m_server.WaitForReloads(reloads + 1)) << Log();
    EXPECT_EQ(logon.get(), kRadiusPrompt + "AuthenticationException\n") << Log();
    EXPECT_TRUE(m_server.WaitForOutput("RADIUS Error: The RADIUS client stopped before the server answered the request"))
        << Log();
    EXPECT_EQ(Log().find("RADIUS Error: The request could not be sent"), std::string::npos) << Log();
}
