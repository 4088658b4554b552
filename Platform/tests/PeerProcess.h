#pragma once
// A second process for the tests that need two: this test program started again on the same system root, running
// one disabled test of its own. The peer test takes the first process's root from DRAVIK_PEER_ROOT.

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// test is "Suite.DISABLED_Name"; answers the child's id, or -1.
inline pid_t StartPeer(const std::string& test)
{
    const std::string root = std::getenv("DRAVIK_SYSTEM_ROOT");
    std::vector<std::string> environment {"DRAVIK_PEER_ROOT=" + root};
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    return child;
}

// The child's exit code; -1 when it did not exit normally.
inline int WaitPeer(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
