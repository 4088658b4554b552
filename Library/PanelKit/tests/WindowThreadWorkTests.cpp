#include "GuiTest.h"
#include "PanelKit/WindowThreadWork.h"
#include "Win32/Synch.h"

#include <QTest>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
// Records its parameter and the thread it ran on; the first one queues a follow-up while it runs.
class Recorder : public VUnknown<IDeferredProcedure>
{
public:
    Recorder(std::vector<int>& order, std::vector<DWORD>& threads) : m_order(order), m_threads(threads) {}

    HRESULT Execute(void* parameter) override
    {
        const int value = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
        m_order.push_back(value);
        m_threads.push_back(GetCurrentThreadId());
        if (value == 1 && followUp != nullptr)
            followUp->Dispatch(this, reinterpret_cast<void*>(4));
        return S_OK;
    }

    IDeferredProcedureDispatcher* followUp = nullptr;

private:
    std::vector<int>& m_order;
    std::vector<DWORD>& m_threads;
};

// Three posts from a worker make one wake-up and run in order, on the window thread, with work queued during the
// pass run in the same pass.
TEST(DeferredProcedures, RunOnTheWindowThreadInOrder)
{
    TestApplication();
    std::vector<int> order;
    std::vector<DWORD> threads;
    IDeferredProcedureDispatcher* dispatcher = CreateVMsgDeferredProcedureDispatcher(nullptr);
    ASSERT_NE(dispatcher, nullptr);
    auto* recorder = new Recorder(order, threads);
    recorder->followUp = dispatcher;
    std::thread worker([&] {
        for (int i = 1; i <= 3; ++i)
            dispatcher->Dispatch(recorder, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    });
    worker.join();
    EXPECT_TRUE(order.empty());
    // One wake-up for the three.
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_USER + 1);
    DispatchMessageW(&message);
    EXPECT_EQ(order, (std::vector<int> {1, 2, 3, 4}));
    // The follow-up, queued during the pass, posted a wake-up of its own, which finds nothing left.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_USER + 1);
    DispatchMessageW(&message);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(order.size(), 4u);
    for (DWORD thread : threads)
        EXPECT_EQ(thread, GetCurrentThreadId());

    // Under the Qt loop as well; and what is still queued when the dispatcher goes runs then.
    recorder->followUp = nullptr;
    dispatcher->Dispatch(recorder, reinterpret_cast<void*>(5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 5; }, 5000));
    static_cast<VMsgDeferredProcedureDispatcher*>(dispatcher)->Stop(false);
    dispatcher->Dispatch(recorder, reinterpret_cast<void*>(6));
    QTest::qWait(20);
    EXPECT_EQ(order.size(), 5u);
    dispatcher->Release();
    EXPECT_EQ(order.back(), 6);
    recorder->Release();
}

unsigned int Answer(void* argument)
{
    return *static_cast<unsigned int*>(argument);
}

TEST(MfcThread, StartsSuspendedOnRequestAndEndsWithTheRoutinesResult)
{
    unsigned int value = 42;
    for (const unsigned int flags : {0u, static_cast<unsigned int>(CREATE_SUSPENDED)})
    {
        auto* thread = new VMfcThread;
        ASSERT_TRUE(thread->Start(Answer, &value, flags, 0));
        if (flags != 0)
        {
            EXPECT_FALSE(thread->Wait(50));
            thread->Resume();
        }
        EXPECT_TRUE(thread->Wait(5000));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread->GetHandle(), &code));
        EXPECT_EQ(code, 42u);
        thread->Release();
    }
}
}
