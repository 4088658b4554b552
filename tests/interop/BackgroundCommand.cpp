/*
 * Forks a child that becomes the command through sh and exec, so m_pid names the program itself;
 * the other methods signal, poll or reap that process and read its output back from the file. A
 * positive m_pid means not yet reaped, and -1 turns later signals and stops into no-ops.
 */
#include "BackgroundCommand.h"

#include "WaitUntil.h"

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

BackgroundCommand::BackgroundCommand(const std::string& command, const std::string& outputPath)
    : m_outputPath(outputPath)
{
    // Emptied before the fork, so a reader cannot find an earlier run's text while the child has
    // yet to open the file.
    std::ofstream(m_outputPath, std::ios::trunc).close();
    const std::string line = "exec " + command + " > " + outputPath + " 2>&1";
    m_pid = fork();
    if (m_pid == 0)
    {
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

BackgroundCommand::~BackgroundCommand()
{
    Stop();
}

void BackgroundCommand::Signal(int number)
{
    if (m_pid > 0)
        kill(m_pid, number);
}

bool BackgroundCommand::HasEnded()
{
    if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        m_pid = -1;
    return m_pid <= 0;
}

void BackgroundCommand::Stop(int number)
{
    if (m_pid <= 0)
        return;
    kill(m_pid, number);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::string BackgroundCommand::Output() const
{
    std::ifstream file(m_outputPath);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

bool BackgroundCommand::WaitForOutput(const std::string& text, int count, int milliseconds) const
{
    return WaitUntil(
        [&] {
            const std::string output = Output();
            int found = 0;
            // The search goes on behind each match, so "aa" counts once in "aaa".
            for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size()))
                ++found;
            return found >= count;
        },
        milliseconds);
}
