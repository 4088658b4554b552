/*
 * Checks the dated log file destinations from outside, by the bytes they leave on disk. A test
 * pins the clock, hands a destination a folder, logs lines and reads the day's file back, while
 * the destination's own reports land in a recording fallback. Lines go to the file at once or,
 * after StartWriteBehind, through a queue and a writer thread; a test then flushes, polls, or lets
 * the destination or the process end before it judges the file. The folder carries the running
 * test's name, which keeps the files of different tests apart.
 */
#include "LoggingTestMessages.h"
#include "RecordingDestination.h"
#include "TestSystemRoot.h"

#include "IO/VW3CFileDestination.h"

#include "Core/VPath.h"
#include "Core/VString.h"
#include "Core/VTime.h"

#include "Win32/Errors.h"
#include "Win32/Time.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{
std::string Narrow(const WCHAR* text)
{
    return std::string(static_cast<const char*>(VString(text)));
}

// Log destinations writing into a folder of their own under C:, on the test clock.
class LogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The destinations get the C: form of the folder and the file helpers its Linux form. Both
        // must name the same place, with C: standing at drive_c under the test root.
        m_folder = VUnicodeString(u"C:\\logs\\") + VUnicodeString(name.c_str());
        m_linux = TestSystemRoot() + "/drive_c/logs/" + name;
        ASSERT_TRUE(VCreateDirectoryTree(m_folder));
        m_fallback.AddTopic(0, u"Severe");
        // Pinned to 10 March 2024, which is why the tests expect 20240310.log unless they set
        // another time.
        SetLocalNow(2024, 3, 10, 10, 0, 0);
    }
    // The pinned clock belongs to the whole process and would otherwise carry over into the next
    // test.
    void TearDown() override { Platform::ClearSystemTimeForTesting(); }

    static void SetLocalNow(int year, int month, int day, int hour, int minute, int second)
    {
        FILETIME time;
        VTime(year, month, day, hour, minute, second).GetFileTime(&time);
        // FILETIME holds the time as two 32-bit halves. The high one is widened before the shift,
        // since shifting a 32-bit value by 32 is undefined.
        Platform::SetSystemTimeForTesting((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    }
    std::string Read(const std::string& name) const
    {
        // A missing file reads as an empty string, so a check that some text is absent also holds
        // when there is no file at all.
        std::ifstream in(m_linux + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(m_linux + "/" + name); }
    void Touch(const std::string& name) const { std::ofstream(m_linux + "/" + name) << "old"; }

    static void Log(VReportMessageDestination& destination, int topic, DWORD id, const WCHAR* s1,
                    const WCHAR* s2 = nullptr)
    {
        VReportMessageParams message(id);
        message.AddString(s1);
        if (s2 != nullptr)
            message.AddString(s2);
        message.SetTopic(topic);
        destination.ReportMessage(&message);
    }
    // The set folds repeats: a test learns which reports came without fixing how often each did.
    std::set<DWORD> FallbackIds() const
    {
        std::set<DWORD> ids;
        for (const auto& entry : m_fallback.entries)
            ids.insert(entry.id);
        return ids;
    }

    VUnicodeString m_folder;
    std::string m_linux;
    // Destinations take its address, so it has to outlive them; they are locals of the test
    // bodies, gone before the fixture is.
    RecordingDestination m_fallback {u"fallback"};
};

// The column order that the expected entries follow. This line ends in CR LF, the entries below it
// in LF alone.
const std::string kHeaderFields = "#Fields: date time x-source x-topic x-session c-ip c-port cs-username cs-method "
                                  "uri-stem sc-status cs-bytes sc-bytes bytes s-ip s-port x-message\r\n";

TEST_F(LogFileTest, W3CFileStartsWithMarkAndHeaderAndGetsOneLinePerEvent)
{
    {
        // The inner block ends this destination before the file is compared and before a second
        // one takes the same folder.
        VW3CFileDestination destination(&m_fallback, u"DravikSSH2", nullptr);
        EXPECT_TRUE(m_fallback.IsTopicEnabled(2));
        // Topic 0 was named in SetUp, before the destination was built on this fallback; building
        // it must leave that name alone.
        EXPECT_EQ(std::u16string(m_fallback.GetTopicName(0)), u"Severe");
        destination.AddTopic(100, u"conn");
        ASSERT_TRUE(destination.SetLogFolder(m_folder));

        VLogEvent event;
        event.SetTopic(100);
        event.SetSessionId(42);
        IInternetAddress* client = CreateInternetAddressFromText(u"10.0.0.5:50123");
        event.SetClientAddress(client);
        // The expected entry shows the address although the test gives up its reference here, so
        // the event must not lean on the caller's.
        client->Release();
        event.SetUserName(u"Jane Doe");
        event.SetBytesReceived(100);
        event.SetBytesSent(200);
        VReportMessageParams message(LOGGINGTEST_INSERT_ONLY);
        // The blanks around the text are trimmed, so the entry ends in "Login ok".
        message.AddString(u"  Login ok ");
        event.SetMessage(message);
        destination.LogEvent(&event);
        event.SetTopic(3); // not listed
        destination.LogEvent(&event);
    }
    const std::string header = "\xEF\xBB\xBF#Version: 1.0\r\n#Date: 2024-03-10 10:00:00\r\n" + kHeaderFields;
    // After session 42 come the address and port split apart, the user name with its space as %20,
    // a dash each for the unset method and stem, status 0, then 100 bytes received, 200 sent and
    // their sum, 300.
    const std::string entry =
        "2024-03-10 10:00:00 DravikSSH2 conn 42 10.0.0.5 50123 Jane%20Doe - - 0 100 200 300 - - \"Login ok\"\n";
    EXPECT_EQ(Read("20240310.log"), header + entry);

    // A restart on the same day appends without a second header.
    SetLocalNow(2024, 3, 10, 11, 0, 0);
    VW3CFileDestination restarted(&m_fallback, u"DravikSSH2", nullptr);
    restarted.AddTopic(0, u"err ");
    ASSERT_TRUE(restarted.SetLogFolder(m_folder));
    // No session id is set here: the 7 in the session column comes from the message's leading
    // 00007. The topic name "err " loses its trailing blank on the way.
    Log(restarted, 0, LOGGINGTEST_USER_FAILED, u"00007", u"bob");
    EXPECT_EQ(Read("20240310.log"),
              header + entry + "2024-03-10 11:00:00 DravikSSH2 err 7 - - - - - 0 0 0 0 - - \"00007: user bob failed\"\n");
    EXPECT_TRUE(m_fallback.entries.empty());
}

TEST_F(LogFileTest, AFileLeftWithoutItsHeaderGetsIt)
{
    for (const char* content : {"", "\xEF\xBB\xBF"})
    {
        // First an empty file, then one holding only the byte order mark. Both must end with
        // exactly one mark and one header, so a mark already there is not written again.
        std::ofstream(m_linux + "/20240310.log", std::ios::binary) << content;
        VW3CFileDestination destination(&m_fallback, u"DravikSSH2", nullptr);
        ASSERT_TRUE(destination.SetLogFolder(m_folder));
        EXPECT_EQ(Read("20240310.log"),
                  "\xEF\xBB\xBF#Version: 1.0\r\n#Date: 2024-03-10 10:00:00\r\n" + kHeaderFields);
    }
}

TEST_F(LogFileTest, FieldsAndMessagesAreEscaped)
{
    struct Case
    {
        // The input, then what EscapeLogText and EscapeLogField make of it. Both escape quotes,
        // percent signs, control characters and non-ASCII ones as % and the code in hex (U+00E9
        // gives %E9, U+20AC gives %20AC). Only the field form escapes spaces too, as they separate
        // columns, and writes a dash for empty text so that no column vanishes.
        const WCHAR *in, *text, *field;
    } cases[] = {
        {u"", u"", u"-"},
        {u"Jane Doe", u"Jane Doe", u"Jane%20Doe"},
        {u"50%\"", u"50%25%22", u"50%25%22"},
        {u"a\tb\r\n", u"a%09b%0D%0A", u"a%09b%0D%0A"},
        {u"\u00e9\u20ac", u"%E9%20AC", u"%E9%20AC"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(EscapeLogText(c.in))), c.text);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(EscapeLogField(c.in))), c.field);
    }

    VW3CFileDestination destination(nullptr, u"Dravik SSH", nullptr);
    VLogEvent event;
    event.SetTopic(7);
    // The largest 64-bit count plus the 1 byte sent does not fit, so the total column shows a dash
    // instead of a wrapped 0.
    event.SetBytesReceived(~0ull);
    event.SetBytesSent(1);
    // The status column is unsigned and 32 bits wide: -1 comes out as 4294967295.
    event.SetStatus(-1);
    event.SetMethod(u"open \"x\"");
    VUnicodeString line;
    // With false as the last argument the expected line starts at the source column, without date
    // and time. Topic 7 was never added and reads Unknown; the missing message still gives a pair
    // of quotes.
    destination.FormatLine(&event, line, false);
    EXPECT_EQ(Narrow(line), "Dravik%20SSH Unknown - - - - open%20%22x%22 - 4294967295 18446744073709551615 1 - - - \"\"\n");
}

