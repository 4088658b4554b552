#include "Descriptor.h"
#include "PortThreads.h"
#include "StreamIo.h"
#include "Win32/CompletionModes.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
struct PortCompletion
{
    BOOL ok;
    DWORD error;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* overlapped;
};

PortCompletion Next(HANDLE port, DWORD milliseconds = 10000)
{
    PortCompletion c {};
    c.ok = GetQueuedCompletionStatus(port, &c.bytes, &c.key, &c.overlapped, milliseconds);
    c.error = c.ok ? ERROR_SUCCESS : GetLastError();
    return c;
}

struct PipeEnds
{
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

PipeEnds MakePipe()
{
    PipeEnds ends;
    EXPECT_TRUE(CreatePipe(&ends.read, &ends.write, nullptr, 0));
    return ends;
}

// A real program between two anonymous pipes, its server ends overlapped on one port: what goes in through the
// program's input comes back whole from its output, and its exit ends the output with ERROR_BROKEN_PIPE.
TEST(StreamIo, ProgramPipesRelayThroughACompletionPort)
{
    PipeEnds input = MakePipe();
    PipeEnds output = MakePipe();
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(input.write, port, 1, 0), port);
    ASSERT_EQ(CreateIoCompletionPort(output.read, port, 2, 0), port);

    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.read;
    startup.hStdOutput = output.write;
    startup.hStdError = output.write;
    PROCESS_INFORMATION process {};
    std::u16string command = u"/bin/cat";
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &process))
        << GetLastError();
    CloseHandle(process.hThread);
    CloseHandle(input.read);
    CloseHandle(output.write);

    // More than any pipe holds, so that both sides wait on each other.
    std::string sent(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7 + i / 4096);
    OVERLAPPED writeOp {};
    EXPECT_FALSE(WriteFile(input.write, sent.data(), static_cast<DWORD>(sent.size()), nullptr, &writeOp));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    std::string received;
    std::vector<char> buffer(65536);
    OVERLAPPED readOp {};
    // The program may have echoed the first bytes already: output waiting is read at once, and its completion
    // comes through the port all the same.
    if (!ReadFile(output.read, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &readOp))
    {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    bool writeDone = false;
    DWORD endError = ERROR_SUCCESS;
    while (endError == ERROR_SUCCESS)
    {
        const PortCompletion c = Next(port);
        ASSERT_NE(c.overlapped, nullptr) << "no completion arrived: " << c.error;
        if (c.key == 1)
        {
            ASSERT_TRUE(c.ok) << c.error;
            EXPECT_EQ(c.bytes, sent.size());
            EXPECT_EQ(c.overlapped, &writeOp);
            writeDone = true;
            // The program reads its end of input after the last byte.
            CloseHandle(input.write);
            continue;
        }
        ASSERT_EQ(c.key, 2u);
        ASSERT_EQ(c.overlapped, &readOp);
        if (!c.ok)
        {
            endError = c.error;
            EXPECT_EQ(c.bytes, 0u);
            break;
        }
        received.append(buffer.data(), c.bytes);
        readOp = {};
        if (!ReadFile(output.read, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &readOp))
        {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
    }
    EXPECT_TRUE(writeDone);
    EXPECT_EQ(endError, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes came back";
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(process.hProcess);
    CloseHandle(output.read);
    CloseHandle(port);
}

// A write whose reader has gone fails with ERROR_NO_DATA; closing a handle answers its outstanding read with
// ERROR_OPERATION_ABORTED; without a port the OVERLAPPED's event tells the end.
TEST(StreamIo, GoneReaderClosedHandleAndEventCompletion)
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    PipeEnds pipe = MakePipe();
    ASSERT_EQ(CreateIoCompletionPort(pipe.write, port, 7, 0), port);
    CloseHandle(pipe.read);
    OVERLAPPED writeOp {};
    EXPECT_FALSE(WriteFile(pipe.write, "x", 1, nullptr, &writeOp));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    PortCompletion c = Next(port);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_EQ(c.key, 7u);
    CloseHandle(pipe.write);

    pipe = MakePipe();
    ASSERT_EQ(CreateIoCompletionPort(pipe.read, port, 8, 0), port);
    char buffer[16];
    OVERLAPPED readOp {};
    EXPECT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &readOp));
    EXPECT_EQ(Next(port, 100).overlapped, nullptr) << "a read completed without data";
    CloseHandle(pipe.read);
    c = Next(port);
    EXPECT_EQ(c.overlapped, &readOp);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(pipe.write);

    pipe = MakePipe();
    OVERLAPPED eventOp {};
    eventOp.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &eventOp));
    ASSERT_TRUE(WriteFile(pipe.write, "abc", 3, nullptr, nullptr));
    EXPECT_EQ(WaitForSingleObject(eventOp.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(eventOp.Internal, static_cast<ULONG_PTR>(ERROR_SUCCESS));
    const auto got = static_cast<size_t>(eventOp.InternalHigh);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, got), "abc");
    CloseHandle(eventOp.hEvent);
    CloseHandle(pipe.read);
    CloseHandle(pipe.write);
    CloseHandle(port);
}

