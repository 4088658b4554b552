/*
 * Runs the connection tools against a live server and keeps track of the clients they act on.
 * SetUp registers the provider and then starts the server; tests fork held clients, run a tool and
 * parse its listing for session numbers. The list of client processes holds children not yet
 * reaped: StartHeldSsh adds to it, EndsWithin removes what it has reaped, and TearDown kills the
 * rest.
 */
#include "WhoFixture.h"

#include "TestSystemRoot.h"

#include <chrono>
#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

void ConnectionToolsInterop::SetUp()
{
    SessionInterop::SetUp();
    // A fatal assertion or skip in the base only returns from the base's own function, so it has
    // to be checked here.
    if (IsSkipped() || HasFatalFailure())
        return;
    // The registration as installation makes it: the provider beside the server, its class definition beside it.
    const std::string definition = std::string(PROVIDER_LIBRARY).substr(0, std::string(PROVIDER_LIBRARY).rfind('/')) +
                                   "/Session.def";
    std::string output;
    ASSERT_EQ(RunShell(std::string(WBEMREGISTER_PROGRAM) + " " + definition + " " + PROVIDER_LIBRARY, output), 0)
        << output;
    StartServer();
}

void ConnectionToolsInterop::TearDown()
{
    for (pid_t client : m_clients)
    {
        // SIGKILL cannot be ignored, so the blocking wait that follows comes to an end.
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
    }
}

CommandResult ConnectionToolsInterop::Tool(const std::string& program, const std::string& arguments) const
{
    CommandResult result;
    result.status = RunShell(program + " " + arguments + " 2>&1", result.output);
    return result;
}

CommandResult ConnectionToolsInterop::ToolAsAccount(const std::string& program, const std::string& arguments) const
{
    CommandResult result;
    result.status = RunShell("runuser -u " + Account().Name() + " -- env DRAVIK_SYSTEM_ROOT=" + TestSystemRoot() +
                                 " HOME=" + Account().Home() + " " + program + " " + arguments + " 2>&1",
                             result.output);
    return result;
}

pid_t ConnectionToolsInterop::StartHeldSsh(const std::string& remote)
{
    const std::string command = SshCommand("", remote) + " < /dev/null > /dev/null 2>&1";
    const pid_t child = fork();
    if (child == 0)
    {
        // With exec the shell becomes the client, so the returned process is the one to wait for
        // and kill.
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    m_clients.push_back(child);
    return child;
}

bool ConnectionToolsInterop::EndsWithin(pid_t process, int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (waitpid(process, nullptr, WNOHANG) == process)
        {
            // Once reaped, the number may be reused, and TearDown must not signal a stranger.
            std::erase(m_clients, process);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::vector<unsigned> ConnectionToolsInterop::SessionNumbers(const std::string& listing) const
{
    std::vector<unsigned> numbers;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream words(line);
        std::string user;
        std::string number;
        // The account's name as the server gives it: its domain, a backslash and the name.
        const std::string suffix = "\\" + Account().Name();
        // The user must be longer than the suffix, so a domain is required: "  HOST\bob  00012"
        // yields 12 for bob, while an unindented heading is passed over.
        if (line.rfind("  ", 0) == 0 && words >> user >> number && user.size() > suffix.size() &&
            user.compare(user.size() - suffix.size(), suffix.size(), suffix) == 0)
            numbers.push_back(static_cast<unsigned>(std::stoul(number)));
    }
    return numbers;
}