TEST_F(LogFileTest, NewDayOpensANewFileAndPurgesOldOnes)
{
    SetLocalNow(2024, 3, 9, 23, 59, 59);
    VW3CFileDestination destination(&m_fallback, u"DravikSSH2", nullptr);
    destination.AddTopic(2, u"info");
    ASSERT_TRUE(destination.SetLogFolder(m_folder));
    destination.SetDaysToKeep(3);
    // Made after the destination took the folder, so the purge under test comes with the lines
    // logged later. The last four names each miss the form of eight digits and lower-case .log in
    // one way, and must survive although two of them carry an old date.
    for (const char* name : {"20240306.log", "20240307.log", "20240308.log", "20240306.log.bak", "2024030.log",
                             "ab240306.log", "20240306.LOG"})
        Touch(name);
    Log(destination, 2, LOGGINGTEST_INSERT_ONLY, u"late");

    SetLocalNow(2024, 3, 10, 0, 0, 1);
    Log(destination, 2, LOGGINGTEST_INSERT_ONLY, u"early");
    EXPECT_NE(Read("20240309.log").find("\"late\""), std::string::npos);
    EXPECT_NE(Read("20240310.log").find("#Version"), std::string::npos);
    EXPECT_NE(Read("20240310.log").find("\"early\""), std::string::npos);
    // Day D = 10: the files of D - 3 and earlier go, D - 2 and D - 1 stay.
    EXPECT_FALSE(Exists("20240306.log"));
    EXPECT_FALSE(Exists("20240307.log"));
    for (const char* kept : {"20240308.log", "20240309.log", "20240306.log.bak", "2024030.log", "ab240306.log",
                             "20240306.LOG"})
        EXPECT_TRUE(Exists(kept)) << kept;

    // Months later the whole date differs: that day's file.
    SetLocalNow(2024, 5, 10, 8, 0, 0);
    // The day of the month is 10 again, as in the file last written, so comparing day numbers
    // alone would carry on in 20240310.log.
    Log(destination, 2, LOGGINGTEST_INSERT_ONLY, u"later");
    EXPECT_NE(Read("20240510.log").find("\"later\""), std::string::npos);
    EXPECT_FALSE(Exists("20240308.log"));
    EXPECT_TRUE(m_fallback.entries.empty());
}

