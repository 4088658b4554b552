#include "ControlPipeTestMessages.h"
#include "PipeTestSupport.h"

#include "IO/VControlPipeServer.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Errors.h"
#include "Win32/File.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Records each request's bytes and answers opcode 1 with a status; opcode 0xFF is refused.
class TestServer : public VControlPipeServer
{
public:
    explicit TestServer(HANDLE port) : VControlPipeServer(port) {}

    bool OnRequest(IPacket* request) override
    {
        std::string bytes;
        BYTE b;
        while (request->GetByte(&b))
            bytes.push_back(static_cast<char>(b));
        std::lock_guard<std::mutex> lock(m_lock);
        requests.push_back(bytes);
        m_changed.notify_all();
        if (!bytes.empty() && static_cast<BYTE>(bytes[0]) == 1)
        {
            VReportMessageParams text(MSG_CONTROL_PIPE_TEXT);
            text.AddString(u"x");
            SendStatus(&text, 1);
        }
        return bytes.empty() || static_cast<BYTE>(bytes[0]) != 0xFF;
    }
    void OnAccept(void* context, DWORD error) override
    {
        Busy busy(this);
        VControlPipeServer::OnAccept(context, error);
    }
    void OnRead(void* context, DWORD error, IBuffer* buffer) override
    {
        Busy busy(this);
        VControlPipeServer::OnRead(context, error, buffer);
    }
    void OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override
    {
        Busy busy(this);
        VControlPipeServer::OnWrite(context, error, buffer, bytes);
        std::lock_guard<std::mutex> lock(m_lock);
        ++writes;
        m_changed.notify_all();
    }
    void OnConnected() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        connected = true;
        m_changed.notify_all();
    }
    void OnError(DWORD error) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        errors.push_back(error);
        m_changed.notify_all();
    }

    template <typename Predicate>
    bool WaitUntil(Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(5), predicate);
    }

    std::vector<std::string> requests;
    std::vector<DWORD> errors;
    bool connected = false;
    // Replies whose write has completed: a test waits for them before its pool stops, since completions still
    // queued when a pool stops are never run.
    int writes = 0;

    // Ends the instance once no completion is being handled: a handler still running could issue its next
    // read after the pool has drained, and that read's answer would never be run.
    void ShutdownWhenIdle()
    {
        WaitUntil([this] { return m_busy == 0; });
        Shutdown();
    }

private:
    struct Busy
    {
        explicit Busy(TestServer* server) : server(server)
        {
            std::lock_guard<std::mutex> lock(server->m_lock);
            ++server->m_busy;
        }
        ~Busy()
        {
            std::lock_guard<std::mutex> lock(server->m_lock);
            --server->m_busy;
            server->m_changed.notify_all();
        }
        TestServer* server;
    };

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_busy = 0;
};

class ControlPipeServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server = new TestServer(m_pool.Port());
        ASSERT_TRUE(m_server->Create(u"Felmora\\DravikTest", true)) << GetLastError();
        m_client = CreateFileW(u"\\\\.\\pipe\\Felmora\\DravikTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(m_client, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(m_server->WaitUntil([this] { return m_server->connected; }));
    }
    // The server ends first: closing its pipe aborts its pending read at once, while a client that leaves
    // first is noticed later by the pipe's own thread, whose completion could come after the pool drained.
    void TearDown() override
    {
        m_server->ShutdownWhenIdle();
        m_server->Release();
        CloseHandle(m_client);
    }
    void Send(const std::string& bytes)
    {
        DWORD count = 0;
        ASSERT_TRUE(WriteFile(m_client, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr));
    }
    std::string Receive(size_t length)
    {
        std::string bytes;
        char buffer[256];
        DWORD count = 0;
        while (bytes.size() < length && ReadFile(m_client, buffer, sizeof buffer, &count, nullptr) && count > 0)
            bytes.append(buffer, count);
        return bytes;
    }

    StartedPool m_pool;
    TestServer* m_server = nullptr;
    HANDLE m_client = INVALID_HANDLE_VALUE;
};

