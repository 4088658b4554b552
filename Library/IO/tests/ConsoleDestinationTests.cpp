#include "LoggingTestMessages.h"

#include "IO/VConsoleDestination.h"
#include "IO/VEmulatorDestination.h"
#include "IO/VEventLogDestination.h"
#include "IO/VLogEvent.h"
#include "IO/VReportMessageParams.h"

#include "Core/VString.h"

#include "Win32/EventLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{
struct Record
{
    std::string ident;
    int priority;
    std::string text;
};

TEST(EventLogDestination, SeverityGivesTheTypeAndUnlistedTopicsAreDropped)
{
    std::vector<Record> records;
    Platform::SetEventLogWriterForTesting(
        [&](const std::string& ident, int priority, const std::string& text) { records.push_back({ident, priority, text}); });
    VEventLogDestination destination(u"DravikSSH2");
    destination.AddTopic(0, u"Severe");
    destination.AddTopic(2, u"Informational");

    VReportMessageParams failed(LOGGINGTEST_USER_FAILED);
    failed.AddString(u"00042");
    failed.AddString(u"eve\nforged");
    failed.SetTopic(0);
    destination.ReportMessage(&failed);
    VReportMessageParams info(LOGGINGTEST_INSERT_ONLY);
    info.AddString(u"hello");
    info.SetTopic(2);
    destination.ReportMessage(&info);
    info.SetTopic(100);
    destination.ReportMessage(&info);
    VLogEvent event;
    event.SetTopic(2);
    destination.LogEvent(&event); // no message: nothing
    event.SetMessage(info);
    destination.LogEvent(&event);
    Platform::SetEventLogWriterForTesting(nullptr);

    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].ident, "DravikSSH2");
    EXPECT_EQ(records[0].priority, LOG_ERR);
    EXPECT_EQ(records[0].text, "00042: user eve%0Aforged failed");
    EXPECT_EQ(records[1].priority, LOG_INFO);
    EXPECT_EQ(records[1].text, "hello");
    EXPECT_EQ(records[2].text, "hello");
}

// Runs the body with a standard stream going to a pipe, and returns what it wrote.
template <typename Body>
std::string CaptureStream(int fd, Body body)
{
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const int saved = dup(fd);
    dup2(pipeFds[1], fd);
    body();
    dup2(saved, fd);
    close(saved);
    close(pipeFds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    return text;
}

TEST(EmulatorDestination, PrintsAroundThePromptAndReadsCommandLines)
{
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const int savedInput = dup(0);
    dup2(input[0], 0);
    close(input[0]);
    ASSERT_EQ(write(input[1], "start\r\nstop\n", 12), 12);
    close(input[1]);

    VEmulatorDestination destination;
    destination.AddTopic(2, u"info");
    VReportMessageParams message(LOGGINGTEST_INSERT_ONLY);
    message.AddString(u"service started");
    message.SetTopic(2);
    WCHAR line[1024];
    bool read[3] = {};
    const std::string output = CaptureStream(1, [&] {
        destination.ReportMessage(&message);
        read[0] = destination.ReadCommandLine(line);
        EXPECT_EQ(std::u16string(line), u"start");
        read[1] = destination.ReadCommandLine(line);
        EXPECT_EQ(std::u16string(line), u"stop");
        // No prompt shows between reads: the text alone. A failed read leaves its prompt marked as showing.
        destination.Print(u"late\r\n");
        read[2] = destination.ReadCommandLine(line);
    });
    dup2(savedInput, 0);
    close(savedInput);
    EXPECT_TRUE(read[0]);
    EXPECT_TRUE(read[1]);
    EXPECT_FALSE(read[2]);
    EXPECT_EQ(output, "service started\r\n> > late\r\n> ");

    destination.SetW3CForm(true);
    VLogEvent event;
    event.SetTopic(2);
    event.SetSessionId(3);
    event.SetMessage(message);
    const std::string w3c = CaptureStream(1, [&] { destination.LogEvent(&event); });
    EXPECT_EQ(w3c, "\r- info 3 - - - - - 0 0 0 0 - - \"service started\"\n> ");
}

// Runs the body with standard output going to a fresh file, and returns the file's descriptor for reading.
template <typename Body>
int RedirectOutputToFile(Body body)
{
    char name[] = "/tmp/emulator-output-XXXXXX";
    const int file = mkstemp(name);
    EXPECT_GE(file, 0);
    unlink(name);
    const int saved = dup(1);
    dup2(file, 1);
    body();
    dup2(saved, 1);
    close(saved);
    return file;
}

std::string ReadWhole(int file)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(file, buffer, sizeof buffer, offset)) > 0)
    {
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

// Written behind the threads that print: every line arrives whole, each thread's lines in the order it printed
// them, and the destination's end writes what still waits.
TEST(EmulatorDestination, WrittenBehindKeepsEachThreadsLinesInOrderAndWritesThemAllAtTheEnd)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    const int file = RedirectOutputToFile([&] {
        VEmulatorDestination destination;
        destination.StartWriteBehind();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&destination, t] {
                for (int i = 0; i < kLines; ++i)
                {
                    const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\r\n";
                    const std::u16string line(text.begin(), text.end());
                    destination.Print(line.c_str());
                }
            });
        for (std::thread& thread : threads)
            thread.join();
    });
    const std::string output = ReadWhole(file);
    close(file);

    int next[kThreads] = {};
    size_t start = 0;
    int lines = 0;
    while (start < output.size())
    {
        const size_t end = output.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "a torn line at the end";
        int thread = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(output.substr(start, end - start).c_str(), "thread %d line %d", &thread, &index), 2)
            << output.substr(start, end - start);
        ASSERT_TRUE(thread >= 0 && thread < kThreads);
        EXPECT_EQ(index, next[thread]) << "thread " << thread;
        next[thread] = index + 1;
        ++lines;
        start = end + 2;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

