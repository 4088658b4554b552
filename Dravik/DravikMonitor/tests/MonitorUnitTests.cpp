// The monitor's own rules: byte counts as the columns show them, speeds and the average between refreshes (on the
// platform's test clock), the value order of the counter columns, and the start without a registered provider.
#include "GuiTest.h"
#include "MonitorProgram.h"
#include "UserActivityItem.h"

#include "Mfc/MessageBox.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <QTreeWidget>

#include <string>
#include <vector>

namespace
{
// FILETIME counts in units of 100 nanoseconds, so a second is ten million of them.
constexpr ULONG64 kSecond = 10000000;
// 5 March 2015, 14:07:01 UTC, as a FILETIME and as its CIM text.
constexpr ULONG64 kConnected = 130700380210000000ULL;
constexpr char16_t kConnectedText[] = u"20150305140701.000000+000";

// Replaces the system time for one test. TearDown also runs after a failed assertion, so the set
// time does not leak into the tests that follow.
class ClockTest : public ::testing::Test
{
protected:
    void TearDown() override { Platform::ClearSystemTimeForTesting(); }
    void At(ULONG64 secondsAfterConnect) { Platform::SetSystemTimeForTesting(kConnected + secondsAfterConnect * kSecond); }
};

// Everything but the counters and the connect time is fixed, so repeated calls describe the same
// session at different moments.
WmiSessionInfo Session(ULONG64 sent, ULONG64 received, const char16_t* connectTime = kConnectedText)
{
    WmiSessionInfo session;
    session.ID = 42;
    session.ServiceName = u"DravikSSH2";
    session.UserName = u"HOST\\ann";
    session.RemoteAddress = u"127.0.0.1";
    session.ConnectTime = connectTime;
    session.Protocol = u"SSH,SFTP";
    session.BytesSent = sent;
    session.BytesReceived = received;
    return session;
}

std::string Column(const QTreeWidgetItem& row, int column)
{
    return row.text(column).toStdString();
}
}

TEST(FormatByteCount, UnitsAndRounding)
{
    // A part of a unit pushes the last digit up: 1536 is exactly 1.5 KB and shows 1.6, and one
    // byte over a megabyte shows 1.01. The unit is picked before rounding, so 1048575 stays at
    // "1024.0 KB". KB has one decimal, the larger units two.
    const struct
    {
        ULONG64 value;
        const char* text;
        bool unit;
    } cases[] = {
        {0, "0", false},
        {1023, "1023", false},
        {1024, "1.0 KB", true},
        {1500, "1.5 KB", true},
        {1536, "1.6 KB", true},
        {2048, "2.0 KB", true},
        {1048575, "1024.0 KB", true},
        {1048576, "1.00 MB", true},
        {1048577, "1.01 MB", true},
        {3ULL << 30, "3.00 GB", true},
        {(1ULL << 40) + 1, "1.01 TB", true},
        {3ULL << 50, "3.00 PB", true},
        {1ULL << 60, "1.00 EB", true},
    };
    for (const auto& c : cases)
    {
        // Starts as the opposite of the expected value, so the check fails if the function leaves
        // the flag unwritten in either direction.
        bool unit = !c.unit;
        EXPECT_EQ(FormatByteCount(c.value, unit).toStdString(), c.text) << c.value;
        EXPECT_EQ(unit, c.unit) << c.value;
    }
}

TEST(UserActivityRow, KeyHoldsTheServiceSoEqualNumbersOfTwoServersDiffer)
{
    // Both sessions keep number 42, which leaves the service name as the only thing that can tell
    // the keys apart.
    WmiSessionInfo ssh = Session(0, 0);
    WmiSessionInfo other = ssh;
    other.ServiceName = u"DravikFTPS";
    EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(RowKey(ssh))), "DravikSSH2_42");
    EXPECT_FALSE(RowKey(ssh) == RowKey(other));
}