// A stream that is ready serves an operation inside the call (TRUE, with its count), and its completion still
// comes through the port; an operation behind a waiting one of its kind waits its turn, and the completions keep
// the order the operations were issued in.
TEST(StreamIo, ReadyStreamsCompleteAtOnceAndCompletionsKeepTheirOrder)
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    PipeEnds pipe = MakePipe();
    ASSERT_EQ(CreateIoCompletionPort(pipe.read, port, 1, 0), port);
    ASSERT_EQ(CreateIoCompletionPort(pipe.write, port, 2, 0), port);

    OVERLAPPED small {};
    DWORD bytes = 0;
    ASSERT_TRUE(WriteFile(pipe.write, "ready", 5, &bytes, &small)) << GetLastError();
    EXPECT_EQ(bytes, 5u);
    PortCompletion c = Next(port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.key, 2u);
    EXPECT_EQ(c.overlapped, &small);
    EXPECT_EQ(c.bytes, 5u);
    char buffer[16];
    OVERLAPPED readOp {};
    bytes = 0;
    ASSERT_TRUE(ReadFile(pipe.read, buffer, sizeof buffer, &bytes, &readOp)) << GetLastError();
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::string(buffer, 5), "ready");
    c = Next(port);
    EXPECT_EQ(c.overlapped, &readOp);
    EXPECT_EQ(c.bytes, 5u);

    // More than the pipe holds, then a small write that would fit once the first has gone.
    std::string first(1024 * 1024, 'a');
    OVERLAPPED firstOp {};
    EXPECT_FALSE(WriteFile(pipe.write, first.data(), static_cast<DWORD>(first.size()), nullptr, &firstOp));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    OVERLAPPED secondOp {};
    EXPECT_FALSE(WriteFile(pipe.write, "b", 1, nullptr, &secondOp));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    std::string received;
    std::vector<OVERLAPPED*> writes;
    std::vector<char> chunk(65536);
    OVERLAPPED chunkOp {};
    bool reading = false;
    while (received.size() < first.size() + 1 || writes.size() < 2)
    {
        if (!reading && received.size() < first.size() + 1)
        {
            chunkOp = {};
            reading = true;
            if (!ReadFile(pipe.read, chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &chunkOp))
            {
                ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            }
        }
        c = Next(port);
        ASSERT_NE(c.overlapped, nullptr) << "no completion arrived: " << c.error;
        ASSERT_TRUE(c.ok) << c.error;
        if (c.key == 2)
        {
            writes.push_back(c.overlapped);
            continue;
        }
        received.append(chunk.data(), c.bytes);
        reading = false;
    }
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], &firstOp);
    EXPECT_EQ(writes[1], &secondOp);
    EXPECT_TRUE(received == first + "b");
    CloseHandle(pipe.read);
    CloseHandle(pipe.write);
    CloseHandle(port);
}

