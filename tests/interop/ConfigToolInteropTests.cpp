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