TEST_F(ClockTest, SpeedsAndAverageFollowTheCountersBetweenRefreshes)
{
    // Each step: seconds after the connection, the counters the server reports, and the three traffic columns then.
    struct Step
    {
        ULONG64 at;
        ULONG64 sent;
        ULONG64 received;
        const char* sentText;
        const char* receivedText;
        const char* average;
    };
    // The average takes both directions together: 5000 sent and 24 received in 2 seconds are 2512
    // a second, shown as 2.5 KB/s. In the idle case, 10240 bytes count against the 5 seconds in
    // which they moved, giving 2.0 KB/s, where all 10 seconds would give 1.0. In the last case the
    // totals fall to 110 and then reach 1134, so 1024 bytes in one second make 1.0 KB/s.
    const struct
    {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"no traffic keeps the average empty", {{0, 512, 0, "512 (0 bytes/s)", "0 (0 bytes/s)", ""},
                                                {1, 512, 0, "512 (0 bytes/s)", "0 (0 bytes/s)", ""}}},
        {"speed per second of the interval", {{0, 0, 0, "0 (0 bytes/s)", "0 (0 bytes/s)", ""},
                                              {2, 5000, 24, "4.9 KB (2.5 KB/s)", "24 (12 bytes/s)", "2.5 KB/s"}}},
        {"steady 2048 a second", {{0, 0, 0, "0 (0 bytes/s)", "0 (0 bytes/s)", ""},
                                  {1, 0, 2048, "0 (0 bytes/s)", "2.0 KB (2.0 KB/s)", "2.0 KB/s"},
                                  {5, 0, 10240, "0 (0 bytes/s)", "10.0 KB (2.0 KB/s)", "2.0 KB/s"},
                                  {10, 0, 20480, "0 (0 bytes/s)", "20.0 KB (2.0 KB/s)", "2.0 KB/s"}}},
        {"idle intervals do not count", {{0, 0, 0, "0 (0 bytes/s)", "0 (0 bytes/s)", ""},
                                         {5, 0, 0, "0 (0 bytes/s)", "0 (0 bytes/s)", ""},
                                         {10, 0, 10240, "0 (0 bytes/s)", "10.0 KB (2.0 KB/s)", "2.0 KB/s"},
                                         {12, 0, 10240, "0 (0 bytes/s)", "10.0 KB (0 bytes/s)", "2.0 KB/s"}}},
        {"counters that go down start again there", {{0, 10000, 10000, "9.8 KB (0 bytes/s)", "9.8 KB (0 bytes/s)", ""},
                                                     {1, 100, 10, "100 (0 bytes/s)", "10 (0 bytes/s)", ""},
                                                     {2, 1124, 10, "1.1 KB (1.0 KB/s)", "10 (0 bytes/s)", "1.0 KB/s"}}},
    };
    for (const auto& c : cases)
    {
        // The clock is set before the row is built, because the first interval is measured from
        // its creation.
        At(c.steps.front().at);
        UserActivityItem row(Session(c.steps.front().sent, c.steps.front().received));
        for (const Step& step : c.steps)
        {
            // The constructor has already applied the first step. Comparing addresses works
            // because the loop variable is a reference into the vector, not a copy.
            if (&step != &c.steps.front())
            {
                // The clock moves before the update, since the speed is the change in a counter
                // divided by the time since the last one.
                At(step.at);
                row.Update(Session(step.sent, step.received));
            }
            EXPECT_EQ(Column(row, ColumnBytesSent), step.sentText) << c.name << " at " << step.at;
            EXPECT_EQ(Column(row, ColumnBytesReceived), step.receivedText) << c.name << " at " << step.at;
            EXPECT_EQ(Column(row, ColumnAverage), step.average) << c.name << " at " << step.at;
        }
    }
}