// The pipe holds at least the size given to CreatePipe (Linux rounds it up to a power of two pages); 0 leaves
// the system's own.
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: a write that completes at once is told by WriteFile alone and queues nothing;
// one that waits for the reader completes on the port as before. Handles that are not streams refuse the mode.
TEST(StreamIo, CompletionsSkippedOnSuccessQueueNothing)
{
    PipeEnds ends = MakePipe();
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(ends.write, port, 7, 0), port);
    ASSERT_TRUE(SetFileCompletionNotificationModes(ends.write, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));

    OVERLAPPED quick {};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(ends.write, "quick", 5, &written, &quick));
    EXPECT_EQ(written, 5u);
    EXPECT_TRUE(HasOverlappedIoCompleted(&quick));
    EXPECT_EQ(quick.InternalHigh, 5u);
    EXPECT_EQ(Next(port, 50).overlapped, nullptr);

    const std::string large(1024 * 1024, 'x');
    OVERLAPPED slow {};
    EXPECT_FALSE(WriteFile(ends.write, large.data(), static_cast<DWORD>(large.size()), nullptr, &slow));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The waiting write goes on as the thread waiting on the port finds the pipe writable again.
    size_t total = 0;
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        DWORD count = 0;
        while (total < 5 + large.size() &&
               ReadFile(ends.read, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) && count != 0)
            total += count;
    });
    const PortCompletion done = Next(port);
    reader.join();
    EXPECT_EQ(total, 5 + large.size());
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.overlapped, &slow);
    EXPECT_EQ(done.key, 7u);
    EXPECT_EQ(done.bytes, large.size());

    const std::string path = ::testing::TempDir() + "skip-mode-file";
    const std::u16string widePath(path.begin(), path.end());
    HANDLE file =
        CreateFileW(widePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetFileCompletionNotificationModes(file, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(file);
    unlink(path.c_str());
    CloseHandle(ends.read);
    CloseHandle(ends.write);
    CloseHandle(port);
}

TEST(StreamIo, CreatePipeTakesTheSizeAskedFor)
{
    for (const DWORD size : {DWORD {0}, DWORD {262144}, DWORD {300000}})
    {
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, size));
        const int got = fcntl(Platform::DescriptorFromHandle(writeEnd), F_GETPIPE_SZ);
        if (size == 0)
            EXPECT_EQ(got, 65536);
        else
            EXPECT_GE(got, static_cast<int>(size));
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
    }
}

