// Keyboard-interactive logons through FreeRADIUS in each authentication order, with paramiko and OpenSSH: the
// prompts the clients see, the account they end up as, and the refusals.

#include "RadiusFixture.h"

#include "WaitUntil.h"

#include <fstream>

namespace
{
const std::string kRadiusPrompt = "prompt RADIUS|RADIUS Password: |noecho\n";
const std::string kWindowsPrompt = "prompt RADIUS|Windows Password: |noecho\n";

class RadiusOrders : public RadiusInterop, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(RadiusOrders, PromptsAndTheAccountLoggedOn)
{
    const unsigned order = GetParam();
    StartFreeRadius();
    ConfigureRadius(m_radiusPort, order);
    StartServer();
    const std::string prompts = order == 2   ? kRadiusPrompt
                                : order == 0 ? kWindowsPrompt + kRadiusPrompt
                                             : kRadiusPrompt + kWindowsPrompt;
    const std::string radius = std::string("RADIUS=") + kRadiusPassword;
    const std::string windows = "Windows=" + m_account->Password();
    EXPECT_EQ(Paramiko("normal", {radius, windows}), prompts + "ok\nid " + LocalId() + "\n") << Log();
    const std::string sshPrompts = order == 2   ? "RADIUS Password: \n"
                                   : order == 0 ? "Windows Password: \nRADIUS Password: \n"
                                                : "RADIUS Password: \nWindows Password: \n";
    EXPECT_EQ(OpenSsh({{"RADIUS Password", kRadiusPassword}, {"Windows Password", m_account->Password()}}),
              "asked " + sshPrompts + LocalId() + "\n")
        << Log();
    EXPECT_NE(Log().find("Keyboard interactive authentication for user"), std::string::npos) << Log();

    // A wrong RADIUS password is rejected by the server: in order 1 before the Windows password is asked.
    const std::string promptsUntilRejection = order == 1 ? kRadiusPrompt : prompts;
    EXPECT_EQ(Paramiko("normal", {"RADIUS=not-it", windows}), promptsUntilRejection + "AuthenticationException\n");
    EXPECT_NE(Log().find("RADIUS Error: Explicit rejection, user or password was invalid"), std::string::npos) << Log();
    EXPECT_NE(RadiusLog().find("Received Access-Request"), std::string::npos) << RadiusLog();
}

INSTANTIATE_TEST_SUITE_P(Orders, RadiusOrders, ::testing::Values(2u, 0u, 1u));

// RADIUS alone: the system's logon that follows an Accept may take its time without holding up the answers to
// other logons. One account's account check is held until the test lets it go; another logs on meanwhile.
TEST_F(RadiusInterop, ASlowSystemLogonAfterAnAcceptHoldsUpNoOtherLogon)
{
    TestAccount other;
    ASSERT_TRUE(other.Made());
    const std::string hold = (m_folder / "hold").string();
    std::ofstream(hold) << "";
    m_pam->HoldAccountChecksWhile(m_account->Name(), hold);
    StartFreeRadius(false, {other.Name()});
    ConfigureRadius(m_radiusPort, 2);
    StartServer();
    const std::string logon = "timeout 60 /usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/kbdint_logon.py " +
                              std::to_string(m_port) + " ";
    const std::string answer = std::string(" normal RADIUS=") + kRadiusPassword;
    BackgroundCommand held(logon + m_account->Name() + answer, (m_folder / "held.out").string());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(hold + ".held"); }, 30000)) << held.Output() << Log();

    const CommandRun meanwhile = RunCommand(logon + other.Name() + answer);
    EXPECT_NE(meanwhile.output.find("\nok\n"), std::string::npos) << meanwhile.output << Log();
    EXPECT_EQ(held.Output().find("\nok\n"), std::string::npos) << held.Output();

    fs::remove(hold);
    EXPECT_TRUE(held.WaitForOutput("\nok\nid ")) << held.Output() << Log();
}

TEST_F(RadiusInterop, AChallengeRoundAsksTheReplyMessageAndReturnsTheState)
{
    StartFreeRadius(true);
    ConfigureRadius(m_radiusPort, 2);
    StartServer();
    // FreeRADIUS rejects the second request unless it carries the State of its challenge.
    EXPECT_EQ(Paramiko("normal", {"RADIUS=anything", std::string("Token=") + kRadiusPassword}),
              kRadiusPrompt + "prompt RADIUS|Token code: |noecho\nok\nid " + LocalId() + "\n")
        << Log() << RadiusLog();
    EXPECT_EQ(OpenSsh({{"RADIUS Password", "anything"}, {"Token code", kRadiusPassword}}),
              "asked RADIUS Password: \nToken code: \n" + LocalId() + "\n")
        << Log();
    EXPECT_EQ(Paramiko("normal", {"RADIUS=anything", "Token=wrong"}),
              kRadiusPrompt + "prompt RADIUS|Token code: |noecho\nAuthenticationException\n");
}

TEST_F(RadiusInterop, AWrongWindowsPasswordFirstNeverReachesRadius)
{
    StartFreeRadius();
    ConfigureRadius(m_radiusPort, 0);
    StartServer();
    EXPECT_EQ(Paramiko("normal", {std::string("RADIUS=") + kRadiusPassword, "Windows=not-the-password"}),
              kWindowsPrompt + "AuthenticationException\n");
    EXPECT_NE(Log().find("Keyboard interactive failed to logon with password for user"), std::string::npos) << Log();
    EXPECT_EQ(RadiusLog().find("Access-Request"), std::string::npos) << RadiusLog();
}

TEST_F(RadiusInterop, RadiusAloneFailsWhenTheAccountGetsNoToken)
{
    // An expired account: RADIUS accepts it, the system refuses it a logon token.
    ASSERT_TRUE(m_account->ExpireOn("2001-01-02"));
    StartFreeRadius();
    ConfigureRadius(m_radiusPort, 2);
    StartServer();
    EXPECT_EQ(Paramiko("normal", {std::string("RADIUS=") + kRadiusPassword}), kRadiusPrompt + "AuthenticationException\n")
        << Log();
    EXPECT_NE(Log().find("Keyboard interactive failed to create a Windows authentication token for user"),
              std::string::npos)
        << Log();
    EXPECT_NE(RadiusLog().find("Sent Access-Accept"), std::string::npos) << RadiusLog();
}
}
