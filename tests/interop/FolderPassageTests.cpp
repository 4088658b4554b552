// A build tree that root cloned into his home folder (mode 0700): the throwaway accounts run its programs all the
// same, each let through for its life, and the folder's access is as it was afterwards.

#include "DravikProcess.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
// selfid run as the account from the tree: its output (the account's name when it ran).
std::string SelfidAs(const TestAccount& account, const std::string& tree)
{
    std::string output;
    RunShell("runuser -u " + account.Name() + " -- env DRAVIK_SYSTEM_ROOT=" + TestSystemRoot() + " " + tree +
                 "/selfid",
             output);
    return output;
}

std::string AccessOf(const std::string& folder)
{
    std::string output;
    RunShell("getfacl -cp '" + folder + "'; stat -c %A '" + folder + "'", output);
    return output;
}
}

TEST(FolderPassage, AnAccountRunsATreesProgramBehindAnOwnerOnlyFolderWhileItLives)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    // The system root is reachable, the home folder in it is root's alone, the tree in that is open.
    ASSERT_EQ(chmod(TestSystemRoot().c_str(), 0755), 0);
    const std::string home = TestSystemRoot() + "/root";
    const std::string tree = home + "/clone/build";
    fs::create_directories(tree);
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    fs::copy_file(SELFID_PROGRAM, tree + "/selfid");
    EXPECT_EQ(FoldersOnTheWayOthersCannotEnter(tree + ":" + home + "/clone"), std::vector<std::string> {home});
    const std::string before = AccessOf(home);

    TestAccount first, second;
    ASSERT_TRUE(first.Made());
    ASSERT_TRUE(second.Made());
    EXPECT_NE(SelfidAs(first, tree).find("Permission denied"), std::string::npos);
    {
        FolderPassage firstThrough(first.Name(), tree);
        FolderPassage secondThrough(second.Name(), tree);
        ASSERT_TRUE(firstThrough.Opened());
        ASSERT_TRUE(secondThrough.Opened());
        EXPECT_NE(SelfidAs(first, tree).find(first.Name()), std::string::npos);
        // One account's passage ends with it; the other's stays.
        firstThrough.Close();
        EXPECT_NE(SelfidAs(first, tree).find("Permission denied"), std::string::npos);
        EXPECT_NE(SelfidAs(second, tree).find(second.Name()), std::string::npos);
    }
    EXPECT_NE(SelfidAs(second, tree).find("Permission denied"), std::string::npos);
    EXPECT_EQ(AccessOf(home), before);
}
