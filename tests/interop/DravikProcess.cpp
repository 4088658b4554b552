#include "DravikProcess.h"

#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include "Core/VBlowfishString.h"

#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <iostream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
const char16_t* kConfigurationKey = u"SOFTWARE\\Felmora\\Dravik\\Server";
// What the server logs each time it has read its changed configuration.
const char* const kReloadedText = "configuration has been changed";

// The last lines of a text, at most so many characters of them.
std::string Tail(const std::string& text, int lines, std::size_t characters = 8000)
{
    std::size_t from = text.size();
    // Each line break before the text's last character starts a line.
    for (int found = 0; from > 0; --from)
        if (text[from - 1] == '\n' && from < text.size() && ++found == lines)
            break;
    return text.substr(std::max(from, text.size() - std::min(text.size(), characters)));
}

// Runs a command line through the shell; its output (stdout and stderr) and exit status.
int RunThroughShell(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, read);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The clients a test ran through the shell, with what they printed: a failed test shows the last of them, since
// an assertion on a client's exit status alone does not tell why it failed.
struct ClientRun
{
    std::string command;
    std::string output;
    int status;
};
std::deque<ClientRun> g_clientRuns;
std::mutex g_clientRunsLock;
const std::size_t kClientRunsShown = 6;

void WatchForTheTimeLimit();

class ClientRunReport : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override
    {
        WatchForTheTimeLimit();
        std::lock_guard<std::mutex> hold(g_clientRunsLock);
        g_clientRuns.clear();
    }

    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        if (!test.result()->Failed())
            return;
        std::lock_guard<std::mutex> hold(g_clientRunsLock);
        if (g_clientRuns.empty())
            return;
        std::cout << "The last clients the test ran, with their output:\n";
        for (const ClientRun& run : g_clientRuns)
        {
            const std::string tail = Tail(run.output, 40);
            std::cout << "$ " << run.command << "\n"
                      << tail << (tail.empty() || tail.back() == '\n' ? "" : "\n") << "(exit status " << run.status
                      << ")\n";
        }
        std::cout << std::flush;
    }
};

// The servers the test runs now, for the report on a test that nears its time limit.
std::mutex g_runningLock;
std::vector<DravikProcess*> g_running;

// CTest ends a test that runs past its limit (300 s) without a word from it: shortly before that, the test shows
// its processes and what each running server is doing. Each test runs in a process of its own, so the process's
// age is the test's; the watch starts with the test, so that a test stuck before it starts a server is shown too.
// The notice comes first and the listings have a bound: they read every process's entries in /proc, and a process
// stuck in a mount that no longer answers would hold them, and so the notice, for good.
void WatchForTheTimeLimit()
{
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(270));
            std::cout << "The test has run for 270 s, near its time limit; its processes:" << std::endl;
            std::string tree;
            RunThroughShell("timeout -k 2 10 pstree -pal " + std::to_string(getpid()), tree);
            std::cout << tree << std::flush;
            std::lock_guard<std::mutex> hold(g_runningLock);
            for (DravikProcess* server : g_running)
                server->ShowWhereItStands();
        }).detach();
    });
}

const bool g_clientRunReportAdded = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ClientRunReport);
    return true;
}();

HKEY OpenConfiguration(const char* subkey)
{
    std::u16string path = kConfigurationKey;
    if (*subkey != 0)
        path += u"\\" + Utf8ToUtf16(subkey);
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    return key;
}

void SetValue(const char* subkey, const char* name, DWORD type, const void* data, std::size_t length)
{
    HKEY key = OpenConfiguration(subkey);
    ASSERT_NE(key, nullptr);
    const std::u16string wide = Utf8ToUtf16(name);
    EXPECT_EQ(RegSetValueExW(key, wide.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(length)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}
}

std::string LogFilesText(const std::string& folder)
{
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".log")
        {
            std::ifstream file(entry.path(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(file), {});
        }
    return text;
}

int CountOf(const std::string& text, const std::string& what)
{
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

int FreePort()
{
    // Below the system's range of ephemeral ports (/proc/sys/net/ipv4/ip_local_port_range, from 32768 on by
    // default): the port the kernel hands out at bind(0) is also the one the next outgoing connection of a test
    // running beside this one may take as its own before the server listens on it. A port picked at random here
    // is never taken that way. Tests running at once could still pick the same one in the time their servers take
    // to listen: each port is held by a lock on a file of its own for the rest of the test's process, which the
    // other tests' picks pass over.
    static std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    const auto hold = [](int port) {
        const std::string lock = "/tmp/dravik-test-port-" + std::to_string(port);
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true; // kept open: the lock ends with the process
        if (fd >= 0)
            close(fd);
        return false;
    };
    const int lowest = 20000, highest = 32767;
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const int port = std::uniform_int_distribution<int>(lowest, highest)(random);
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(s);
        if (free && hold(port))
            return port;
    }
    ADD_FAILURE() << "no free loopback port between " << lowest << " and " << highest;
    return 0;
}

void SetConfigDword(const char* name, unsigned value, const char* subkey)
{
    const DWORD data = value;
    SetValue(subkey, name, REG_DWORD, &data, sizeof data);
}

void SetConfigString(const char* name, const std::string& value, const char* subkey)
{
    const std::u16string wide = Utf8ToUtf16(value);
    SetValue(subkey, name, REG_SZ, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
}

void SetConfigMultiString(const char* name, const std::vector<std::string>& values, const char* subkey)
{
    std::u16string data;
    for (const std::string& value : values)
    {
        data += Utf8ToUtf16(value);
        data += u'\0';
    }
    data += u'\0';
    SetValue(subkey, name, REG_MULTI_SZ, data.data(), data.size() * sizeof(char16_t));
}

bool ReadControlPipeServer(const char* serviceName, unsigned& processId)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik\\ControlPipeServers", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    DWORD value = 0;
    DWORD length = sizeof value;
    DWORD type = 0;
    const std::u16string name = Utf8ToUtf16(serviceName);
    const bool found = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                        &length) == ERROR_SUCCESS;
    RegCloseKey(key);
    processId = value;
    return found;
}

