// The control panel program itself, started as an administrator starts it, on the test's registry.

#include "CommonPage.h"
#include "ConfigTestStore.h"
#include "PanelTestDialog.h"
#include "ServerControlPanelApp.h"

#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/MessageBox.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"
#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Registry.h"
#include "Win32/Security.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
// A control panel started by the test; ended by the test when it still runs.
class PanelProcess
{
public:
    explicit PanelProcess(std::vector<std::string> arguments, std::string program = DRAVIK_PANEL_PROGRAM)
    {
        TestSystemRoot();
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    ~PanelProcess()
    {
        // Killed outright: a panel stopped in its crash handler takes no other signal.
        if (Running())
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    PanelProcess(const PanelProcess&) = delete;
    PanelProcess& operator=(const PanelProcess&) = delete;

    bool Running()
    {
        if (m_ended)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid)
            return true;
        m_ended = true;
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return false;
    }
    int ExitCode() const { return m_exitCode; }
    int Signal() const { return m_signal; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
    bool m_ended = false;
    int m_exitCode = -1;
    int m_signal = 0;
};

// The configuration's key below the product's registry path exists once a panel opened it (its values wait for
// OK).
bool Opened(const WCHAR* productPath, const WCHAR* configuration)
{
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, productPath);
    VProfileStore store(true, &factory);
    return store.GetRootKey().SubkeyExists(configuration);
}
} // namespace

TEST(PanelProgram, ASecondStartRaisesTheFirstWindowAndEndsAnotherProductRunsBesideIt)
{
    PanelProcess first({"-config", "Fresh"});
    ASSERT_TRUE(WaitUntil([] { return Opened(u"SOFTWARE\\Felmora\\Dravik", u"Fresh"); }));
    // The keys the panel made carry the configuration's protection: Everyone reads, the Administrators and the
    // system have full control, each inherited below.
    for (const WCHAR* path : {u"SOFTWARE\\Felmora\\Dravik", u"SOFTWARE\\Felmora\\Dravik\\Fresh"})
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS);
        BYTE buffer[512];
        DWORD length = sizeof buffer;
        ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer, &length), ERROR_SUCCESS);
        RegCloseKey(key);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted));
        ASSERT_TRUE(present && dacl != nullptr);
        const WCHAR* sids[] = {u"S-1-1-0", u"S-1-5-32-544", u"S-1-5-18"};
        const ACCESS_MASK masks[] = {0x20019, 0xF003F, 0xF003F};
        ASSERT_EQ(dacl->AceCount, 3) << Utf16ToUtf8(path);
        for (WORD i = 0; i < 3; ++i)
        {
            void* entry = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &entry));
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                      OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
            EXPECT_EQ(allowed->Mask, masks[i]);
            LPWSTR text = nullptr;
            ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &text));
            EXPECT_EQ(std::u16string(text), sids[i]) << Utf16ToUtf8(path);
            LocalFree(text);
        }
    }

    PanelProcess second({"-config", "Other"});
    ASSERT_TRUE(WaitUntil([&] { return !second.Running(); }));
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_TRUE(first.Running());
    EXPECT_FALSE(Opened(u"SOFTWARE\\Felmora\\Dravik", u"Other"));

    // The first window has another caption: this panel runs too.
    PanelProcess third({"--product", "Branch", "-config", "Remote"});
    ASSERT_TRUE(WaitUntil([] { return Opened(u"SOFTWARE\\Felmora\\Branch", u"Remote"); }));
    EXPECT_TRUE(third.Running());
    EXPECT_TRUE(first.Running());
}

