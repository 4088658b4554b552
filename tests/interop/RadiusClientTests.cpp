// The RADIUS client against a server that misbehaves on purpose (radius_scripted_server.py, pyrad): Identifiers,
// resends into silence, answers from elsewhere, forged, malformed or late answers, challenges without State, and
// malformed keyboard-interactive responses from the SSH client. After each fault the next logon still works.

#include "PreloadEnvironment.h"
#include "RadiusFixture.h"

#include "WaitUntil.h"

#include <chrono>
#include <future>
#include <regex>
#include <set>

namespace
{
const std::string kRadiusPrompt = "prompt RADIUS|RADIUS Password: |noecho\n";

class RadiusScripted : public RadiusInterop
{
protected:
    void Start(const std::string& mode, unsigned retries = 2, unsigned timeout = 1)
    {
        StartScriptedServer(mode);
        ConfigureRadius(m_radiusPort, 2);
        SetConfigDword("Radius Retries", retries);
        SetConfigDword("Radius Timeout", timeout);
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

// Logons at once from many addresses, each answering the RADIUS prompt: "ok N failed M" (kbdint_many.py).
std::string ManyLogons(int port, const std::string& user, int addresses, int count)
{
    return RunCommand("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/kbdint_many.py " + std::to_string(port) + " " +
                      user + " " + std::to_string(addresses) + " " + std::to_string(count))
        .output;
}
}

// 300 requests from an address each, held by a server that answers none until all 300 have come: more than the 256
// Identifiers of a socket are in flight at once, on more than one source port, none twice on one, and every logon
// gets its answer.
TEST_F(RadiusScripted, MoreRequestsThanASocketHasIdentifiersAreAllAnswered)
{
    // Each request is sent once and waits long enough for the last of the others to come.
    Start("gather:300", 1, 100);
    EXPECT_EQ(ManyLogons(m_port, m_account->Name(), 300, 300), "ok 300 failed 0\n") << Log();
    const auto senders = ScriptedSenders();
    EXPECT_EQ(senders.size(), 300u);
    std::set<int> ports;
    std::set<std::pair<int, int>> distinct;
    for (const auto& sender : senders)
    {
        ports.insert(sender.first);
        distinct.insert(sender);
    }
    EXPECT_GE(ports.size(), 2u);
    EXPECT_EQ(distinct.size(), senders.size());
    EXPECT_EQ(Log().find("no free request identifier"), std::string::npos) << Log();
}

// A server that answers only once it holds two requests: two requests from one address go one after the other, so
// the first gets no answer within its two seconds and the second, sent once the first gave up, is answered; from two
// addresses both go at once and both are answered.
TEST_F(RadiusScripted, TheRequestsOfOneAddressGoOneAtATime)
{
    const struct
    {
        int addresses;
        const char* outcome;
        int giveUps;
    } cases[] = {{1, "ok 1 failed 1\n", 1}, {2, "ok 2 failed 0\n", 0}};
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.addresses);
        fs::remove(m_folder / "scripted.log");
        Start("gather:2", 1, 2);
        const std::string giveUp = "RADIUS Error: RADIUS server did not respond";
        const int before = CountOf(Log(), giveUp);
        EXPECT_EQ(ManyLogons(m_port, m_account->Name(), entry.addresses, 2), entry.outcome) << Log();
        EXPECT_EQ(CountOf(Log(), giveUp), before + entry.giveUps) << Log();
        EXPECT_EQ(ScriptedRequests().size(), 2u);
        EXPECT_EQ(Log().find("no free request identifier"), std::string::npos) << Log();
        m_server.Exit();
    }
}

// Behind a request that a silent server leaves waiting for 40 seconds, the next one from the same address waits
// 30 seconds for its turn and then fails without being sent.
TEST_F(RadiusScripted, ARequestWaitsForItsTurnThirtySecondsAtMost)
{
    Start("silence", 1, 40);
    EXPECT_EQ(ManyLogons(m_port, m_account->Name(), 1, 2), "ok 0 failed 2\n") << Log();
    EXPECT_EQ(CountOf(Log(), "RADIUS Error: The request could not be sent"), 1) << Log();
    EXPECT_EQ(CountOf(Log(), "RADIUS Error: RADIUS server did not respond"), 1) << Log();
    EXPECT_EQ(ScriptedRequests().size(), 1u);
}

// 320 connections from 64 addresses answering the RADIUS prompt wrongly, each again as soon as it is refused and
// connecting again when the server closes it, against a server that answers each request a second after it came:
// a RADIUS user from 127.0.0.1 logs on 5 of 5, as each address's requests wait behind each other and every
// other address's pass them, and no request fails for want of an Identifier.
TEST_F(RadiusScripted, WrongAnswersFromManyAddressesAgainstASlowServerLeaveLogonsThrough)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build's checker of object types needs descriptors of its own.
    GTEST_SKIP() << "the sanitizer build's checker needs descriptors of its own";
#endif
    StartScriptedServer(std::string("slow:") + kRadiusPassword);
    ConfigureRadius(m_radiusPort, 2);
    m_server.SetLauncher({"prlimit", "--nofile=1024:1024", "--"});
    StartServer();
    const fs::path ready = m_folder / "ready";
    const fs::path go = m_folder / "go";
    auto flood = std::async(std::launch::async, [&] {
        return RunCommand("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/service_flood.py guess " +
                          std::to_string(m_port) + " 2000 64 320 " + m_account->Name() + " 1 " + ready.string() +
                          " " + go.string() + " keyboard-interactive 2>&1");
    });
    // No assertion until the flood is told to end: it would wait for its end first.
    const bool flooding = WaitUntil(
        [&] { return fs::exists(ready) || flood.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        240000);
    EXPECT_TRUE(flooding && fs::exists(ready)) << Log();
    for (int i = 0; fs::exists(ready) && i < 5; ++i)
        EXPECT_EQ(Paramiko("normal", {std::string("RADIUS=") + kRadiusPassword}), LoggedOn()) << i << Log();
    std::ofstream(go).close();
    const std::string output = flood.get().output;
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(output, counts, std::regex("answered ([0-9]+) refused ([0-9]+)"))) << output;
    EXPECT_GE(std::stoi(counts[1]), 320) << output;
    EXPECT_EQ(Log().find("no free request identifier"), std::string::npos) << Log();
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
