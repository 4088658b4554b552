/*
 * Runs a syslog destination against loopback sockets and checks the text that arrives over UDP and
 * TCP, and what reaches a second, fallback destination when the host lookup fails. Messages are
 * built and handed over by Route, then read back from the socket and cut down by Body for
 * comparison. The destination becomes ready asynchronously in the socket tests, so they pause
 * before routing; in the lookup failure test the resolver answers inside the call and no wait is
 * needed. The fallback is a local that outlives the destination and should stay empty unless the
 * lookup fails.
 */
#include "TestHooks.h"

#include "IO/VHostnameResolver.h"
#include "IO/VReportMessageParams.h"
#include "IO/VSyslogServerDestination.h"
#include "SocketsMessages.h"
#include "Win32/Synch.h"
#include "Win32/Winsock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A syslog server on a loopback UDP port: each datagram is one line.
class UdpCollector
{
public:
    // Binding to port 0 lets the system pick a free port, which getsockname then reads back for
    // the tests to put in the server string. As the socket is bound here, datagrams that arrive
    // before Next is called wait in its receive queue.
    UdpCollector()
    {
        m_socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
        int length = sizeof local;
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~UdpCollector()
    {
        closesocket(m_socket);
        CloseHandle(m_event);
    }
    // The next datagram, or empty after the time-out.
    std::string Next(DWORD milliseconds = 3000)
    {
        char data[4096];
        WSABUF buffer {sizeof data, data};
        OVERLAPPED overlapped {};
        overlapped.hEvent = m_event;
        // The event is manual-reset and shared by all receives, so a signal left from the previous
        // datagram would end the wait too early.
        ResetEvent(m_event);
        DWORD flags = 0;
        sockaddr_storage from {};
        int fromLength = sizeof from;
        // A receive that completes at once still signals the event, so both outcomes go through
        // the same wait. Only an error other than WSA_IO_PENDING means that no receive was
        // started.
        if (WSARecvFrom(m_socket, &buffer, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength,
                        &overlapped, nullptr) != 0 &&
            WSAGetLastError() != WSA_IO_PENDING)
            return {};
        if (WaitForSingleObject(m_event, milliseconds) != WAIT_OBJECT_0)
        {
            // The pending receive points at data, overlapped and from on this stack frame, so it
            // must not be left running after the return. Later calls fail at WSARecvFrom and
            // return empty, which makes a timed-out Next the last useful one on a collector.
            closesocket(m_socket); // ends the receive; a fresh socket is not needed by any test after this
            m_socket = INVALID_SOCKET;
            return {};
        }
        // The byte count comes from the OVERLAPPED, since no count pointer was passed to the
        // receive.
        return std::string(data, overlapped.InternalHigh);
    }
    USHORT port = 0;

private:
    SOCKET m_socket;
    HANDLE m_event;
};

// Keeps the id and text of each reported message. Both vectors grow together under the lock, so
// one index fits both; logged events are ignored and do not change Count.
class RecordingDestination : public VReportMessageDestination
{
public:
    RecordingDestination() : VReportMessageDestination(u"record") {}
    void ReportMessage(IReportMessageParams* message) override
    {
        std::lock_guard<std::mutex> guard(lock);
        ids.push_back(message->GetMessageId());
        texts.emplace_back(message->GetText());
    }
    void LogEvent(ILogEvent*) override {}
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ids.size();
    }
    std::mutex lock;
    std::vector<DWORD> ids;
    std::vector<std::u16string> texts;
};

// An insert that tries to end its record and forge a second one.
constexpr WCHAR kForgedInsert[] = u"eve\n<13>Dec 13 10:00:00 host Dravik: forged\r\n";
// The insert's LF becomes %0A and its CR LF becomes %0D%0A, while the LF that ends the message
// itself stays a real one.
constexpr char kForgedBody[] =
    "Hostname lookup failed: an unexpected error occurred (eve%0A<13>Dec 13 10:00:00 host Dravik: forged%0D%0A).\n";

// The text becomes the insert of the chosen message, so a plain "one" arrives wrapped in that
// message's wording. The message lives on the stack and is gone once ReportMessage has returned.
void Route(VReportMessageDestination* destination, int topic, const WCHAR* text,
           DWORD messageId = MSG_HOST_UNEXPECTED_ERROR)
{
    VReportMessageParams message(messageId);
    message.AddString(text);
    message.SetTopic(topic);
    destination->ReportMessage(&message);
}