// The panel of the test below, run by an account that is not an administrator on the first process's root.
TEST(PanelProgramPeer, DISABLED_RunByAnAccountThatIsNotAnAdministrator)
{
    const char* root = std::getenv("DRAVIK_PEER_ROOT");
    ASSERT_NE(root, nullptr);
    setenv("DRAVIK_SYSTEM_ROOT", root, 1);
    std::vector<std::u16string> messages;
    SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
        messages.push_back(request.text);
        return IDOK;
    });
    const WCHAR* arguments[] = {u"DravikPanel"};
    EXPECT_EQ(RunControlPanel(1, arguments), 0);
    SetMessageBoxAnswerer(nullptr);
    EXPECT_EQ(messages, std::vector<std::u16string> {u"You have insufficient privileges to run this configuration utility"});
}

// The single-instance lock is an administrator's: another account is told why it may not edit the configuration
// before the lock could fail.
TEST(PanelProgram, AnAccountThatIsNotAnAdministratorIsToldItLacksThePrivileges)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root to make an account";
    TestAccount account;
    ASSERT_TRUE(account.Made());
    {
        VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik");
        VProfileStore store(false, &factory);
        VProfileKey server(store.GetRootKey(), u"Server");
        ASSERT_TRUE(server.IsWritable());
    }
    const std::string root = TestSystemRoot();
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const int status = RunPeerTestAs(account.Uid(), account.Gid(), account.Home(),
                                     "PanelProgramPeer.DISABLED_RunByAnAccountThatIsNotAnAdministrator",
                                     {{"DRAVIK_PEER_ROOT", root}});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

namespace
{
// A running monitor program of this system root, or 0.
pid_t RunningMonitor()
{
    const std::string program = std::filesystem::canonical(DRAVIK_MONITOR_PROGRAM).string();
    const std::string root = "DRAVIK_SYSTEM_ROOT=" + std::string(std::getenv("DRAVIK_SYSTEM_ROOT"));
    std::error_code error;
    for (const std::filesystem::directory_entry& process : std::filesystem::directory_iterator("/proc", error))
    {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(process.path() / "exe", unreadable).string() != program)
            continue;
        std::ifstream environment(process.path() / "environ");
        for (std::string variable; std::getline(environment, variable, '\0');)
            if (variable == root)
                return static_cast<pid_t>(std::stoi(process.path().filename().string()));
    }
    return 0;
}
} // namespace

