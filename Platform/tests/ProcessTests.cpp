/*
 * Starts real child processes through the Win32 process calls and checks what each child received
 * and what the starter learned back. Many tests share one helper that puts the child's output on a
 * pipe, reads it to the end, then collects the exit code, so a check is a comparison of text.
 * Small system programs such as printf, env, pwd and cat show the arguments, environment, folder
 * and signals they were given. The quoting tests start no child: they split a line and compare the
 * words.
 */
#include "Descriptor.h"
#include "Token.h"
#include "Win32/Win32.h"
#include "Win32/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// What one start left behind. The error is stored whether or not the start worked, so it has a
// meaning only when started is FALSE. After a failed start exitCode and output keep their
// defaults, so check started before relying on an exit code of 0.
struct ChildRun
{
    BOOL started = FALSE;
    DWORD error = 0;
    DWORD exitCode = 0;
    std::string output;
};

// Stops when read gives 0, which on a pipe means that no write end is open any more, or when it
// gives -1. The caller must close its own write end first, and keeps ownership of fd.
std::string ReadAll(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    return text;
}

// Starts the command line with its output on a pipe and waits for it.
ChildRun Start(std::u16string commandLine, LPVOID environment = nullptr, DWORD flags = 0, LPCWSTR folder = nullptr)
{
    ChildRun run;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    STARTUPINFOW si {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = writeEnd;
    // Both streams share one write end, so anything the child says on its error stream lands in
    // the compared text as well.
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi {};
    run.started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, environment, folder,
                                 &si, &pi);
    // Taken before the CloseHandle below, which could change the thread's last error.
    run.error = GetLastError();
    // The starter's copy must go before the read: while it is open the pipe has a writer, and
    // ReadAll would never see the end.
    CloseHandle(writeEnd);
    if (run.started)
    {
        // Reading comes before waiting. A child that writes more than the pipe holds blocks until
        // someone reads, and would never exit within the wait.
        run.output = ReadAll(Platform::DescriptorFromHandle(readEnd));
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &run.exitCode));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    else
    {
        // A failed start must leave the zeroed handles null, so there is nothing to close on this
        // path.
        EXPECT_EQ(pi.hProcess, nullptr);
        EXPECT_EQ(pi.hThread, nullptr);
    }
    CloseHandle(readEnd);
    return run;
}

// Copies the words out of the returned array, then checks that a null pointer follows the last
// one, as in a C argv.
std::vector<std::u16string> Split(const char16_t* line)
{
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line, &count);
    std::vector<std::u16string> words;
    for (int i = 0; i < count; ++i)
        words.emplace_back(argv[i]);
    EXPECT_EQ(argv[count], nullptr);
    // The strings were copied into the vector above, so the result does not depend on the array.
    free(argv);
    return words;
}

TEST(CommandLineToArgvW, FollowsTheWindowsQuotingRules)
{
    struct Case
    {
        const char16_t* line;
        std::vector<std::u16string> words;
    };
    // The lines are in C++ escapes, so one backslash of the command line is written as two. Before
    // a quote, 2n backslashes give n and the quote opens or closes; 2n+1 give n and a literal
    // quote. With three, n is 1: one backslash stays and the quote is text.
    const Case cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"\"C:\\A B\\x.exe\" -service S", {u"C:\\A B\\x.exe", u"-service", u"S"}},
        {u"C:\\dir\\\"x y", {u"C:\\dir\\\"x", u"y"}}, // no escapes in the program word
        {u"p \"a b\"c d", {u"p", u"a bc", u"d"}},
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},           // 3 backslashes + quote: one backslash, literal quote
        {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},       // 2 backslashes + quote: one backslash, closing quote
        {u"p a\\\\b \\c", {u"p", u"a\\\\b", u"\\c"}},   // backslashes before other text stand
        {u"p \"a\"\"b\" c", {u"p", u"a\"b", u"c"}},     // two quotes inside quotes: one literal quote
        {u"p \"\" x", {u"p", u"", u"x"}},
        {u"  p q  ", {u"", u"p", u"q"}},                // a leading blank makes an empty program word
        {u"p\t\ta\tb", {u"p", u"a", u"b"}},
    };
    // The failure text narrows each char16_t to a char, which keeps it readable because the lines
    // in the table are ASCII.
    for (const auto& c : cases)
        EXPECT_EQ(Split(c.line), c.words) << std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line));

    // An empty line yields the running program's own path as its one word, so this check depends
    // on the test binary's name.
    const auto self = Split(u"");
    ASSERT_EQ(self.size(), 1u);
    EXPECT_NE(self[0].find(u"PlatformTests"), std::u16string::npos);
}