// A standard stream that is a pipe reads overlapped like any pipe end, and stays blocking for the programs that
// share it.
TEST(StreamIo, StandardInputThatIsAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_EQ(CreateIoCompletionPort(input, port, 3, 0), port);
    char buffer[8];
    OVERLAPPED op {};
    EXPECT_FALSE(ReadFile(input, buffer, sizeof buffer, nullptr, &op));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(fcntl(0, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(write(fds[1], "hi", 2), 2);
    PortCompletion c = Next(port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, 2u);
    op = {};
    EXPECT_FALSE(ReadFile(input, buffer, sizeof buffer, nullptr, &op));
    close(fds[1]);
    c = Next(port);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    Platform::ForgetStream(0);
    dup2(saved, 0);
    close(saved);
    CloseHandle(port);
}

// One thread at a time waits on a port's descriptors. Should it block in a handler, another thread of the port
// takes them over and serves a stream that becomes ready meanwhile; should that one block in turn, a third takes
// them over.
TEST(StreamIo, AStreamIsServedWhileTheThreadWaitingOnThePortBlocksInAHandler)
{
    for (const size_t blocking : {1u, 2u})
    {
        SCOPED_TRACE(std::to_string(blocking) + " handlers blocking");
        HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        std::vector<PipeEnds> pipes(blocking + 1);
        for (PipeEnds& pipe : pipes)
        {
            pipe = MakePipe();
            ASSERT_EQ(CreateIoCompletionPort(pipe.read, port, 1, 0), port);
        }
        std::vector<OVERLAPPED> reads(blocking + 1);
        char buffer[8];
        std::atomic<bool> served {false};
        // Starts read `index` and makes its pipe ready.
        const auto start = [&](size_t index) {
            EXPECT_FALSE(ReadFile(pipes[index].read, buffer, sizeof buffer, nullptr, &reads[index]));
            EXPECT_TRUE(WriteFile(pipes[index].write, "x", 1, nullptr, nullptr));
        };
        {
            PortThreads threads(port, static_cast<unsigned>(blocking + 1), [&](OVERLAPPED* overlapped) {
                if (overlapped == &reads.back())
                {
                    served = true;
                    return;
                }
                // Each read but the last starts the next one, then blocks until the last is served (at most ten
                // seconds).
                start(static_cast<size_t>(overlapped - reads.data()) + 1);
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!served && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            ASSERT_TRUE(threads.AllAsleep());
            const pid_t polling = threads.Polling();
            start(0);
            // Each thread notes a completion once it has served it: the last read first, then the blocked ones,
            // each on a thread of its own, the first on the one that waited on the descriptors.
            std::set<pid_t> takers;
            for (size_t i = 0; i <= blocking; ++i)
                takers.insert(threads.NextTaker());
            EXPECT_TRUE(served.load());
            EXPECT_EQ(takers.count(0), 0u);
            EXPECT_EQ(takers.count(polling), 1u);
            EXPECT_EQ(takers.size(), blocking + 1);
        }
        for (PipeEnds& pipe : pipes)
        {
            CloseHandle(pipe.read);
            CloseHandle(pipe.write);
        }
        CloseHandle(port);
    }
}

// A read of a pipe that came back short took all the pipe held, and the next one waits for the next write rather
// than trying its call: the bytes must reach it whether they came before it was issued or after, and so must the
// writer's end, which comes once.
TEST(StreamIo, AReadAfterAShortOneGetsWhatCameBeforeOrAfterIt)
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    PipeEnds pipe = MakePipe();
    ASSERT_EQ(CreateIoCompletionPort(pipe.read, port, 1, 0), port);
    char data[64];
    OVERLAPPED readOp {};
    {
        PortThreads threads(port, 1);
        const auto issueRead = [&] {
            readOp = OVERLAPPED {};
            if (!ReadFile(pipe.read, data, sizeof data, nullptr, &readOp))
            {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            }
        };
        const auto read = [&]() -> std::string {
            if (!threads.WaitServed(&readOp))
                return "(nothing within 10 s)";
            // The overlapped record holds the outcome: its error, then its byte count.
            if (readOp.Internal == ERROR_BROKEN_PIPE)
                return "(end)";
            if (readOp.Internal != ERROR_SUCCESS)
                return "(error " + std::to_string(readOp.Internal) + ")";
            return std::string(data, readOp.InternalHigh);
        };
        const auto write = [&](const char* text) {
            ASSERT_TRUE(WriteFile(pipe.write, text, static_cast<DWORD>(std::strlen(text)), nullptr, nullptr));
        };

        write("one");
        issueRead();
        EXPECT_EQ("one", read());
        // After: the read waits, and the write is reported to it.
        issueRead();
        write("two");
        EXPECT_EQ("two", read());
        // Before: the write was reported while no read waited.
        write("three");
        ASSERT_TRUE(threads.AllAsleep());
        issueRead();
        EXPECT_EQ("three", read());
        // The last bytes and the end, reported together before anything waited for them.
        write("last");
        CloseHandle(pipe.write);
        ASSERT_TRUE(threads.AllAsleep());
        issueRead();
        EXPECT_EQ("last", read());
        issueRead();
        EXPECT_EQ("(end)", read());
    }
    CloseHandle(pipe.read);
    CloseHandle(port);
}

// With one stream served at a time, a ready pipe is served by the thread that waits on the port's descriptors,
// which goes back to them: data arriving for a read, and a pipe whose writer has gone (a program that ended, which
// stays ready until the end is taken), wake no other thread waiting on the port but the one that watches that the
// descriptors are not left unattended.
TEST(StreamIo, AReadyPipeIsServedByTheThreadWaitingOnThePortAloneEachTime)
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    PipeEnds data = MakePipe();
    ASSERT_EQ(CreateIoCompletionPort(data.read, port, 1, 0), port);
    {
        PortThreads threads(port, 8);
        for (const bool end : {false, true})
        {
            for (int round = 0; round < 10; ++round)
            {
                PipeEnds pipe = data;
                if (end)
                {
                    pipe = MakePipe();
                    ASSERT_EQ(CreateIoCompletionPort(pipe.read, port, 2, 0), port);
                }
                char buffer[8];
                OVERLAPPED op {};
                ASSERT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &op));
                ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
                ASSERT_TRUE(threads.AllAsleep());
                const pid_t polling = threads.Polling();
                const std::vector<long> before = threads.Wakes();
                if (end)
                    CloseHandle(pipe.write);
                else
                    ASSERT_TRUE(WriteFile(pipe.write, "x", 1, nullptr, nullptr));
                const pid_t taker = threads.NextTaker();
                ASSERT_NE(taker, 0) << "no completion came";
                EXPECT_EQ(taker, polling) << (end ? "an ended pipe" : "data") << " in round " << round;
                ASSERT_TRUE(threads.AllAsleep());
                const std::vector<long> after = threads.Wakes();
                // The watcher wakes only when the descriptors were left for a whole period, which a taker that comes
                // straight back never does; a taker kept from coming back by a busy machine may have the watcher
                // woken, the one other thread, or the watcher take the descriptors over and wake a sleeper to
                // watch in its place.
                std::set<pid_t> others;
                for (size_t i = 0; i < after.size(); ++i)
                    if (threads.Ids()[i] != taker && after[i] != before[i])
                        others.insert(threads.Ids()[i]);
                EXPECT_LE(others.size(), threads.Polling() == taker ? 1u : 2u)
                    << (end ? "an ended pipe" : "data") << " woke " << others.size() << " threads beside " << taker
                    << " in round " << round;
                if (end)
                    CloseHandle(pipe.read);
            }
        }
    }
    CloseHandle(data.read);
    CloseHandle(data.write);
    CloseHandle(port);
}
}