// The panel of the test below, run from the programs' folder: its button starts the monitor found beside it.
TEST(PanelProgramPeer, DISABLED_LaunchesTheMonitorBesideItself)
{
    const char* root = std::getenv("DRAVIK_PEER_ROOT");
    ASSERT_NE(root, nullptr);
    setenv("DRAVIK_SYSTEM_ROOT", root, 1);
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    pid_t monitor = 0;
    WhenRunning([&] {
        panel.Show("Common");
        QTest::mouseClick(Control<QPushButton>(panel.Page(), IDC_LAUNCH_MONITOR), Qt::LeftButton);
        EXPECT_EQ(panel.messages, std::vector<std::string> {});
        EXPECT_TRUE(WaitUntil([&] { return (monitor = RunningMonitor()) != 0; }, 30000));
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    if (monitor != 0)
    {
        kill(monitor, SIGTERM);
        waitpid(monitor, nullptr, 0);
    }
}

// The build puts the programs side by side as an installation does: the panel run from that folder starts the
// monitor with its "Launch Dravik Monitor" button.
TEST(PanelProgram, LaunchDravikMonitorStartsTheMonitorBesideThePanel)
{
    const std::filesystem::path folder = std::filesystem::path(DRAVIK_PANEL_PROGRAM).parent_path();
    ASSERT_EQ(folder, std::filesystem::path(DRAVIK_MONITOR_PROGRAM).parent_path());
    // This test program, under a second name in the programs' folder, is a panel whose folder is theirs.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path beside = folder / ("DravikPanelTests." + std::to_string(getpid()));
    ASSERT_EQ(link(self.c_str(), beside.c_str()), 0) << errno;
    setenv("DRAVIK_PEER_ROOT", TestSystemRoot().c_str(), 1);
    std::string program = beside.string();
    std::string filter = "--gtest_filter=PanelProgramPeer.DISABLED_LaunchesTheMonitorBesideItself";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    pid_t peer = 0;
    const int spawned = posix_spawn(&peer, program.c_str(), nullptr, nullptr, argv, environ);
    unsetenv("DRAVIK_PEER_ROOT");
    int status = -1;
    if (spawned == 0)
        waitpid(peer, &status, 0);
    std::filesystem::remove(beside);
    ASSERT_EQ(spawned, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Started as the dump writer of a crashed panel with arguments that name no process, the panel says why in a box
// and ends with that message's code, before it would open anything.
TEST(PanelProgram, AsADumpWriterItShowsTheOutcomeAndEndsWithItsCode)
{
    std::vector<std::u16string> messages;
    SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
        messages.push_back(request.text);
        return IDOK;
    });
    const WCHAR* arguments[] = {u"DravikPanel", u"--create-minidump-from-crashed-process", u"zz", u"1", u"2"};
    EXPECT_EQ(RunControlPanel(5, arguments), static_cast<int>(ERROR_INVALID_PARAMETER));
    SetMessageBoxAnswerer(nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], std::u16string(VReportMessageParams(ERROR_INVALID_PARAMETER).GetText()));
    EXPECT_FALSE(Opened(u"SOFTWARE\\Felmora\\Dravik", u"Server"));
}

namespace
{
// A process's arguments, each ended by a NUL.
std::string CommandLineOf(pid_t process)
{
    std::ifstream line("/proc/" + std::to_string(process) + "/cmdline");
    return std::string((std::istreambuf_iterator<char>(line)), std::istreambuf_iterator<char>());
}

// The panel's children started with the dump writer's switch, by whichever of its threads took the fault.
std::vector<pid_t> DumpWriters(pid_t panel)
{
    std::vector<pid_t> writers;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(panel) + "/task";
    for (const std::filesystem::directory_entry& task : std::filesystem::directory_iterator(tasks, error))
    {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;)
            if (CommandLineOf(child).find("--create-minidump-from-crashed-process") != std::string::npos)
                writers.push_back(child);
    }
    return writers;
}
} // namespace

// A panel that crashes starts another of itself as its dump writer, which leaves the panel's dump beside the
// program, readable by its account alone; the crashed panel waits for it, then ends by its fault.
TEST(PanelProgram, ACrashedPanelLeavesItsDumpBesideTheProgram)
{
    const std::filesystem::path folder = std::filesystem::path(TestSystemRoot()) / "panel";
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = folder / "DravikPanel";
    std::filesystem::copy_file(DRAVIK_PANEL_PROGRAM, program);
    PanelProcess panel({"-config", "Crashing"}, program.string());
    ASSERT_TRUE(WaitUntil([] { return Opened(u"SOFTWARE\\Felmora\\Dravik", u"Crashing"); }));
    ASSERT_EQ(kill(panel.Pid(), SIGSEGV), 0);

    // The writer's box, with nobody to answer it, keeps it and the crashed panel waiting: the test ends the writer,
    // also when a check fails (a crashed panel takes no other signal while it waits).
    const std::filesystem::path dump = folder / "DravikPanel.dmp";
    std::vector<pid_t> writers;
    EXPECT_TRUE(WaitUntil([&] {
        writers = DumpWriters(panel.Pid());
        std::ifstream in(dump, std::ios::binary);
        char magic[4] = {};
        in.read(magic, 4);
        return writers.size() == 1 && std::string(magic, 4) == "\x7f" "ELF";
    }));
    if (writers.size() == 1)
    {
        char pid[16];
        snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(panel.Pid()));
        EXPECT_NE(CommandLineOf(writers[0]).find(std::string("--create-minidump-from-crashed-process") + '\0' + pid),
                  std::string::npos);
    }
    struct stat st {};
    EXPECT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(panel.Running());
    for (pid_t writer : writers)
        kill(writer, SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return !panel.Running(); }));
    EXPECT_EQ(panel.Signal(), SIGSEGV);
}