TEST_F(LogFileTest, LinesWaitWhileTheFileCannotBeOpened)
{
    // A directory under the log file's name makes opening it fail, whatever rights the test runs
    // with.
    ASSERT_EQ(mkdir((m_linux + "/20240310.log").c_str(), 0755), 0);
    VW3CFileDestination destination(&m_fallback, u"DravikSSH2", nullptr);
    destination.AddTopic(2, u"info");
    EXPECT_FALSE(destination.SetLogFolder(m_folder));
    for (int i = 1; i <= 150; ++i)
        Log(destination, 2, LOGGINGTEST_INSERT_ONLY, VUnicodeString(std::to_string(i).c_str()));
    EXPECT_EQ(FallbackIds(), (std::set<DWORD> {0xE1040049}));
    EXPECT_EQ(m_fallback.entries[0].topic, 0);

    m_fallback.entries.clear();
    ASSERT_EQ(rmdir((m_linux + "/20240310.log").c_str()), 0);
    // With the directory gone, this line opens the file. The waiting lines go out ahead of it, and
    // the fallback hears once that 50 were lost.
    Log(destination, 2, LOGGINGTEST_INSERT_ONLY, u"151");
    ASSERT_EQ(m_fallback.entries.size(), 1u);
    EXPECT_EQ(m_fallback.entries[0].id, 0x61040098u);
    EXPECT_EQ(m_fallback.entries[0].topic, 2);
    EXPECT_EQ(Narrow(m_fallback.entries[0].text.c_str()).substr(0, 3), "50 ");

    const std::string text = Read("20240310.log");
    ASSERT_EQ(text.find("\xEF\xBB\xBF#Version"), 0u);
    size_t at = text.find(kHeaderFields);
    for (int i = 51; i <= 151; ++i)
    {
        const size_t next = text.find("\"" + std::to_string(i) + "\"\n", at);
        ASSERT_NE(next, std::string::npos) << i;
        at = next;
    }
    EXPECT_EQ(text.find("\"50\""), std::string::npos);
}

