#include "TestSystemRoot.h"

#include "IO/CrashDump.h"
#include "IO/ProductInfo.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Process.h"
#include "Win32/Registry.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
struct Crash
{
    DWORD exitCode = 0;
    std::string output;
};

// Copies the helper into a folder of the test's own and crashes it there: its dump lands beside it.
Crash CrashHelper(const std::string& folder, const char16_t* how)
{
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/CrashDumpHelper";
    std::filesystem::copy_file(DRAVIK_CRASH_DUMP_HELPER, program, std::filesystem::copy_options::overwrite_existing);
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    STARTUPINFOW si {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi {};
    std::u16string line = u"\"" + Utf8ToUtf16(program) + u"\" " + how;
    Crash crash;
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(writeEnd);
    char buffer[512];
    DWORD count = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr) && count > 0)
        crash.output.append(buffer, count);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    GetExitCodeProcess(pi.hProcess, &crash.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);
    return crash;
}

bool IsCoreFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return std::string(magic, 4) == "\x7f" "ELF";
}

TEST(CrashDump, ACrashLeavesADumpBesideTheProgramForItsAccountOnly)
{
    struct Case
    {
        const char16_t* how;
        DWORD exitCode;
    };
    // With the heap closed at the fault, any allocation on the crash path ends the helper with exit code 99.
    for (const Case& c : {Case {u"segv", 128 + 11}, Case {u"abort", 128 + 6}, Case {u"segv -heapless", 128 + 11},
                          Case {u"abort -heapless", 128 + 6}})
    {
        const std::string folder = TestSystemRoot() + "/program";
        const Crash crash = CrashHelper(folder, c.how);
        // The crashed process still ends by its own fault, after its dump writer has reported.
        EXPECT_EQ(crash.exitCode, c.exitCode);
        EXPECT_EQ(crash.output.substr(0, 9), "61040071\n") << crash.output;
        EXPECT_NE(crash.output.find("CrashDumpHelper experienced a fatal error and must close."), std::string::npos);
        const std::string dump = folder + "/CrashDumpHelper.dmp";
        EXPECT_TRUE(IsCoreFile(dump));
        struct stat st {};
        ASSERT_EQ(stat(dump.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
        EXPECT_EQ(st.st_uid, geteuid());
        std::filesystem::remove(dump);
    }
}

TEST(CrashDump, TheSwitchIsRecognisedOnlyInSecondPlaceAndNeedsThreeHexNumbers)
{
    struct Case
    {
        std::vector<std::u16string> arguments;
        bool recognised;
        DWORD id;
    };
    const Case cases[] = {
        {{u"x.exe"}, false, 0},
        {{u"x.exe", u"-service"}, false, 0},
        {{u"x.exe", u"--CREATE-MINIDUMP-FROM-CRASHED-PROCESS", u"1", u"2", u"3"}, false, 0},
        {{u"x.exe", u"--create-minidump-from-crashed-process", u"1a", u"2b"}, true, ERROR_INVALID_PARAMETER},
        {{u"x.exe", u"--create-minidump-from-crashed-process", u"zz", u"1", u"2"}, true, ERROR_INVALID_PARAMETER},
        {{u"x.exe", u"--create-minidump-from-crashed-process", u"1", u"2", u"3", u"4"}, true,
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
    {
        std::vector<std::u16string> copies = c.arguments;
        std::vector<WCHAR*> argv;
        for (auto& argument : copies)
            argv.push_back(argument.data());
        VReportMessageParams result;
        EXPECT_EQ(WriteCrashDumpFromArguments(static_cast<int>(argv.size()), argv.data(), u"/nowhere", result),
                  c.recognised);
        EXPECT_EQ(result.GetMessageId(), c.id);
    }
}

TEST(CrashDump, TheDumpIsNamedAfterTheProgramAndFailuresSayWhy)
{
    std::u16string line = u"sleep 30";
    STARTUPINFOW si {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi {};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    const std::u16string folder = Utf8ToUtf16(TestSystemRoot());
    VReportMessageParams result;
    WriteCrashDump(folder.c_str(), u"App.EXE", pi.dwProcessId, 0, 0, result);
    EXPECT_EQ(result.GetMessageId(), 0x61040071u);
    EXPECT_TRUE(IsCoreFile(TestSystemRoot() + "/App.dmp"));

    WriteCrashDump(u"/no/such/folder", u"App.exe", pi.dwProcessId, 0, 0, result);
    EXPECT_EQ(result.GetMessageId(), 0xE1040072u);
    ASSERT_EQ(result.GetStrings().GetSize(), 3);
    EXPECT_NE(std::u16string(result.GetText()).find(u"/no/such/folder"), std::u16string::npos);

    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // A process that is gone cannot be dumped.
    WriteCrashDump(folder.c_str(), u"App.exe", pi.dwProcessId, 0, 0, result);
    EXPECT_EQ(result.GetMessageId(), 0xE1040073u);
}

void SetDword(const VUnicodeString& path, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    ASSERT_EQ(RegSetValueExW(key, u"Create Dump File", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              0);
    RegCloseKey(key);
}

TEST(CrashDump, ThePolicyKeyCanTurnTheHandlerOff)
{
    SetDword(u"Software\\Policies\\Felmora", 0);
    SetDword(GetProductRegistryPath(u"DravikSSH2") + VUnicodeString(u"\\Global"), 1);
    InstallCrashDumpHandler();
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
}

// Each program reads the switch of its own key: turned off for one program, it stays on for another. (A handler is
// installed once a process: each case is a test, and so a process, of its own.)
TEST(CrashDump, AProgramWhoseOwnSwitchIsOffInstallsNoHandler)
{
    SetDword(GetProductRegistryPath(u"DravikPanel") + VUnicodeString(u"\\Global"), 0);
    SetDword(GetProductRegistryPath(u"DravikSSH2") + VUnicodeString(u"\\Global"), 1);
    InstallCrashDumpHandler(u"DravikPanel");
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
}

TEST(CrashDump, AProgramWhoseOwnSwitchIsOnInstallsItsHandlerWhateverAnothersSays)
{
    SetDword(GetProductRegistryPath(u"DravikPanel") + VUnicodeString(u"\\Global"), 1);
    SetDword(GetProductRegistryPath(u"DravikSSH2") + VUnicodeString(u"\\Global"), 0);
    InstallCrashDumpHandler(u"DravikPanel");
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), &CrashDumpFilter);
}
}
