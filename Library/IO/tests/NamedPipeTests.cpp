/*
 * Drives VNamedPipe against real system pipes, with blocking handles or a child process at the
 * other end. Accept, Read and Write return no result; the outcome reaches a RecordingPipeSink,
 * usually from a pool worker, and the test collects it with Next before going on. The fixture
 * covers pipes made by name with Create, the later tests the ends of anonymous pipes passed to
 * Attach. Teardown has an order: close the pipe, take away its sink, release both, and let the
 * pool go last so that it can drain what closing posted.
 */
#include "PipeTestSupport.h"

#include "IO/VBasicBuffer.h"
#include "IO/VNamedPipe.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/NamedPipe.h"
#include "Win32/Process.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

namespace
{
// Opens the client side without FILE_FLAG_OVERLAPPED, so ReadFile and WriteFile on the handle
// block the test thread. The caller passes the name without the pipe prefix and closes the handle;
// failure gives INVALID_HANDLE_VALUE.
HANDLE OpenClient(const char16_t* name)
{
    const std::u16string full = std::u16string(u"\\\\.\\pipe\\") + name;
    return CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// GoogleTest builds a new fixture for each test, so pool, sink and pipe are not shared between
// tests. The pool is a member and is destroyed after TearDown, when the pipe is already closed and
// its last completions can still be drained.
class VNamedPipeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pipe = new VNamedPipe(m_pool.Port());
        m_pipe->SetSink(m_sink);
    }
    void TearDown() override
    {
        // Close comes first because it ends outstanding requests. The sink is detached before the
        // test gives up its own reference to it.
        m_pipe->Close();
        m_pipe->SetSink(nullptr);
        m_pipe->Release();
        m_sink->Release();
    }

    StartedPool m_pool;
    RecordingPipeSink* m_sink = new RecordingPipeSink;
    VNamedPipe* m_pipe = nullptr;
};

TEST_F(VNamedPipeTest, AcceptsReadsWhatCameAndWrites)
{
    ASSERT_EQ(m_pipe->Create(u"Dravik.1.2.3.0", PIPE_ACCESS_DUPLEX, 0, 0, 5000, nullptr), 0u);
    m_pipe->Accept(nullptr);
    HANDLE client = OpenClient(u"Dravik.1.2.3.0");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    PipeEvent event;
    ASSERT_TRUE(m_sink->Next(event));
    EXPECT_EQ(event.kind, PipeEvent::Accept);
    EXPECT_EQ(event.error, 0u);

    // A buffer of 4096 bytes comes back holding the 10 the client wrote.
    VBasicBuffer* buffer = new VBasicBuffer(4096, false);
    // Issued before the client writes, so the read has to wait. It completes with the 10 bytes at
    // hand and does not hold out for the full 4096.
    m_pipe->Read(nullptr, buffer);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(client, "0123456789", 10, &count, nullptr));
    ASSERT_TRUE(m_sink->Next(event));
    EXPECT_EQ(event.kind, PipeEvent::Read);
    EXPECT_EQ(event.error, 0u);
    EXPECT_EQ(event.data, "0123456789");

    // The buffer still holds the 10 bytes read and Append adds behind the current length, so
    // without this reset the client would receive 0123456789reply.
    buffer->SetLength(0);
    buffer->Append("reply", 5, 0);
    m_pipe->Write(nullptr, buffer);
    ASSERT_TRUE(m_sink->Next(event));
    EXPECT_EQ(event.kind, PipeEvent::Write);
    EXPECT_EQ(event.bytes, 5u);
    char received[16] = {};
    ASSERT_TRUE(ReadFile(client, received, sizeof received, &count, nullptr));
    EXPECT_EQ(std::string(received, count), "reply");
    buffer->Release();
    CloseHandle(client);
}

