#include "RecordingDestination.h"
#include "TestRouter.h"

#include "IO/VLogEvent.h"
#include "LoggingTestMessages.h"
#include "IO/VReportMessageParams.h"

#include "Core/VString.h"
#include "Core/VUnicodeStringI.h"

#include "Win32/Time.h"

#include <gtest/gtest.h>

namespace
{
TEST(VLogEvent, FreshEventHoldsNothingButItsTime)
{
    Platform::SetSystemTimeForTesting(Platform::UnixToFileTime(1700000000, 0));
    VLogEvent event;
    Platform::ClearSystemTimeForTesting();
    FILETIME time;
    event.GetTime(&time);
    EXPECT_EQ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime,
              Platform::UnixToFileTime(1700000000, 0));
    event.GetTime(nullptr);
    EXPECT_EQ(event.GetSessionId(), 0u);
    EXPECT_EQ(event.GetClientAddress(), nullptr);
    EXPECT_EQ(event.GetServerAddress(), nullptr);
    VUnicodeStringI user;
    user = u"previous";
    event.GetUserName(&user);
    EXPECT_TRUE(user.IsEmpty());
    EXPECT_EQ(event.GetStatus(), 0);
    EXPECT_EQ(event.GetBytesReceived(), 0u);
    EXPECT_EQ(event.GetMessage(), nullptr);

    VReportMessageParams placeholder(kLogEventNoMessageId);
    event.SetMessage(placeholder);
    EXPECT_EQ(event.GetMessage(), nullptr);
    VReportMessageParams message(5);
    message.SetTopic(42);
    event.SetTopic(100);
    event.SetMessage(&message);
    IReportMessageParams* held = event.GetMessage();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->GetMessageId(), 5u);
    EXPECT_EQ(event.GetTopic(), 100);
    held->Release();

    event.SetBytesReceived(0x123456789ull);
    event.SetBytesSent(~0ull);
    EXPECT_EQ(event.GetBytesReceived(), 0x123456789ull);
    EXPECT_EQ(event.GetBytesSent(), ~0ull);
}

TEST(VLogEvent, AddressesAreCountedReferences)
{
    IInternetAddress* address = CreateInternetAddressFromText(u"10.0.0.5:50123");
    ASSERT_NE(address, nullptr);
    {
        VLogEvent event;
        event.SetClientAddress(address);
        address->Release();
        // Setting the address already held keeps it alive.
        event.SetClientAddress(address);
        IInternetAddress* held = event.GetClientAddress();
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->GetPort(), 50123);
        held->Release();
        event.SetServerAddress(nullptr);
        EXPECT_EQ(event.GetServerAddress(), nullptr);
    }
}

TEST(VLogEvent, MessagesBecomeEventsWithTheirSessionNumber)
{
    struct SessionReader : VReportMessageDestination
    {
        SessionReader() : VReportMessageDestination(u"") {}
        void ReportMessage(IReportMessageParams*) override {}
        void LogEvent(ILogEvent* event) override
        {
            session = event->GetSessionId();
            topic = event->GetTopic();
        }
        DWORD session = 99;
        int topic = 99;
    };
    struct Case
    {
        const WCHAR* text;
        DWORD session;
    } cases[] = {
        {u"00042: Login ok", 42}, {u"0042: four digits", 0}, {u"0000000042: ten digits", 0}, {u"abcde: letters", 0},
    };
    for (const auto& c : cases)
    {
        SessionReader reader;
        VReportMessageParams message(LOGGINGTEST_INSERT_ONLY);
        message.AddString(c.text);
        message.SetTopic(101);
        ReportMessageAsEvent(&reader, &message);
        EXPECT_EQ(reader.session, c.session) << (const char*)VString(c.text);
        EXPECT_EQ(reader.topic, 101);
    }
}
}