TEST_F(LogFileTest, OverlongFoldersAreRefused)
{
    VW3CFileDestination destination(&m_fallback, u"DravikSSH2", nullptr);
    // With "C:\" in front the folder alone has 260 characters.
    const std::u16string tooLong = u"C:\\" + std::u16string(257, u'a');
    EXPECT_FALSE(destination.SetLogFolder(tooLong.c_str()));
    ASSERT_EQ(m_fallback.entries.size(), 1u);
    EXPECT_EQ(m_fallback.entries[0].id, 0xE1040048u);

    // This folder has 253 characters; the 13 of "\20240310.log" bring the path to 266. The report
    // names that whole path, not just the folder.
    const std::u16string almost = u"C:\\" + std::u16string(250, u'b');
    EXPECT_FALSE(destination.SetLogFolder(almost.c_str()));
    ASSERT_EQ(m_fallback.entries.size(), 2u);
    EXPECT_EQ(m_fallback.entries[1].id, 0xE1040048u);
    EXPECT_NE(m_fallback.entries[1].text.find(almost + u"\\20240310.log"), std::u16string::npos);
}

TEST_F(LogFileTest, PlainLinesCarryTimeTopicAndTextWithSafeInserts)
{
    VFileDestination destination(&m_fallback, nullptr);
    destination.AddTopic(100, u"conn");
    destination.AddTopic(101, u"auth");
    // Before a folder is set nothing is written; the line waits, with its full date.
    Log(destination, 100, LOGGINGTEST_USER_FAILED, u"00001", u"early");
    // With no folder yet, a file name joined to an empty path would land in the root directory.
    EXPECT_FALSE(std::filesystem::exists("/20240310.log"));
    // Taking the folder writes the waiting line. It was logged at 10:00:00 and keeps that time,
    // although the file is made only now.
    ASSERT_TRUE(destination.SetLogFolder(m_folder));
    SetLocalNow(2024, 3, 10, 10, 0, 5);
    // The line break inside the insert must come out as %0D%0A. Written raw, it would start a
    // second line that reads like an entry of its own.
    Log(destination, 100, LOGGINGTEST_USER_FAILED, u"00042", u"bob\r\n10:00:06,auth,forged");
    // The break in this message belongs to its own text rather than to an insert, and is written
    // as it is.
    Log(destination, 101, LOGGINGTEST_TWO_LINES, u"x");
    VLogEvent withoutMessage;
    withoutMessage.SetTopic(100);
    // An event without a message leaves no line in the plain file, not even one with time and
    // topic.
    destination.LogEvent(&withoutMessage);
    VLogEvent event;
    event.SetTopic(101);
    VReportMessageParams message(LOGGINGTEST_INSERT_ONLY);
    message.AddString(u"from an event");
    event.SetMessage(message);
    destination.LogEvent(&event);

    // The mark stands in a literal of its own because a hex escape takes in every hex digit that
    // follows: joined up, the 2 of 2024 would become part of \xBF.
    EXPECT_EQ(Read("20240310.log"), "\xEF\xBB\xBF"
                                    "2024-03-10 10:00:00,conn,00001: user early failed\r\n"
                                    "10:00:05,conn,00042: user bob%0D%0A10:00:06,auth,forged failed\r\n"
                                    "10:00:05,auth,first x\r\nsecond\r\n"
                                    "10:00:05,auth,from an event\r\n");
}

TEST_F(LogFileTest, AFailedWriteIsReportedOnce)
{
    // On Linux /dev/full can be opened but refuses each write for lack of space, so SetLogFolder
    // succeeds and the failure is one of writing.
    ASSERT_EQ(symlink("/dev/full", (m_linux + "/20240310.log").c_str()), 0);
    VFileDestination destination(&m_fallback, nullptr);
    destination.AddTopic(2, u"info");
    ASSERT_TRUE(destination.SetLogFolder(m_folder));
    for (int i = 0; i < 3; ++i)
        Log(destination, 2, LOGGINGTEST_INSERT_ONLY, u"lost");
    ASSERT_EQ(m_fallback.entries.size(), 1u);
    EXPECT_EQ(m_fallback.entries[0].id, 0xE10400C0u);
    // The report goes to topic 0, though the lost lines were logged under topic 2.
    EXPECT_EQ(m_fallback.entries[0].topic, 0);
}

