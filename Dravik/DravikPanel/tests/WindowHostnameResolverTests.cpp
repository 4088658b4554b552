/*
 * Drives one resolver through a forward lookup, a reverse lookup and a name that cannot resolve,
 * all answered to one recording sink. The sink copies each answer and drops the resolver's
 * reference from inside the third, so the test covers both the thread of delivery and a resolver
 * released during its own callback. A second resolver is then released with an answer still
 * pending, which has to arrive before Release returns.
 */
#include "WindowHostnameResolver.h"

#include "GuiTest.h"

#include "Core/VUnknown.h"
#include "IO/IInternetAddress.h"
#include "IO/IReportMessageParams.h"
#include "IO/VReportMessageParams.h"
#include "IO/VThreadPool.h"

#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
// Keeps what each answer brought and the thread it came on; may let go of the resolver while it handles one.
class RecordingSink : public VUnknown<IHostnameResolverSink>
{
public:
    struct Answer
    {
        void* context;
        DWORD errorId;
        std::string name;
        std::vector<std::string> addresses;
        std::thread::id thread;
    };

    // Turns the name and the addresses into strings at once, so the record holds no reference to
    // the error or the result after the call.
    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override
    {
        Answer answer {context, error->GetMessageId(), static_cast<const char*>(result.name), {},
                       std::this_thread::get_id()};
        // The iterator takes a list that is not const; the loop only reads from it.
        auto& addresses = const_cast<VList<IInternetAddress*>&>(result.addresses);
        IInternetAddress* address = nullptr;
        for (VList<IInternetAddress*>::Iterator each(addresses); each.Next(address);)
        {
            VUnicodeString text;
            address->GetText(&text, false);
            answer.addresses.push_back(QString::fromStdU16String(static_cast<const WCHAR*>(text)).toStdString());
        }
        answers.push_back(answer);
        // The current answer is already counted here, so releaseAt 3 means during the third. The
        // pointer is cleared before Release runs, which drops the reference once and lets the test
        // read null as the sign that it happened.
        if (answers.size() == releaseAt && resolverToRelease != nullptr)
            std::exchange(resolverToRelease, nullptr)->Release();
    }

    std::vector<Answer> answers;
    VHostnameResolver* resolverToRelease = nullptr;
    size_t releaseAt = 0;
};
} // namespace

TEST(VHostnameResolver, AnswersReachTheirSinksOnTheThreadThatMadeTheResolverAndThoseLeftAsItGoes)
{
    TestApplication();
    auto* pool = new VThreadPool(2);
    ASSERT_TRUE(pool->Start());
    auto* resolver = new VHostnameResolver(pool);
    auto* sink = new RecordingSink;
    // Only the addresses of these two matter: they are the contexts that tell the answers apart.
    // Both forward lookups use the first, so those two differ by their error id.
    int first = 1;
    int second = 2;
    resolver->Resolve(sink, &first, "127.0.0.1", 22, 0, 6);
    IInternetAddress* loopback = CreateInternetAddressFromHost("127.0.0.1", 0);
    resolver->ReverseResolve(sink, &second, loopback, 0);
    loopback->Release();
    resolver->Resolve(sink, &first, "no-such-host.invalid", 22, 0x8000, 6);
    // The last answer comes while the sink lets go of the only other reference: the resolver outlives it.
    sink->resolverToRelease = resolver;
    sink->releaseAt = 3;
    // The wait processes events, which gives this thread the chance to take the answers; it ends
    // as soon as three are there, and 30 seconds is only the upper bound.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sink->answers.size() == 3; }, 30000));
    EXPECT_EQ(sink->resolverToRelease, nullptr);
    for (const RecordingSink::Answer& answer : sink->answers)
        EXPECT_EQ(answer.thread, std::this_thread::get_id());
    bool forward = false;
    bool reverse = false;
    bool failed = false;
    for (const RecordingSink::Answer& answer : sink->answers)
    {
        if (answer.context == &first && answer.errorId == 0)
            forward = answer.addresses == std::vector<std::string> {"127.0.0.1"};
        else if (answer.context == &second)
            reverse = answer.errorId == 0 && !answer.name.empty();
        else
            failed = answer.errorId != 0 && answer.addresses.empty();
    }
    EXPECT_TRUE(forward);
    EXPECT_TRUE(reverse);
    EXPECT_TRUE(failed);

    // A resolver that goes before its window took an answer posted from a pool thread delivers it as it goes.
    resolver = new VHostnameResolver(pool);
    std::thread([&] {
        IReportMessageParams* error = new VReportMessageParams(0);
        IHostnameResolverSink::Result empty;
        resolver->NotifySink(sink, &second, error, empty);
        // This drops the thread's own reference before the sink has read the message id, so the
        // error has to be kept alive by the resolver until then.
        error->Release();
    }).join();
    // Cleared after the join and before the release: the three earlier answers go, and so would
    // one delivered straight from the other thread. The count of 1 below therefore stands for a
    // delivery made during Release.
    sink->answers.clear();
    resolver->Release();
    ASSERT_EQ(sink->answers.size(), 1u);
    EXPECT_EQ(sink->answers[0].context, &second);
    sink->Release();
    pool->Stop(true);
    pool->Release();
}
