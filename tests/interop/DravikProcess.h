#pragma once
// The real Dravik program as a test runs it: a program folder of its own (the binary copied in, so host keys,
// logs and primes land there), the test process's system root, the console emulator on a pipe, and its console
// output gathered for the test to wait on.

#include <string>
#include <sys/types.h>
#include <vector>

class DravikProcess
{
public:
    DravikProcess();
    // The program installed in that folder, run where it lies with what the installation put beside it.
    explicit DravikProcess(const std::string& installedFolder);
    ~DravikProcess();
    DravikProcess(const DravikProcess&) = delete;
    DravikProcess& operator=(const DravikProcess&) = delete;

    const std::string& ProgramFolder() const { return m_folder; }
    int Port() const { return m_port; }
    // The running program's process id (-1 before the start and after the end).
    pid_t Pid() const { return m_pid; }

    // Runs the program with these arguments to its end; its console output and exit code.
    static int RunToEnd(const std::vector<std::string>& arguments, std::string& output);

    // Starts "Dravik -emulate" and gives it "start"; environment entries are added for the server ("NAME=value").
    void Start(const std::vector<std::string>& environment = {});
    // Words the program is started through (a program that execs the rest of its command line, such as setpriv
    // with its options); none by default.
    void SetLauncher(std::vector<std::string> words) { m_launcher = std::move(words); }
    // One command line at the emulator's prompt.
    void Command(const std::string& line);
    // "exit", then waits for the program's end; its exit code.
    int Exit();
    bool IsRunning();
    // A memory figure of the running program from its status ("VmRSS" resident, "VmHWM" its peak), in KiB; -1
    // when it is not there.
    long MemoryKilobytes(const std::string& field);
    // The peak resident figure starts again from the present one (as root), for the peak of what follows.
    void ResetMemoryPeak();

    // The console output so far; waits (generously) until it holds the text, or holds it count times.
    std::string Output();
    // The console output once it holds every line the running server logged before the call: the server writes
    // its console behind the threads that log.
    std::string SettledOutput();
    bool WaitForOutput(const std::string& text, int count = 1, int milliseconds = 120000);
    // How many times the settled output holds the text.
    int CountInOutput(const std::string& text);
    // The configuration reloads so far, and the wait until there have been at least count of them. The first
    // start saves the new host key's settings, a change of its own that the server reloads about 2 s later.
    int Reloads();
    bool WaitForReloads(int count, int milliseconds = 120000);
    // Prints the end of the console and, while the program runs, its children and every thread's stack: what a
    // failed or stuck test needs to be understood.
    void ShowWhereItStands();

private:
    // The console's file, and the listening port in the configuration.
    void PrepareConsole();

    std::string m_folder;
    std::string m_outputPath;
    int m_port;
    pid_t m_pid;
    int m_input;
    bool m_started = false;
    // The console commands sent to settle the output so far.
    int m_settles = 0;
    // Started on a clock that runs faster than the wall's.
    bool m_fastClock = false;
    std::vector<std::string> m_launcher;
};

// A free loopback port.
int FreePort();

// The server's configuration values, written as the administration tools write them; a subkey of the
// configuration ("RunAs Entries\\Entry [0]") is made when missing.
void SetConfigDword(const char* name, unsigned value, const char* subkey = "");
void SetConfigString(const char* name, const std::string& value, const char* subkey = "");
// A secret in its stored form, enciphered as the administration tools write it.
std::string Protected(const std::string& plain);
void SetConfigMultiString(const char* name, const std::vector<std::string>& values, const char* subkey = "");
bool ReadControlPipeServer(const char* serviceName, unsigned& processId);

// A TCP connection to the server's loopback port from a chosen loopback source address; -1 when refused.
int ConnectFrom(const char* source, int port);
// What the server sends to a connection from the loopback source address until it closes it (or, with a line
// count, until that many lines have come).
std::string ReadAllFrom(const char* source, int port, int lines = 0);

// What the server's log files in the folder hold, one after another; empty when there are none.
std::string LogFilesText(const std::string& folder);
// How many times a text holds another, counted without overlap.
int CountOf(const std::string& text, const std::string& what);
// Runs a command line through the shell; its output (stdout and stderr) and exit status.
int RunShell(const std::string& command, std::string& output);
// The OpenSSH client's options for a test: no known-hosts file, no agent, no user keys, batch mode.
std::string SshOptions(int port);
// The environment that starts a server whose freed memory is used again at once under the address sanitizer, whose
// quarantine would otherwise hold on to what a test's memory figures measure; nothing without the sanitizer.
std::vector<std::string> SmallQuarantineEnvironment();
// The environment that starts a server on a clock sixty times faster than the wall's, so that periods of minutes pass
// within seconds; empty, with the reason in unavailable, where this build or machine cannot run one.
std::vector<std::string> FastClockEnvironment(std::string& unavailable);