TEST_F(LogFileTest, LinesLoggedWhileTheOwnerHearsOfANewFileFollowTheHeader)
{
    struct Owner : ILogFileDestinationSink
    {
        // The owner lives on the stack and is declared before the destination, so it outlives it.
        // The reference counts can therefore be constants that free nothing.
        HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        void OnLogFileCreated() override
        {
            ++created;
            // Logs into the destination that is making this very call, so it has to accept a line
            // from inside its own notification. Log is protected in the fixture; a struct local to
            // the test body shares the body's access.
            LogFileTest::Log(*destination, 2, LOGGINGTEST_INSERT_ONLY, u"started");
        }
        VReportMessageDestination* destination = nullptr;
        int created = 0;
    } owner;
    VW3CFileDestination destination(&m_fallback, u"DravikSSH2", &owner);
    // Must be set before SetLogFolder, which makes the file and calls back through this pointer.
    owner.destination = &destination;
    destination.AddTopic(2, u"info");
    ASSERT_TRUE(destination.SetLogFolder(m_folder));
    EXPECT_EQ(owner.created, 1);
    const std::string text = Read("20240310.log");
    // If "started" were missing, find would return npos, the largest size_t, and this comparison
    // would still hold; hence the separate check after it.
    EXPECT_LT(text.find(kHeaderFields), text.find("\"started\""));
    EXPECT_NE(text.find("\"started\""), std::string::npos);
}
}

#include <thread>
#include <vector>

namespace
{
// The file's entries after its header: each whole, count of them in all.
void ExpectWholeLines(const std::string& text, size_t count)
{
    size_t entries = 0;
    for (size_t at = text.find(kHeaderFields) + kHeaderFields.size(); at < text.size();)
    {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        // A search backwards from position 0 can match only at the start, so this asks whether the
        // line begins with the prefix. Two entries mixed together would break the prefix, the
        // closing quote or the count.
        EXPECT_EQ(line.rfind("2024-03-10 10:00:00 DravikSSH2 info - ", 0), 0u) << line;
        EXPECT_EQ(line.back(), '"') << line;
        ++entries;
        at = end + 1;
    }
    EXPECT_EQ(entries, count);
}

// Written at once and written behind by the destination's thread (enough lines that the loggers outrun it).
TEST_F(LogFileTest, LinesFromManyThreadsStayWhole)
{
    for (const bool behind : {false, true})
    {
        SCOPED_TRACE(behind ? "written behind" : "written at once");
        const std::string name = behind ? "behind" : "at-once";
        // Each pass writes to a folder of its own, as the second would otherwise append to the
        // first's file and spoil the count: 800 lines at once, 2400 behind.
        const VUnicodeString folder = m_folder + VUnicodeString(u"\\") + VUnicodeString(name.c_str());
        ASSERT_TRUE(VCreateDirectoryTree(folder));
        constexpr int kThreads = 4;
        const int lines = behind ? 600 : 200;
        VW3CFileDestination destination(&m_fallback, u"DravikSSH2", nullptr);
        destination.AddTopic(2, u"info");
        ASSERT_TRUE(destination.SetLogFolder(folder));
        if (behind)
            destination.StartWriteBehind();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&destination, t, lines] {
                for (int i = 0; i < lines; ++i)
                    Log(destination, 2, LOGGINGTEST_INSERT_ONLY,
                        VUnicodeString(("thread " + std::to_string(t) + " line " + std::to_string(i)).c_str()));
            });
        for (auto& thread : threads)
            thread.join();
        // Joining the threads only proves that the lines were handed over; written behind, some
        // may still be queued until the flush returns.
        destination.Flush();
        ExpectWholeLines(Read(name + "/20240310.log"), static_cast<size_t>(kThreads * lines));
    }
}

