// Network scanners as administrators run them against the server: nmap, its service detection finding the SSH
// server on a port of its own, and its "ssh-hostkey" script, which reads the server's identification line before it
// sends its own and then asks for the host key.

#include "DravikProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace
{
// The MD5 fingerprint in ssh-keygen's listing of the key that ssh-keyscan read, as nmap prints it: the hex digits
// without their colons.
std::string Md5Fingerprint(const std::string& listing)
{
    const size_t at = listing.find("MD5:");
    if (at == std::string::npos)
        return std::string();
    std::string digits;
    for (size_t i = at + 4; i < listing.size() && listing[i] != ' '; ++i)
        if (listing[i] != ':')
            digits += listing[i];
    return digits;
}
}

TEST(Scanner, NmapsHostKeyScriptPrintsTheServersFingerprint)
{
    std::string output;
    if (RunShell("command -v nmap", output) != 0)
        GTEST_SKIP() << "needs nmap (tools/packages.sh installs it)";
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const std::string port = std::to_string(server.Port());
    std::string listing;
    ASSERT_EQ(RunShell("ssh-keyscan -t rsa -p " + port + " 127.0.0.1 2>/dev/null | ssh-keygen -l -E md5 -f -", listing),
              0)
        << listing;
    const std::string fingerprint = Md5Fingerprint(listing);
    ASSERT_EQ(fingerprint.size(), 32u) << listing;

    const auto started = std::chrono::steady_clock::now();
    const int status = RunShell("nmap -Pn -n -sV -p " + port + " --script ssh-hostkey 127.0.0.1", output);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("ssh-hostkey:"), std::string::npos) << output;
    EXPECT_NE(output.find(fingerprint + " (RSA)"), std::string::npos) << fingerprint << "\n" << output;
    RecordProperty("NmapSeconds", std::to_string(seconds));
    EXPECT_EQ(server.Exit(), 0);
}