int RunShell(const std::string& command, std::string& output)
{
    const int status = RunThroughShell(command, output);
    std::lock_guard<std::mutex> hold(g_clientRunsLock);
    g_clientRuns.push_back({command, output, status});
    if (g_clientRuns.size() > kClientRunsShown)
        g_clientRuns.pop_front();
    return status;
}

std::vector<std::string> FastClockEnvironment(std::string& unavailable)
{
#if defined(__SANITIZE_ADDRESS__)
    unavailable = "a preloaded clock cannot come before the address sanitizer's runtime";
    return {};
#else
    const char* fastClock = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (access(fastClock, R_OK) != 0)
    {
        unavailable = "needs the faketime package";
        return {};
    }
    return {std::string("LD_PRELOAD=") + fastClock, "FAKETIME=+0 x60", "FAKETIME_NO_CACHE=1"};
#endif
}

std::string SshOptions(int port)
{
    return "-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
           "-o IdentitiesOnly=yes -o IdentityFile=/dev/null -o ConnectTimeout=20 -o LogLevel=ERROR -p " +
           std::to_string(port);
}

DravikProcess::DravikProcess() : m_port(FreePort()), m_pid(-1), m_input(-1)
{
    m_folder = TestSystemRoot() + "/program";
    std::filesystem::create_directories(m_folder);
    std::filesystem::copy_file(DRAVIK_PROGRAM, m_folder + "/Dravik",
                               std::filesystem::copy_options::overwrite_existing);
    // The plug-ins, the logon package and the programs the server starts are found beside the program, as in an
    // installation (a second server of the test finds the links in place).
    const std::filesystem::path built = std::filesystem::path(DRAVIK_PROGRAM).parent_path();
    std::error_code exists;
    std::filesystem::create_directory_symlink(DRAVIK_PLUGIN_FOLDER, m_folder + "/plugins", exists);
    for (const char* beside : {"Scraper", "zelpka10.so", "mailrun", "skiff"})
        if (std::filesystem::exists(built / beside))
            std::filesystem::create_symlink(built / beside, m_folder + "/" + beside, exists);
    PrepareConsole();
}

DravikProcess::DravikProcess(const std::string& installedFolder)
    : m_folder(installedFolder), m_port(FreePort()), m_pid(-1), m_input(-1)
{
    PrepareConsole();
}

void DravikProcess::PrepareConsole()
{
    static int instances = 0;
    m_outputPath = TestSystemRoot() + "/console-" + std::to_string(++instances) + ".txt";
    SetConfigMultiString("Listen Addresses", {"127.0.0.1:" + std::to_string(m_port)});
}

DravikProcess::~DravikProcess()
{
    {
        std::lock_guard<std::mutex> hold(g_runningLock);
        g_running.erase(std::remove(g_running.begin(), g_running.end(), this), g_running.end());
    }
    if (::testing::Test::HasFailure())
        ShowWhereItStands();
    if (m_pid > 0)
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_input >= 0)
        close(m_input);
}

void DravikProcess::ShowWhereItStands()
{
    if (!m_started)
        return;
    std::cout << "The end of the server's console:\n" << Tail(Output(), 80) << "\n" << std::flush;
    // A server still running may be stuck: where each of its threads and its children stand is shown. The process
    // is not reaped here: its owner does that.
    const pid_t pid = m_pid;
    if (pid > 0 && kill(pid, 0) == 0)
    {
        std::string stacks;
        const std::string text = std::to_string(pid);
        RunThroughShell("timeout -k 2 10 ps -o pid,ppid,stat,wchan:24,args --ppid " + text + "; gdb -p " + text +
                            " -batch -nx -ex 'thread apply all bt' 2>&1 | grep -v '^\\[New LWP'",
                        stacks);
        std::cout << "The server's processes and threads:\n" << stacks << std::flush;
    }
}