TEST_F(VNamedPipeTest, CloseAnswersTheOutstandingReadAndThePipeCanBeCreatedAgain)
{
    // With FILE_FLAG_FIRST_PIPE_INSTANCE creation fails while an instance of the name exists. The
    // second Create below can therefore succeed only if Close really gave up the first instance.
    ASSERT_EQ(m_pipe->Create(u"Felmora\\Reuse", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 4096, 4096, 1000,
                             nullptr),
              0u);
    m_pipe->Accept(nullptr);
    HANDLE client = OpenClient(u"Felmora\\Reuse");
    PipeEvent event;
    // Takes the accept event out of the queue, so that the next one can only be the answer to the
    // read.
    ASSERT_TRUE(m_sink->Next(event));
    VBasicBuffer* buffer = new VBasicBuffer(4096, false);
    m_pipe->Read(nullptr, buffer);
    // Dropped while the read is pending: the request must hold a reference of its own, because
    // OnRead still looks into the buffer.
    buffer->Release();
    // The client is still connected and has written nothing, so it is Close that ends the read.
    // Only a nonzero error is required, not a particular code.
    m_pipe->Close();
    ASSERT_TRUE(m_sink->Next(event));
    EXPECT_EQ(event.kind, PipeEvent::Read);
    EXPECT_NE(event.error, 0u);
    CloseHandle(client);

    EXPECT_EQ(m_pipe->Create(u"Felmora\\Reuse", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 4096, 4096, 1000,
                             nullptr),
              0u);
    // A second first instance of the same name is refused.
    VNamedPipe* second = new VNamedPipe(m_pool.Port());
    // The name is held by m_pipe again. Create reports the refusal as its return value, not
    // through a sink.
    EXPECT_EQ(second->Create(u"Felmora\\Reuse", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 4096, 4096, 1000,
                             nullptr),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    second->Release();
}

TEST_F(VNamedPipeTest, FailuresAtIssueTimeArriveAtTheSink)
{
    // Never created: every request fails, and each failure still comes through the sink on a worker.
    m_pipe->Accept(nullptr);
    VBasicBuffer* buffer = new VBasicBuffer(16, false);
    m_pipe->Read(nullptr, buffer);
    buffer->Release();
    PipeEvent event;
    // The kind is left unchecked, so the accept and the read may fail in either order.
    ASSERT_TRUE(m_sink->Next(event));
    EXPECT_NE(event.error, 0u);
    ASSERT_TRUE(m_sink->Next(event));
    EXPECT_NE(event.error, 0u);

    // Without a sink completions are dropped.
    m_pipe->SetSink(nullptr);
    m_pipe->Accept(nullptr);
    // Silence is the expected result, so the whole wait is spent; 200 milliseconds replace the
    // five-second default to keep the test short.
    EXPECT_FALSE(m_sink->Next(event, 200));
}

// Anonymous ends work as a program's standard streams: a real program reads what the attached input end wrote
// and its output arrives through the attached output end, which ends with ERROR_BROKEN_PIPE when it exits.
TEST(VNamedPipeAttached, ProgramStreamsOnAnonymousEnds)
{
    // Declared first and so destroyed last, after both pipes have been closed and released.
    StartedPool pool;
    HANDLE childInput = nullptr;
    HANDLE serverInput = nullptr;
    HANDLE serverOutput = nullptr;
    HANDLE childOutput = nullptr;
    ASSERT_TRUE(CreatePipe(&childInput, &serverInput, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&serverOutput, &childOutput, nullptr, 0));
    auto* inputSink = new RecordingPipeSink;
    auto* outputSink = new RecordingPipeSink;
    auto* input = new VNamedPipe(pool.Port());
    auto* output = new VNamedPipe(pool.Port());
    input->SetSink(inputSink);
    output->SetSink(outputSink);
    // From here the server ends belong to the pipes: the test does not close these handles itself
    // but calls Close on the pipe.
    ASSERT_EQ(input->Attach(serverInput), 0u);
    ASSERT_EQ(output->Attach(serverOutput), 0u);

    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childOutput;
    PROCESS_INFORMATION process {};
    // Held in a modifiable string because CreateProcessW takes a writable command line.
    std::u16string command = u"/bin/cat";
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &process));
    CloseHandle(process.hThread);
    // The child has its own copies by now. If the test kept childOutput open, the output pipe
    // would still have a writer after the child's exit and the read loop would not see
    // ERROR_BROKEN_PIPE.
    CloseHandle(childInput);
    CloseHandle(childOutput);

    PipeEvent event;
    // An attached end has no client to wait for, so the accept simply succeeds.
    output->Accept(nullptr);
    ASSERT_TRUE(outputSink->Next(event));
    EXPECT_EQ(event.kind, PipeEvent::Accept);
    EXPECT_EQ(event.error, 0u);

    VBasicBuffer* sent = new VBasicBuffer(4096, false);
    sent->Append("through cat", 11, 0);
    input->Write(nullptr, sent);
    ASSERT_TRUE(inputSink->Next(event));
    EXPECT_EQ(event.kind, PipeEvent::Write);
    EXPECT_EQ(event.bytes, 11u);
    // Gives cat its end of input. Without it cat would go on waiting, its output would stay open
    // and the loop below would not end.
    input->Close();

    VBasicBuffer* received = new VBasicBuffer(4096, false);
    std::string text;
    // The output may arrive in several pieces, so they are joined until a read fails; that error
    // is the loop's normal way out and is checked after it.
    for (;;)
    {
        output->Read(nullptr, received);
        ASSERT_TRUE(outputSink->Next(event));
        if (event.error != 0)
            break;
        text += event.data;
    }
    EXPECT_EQ(event.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(text, "through cat");
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(process.hProcess);
    output->Close();
    for (VNamedPipe* pipe : {input, output})
    {
        pipe->SetSink(nullptr);
        pipe->Release();
    }
    inputSink->Release();
    outputSink->Release();
    sent->Release();
    received->Release();
}
// With completions skipped on success, a write the pipe takes at once reaches the sink before Write returns, on the
// calling thread; one that has to wait for the reader still arrives through the port once the reader has read.
TEST(VNamedPipeAttached, WritesTakenAtOnceAreToldBeforeWriteReturns)
{
    StartedPool pool;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // The size of 65536 decides both halves of the test: 7 bytes fit at once, a megabyte does not.
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 65536));
    auto* sink = new RecordingPipeSink;
    auto* pipe = new VNamedPipe(pool.Port());
    pipe->SetSink(sink);
    ASSERT_EQ(pipe->Attach(writeEnd), 0u);
    ASSERT_TRUE(pipe->SkipCompletionOnSuccess());

    VBasicBuffer* small = new VBasicBuffer(16, false);
    small->Append("at once", 7, 0);
    pipe->Write(nullptr, small);
    PipeEvent event;
    // A timeout of 0 does not wait, so the event must already have been queued when Write
    // returned.
    ASSERT_TRUE(sink->Next(event, 0));
    EXPECT_EQ(event.kind, PipeEvent::Write);
    EXPECT_EQ(event.error, 0u);
    EXPECT_EQ(event.bytes, 7u);

    // 1,048,576 bytes, sixteen times the requested pipe size, so the write cannot finish until the
    // other end is read.
    const std::string large(1024 * 1024, 'w');
    VBasicBuffer* waiting = new VBasicBuffer(static_cast<DWORD>(large.size()), false);
    waiting->Append(large.data(), static_cast<DWORD>(large.size()), 0);
    pipe->Write(nullptr, waiting);
    EXPECT_FALSE(sink->Next(event, 0));
    std::string read;
    char chunk[65536];
    // ReadFile may return less than a full chunk, so the loop counts bytes up to 7 + 1,048,576 =
    // 1,048,583. Stopping earlier could leave the write pending.
    while (read.size() < 7 + large.size())
    {
        DWORD count = 0;
        ASSERT_TRUE(ReadFile(readEnd, chunk, sizeof chunk, &count, nullptr));
        read.append(chunk, count);
    }
    EXPECT_EQ(read, "at once" + large);
    // Uses the default timeout, since this completion comes through the port on a worker and may
    // trail the last ReadFile.
    ASSERT_TRUE(sink->Next(event));
    EXPECT_EQ(event.kind, PipeEvent::Write);
    EXPECT_EQ(event.error, 0u);
    EXPECT_EQ(event.bytes, large.size());

    pipe->Close();
    pipe->SetSink(nullptr);
    pipe->Release();
    sink->Release();
    small->Release();
    waiting->Release();
    CloseHandle(readEnd);
}
}