// The text after "<PRI>Mmm dd hh:mm:ss host Dravik: ".
std::string Body(const std::string& line)
{
    // The first match is the record's own header, even when the insert holds the same marker
    // further on. The marker is nine characters long, hence the offset; a line without it gives an
    // empty body.
    const size_t at = line.find(" Dravik: ");
    return at == std::string::npos ? std::string() : line.substr(at + 9);
}
}

TEST(SyslogDestination, UdpLinesCarryPriorityHostAndTextWithoutCarriageReturns)
{
    UdpCollector collector;
    auto* resolver = new VThreadedHostnameResolver(&TestIoPool());
    RecordingDestination fallback;
    const std::u16string server = u"127.0.0.1:" + std::u16string(VUnicodeString(std::to_string(collector.port).c_str()));
    auto* destination = new VSyslogServerDestination(resolver, server.c_str(), 128, false, &fallback);
    EXPECT_FALSE(destination->IsTcp());
    EXPECT_EQ(collector.port, destination->GetPort());
    EXPECT_TRUE(fallback.IsTopicEnabled(0));
    for (int topic : {0, 3, 100})
        destination->AddTopic(topic, u"t");
    // Lines routed before the lookup has finished are dropped; the destination is ready soon after.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    struct Case
    {
        int topic;
        const char* pri;
    };
    // The expected number is the base 128 given to the constructor plus a severity chosen by
    // topic: 128 + 3 for topic 0, 128 + 7 for topic 3 and 128 + 5 for topic 100.
    for (const Case& c : {Case {0, "<131>"}, Case {3, "<135>"}, Case {100, "<133>"}})
    {
        Route(destination, c.topic, u"one");
        const std::string line = collector.Next();
        EXPECT_EQ(0u, line.rfind(c.pri, 0)) << line;
    }
    // Not listed: nothing is sent. A message of two lines: one datagram, LF line ends, no CR.
    Route(destination, 2, u"unlisted");
    // Had the unlisted message been sent, it would be first in the queue and the body check below
    // would fail on it, so no separate time-out is needed.
    Route(destination, 0, u"host", MSG_SYSLOG_RESOLVE_FAILED);
    const std::string line = collector.Next();
    EXPECT_EQ(std::string("Failed to resolve the syslog hostname:\nhost\n"), Body(line));
    EXPECT_EQ(std::string::npos, line.find('\r'));
    // The priority "<131>" takes five characters, so the stamp starts at index 5. Within it, index
    // 3 is the space after the month and index 9 the colon after the hour.
    const std::string stamp = line.substr(5, 16); // "Mmm dd hh:mm:ss "
    EXPECT_EQ(' ', stamp[3]);
    EXPECT_EQ(':', stamp[9]);
    // A line break in an insert is escaped: the datagram holds one record, with one LF at its end.
    Route(destination, 0, kForgedInsert);
    const std::string forged = collector.Next();
    EXPECT_EQ(std::string(kForgedBody), Body(forged));
    EXPECT_EQ(1, std::count(forged.begin(), forged.end(), '\n'));
    EXPECT_EQ(0u, fallback.Count());

    // After Close nothing more is sent.
    destination->Close();
    Route(destination, 0, u"late");
    // This wait is expected to time out, which closes the collector's socket, so it has to come
    // after every other read.
    EXPECT_EQ(std::string(), collector.Next(300));
    destination->Release();
    resolver->Release();
}