TEST(QuoteCommandLineArgument, IsReadBackUnchangedBySplitting)
{
    // The hard cases are the empty argument, which vanishes unless quoted, and a quoted one ending
    // in a backslash: that backslash must be doubled, or it would turn the closing quote into
    // text.
    const std::u16string arguments[] = {u"plain", u"", u"a b", u"tab\there", u"say \"hi\"", u"C:\\dir\\",
                                        u"C:\\dir with blank\\", u"a\\\"b", u"echo a; echo b >&2; exit 3",
                                        u"\\\\server\\share"};
    for (const std::u16string& argument : arguments)
    {
        // The word after the argument catches a closing quote that went wrong, since the argument
        // would then swallow it.
        const std::u16string line = u"prog " + QuoteCommandLineArgument(argument) + u" next";
        EXPECT_EQ(Split(line.c_str()), (std::vector<std::u16string> {u"prog", argument, u"next"}))
            << std::string(line.begin(), line.end());
    }
    // Reading back would also succeed if everything were quoted, so the exact form is pinned here:
    // quotes appear where a blank needs them and not around a plain word.
    EXPECT_EQ(QuoteCommandLineArgument(u"plain"), u"plain");
    EXPECT_EQ(QuoteCommandLineArgument(u"a b"), u"\"a b\"");
}

// printf repeats its format until the arguments run out, so four arguments give four bracketed
// words and show where each one begins and ends.
TEST(CreateProcessW, RunsTheProgramDirectlyWithTheSplitArguments)
{
    // Text a shell would act on reaches the program untouched.
    const ChildRun run = Start(u"printf \"[%s]\" \"a b\" \"$HOME;echo x\" `id` *");
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.output, "[a b][$HOME;echo x][`id`][*]");
    EXPECT_EQ(run.exitCode, 0u);

    // ".exe" is looked for without it as well, and Windows paths name Linux files through the drive table.
    const ChildRun exe = Start(u"printf.exe ok");
    ASSERT_TRUE(exe.started);
    EXPECT_EQ(exe.output, "ok");
    // Two steps must both work here: the Z: path becomes one under the Linux root, and the .exe
    // ending is dropped to find /usr/bin/printf.
    const ChildRun windows = Start(u"\"Z:\\usr\\bin\\printf.exe\" %s x");
    ASSERT_TRUE(windows.started) << windows.error;
    EXPECT_EQ(windows.output, "x");
}

