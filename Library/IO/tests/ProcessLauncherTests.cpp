#include "IO/VProcessLauncher.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Process.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace
{
// Runs the launcher with its output on a pipe; answers the output.
std::string RunCapturing(VProcessLauncher& launcher, bool asUser = false)
{
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    launcher.InheritHandles = true;
    launcher.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    launcher.StartupInfo.wShowWindow = SW_HIDE;
    launcher.StartupInfo.hStdOutput = writeEnd;
    launcher.StartupInfo.hStdError = writeEnd;
    bool started;
    if (asUser)
    {
        HANDLE token = nullptr;
        EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
        started = launcher.StartAsUser(token);
        CloseHandle(token);
    }
    else
        started = launcher.Start();
    CloseHandle(writeEnd);
    std::string output;
    if (started)
    {
        char buffer[256];
        DWORD count = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr) && count > 0)
            output.append(buffer, count);
        EXPECT_EQ(WaitForSingleObject(launcher.ProcessInformation.hProcess, 5000), WAIT_OBJECT_0);
    }
    CloseHandle(readEnd);
    return output;
}

TEST(VProcessLauncher, StartsInTheCallersFolderUnlessOneIsGiven)
{
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    VProcessLauncher inherited(u"pwd");
    EXPECT_EQ(RunCapturing(inherited), std::string(here) + "\n");

    VProcessLauncher elsewhere(u"pwd");
    elsewhere.CurrentFolder = u"/usr";
    EXPECT_EQ(RunCapturing(elsewhere, true), "/usr\n");
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(elsewhere.ProcessInformation.hProcess, &code));
    EXPECT_EQ(code, 0u);
}

TEST(VProcessLauncher, AFailedStartLeavesNoHandles)
{
    VProcessLauncher launcher(u"\"/no/such/program\" argument");
    EXPECT_FALSE(launcher.Start());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(launcher.ProcessInformation.hProcess, nullptr);
    EXPECT_EQ(launcher.ProcessInformation.hThread, nullptr);
}
}