// The writer gathers period after period while lines keep coming, and the threads that log then wake nobody: each
// line logged as soon as the one before it is written still reaches the file without a flush.
TEST_F(LogFileTest, LinesWrittenBehindOneAfterAnotherEachReachTheFileWithoutAFlush)
{
    VW3CFileDestination destination(&m_fallback, u"DravikSSH2", nullptr);
    destination.AddTopic(2, u"info");
    ASSERT_TRUE(destination.SetLogFolder(m_folder));
    destination.StartWriteBehind();
    for (int i = 0; i < 20; ++i)
    {
        const std::string text = "line " + std::to_string(i);
        Log(destination, 2, LOGGINGTEST_INSERT_ONLY, VUnicodeString(text.c_str()));
        // Waits for the writer, not for a time: the line is there once it has written it.
        bool written = false;
        // Gives up after 10000 pauses of a millisecond, ten seconds or a little more, so a writer
        // that never wakes fails the test instead of hanging it.
        for (int tries = 0; tries < 10000 && !written; ++tries)
        {
            written = Read("20240310.log").find("\"" + text + "\"") != std::string::npos;
            if (!written)
                usleep(1000);
        }
        ASSERT_TRUE(written) << text;
    }
}

// A line too long for the queue is dropped rather than waited for, and the file says so once the next line has room,
// in either form of the file.
TEST_F(LogFileTest, ALineTheQueueHasNoRoomForIsCountedInTheFile)
{
    VW3CFileDestination w3c(&m_fallback, u"DravikSSH2", nullptr);
    VFileDestination plain(&m_fallback, nullptr);
    // 5,242,880 characters. The length has to stay above what the queue may hold, or the line is
    // kept and there is nothing to count.
    const std::string huge(5 << 20, 'x');
    const std::pair<VW3CFileDestination*, const char*> destinations[] = {{&w3c, "w3c"}, {&plain, "plain"}};
    for (const auto& [destination, folder] : destinations)
    {
        // Both forms would write a 20240310.log, so each gets its own folder.
        const VUnicodeString path = m_folder + VUnicodeString(u"\\") + VUnicodeString(folder);
        ASSERT_TRUE(VCreateDirectoryTree(path));
        ASSERT_TRUE(destination->SetLogFolder(path));
        destination->AddTopic(2, u"info");
        destination->StartWriteBehind();
        Log(*destination, 2, LOGGINGTEST_INSERT_ONLY, VUnicodeString(huge.c_str()));
        Log(*destination, 2, LOGGINGTEST_INSERT_ONLY, u"after the long line");
        destination->Flush();
        const std::string text = Read(std::string(folder) + "/20240310.log");
        EXPECT_NE(text.find("after the long line"), std::string::npos) << folder;
        EXPECT_NE(text.find("1 log lines were dropped while the log was behind."), std::string::npos) << text;
        // Not even a piece of the long line may reach the file.
        EXPECT_EQ(text.find("xxxxxxxx"), std::string::npos) << folder;
    }
}

// Lines written behind keep their own day's file when a batch spans midnight, and those still waiting are
// written when the destination goes.
TEST_F(LogFileTest, LinesWrittenBehindGoToTheirDaysFileAndNoneIsLostAtTheEnd)
{
    SetLocalNow(2024, 3, 9, 23, 59, 59);
    {
        VW3CFileDestination destination(&m_fallback, u"DravikSSH2", nullptr);
        destination.AddTopic(2, u"info");
        ASSERT_TRUE(destination.SetLogFolder(m_folder));
        destination.StartWriteBehind();
        Log(destination, 2, LOGGINGTEST_INSERT_ONLY, u"late");
        SetLocalNow(2024, 3, 10, 0, 0, 1);
        Log(destination, 2, LOGGINGTEST_INSERT_ONLY, u"early");
        destination.Flush();
        EXPECT_NE(Read("20240309.log").find("\"late\""), std::string::npos);
        EXPECT_EQ(Read("20240309.log").find("\"early\""), std::string::npos);
        EXPECT_NE(Read("20240310.log").find("\"early\""), std::string::npos);
        // No flush follows: only the destination's end, at the close of this block, can bring this
        // line to the file.
        Log(destination, 2, LOGGINGTEST_INSERT_ONLY, u"last");
    }
    const std::string text = Read("20240310.log");
    EXPECT_LT(text.find("\"early\""), text.find("\"last\""));
    EXPECT_NE(text.find("\"last\""), std::string::npos);
    EXPECT_TRUE(m_fallback.entries.empty());
}