// A line printed while the server is idle shows without any flush, and the prompt comes after every line printed
// before it.
TEST(EmulatorDestination, WrittenBehindShowsAnIdleLineAndKeepsItBeforeThePrompt)
{
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const int savedInput = dup(0);
    dup2(input[0], 0);
    close(input[0]);
    VEmulatorDestination destination;
    destination.StartWriteBehind();
    bool shown = false;
    bool read = false;
    WCHAR line[1024];
    const int file = RedirectOutputToFile([&] {
        destination.Print(u"idle\r\n");
        // Waits for the writer, not for a time: the line is there once it has written it.
        for (int i = 0; i < 10000 && !shown; ++i)
        {
            shown = ReadWhole(1) == "idle\r\n";
            if (!shown)
                usleep(1000);
        }
        destination.Print(u"before\r\n");
        ASSERT_EQ(write(input[1], "stop\n", 5), 5);
        close(input[1]);
        read = destination.ReadCommandLine(line);
        destination.Print(u"after\r\n");
        destination.Flush();
    });
    dup2(savedInput, 0);
    close(savedInput);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(read);
    EXPECT_EQ(ReadWhole(file), "idle\r\nbefore\r\n> after\r\n");
    close(file);
}

TEST(ConsoleDestination, ListedMessagesGoToStandardError)
{
    VConsoleDestination destination;
    destination.AddTopic(0, u"err ");
    VReportMessageParams message(LOGGINGTEST_USER_FAILED);
    message.AddString(u"00042");
    message.AddString(u"eve");
    message.SetTopic(0);
    VLogEvent event;
    event.SetTopic(0);
    VLogEvent unlisted;
    unlisted.SetTopic(100);
    const std::string output = CaptureStream(2, [&] {
        destination.ReportMessage(&message);
        message.SetTopic(3);
        destination.ReportMessage(&message);
        destination.LogEvent(&unlisted);
        destination.LogEvent(&event);
    });
    VReportMessageParams success(0);
    EXPECT_EQ(output, "00042: user eve failed\r\n" + std::string(VString(success.GetText())));
}
}