TEST(CreateProcessW, ReportsMissingAndUnusablePrograms)
{
    const ChildRun missing = Start(u"no-such-program-here x");
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The process id in the name keeps test runs that overlap from sharing the file. Mode 0644 has
    // no execute bit, so the start must be refused.
    const std::string script = "/tmp/dravik-noexec-" + std::to_string(getpid());
    int fd = open(script.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const ChildRun denied = Start(Utf8ToUtf16(script));
    // Removed before the checks, so a failing one leaves no file behind.
    unlink(script.c_str());
    EXPECT_FALSE(denied.started);
    // The exact error is checked only for accounts other than root; that the start fails is
    // checked for both.
    if (geteuid() != 0)
    {
        EXPECT_EQ(denied.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }

    // Failures in the child itself, before and in its exec, come back as the start's error.
    const ChildRun noFolder = Start(u"pwd", nullptr, 0, u"/no/such/folder");
    EXPECT_FALSE(noFolder.started);
    EXPECT_NE(noFolder.error, static_cast<DWORD>(ERROR_SUCCESS));
    // This file may be executed but is empty, so it passes the permission check and fails in exec
    // as no known program format.
    const std::string empty = "/tmp/dravik-empty-" + std::to_string(getpid());
    fd = open(empty.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    close(fd);
    const ChildRun unusable = Start(Utf8ToUtf16(empty));
    unlink(empty.c_str());
    EXPECT_FALSE(unusable.started);
    EXPECT_EQ(unusable.error, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

// Ignored and blocked signals survive an exec on Linux, so the start has to reset them. The child
// prints its own masks from /proc, where a leftover shows as a bit: an ignored SIGINT, signal 2,
// would make SigIgn end in 2.
TEST(CreateProcessW, ChildStartsWithDefaultSignalsAndStarterKeepsItsOwn)
{
    // The starter ignores one signal, catches another and blocks a third; the child has none of it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction catcher {};
    catcher.sa_handler = [](int) {};
    struct sigaction oldInt {}, oldUsr2 {};
    ASSERT_EQ(sigaction(SIGINT, &ignore, &oldInt), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &catcher, &oldUsr2), 0);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);

    const ChildRun run = Start(u"cat /proc/self/status");
    sigset_t after;
    // With a null set the call changes nothing and just reports the mask in force after the start.
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    struct sigaction nowInt {}, nowUsr2 {};
    // One call puts the old handler back and reports the one that was in force, which is what the
    // checks below compare.
    sigaction(SIGINT, &oldInt, &nowInt);
    sigaction(SIGUSR2, &oldUsr2, &nowUsr2);
    // All signal state is restored before the first assertion that could leave the test early, so
    // later tests are not affected.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    ASSERT_TRUE(run.started);
    for (const char* line : {"SigBlk:\t0000000000000000\n", "SigIgn:\t0000000000000000\n", "SigCgt:\t0000000000000000\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
    // The starting thread's mask and the process's handlers are as they were.
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    // Neither signal was blocked before the start. A start that blocks signals for its own work
    // and does not undo it would show here.
    EXPECT_EQ(sigismember(&after, SIGUSR2), 0);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
    EXPECT_EQ(nowInt.sa_handler, SIG_IGN);
    EXPECT_EQ(nowUsr2.sa_handler, catcher.sa_handler);
}

TEST(CreateProcessW, StartsFromManyThreadsAtOnce)
{
    // Each start runs in its starter's memory until the exec: starts from several threads must not mix.
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    // Each thread writes to its own string and the vector never grows, so no lock is needed; the
    // strings are read only after the joins.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; ++i)
            {
                // The word, such as 3-7, is unique to one start, so output that reached the wrong
                // starter is noticed. Odd threads use another folder than even ones, which varies
                // the start data as well.
                const std::string word = std::to_string(t) + "-" + std::to_string(i);
                const ChildRun run = Start(u"printf %s " + Utf8ToUtf16(word), nullptr, 0, t % 2 ? u"/usr" : u"/");
                if (!run.started || run.output != word || run.exitCode != 0)
                    failures[t] += word + " gave '" + run.output + "'; ";
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(CreateProcessW, ExitCodesWaitsAndTermination)
{
    const ChildRun failing = Start(u"false");
    ASSERT_TRUE(failing.started);
    EXPECT_EQ(failing.exitCode, 1u);

    // CreateProcessW takes a writable command line, hence a string variable and not a literal.
    std::u16string line = u"sleep 30";
    STARTUPINFOW si {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi {};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_NE(pi.dwProcessId, 0u);
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    DWORD code = 0;
    // The short wait must run out while the child sleeps, and the exit code then reads as
    // STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // A second handle, made from the process id while the child still runs, must see the end too,
    // although it did not come from the start.
    HANDLE observer = OpenProcess(SYNCHRONIZE, FALSE, pi.dwProcessId);
    ASSERT_NE(observer, nullptr);
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 42));
    // The thread handle is waited for first. The process handle is then polled with no timeout, so
    // it must be signalled already by that time.
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0); // stays signalled
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(observer, 5000), WAIT_OBJECT_0);
    CloseHandle(observer);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CreateProcessW, EnvironmentBlockAndCurrentFolder)
{
    // The block is a run of null-ended strings closed by an empty one. The entry whose name begins
    // with an equals sign is expected not to reach the child.
    const char16_t block[] = u"A=1\0B=x y\0=C:=C:\\\0\0";
    const ChildRun env = Start(u"env", const_cast<char16_t*>(block), CREATE_UNICODE_ENVIRONMENT);
    ASSERT_TRUE(env.started);
    EXPECT_EQ(env.output, "A=1\nB=x y\n");

    // Without CREATE_UNICODE_ENVIRONMENT the block is read as bytes, and the two UTF-8 bytes of
    // the accented letter must arrive unchanged.
    const char narrow[] = "N=\xc3\xa9\0\0";
    EXPECT_EQ(Start(u"env", const_cast<char*>(narrow)).output, "N=\xc3\xa9\n");

    EXPECT_EQ(Start(u"pwd", nullptr, 0, u"/usr").output, "/usr\n");
    EXPECT_EQ(Start(u"pwd", nullptr, 0, u"Z:\\usr\\lib").output, "/usr/lib\n");
    // An empty folder counts as none given: the child starts in the starter's own folder, which
    // getcwd supplies for the comparison.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(Start(u"pwd", nullptr, 0, u"").output, std::string(here) + "\n");
}

TEST(CreateProcessW, ChildGetsOnlyItsThreeStandardStreams)
{
    // A descriptor left inheritable by mistake must not reach the child either.
    const int leaked = open("/dev/null", O_RDONLY);
    // At 3 or above the descriptor is none of the standard streams, so if it leaked it would add a
    // line to the listing.
    ASSERT_GE(leaked, 3);
    const ChildRun run = Start(u"ls /proc/self/fd");
    close(leaked);
    ASSERT_TRUE(run.started);
    // ls itself holds one descriptor open on the folder it lists.
    EXPECT_EQ(run.output, "0\n1\n2\n3\n");
}
}

namespace
{
// Start cannot pass a token, so the pipe and the startup data are set up by hand here, in the same
// order: close the write end, read to the end, then wait.
TEST(CreateProcessAsUserW, RunsTheChildWithTheTokensAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change account";
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    STARTUPINFOW si {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi {};
    std::u16string line = u"id";
    HANDLE token = Platform::KernelObject::MakeHandle(new Platform::Token(65534, 65534, {65534, 100}));
    ASSERT_TRUE(CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, u"/", &si, &pi));
    // Closed right after the start: the child must keep its account without the starter's token
    // handle.
    CloseHandle(token);
    CloseHandle(writeEnd);
    const std::string output = ReadAll(Platform::DescriptorFromHandle(readEnd));
    // Cut at the bracket because the account name that id prints after the number differs between
    // systems. The group checks below stop at the bracket for the same reason.
    EXPECT_EQ(output.substr(0, output.find('(')), "uid=65534");
    EXPECT_NE(output.find(" gid=65534("), std::string::npos) << output;
    EXPECT_NE(output.find(",100("), std::string::npos) << output;
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readEnd);
}
}