int DravikProcess::RunToEnd(const std::vector<std::string>& arguments, std::string& output)
{
    std::string command = std::string("'") + DRAVIK_PROGRAM + "'";
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    return RunShell(command + " < /dev/null", output);
}

void DravikProcess::Start(const std::vector<std::string>& environment)
{
    // Made before the program starts, so that no wait can read an older run's words.
    std::ofstream(m_outputPath, std::ios::trunc).close();
    m_started = true;
    m_fastClock = std::any_of(environment.begin(), environment.end(),
                              [](const std::string& entry) { return entry.starts_with("FAKETIME="); });
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    m_pid = fork();
    ASSERT_GE(m_pid, 0);
    if (m_pid == 0)
    {
        dup2(pipeEnds[0], 0);
        const int output = open(m_outputPath.c_str(), O_WRONLY | O_APPEND);
        dup2(output, 1);
        dup2(output, 2);
        close(pipeEnds[1]);
        for (const std::string& entry : environment)
            putenv(strdup(entry.c_str()));
        std::string program = m_folder + "/Dravik";
        std::string mode = "-emulate";
        std::vector<char*> words;
        for (std::string& word : m_launcher)
            words.push_back(word.data());
        words.push_back(program.data());
        words.push_back(mode.data());
        words.push_back(nullptr);
        execvp(words[0], words.data());
        _exit(127);
    }
    close(pipeEnds[0]);
    m_input = pipeEnds[1];
    {
        std::lock_guard<std::mutex> hold(g_runningLock);
        g_running.push_back(this);
    }
    Command("start");
}

void DravikProcess::Command(const std::string& line)
{
    const std::string text = line + "\n";
    ASSERT_EQ(write(m_input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

int DravikProcess::Exit()
{
    Command("exit");
    // The emulator waits twenty seconds of its clock for the service to stop before it asks for a second exit: on
    // a clock sixty times faster that is a third of a real second, which a busy machine can pass. The service must
    // still stop by itself; the second exit then ends the emulator.
    if (m_fastClock &&
        WaitUntil([&] { return !IsRunning() || Output().find("Type exit again to exit") != std::string::npos; },
                  60000) &&
        IsRunning())
    {
        if (!WaitForOutput("service has stopped", 1, 60000))
        {
            std::cerr << "The service did not stop within a minute; its console:\n" << Output();
            return -1;
        }
        Command("exit");
    }
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 60000);
    if (!ended)
    {
        std::cerr << "The server did not end within a minute; its console:\n" << Output();
        return -1;
    }
    m_pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::cerr << "The server ended with status " << status << "; its console:\n" << Output();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool DravikProcess::IsRunning()
{
    // An ended program is left unreaped, for Exit or the destructor to collect its status.
    siginfo_t info {};
    return m_pid > 0 && waitid(P_PID, m_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::vector<std::string> SmallQuarantineEnvironment()
{
#ifdef __SANITIZE_ADDRESS__
    const char* options = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":quarantine_size_mb=8"};
#else
    return {};
#endif
}

long DravikProcess::MemoryKilobytes(const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

void DravikProcess::ResetMemoryPeak()
{
    std::ofstream("/proc/" + std::to_string(m_pid) + "/clear_refs") << "5";
}

std::string DravikProcess::Output()
{
    std::ifstream file(m_outputPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A command the emulator does not know is answered through the same queue as every line logged before it, and
// after them.
std::string DravikProcess::SettledOutput()
{
    if (m_input >= 0 && IsRunning())
    {
        const std::string mark = "settle-" + std::to_string(++m_settles);
        Command(mark);
        WaitForOutput(mark + " is not a valid command", 1, 60000);
    }
    return Output();
}

int DravikProcess::CountInOutput(const std::string& text)
{
    return CountOf(SettledOutput(), text);
}

bool DravikProcess::WaitForOutput(const std::string& text, int count, int milliseconds)
{
    return WaitUntil([&] { return CountOf(Output(), text) >= count; }, milliseconds);
}

int DravikProcess::Reloads()
{
    return CountInOutput(kReloadedText);
}

bool DravikProcess::WaitForReloads(int count, int milliseconds)
{
    return WaitForOutput(kReloadedText, count, milliseconds);
}

int ConnectFrom(const char* source, int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
        return s;
    close(s);
    return -1;
}

std::string ReadAllFrom(const char* source, int port, int lines)
{
    const int s = ConnectFrom(source, port);
    std::string text;
    if (s >= 0)
    {
        char buffer[4096];
        pollfd entry {s, POLLIN, 0};
        ssize_t got = 0;
        while ((lines == 0 || CountOf(text, "\n") < lines) && poll(&entry, 1, 20000) > 0 &&
               (got = read(s, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        close(s);
    }
    return text;
}

std::string Protected(const std::string& plain)
{
    VBlowfishString secret;
    secret.Set(Utf8ToUtf16(plain).c_str());
    const VUnicodeString stored = secret.Encrypt();
    return Utf16ToUtf8(std::u16string_view(static_cast<const WCHAR*>(stored), stored.GetLength()));
}
