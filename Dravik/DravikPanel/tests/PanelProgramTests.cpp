// The control panel program itself, started as an administrator starts it, on the test's registry.

#include "ConfigTestStore.h"

#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"
#include "Win32/Registry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace
{
// A control panel started by the test; ended by the test when it still runs.
class PanelProcess
{
public:
    explicit PanelProcess(std::vector<std::string> arguments)
    {
        TestSystemRoot();
        arguments.insert(arguments.begin(), DRAVIK_PANEL_PROGRAM);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, DRAVIK_PANEL_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
    }
    ~PanelProcess()
    {
        if (Running())
        {
            kill(m_pid, SIGTERM);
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
        return false;
    }
    int ExitCode() const { return m_exitCode; }

private:
    pid_t m_pid = 0;
    bool m_ended = false;
    int m_exitCode = -1;
};

// The configuration's key below the product's registry path has the record's defaults once a panel opened it.
bool OpenedWithDefaults(const WCHAR* productPath, const WCHAR* configuration)
{
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, productPath);
    VProfileStore store(true, &factory);
    if (!store.GetRootKey().SubkeyExists(configuration))
        return false;
    VProfileKey key(store.GetRootKey(), configuration);
    DWORD idle = 0;
    return key.GetDword(u"Idle Timeout", idle) && idle == 1800;
}
} // namespace

TEST(PanelProgram, ASecondStartRaisesTheFirstWindowAndEndsAnotherProductRunsBesideIt)
{
    PanelProcess first({"-config", "Fresh"});
    ASSERT_TRUE(WaitUntil([] { return OpenedWithDefaults(u"SOFTWARE\\Felmora\\Dravik", u"Fresh"); }));

    PanelProcess second({"-config", "Other"});
    ASSERT_TRUE(WaitUntil([&] { return !second.Running(); }));
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_TRUE(first.Running());
    EXPECT_FALSE(OpenedWithDefaults(u"SOFTWARE\\Felmora\\Dravik", u"Other"));

    // The first window has another caption: this panel runs too.
    PanelProcess third({"--product", "Branch", "-config", "Remote"});
    ASSERT_TRUE(WaitUntil([] { return OpenedWithDefaults(u"SOFTWARE\\Felmora\\Branch", u"Remote"); }));
    EXPECT_TRUE(third.Running());
    EXPECT_TRUE(first.Running());
}