TEST_F(ClockTest, RowShowsTheSessionAndItsLocalLoginTime)
{
    At(3);
    UserActivityItem row(Session(0, 0));
    EXPECT_EQ(Column(row, ColumnUserName), "HOST\\ann");
    EXPECT_EQ(Column(row, ColumnAddress), "127.0.0.1");
    EXPECT_EQ(Column(row, ColumnProtocol), "SSH,SFTP");
    // The low half comes first in a FILETIME. The expected text goes through the same local time
    // conversion, so the test does not depend on the machine's time zone.
    FILETIME connected {static_cast<DWORD>(kConnected), static_cast<DWORD>(kConnected >> 32)};
    EXPECT_EQ(Column(row, ColumnLoginTime), Utf16ToUtf8(static_cast<const WCHAR*>(FormatLocalTime(connected, "%b %d %H:%M  "))));
    EXPECT_EQ(row.SessionNumber(), 42);
    EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(row.ServiceName())), "DravikSSH2");
    // The alignment may carry vertical flags too, so only the right-aligned bit is compared.
    for (int column = ColumnBytesSent; column <= ColumnAverage; ++column)
        EXPECT_EQ(row.textAlignment(column) & Qt::AlignRight, Qt::AlignRight) << column;

    // A connect time that does not parse: the row's creation time, on the test clock.
    At(7200);
    UserActivityItem unparsed(Session(0, 0, u"2015030514070x.000000+000"));
    const ULONG64 created = kConnected + 7200 * kSecond;
    FILETIME creation {static_cast<DWORD>(created), static_cast<DWORD>(created >> 32)};
    EXPECT_EQ(Column(unparsed, ColumnLoginTime), Utf16ToUtf8(static_cast<const WCHAR*>(FormatLocalTime(creation, "%b %d %H:%M  "))));
}

TEST(UserActivityRow, CountersAndLoginTimeSortByValue)
{
    // Qt needs an application object before the first widget is created.
    TestApplication();
    QTreeWidget view;
    view.setColumnCount(ColumnCount);
    // The tree takes ownership of the rows. This one and the next have their sent and received
    // counts swapped, so the two counter columns must give different orders.
    view.addTopLevelItem(new UserActivityItem(Session(512 * 1024, 2 * 1048576)));
    // The three connect times are one second apart within 14:07. The column shows only minutes, so
    // the texts are equal and only the stored time can order them.
    WmiSessionInfo big = Session(2 * 1048576, 512 * 1024, u"20150305140702.000000+000");
    big.ID = 43;
    big.UserName = u"HOST\\bob";
    view.addTopLevelItem(new UserActivityItem(big));
    WmiSessionInfo small = Session(900, 900, u"20150305140700.000000+000");
    small.ID = 44;
    small.UserName = u"HOST\\cid";
    view.addTopLevelItem(new UserActivityItem(small));
    // Sorts by the column and returns the user names from top to bottom; substr(5) cuts off the
    // "HOST\" prefix.
    auto order = [&](int column, Qt::SortOrder direction) {
        view.sortItems(column, direction);
        std::string users;
        for (int i = 0; i < view.topLevelItemCount(); ++i)
            users += view.topLevelItem(i)->text(ColumnUserName).toStdString().substr(5) + " ";
        return users;
    };
    // The texts "2.00 MB", "512.0 KB" and "900" would sort the other way.
    EXPECT_EQ(order(ColumnBytesSent, Qt::DescendingOrder), "bob ann cid ");
    EXPECT_EQ(order(ColumnBytesReceived, Qt::DescendingOrder), "ann bob cid ");
    EXPECT_EQ(order(ColumnLoginTime, Qt::AscendingOrder), "cid ann bob ");
    EXPECT_EQ(order(ColumnUserName, Qt::DescendingOrder), "cid bob ann ");
}

TEST(MonitorStart, WithoutTheProviderRegisteredItSaysSoAndEndsWithTheNamespaceError)
{
    std::vector<MessageBoxRequest> shown;
    // The answerer records each box and returns at once, so the start runs through without anyone
    // pressing a button.
    SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
        shown.push_back(request);
        return IDOK;
    });
    // A writable array, because argv takes pointers to non-const characters; the list ends with a
    // null pointer as it does for main.
    char16_t program[] = u"DravikMonitor";
    WCHAR* argv[] = {program, nullptr};
    // The program's exit code carries the HRESULT, hence the cast back before comparing.
    EXPECT_EQ(static_cast<HRESULT>(RunDravikMonitor(1, argv)), WBEM_E_INVALID_NAMESPACE);
    // The answerer refers to the local vector, so it is removed before the ASSERT below, which can
    // leave the function early.
    SetMessageBoxAnswerer(nullptr);
    // An ASSERT rather than an EXPECT, because the lines after it read shown[0], which an empty
    // vector does not have.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(shown[0].text), "The Dravik WMI provider is not installed (mofcomp not run.)\r\n");
    EXPECT_EQ(Utf16ToUtf8(shown[0].caption), "Dravik Monitor");
    EXPECT_EQ(shown[0].type, MB_OK);
}