TEST(SyslogDestination, UnknownHostIsReportedOnceToTheFallback)
{
    class NotFound : public VUnknown<IHostnameResolver>
    {
    public:
        // Answers before returning, so the failure has already reached the fallback when the
        // destination's constructor is done. The error and the empty result are locals, valid only
        // during the OnHostname call.
        void Resolve(IHostnameResolverSink* sink, void* context, const char*, USHORT, int, int) override
        {
            VReportMessageParams error(MSG_HOST_NOT_FOUND);
            IHostnameResolverSink::Result empty;
            sink->OnHostname(context, &error, empty);
        }
        void ResolveNoOp(IHostnameResolverSink*, void*, const char*, USHORT, int, int) override {}
        void ReverseResolve(IHostnameResolverSink*, void*, IInternetAddress*, int) override {}
    };
    auto* resolver = new NotFound;
    RecordingDestination fallback;
    auto* destination = new VSyslogServerDestination(resolver, u"no-such-host", 24, false, &fallback);
    // The server string has no port, so the default syslog port is expected.
    EXPECT_EQ(514, destination->GetPort());
    ASSERT_EQ(1u, fallback.Count());
    EXPECT_EQ(static_cast<DWORD>(MSG_SYSLOG_RESOLVE_FAILED), fallback.ids[0]);
    EXPECT_EQ(u"Failed to resolve the syslog hostname:\r\nHostname lookup failed: host not found\r\n",
              fallback.texts[0]);
    destination->AddTopic(0, u"err ");
    Route(destination, 0, u"dropped");
    // A message routed after the failed lookup is dropped without a further report, so the count
    // stays at one.
    EXPECT_EQ(1u, fallback.Count());
    destination->Close();
    destination->Release();
    resolver->Release();
}

TEST(SyslogDestination, TcpLinesFollowEachOtherOnTheStream)
{
    // A TCP syslog server: the accepted socket's bytes are collected.
    SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local));
    ASSERT_EQ(0, listen(listener, 4));
    int length = sizeof local;
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SOCKET accepted = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    std::vector<char> addresses(288);
    OVERLAPPED acceptOv {};
    acceptOv.hEvent = event;
    // Posted before the destination exists, so that its connect finds an accept waiting. A receive
    // length of 0 completes the accept on connection alone, without waiting for data; the two
    // 144-byte address areas fill the 288-byte buffer.
    AcceptEx(listener, accepted, addresses.data(), 0, 144, 144, nullptr, &acceptOv);

    RecordingDestination fallback;
    const std::u16string server =
        u"127.0.0.1:" + std::u16string(VUnicodeString(std::to_string(ntohs(local.sin_port)).c_str()));
    // No resolver is given, so the address has to come from the numeric server string itself.
    auto* destination = new VSyslogServerDestination(nullptr, server.c_str(), 24, true, &fallback);
    EXPECT_TRUE(destination->IsTcp());
    destination->AddTopic(1, u"warn");
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the connect answer makes it ready
    Route(destination, 1, u"a");
    Route(destination, 1, kForgedInsert);
    Route(destination, 1, u"b");
    std::string stream;
    // TCP keeps no record boundaries: one read may bring part of a record or several. Reading
    // therefore goes on until three LFs have arrived, however the bytes were split.
    while (std::count(stream.begin(), stream.end(), '\n') < 3)
    {
        char data[1024];
        WSABUF buffer {sizeof data, data};
        OVERLAPPED readOv {};
        ResetEvent(event);
        readOv.hEvent = event;
        DWORD flags = 0;
        WSARecv(accepted, &buffer, 1, nullptr, &flags, &readOv, nullptr);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 5000));
        // Zero bytes would mean the peer has closed the connection; stopping here keeps the loop
        // from waiting for records that cannot come.
        ASSERT_GT(readOv.InternalHigh, 0u);
        stream.append(data, readOv.InternalHigh);
    }
    // Three records, each ended by its LF: the forging insert stays inside the second one.
    std::vector<std::string> records;
    // Each piece keeps its LF: "x\ny\n" gives "x\n" and "y\n". An unescaped break in the insert
    // would shift the pieces and fail the checks below.
    for (size_t start = 0, end; (end = stream.find('\n', start)) != std::string::npos; start = end + 1)
        records.push_back(stream.substr(start, end + 1 - start));
    ASSERT_EQ(3u, records.size());
    // Base 24 plus severity 4 for topic 1 gives 28. Every record must start with it, so a piece
    // split off from the middle of a message would be noticed.
    for (const std::string& record : records)
        EXPECT_EQ(0u, record.rfind("<28>", 0)) << record;
    EXPECT_EQ(std::string("Hostname lookup failed: an unexpected error occurred (a).\n"), Body(records[0]));
    EXPECT_EQ(std::string(kForgedBody), Body(records[1]));
    EXPECT_EQ(std::string("Hostname lookup failed: an unexpected error occurred (b).\n"), Body(records[2]));
    EXPECT_EQ(0u, fallback.Count());
    destination->Close();
    destination->Release();
    closesocket(accepted);
    closesocket(listener);
    CloseHandle(event);
}
