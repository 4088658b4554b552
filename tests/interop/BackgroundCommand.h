#pragma once
// A program run in the background through the shell, its output in a file: the test's own child, so that its
// process number stays its own until the object reaps it, and a signal sent through it can never reach another
// program that took the number of one that ended. Ended (SIGTERM, then reaped) with the object.

#include <csignal>
#include <string>
#include <sys/types.h>

class BackgroundCommand
{
public:
    // The command is the shell's to run in place of itself ("exec command"): a command that starts with variable
    // assignments is given as "env NAME=value program ...".
    BackgroundCommand(const std::string& command, const std::string& outputPath);
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;

    // Sends the signal while the program has not been reaped (it may have ended by itself).
    void Signal(int number);
    // Whether the program has ended (it is then reaped).
    bool HasEnded();
    // Ends the program with the signal (SIGTERM unless said) and waits for it.
    void Stop(int number = SIGTERM);
    std::string Output() const;
    bool WaitForOutput(const std::string& text, int count = 1, int milliseconds = 30000) const;

private:
    std::string m_outputPath;
    pid_t m_pid = -1;
};