TEST_F(ControlPipeServerTest, FramesAreHandedOverWholeAndInOrder)
{
    Send(std::string("\0\0\0\1\2", 5));
    ASSERT_TRUE(m_server->WaitUntil([this] { return m_server->requests.size() == 1; }));
    EXPECT_EQ(m_server->requests[0], std::string("\2", 1));

    // Split over two reads: handed over once, after the second.
    Send(std::string("\0\0\0", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_server->requests.size(), 1u);
    Send(std::string("\2\3\4", 3));
    ASSERT_TRUE(m_server->WaitUntil([this] { return m_server->requests.size() == 2; }));
    EXPECT_EQ(m_server->requests[1], std::string("\3\4", 2));

    // Two frames in one read, one after the other.
    Send(std::string("\0\0\0\1\5\0\0\0\2\6\7", 11));
    ASSERT_TRUE(m_server->WaitUntil([this] { return m_server->requests.size() == 4; }));
    EXPECT_EQ(m_server->requests[2], std::string("\5", 1));
    EXPECT_EQ(m_server->requests[3], std::string("\6\7", 2));
    EXPECT_TRUE(m_server->errors.empty());
}

TEST_F(ControlPipeServerTest, TheStatusReplyHasItsFixedLayout)
{
    Send(std::string("\0\0\0\1\1", 5));
    EXPECT_EQ(Receive(14), std::string("\0\0\0\x0A\x80\0\0\0\1\0\0\0\1x", 14));
    EXPECT_TRUE(m_server->WaitUntil([this] { return m_server->writes > 0; }));
}

TEST_F(ControlPipeServerTest, ARefusedRequestOrAnOverlongFrameEndsTheConnection)
{
    Send(std::string("\0\0\0\1\xFF", 5));
    ASSERT_TRUE(m_server->WaitUntil([this] { return !m_server->errors.empty(); }));
    EXPECT_EQ(m_server->errors[0], static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Receive(1), ""); // the client sees the pipe closed
}

TEST_F(ControlPipeServerTest, AFrameLongerThanAnyRequestIsNotWaitedFor)
{
    Send(std::string("\0\x10\0\0\1", 5));
    ASSERT_TRUE(m_server->WaitUntil([this] { return !m_server->errors.empty(); }));
    EXPECT_EQ(m_server->errors[0], static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(m_server->requests.empty());
}

TEST_F(ControlPipeServerTest, AClientThatLeavesEndsItsInstanceOnly)
{
    // The next instance, as the owner creates it once a client has come.
    TestServer* next = new TestServer(m_pool.Port());
    ASSERT_TRUE(next->Create(u"Felmora\\DravikTest", false));
    TestServer* duplicate = new TestServer(m_pool.Port());
    EXPECT_FALSE(duplicate->Create(u"Felmora\\DravikTest", true));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    duplicate->Shutdown();
    duplicate->Release();

    CloseHandle(m_client);
    m_client = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(m_server->WaitUntil([this] { return !m_server->errors.empty(); }));
    EXPECT_EQ(m_server->errors[0], static_cast<DWORD>(ERROR_BROKEN_PIPE));

    HANDLE second = CreateFileW(u"\\\\.\\pipe\\Felmora\\DravikTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(next->WaitUntil([next] { return next->connected; }));
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(second, "\0\0\0\1\1", 5, &count, nullptr));
    char reply[14];
    ASSERT_TRUE(ReadFile(second, reply, sizeof reply, &count, nullptr));
    EXPECT_EQ(count, 14u);
    EXPECT_TRUE(next->WaitUntil([next] { return next->writes > 0; }));
    CloseHandle(second);
    // The read pending when the client left must have completed before the pool stops.
    EXPECT_TRUE(next->WaitUntil([next] { return !next->errors.empty(); }));
    next->ShutdownWhenIdle();
    next->Release();
}
}