// The process ends, by exit or by quick_exit, while its log file is written behind and still in use (the
// destination is never destroyed): every line logged before the end is written, whole and once.
class LinesWrittenBehind : public LogFileTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(LinesWrittenBehind, OutliveTheEndOfTheProcess)
{
    const bool quick = GetParam();
    // In this style the child starts the program afresh and runs the test from its beginning,
    // instead of being forked from a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    // The child process runs this test again in a system root of its own and finds the folder set: it writes into
    // this process's folder.
    setenv("LOGGING_TEST_FOLDER", m_linux.c_str(), 0);
    // The child inherits the variable and runs the setenv above as well. Its last argument, 0,
    // leaves an existing value alone, so the child keeps this process's folder and not its own.
    // The path is the Linux one because C: lies elsewhere in the child's root.
    EXPECT_EXIT(
        {
            const std::string folder = std::getenv("LOGGING_TEST_FOLDER");
            auto* file = new VW3CFileDestination(&m_fallback, u"DravikSSH2", nullptr);
            file->AddTopic(2, u"info");
            file->SetLogFolder(VUnicodeString(folder.c_str()));
            file->StartWriteBehind();
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([=] {
                    for (int i = 0; i < kLines; ++i)
                    {
                        const VUnicodeString text(("t" + std::to_string(t) + " l" + std::to_string(i)).c_str());
                        Log(*file, 2, LOGGINGTEST_INSERT_ONLY, text);
                    }
                });
            for (auto& thread : threads)
                thread.join();
            if (quick)
                std::quick_exit(0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The next parameter's run needs a folder of its own, and its setenv would not replace a value
    // left here.
    unsetenv("LOGGING_TEST_FOLDER");
    ExpectWholeLines(Read("20240310.log"), static_cast<size_t>(kThreads * kLines));
}

// The suffix becomes part of the test's name and so of the folder SetUp makes, which keeps the two
// runs' files apart.
INSTANTIATE_TEST_SUITE_P(ByExitAndQuickExit, LinesWrittenBehind, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "QuickExit" : "Exit"; });
}

namespace
{
// Permission bits only, without the file type. A path that cannot be read gives 0, which matches
// none of the modes expected below.
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}
}

// Logs written before they were kept from other accounts: every log file of the folder becomes owner-only when the
// destination takes the folder, and so does the folder when it holds nothing else; a folder that holds other
// things is not the log's own and keeps its access.
TEST_F(LogFileTest, LogFilesAndTheirOwnFolderMadeEarlierBecomeOwnerOnly)
{
    struct Case
    {
        const char16_t* suffix;
        const char* other;
        mode_t folderMode;
    };
    // The empty suffix is the folder SetUp made, holding logs only; its sibling also holds
    // notes.txt and so must stay at 0755.
    for (const Case& c : {Case {u"", nullptr, 0700}, Case {u"-shared", "notes.txt", 0755}})
    {
        const VUnicodeString folder = m_folder + VUnicodeString(c.suffix);
        const std::string place = m_linux + Narrow(VUnicodeString(c.suffix));
        ASSERT_TRUE(VCreateDirectoryTree(folder));
        // Modes are set by chmod, here and for the files, because those given at creation depend
        // on the process's umask.
        ASSERT_EQ(chmod(place.c_str(), 0755), 0);
        std::vector<std::string> files {"20240309.log", "20240310.log"};
        if (c.other != nullptr)
            files.push_back(c.other);
        for (const std::string& name : files)
        {
            std::ofstream(place + "/" + name) << "\xEF\xBB\xBF#Version: 1.0\r\n";
            ASSERT_EQ(chmod((place + "/" + name).c_str(), 0644), 0);
        }
        VW3CFileDestination destination(&m_fallback, u"DravikSSH2", nullptr);
        ASSERT_TRUE(destination.SetLogFolder(folder));
        EXPECT_EQ(ModeOf(place), c.folderMode) << place;
        // The clock stands at 10 March, so this file of the day before is not the one being
        // written, yet its access is narrowed too.
        EXPECT_EQ(ModeOf(place + "/20240309.log"), 0600u) << place;
        EXPECT_EQ(ModeOf(place + "/20240310.log"), 0600u) << place;
        if (c.other != nullptr)
        {
            EXPECT_EQ(ModeOf(place + "/" + c.other), 0644u);
        }
    }
    EXPECT_TRUE(m_fallback.entries.empty());
}
