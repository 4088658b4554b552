#include "TestHooks.h"

#include "IO/IInternetAddress.h"
#include "IO/VHostnameResolver.h"
#include "IO/VReportMessageParams.h"
#include "IO/WinsockStartup.h"
#include "SocketsMessages.h"
#include "Win32/Synch.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
class Answers : public VUnknown<IHostnameResolverSink>
{
public:
    struct Answer
    {
        void* context;
        DWORD id;
        VString name;
        std::vector<std::u16string> addresses;
        std::vector<USHORT> ports;
        DWORD thread;
    };
    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override
    {
        Answer answer {context, error->GetMessageId(), result.name, {}, {}, GetCurrentThreadId()};
        VList<IInternetAddress*>::Iterator it(const_cast<VList<IInternetAddress*>&>(result.addresses));
        IInternetAddress* address;
        while (it.Next(address))
        {
            VUnicodeString text;
            address->GetText(&text, false);
            answer.addresses.emplace_back(static_cast<const WCHAR*>(text));
            answer.ports.push_back(address->GetPort());
        }
        std::lock_guard<std::mutex> guard(lock);
        answers.push_back(answer);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return answers.size();
    }
    std::mutex lock;
    std::vector<Answer> answers;
};
}

TEST(HostnameResolver, AliasRule)
{
    struct Case
    {
        const char* requested;
        const char* canonical;
        const char* alias;
    };
    const Case cases[] = {
        {"files.example.com", "web1.example.com", "files.example.com"},
        {"files", "web1.corp.example", "files.corp.example"},
        {"web1", "web1.example.com", ""},
        {"Web1", "web1.example.com", "Web1.example.com"},
        {"files.lan", "web1", "files.lan"},
        {".hidden", "web1", ".hidden"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.alias,
                     static_cast<const char*>(VBaseHostnameResolver::AliasFor(VString(c.requested), VString(c.canonical))))
            << c.requested;
}

TEST(HostnameResolver, ThreadedLookupsAnswerOnThePoolWithTheCallersContext)
{
    auto* resolver = new VThreadedHostnameResolver(&TestIoPool());
    auto* answers = new Answers;
    int forward = 0, reverse = 0;
    resolver->Resolve(answers, &forward, "localhost", 2222, 0, IPPROTO_TCP);
    IInternetAddress* loopback = CreateInternetAddressFromHost("127.0.0.1", 22);
    resolver->ReverseResolve(answers, &reverse, loopback, 0);
    loopback->Release();
    resolver->Release(); // queued lookups keep the resolver alive
    ASSERT_TRUE(WaitUntil([&] { return answers->Count() == 2; }));
    for (const Answers::Answer& answer : answers->answers)
    {
        EXPECT_NE(GetCurrentThreadId(), answer.thread);
        EXPECT_EQ(0u, answer.id);
        ASSERT_FALSE(answer.addresses.empty());
        if (answer.context == &forward)
        {
            for (size_t i = 0; i < answer.addresses.size(); ++i)
            {
                EXPECT_TRUE(answer.addresses[i] == u"127.0.0.1" || answer.addresses[i] == u"::1");
                EXPECT_EQ(2222, answer.ports[i]);
            }
        }
        else
        {
            EXPECT_EQ(&reverse, answer.context);
            EXPECT_FALSE(answer.name.IsEmpty());
            EXPECT_EQ(u"127.0.0.1", answer.addresses[0]);
            EXPECT_EQ(22, answer.ports[0]);
        }
    }
    answers->Release();
}

TEST(HostnameResolver, RefusedDispatchStillAnswersTheSink)
{
    auto* stopped = new VThreadPool(1); // never started: it refuses every work item
    auto* resolver = new VThreadedHostnameResolver(stopped);
    auto* answers = new Answers;
    int context = 0;
    resolver->Resolve(answers, &context, "localhost", 22, 0, IPPROTO_TCP);
    ASSERT_EQ(1u, answers->Count());
    EXPECT_EQ(&context, answers->answers[0].context);
    EXPECT_EQ(static_cast<DWORD>(MSG_HOST_SYSTEM_ERROR), answers->answers[0].id);
    EXPECT_TRUE(answers->answers[0].addresses.empty());
    resolver->Release();
    answers->Release();
    stopped->Release();
}

TEST(WinsockStartup, StartsAndNamesTheComputer)
{
    VReportMessageParams error;
    EXPECT_TRUE(StartWinsock(error));
    VUnicodeString netbios;
    ASSERT_TRUE(GetLocalHostName(2, netbios));
    EXPECT_FALSE(netbios.IsEmpty());
    EXPECT_LE(netbios.GetLength(), 15u);
    VUnicodeString upper(netbios);
    upper.MakeUpper();
    EXPECT_TRUE(upper == netbios);
    VUnicodeString unchanged(u"kept");
    EXPECT_FALSE(GetLocalHostName(3, unchanged));
    EXPECT_TRUE(unchanged == u"kept");
    EXPECT_FALSE(GetFullyQualifiedHostName().IsEmpty());
    StopWinsock();
}
