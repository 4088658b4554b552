// selfid as root, as the test's account on the machine, and inside the account's OpenSSH connection.
#include "WhoFixture.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{
// Runs the selfid program as root, as the test's account and inside that account's SSH connection,
// and checks both the plain name and the -dump report. DomainPrefix builds the expected name,
// while SidAfter cuts a SID out of the report and LastRid reduces it to the number compared with
// the account's uid or gid.
class SelfidInterop : public ConnectionToolsInterop
{
protected:
    std::string DomainPrefix() const
    {
        // The host's domain is its name in capitals.
        char host[256] = {};
        // One byte less than the buffer keeps its last zero, so the string ends even if the name
        // is cut short.
        gethostname(host, sizeof host - 1);
        std::string upper(host);
        // Without a dot, find gives npos and the whole name stays; "web1.lan" becomes "WEB1\".
        upper = upper.substr(0, upper.find('.'));
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return upper + "\\";
    }
};

// The SID text below a label in the report.
std::string SidAfter(const std::string& report, const std::string& label)
{
    std::smatch match;
    // "." stops at a line end, so the SID must come below the label's own line. The label goes in
    // as regex text, unescaped.
    const std::regex pattern(label + R"(.*\n\s+(S-1-[0-9-]+))");
    return std::regex_search(report, match, pattern) ? match[1].str() : std::string();
}

unsigned LastRid(const std::string& sid)
{
    // "S-1-5-21-1-2-3-3000" gives 3000. The empty string SidAfter returns for no match makes stoul
    // throw.
    return static_cast<unsigned>(std::stoul(sid.substr(sid.rfind('-') + 1)));
}
}

TEST_F(SelfidInterop, NamesTheAccountAndDumpsItsToken)
{
    const CommandResult name = ToolAsAccount(SELFID_PROGRAM, "");
    EXPECT_EQ(name.status, 0);
    EXPECT_EQ(name.output, DomainPrefix() + Account().Name() + "\n");
    // The option is case-sensitive: "-DUMP" prints just the name.
    EXPECT_EQ(ToolAsAccount(SELFID_PROGRAM, "-DUMP").output, name.output);

    const CommandResult dump = ToolAsAccount(SELFID_PROGRAM, "-dump");
    ASSERT_EQ(dump.status, 0) << dump.output;
    const std::string& report = dump.output;
    // rfind from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(report.rfind("Token Authentication Id: 0-999\nToken Id               : ", 0), 0u) << report;
    const std::string user = SidAfter(report, "Username:");
    ASSERT_EQ(user.rfind("S-1-5-21-", 0), 0u) << report;
    // Uid 1000 gives 3000 and gid 1000 gives 3001: even for users, odd for groups, so the two
    // never collide.
    EXPECT_EQ(LastRid(user), 2 * Account().Uid() + 1000);
    const std::string group = SidAfter(report, "Primary Group:");
    EXPECT_EQ(LastRid(group), 2 * Account().Gid() + 1001);
    // The same domain for the account as for root's view of it.
    EXPECT_EQ(user.substr(0, user.rfind('-')), group.substr(0, group.rfind('-')));
    for (const char* expected : {"    Group:         Everyone\n", "S-1-1-0", "S-1-5-11", "S-1-5-32-545",
                                 "enabled,enabled by default,mandatory", "\nPrivileges:\n",
                                 "SeChangeNotifyPrivilege", "enabled,default", "   Known as: "})
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    EXPECT_EQ(report.find("S-1-5-32-544"), std::string::npos) << report;
    EXPECT_EQ(report.find("<Logon Id>"), std::string::npos) << "started by no logon: " << report;
}

TEST_F(SelfidInterop, InsideAConnectionTheLogonSidIsAmongTheGroups)
{
    const CommandResult dump = Ssh(std::string(SELFID_PROGRAM) + " -dump");
    ASSERT_EQ(dump.status, 0) << dump.output;
    EXPECT_TRUE(std::regex_search(dump.output, std::regex(R"(Group:         <Logon Id>\n\s+S-1-5-5-\d+-\d+\n[^\n]*login id)")))
        << dump.output;
    // 0-999 is the id reported outside a connection; a logon must bring its own.
    EXPECT_EQ(dump.output.find("Token Authentication Id: 0-999"), std::string::npos) << dump.output;
    const std::string user = SidAfter(dump.output, "Username:");
    EXPECT_EQ(LastRid(user), 2 * Account().Uid() + 1000);
    const CommandResult name = Ssh(SELFID_PROGRAM);
    EXPECT_EQ(name.output, DomainPrefix() + Account().Name() + "\n");
}

TEST_F(SelfidInterop, RootIsTheLocalSystem)
{
    const CommandResult name = Tool(SELFID_PROGRAM, "");
    EXPECT_EQ(name.status, 0);
    EXPECT_EQ(name.output, "SYSTEM\n");
    const CommandResult dump = Tool(SELFID_PROGRAM, "-dump");
    // Root is outside the uid formula, which would end its SID in 1000.
    EXPECT_EQ(SidAfter(dump.output, "Username:"), "S-1-5-18") << dump.output;
    EXPECT_NE(dump.output.find("S-1-5-32-544"), std::string::npos) << dump.output;
}
