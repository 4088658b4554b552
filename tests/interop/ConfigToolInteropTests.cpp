// The configuration tool beside the running server: what an import writes reaches the server like any other
// change of its configuration.
#include "DravikProcess.h"
#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <fstream>

TEST(ConfigToolInterop, AnImportIsReloadedByTheRunningServer)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // The first start saves the new key's settings, which is a change of its own.
    ASSERT_TRUE(server.WaitForReloads(1)) << server.Output();
    const int before = server.Reloads();

    const std::string file = TestSystemRoot() + "/timeouts.xml";
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Dravik Version=\"4.1\">"
                           "<IdleNOOPTimeout Type=\"dword\">30</IdleNOOPTimeout></Dravik>\r\n";
    std::string output;
    ASSERT_EQ(RunShell(std::string(DRAVIKCONFIG_PROGRAM) + " import --include registry '" + file + "'", output), 0)
        << output;
    EXPECT_TRUE(server.WaitForReloads(before + 1)) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}

// The run command's port after the settings were saved: a save writes each listen address with the port it took,
// and DravikPort moves those along with "Port", so the next start listens on the new port alone. An address that
// names a port of its own is left as it stands: DravikPort then changes nothing and says which address it is.
TEST(ConfigToolInterop, ThePortToolMovesTheListenAddressesASaveWrote)
{
    DravikProcess server;
    SetConfigMultiString("Listen Addresses", {"127.0.0.1"});
    const int first = server.Port();
    std::string output;
    ASSERT_EQ(RunShell(std::string(DRAVIK_PORT_TOOL) + " " + std::to_string(first), output), 0) << output;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    ASSERT_EQ(RunShell("echo save | " + std::string(DRAVIKCONFIG_PROGRAM), output), 0) << output;
    EXPECT_EQ(server.Exit(), 0);

    const int second = FreePort();
    ASSERT_EQ(RunShell(std::string(DRAVIK_PORT_TOOL) + " " + std::to_string(second), output), 0) << output;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    EXPECT_EQ(ReadAllFrom("127.0.0.1", second, 1).rfind("SSH-2.0-", 0), 0u) << server.Output();
    EXPECT_EQ(ConnectFrom("127.0.0.1", first), -1);
    EXPECT_EQ(server.Exit(), 0);

    const std::string chosen = "127.0.0.1:" + std::to_string(FreePort());
    SetConfigMultiString("Listen Addresses", {"127.0.0.1:" + std::to_string(second), chosen});
    EXPECT_EQ(RunShell(std::string(DRAVIK_PORT_TOOL) + " " + std::to_string(first), output), 1);
    EXPECT_NE(output.find("nothing was changed: \"Listen Addresses\" names another port in " + chosen),
              std::string::npos)
        << output;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    EXPECT_EQ(ReadAllFrom("127.0.0.1", second, 1).rfind("SSH-2.0-", 0), 0u) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}
