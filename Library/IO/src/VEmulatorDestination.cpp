/*
 * Prints report messages and log events to standard output as UTF-8, and reads command lines from
 * standard input. ReportMessage and LogEvent drop disabled topics; a line meant for the queue gets
 * its class from RoomOf and goes to Print. Print writes directly until StartWriteBehind has
 * created the queue, and afterwards leaves the writing to the queue's batches. m_urgentLock guards
 * the lists behind that class, while m_outputLock guards the prompt and keeps whole writes apart.
 */
#include "IO/VEmulatorDestination.h"

#include "IO/IReportMessageParams.h"
#include "IO/VLogEvent.h"
#include "IO/VW3CFileDestination.h"

#include "Core/VTextConversion.h"

#include "Win32/File.h"
#include "Win32/Text.h"

#include <algorithm>
#include <string>

namespace
{
constexpr DWORD kCommandLineLength = 1024;
// The connections whose lines are told apart: more than are ever logging on or logged on at once.
constexpr size_t kRememberedConnections = 16384;

bool Holds(const std::vector<DWORD>& messages, DWORD id)
{
    return std::find(messages.begin(), messages.end(), id) != messages.end();
}

void WriteOut(const std::string& bytes)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void AppendUtf8(std::string& bytes, const WCHAR* text)
{
    const VString converted = VConvertToUTF8(text, lstrlenW(text));
    bytes.append(converted, converted.GetLength());
}
}

VEmulatorDestination::VEmulatorDestination() : VReportMessageDestination(u""), m_input(GetStdHandle(STD_INPUT_HANDLE))
{
}

VEmulatorDestination::~VEmulatorDestination() = default;

void VEmulatorDestination::StartWriteBehind()
{
    m_writeBehind = std::make_unique<VWriteBehind<VUnicodeString>>(
        [this](std::vector<VUnicodeString>& batch, unsigned long long dropped, unsigned long long urgentDropped) {
            // The batch goes out before the report of what was dropped. The kinds are copied so
            // that m_urgentLock is free during the report: the mutex is not recursive, and a
            // report that came back through RoomOf would need it.
            WriteLines(batch);
            VUnicodeString kinds;
            {
                std::lock_guard<std::mutex> lock(m_urgentLock);
                kinds = m_urgentKinds;
            }
            ReportDroppedLines(*this, dropped, urgentDropped, kinds);
        },
        [](const VUnicodeString& line) { return line.GetLength() * sizeof(WCHAR); });
}

void VEmulatorDestination::SetUrgentLines(std::vector<int> topics, std::vector<DWORD> messages, const WCHAR* kinds)
{
    std::lock_guard<std::mutex> lock(m_urgentLock);
    m_urgentTopics = std::move(topics);
    m_urgentMessages = std::move(messages);
    m_urgentKinds = kinds;
}

void VEmulatorDestination::SetKeptLines(std::vector<DWORD> messages, std::vector<DWORD> refusals)
{
    std::lock_guard<std::mutex> lock(m_urgentLock);
    m_foremostMessages = std::move(messages);
    m_refusals = std::move(refusals);
}

// Foremost ids win over everything, then refusals, then urgent topics or ids; the rest is
// Ordinary. A connection gets the better room only for its first such line, so repeats cannot
// crowd out the lines of others.
VQueueRoom VEmulatorDestination::RoomOf(int topic, DWORD connection, IReportMessageParams* message)
{
    std::lock_guard<std::mutex> lock(m_urgentLock);
    const DWORD id = message != nullptr ? message->GetMessageId() : 0;
    if (message != nullptr && Holds(m_foremostMessages, id))
        return VQueueRoom::Foremost;
    const bool refusal = message != nullptr && Holds(m_refusals, id);
    const bool urgent = std::find(m_urgentTopics.begin(), m_urgentTopics.end(), topic) != m_urgentTopics.end() ||
                        (message != nullptr && Holds(m_urgentMessages, id));
    if (!refusal && !urgent)
        return VQueueRoom::Ordinary;
    // Connection 0 means the line belongs to no connection, as from ReportMessage, so nothing is
    // remembered and each such line keeps its class.
    if (connection == 0 || message == nullptr)
        return refusal ? VQueueRoom::Kept : VQueueRoom::Urgent;
    auto [lines, added] = m_connectionLines.try_emplace(connection);
    if (added)
    {
        m_connectionOrder.push_back(connection);
        // The connection seen first is forgotten first. The entry just added sits at the back, so
        // it is not the one erased and lines stays usable. A forgotten connection that logs again
        // counts as new.
        if (m_connectionOrder.size() > kRememberedConnections)
        {
            m_connectionLines.erase(m_connectionOrder.front());
            m_connectionOrder.pop_front();
        }
    }
    std::vector<DWORD>& logged = lines->second;
    // The first refusal of the connection is kept, whichever it is; any other line only the first time.
    const bool first = refusal ? std::none_of(logged.begin(), logged.end(),
                                              [&](DWORD earlier) { return Holds(m_refusals, earlier); })
                               : !Holds(logged, id);
    // Recorded only after first is worked out, or the id would find itself. With refusals 5 and 6,
    // a connection's 5 is Kept and its later 6 is Ordinary. Storing an id once bounds the list by
    // the number of distinct ids.
    if (!Holds(logged, id))
        logged.push_back(id);
    if (!first)
        return VQueueRoom::Ordinary;
    return refusal ? VQueueRoom::Kept : VQueueRoom::Urgent;
}

void VEmulatorDestination::Flush()
{
    if (m_writeBehind != nullptr)
        m_writeBehind->Flush();
}

void VEmulatorDestination::ReportMessage(IReportMessageParams* message)
{
    if (!IsTopicEnabled(message->GetTopic()))
        return;
    if (m_w3cForm)
        ReportMessageAsEvent(this, message);
    else
        Print(TextWithSafeInserts(message), RoomOf(message->GetTopic(), 0, message));
}

void VEmulatorDestination::LogEvent(ILogEvent* event)
{
    if (!IsTopicEnabled(event->GetTopic()))
        return;
    IReportMessageParams* message = event->GetMessage();
    const VQueueRoom room = RoomOf(event->GetTopic(), event->GetSessionId(), message);
    if (m_w3cForm)
    {
        VUnicodeString line;
        FormatLogLine(*this, event, line, false);
        Print(line, room);
    }
    else if (message != nullptr)
        Print(TextWithSafeInserts(message), room);
    // GetMessage handed over a reference, so it is given back here, after the last use of the
    // message.
    if (message != nullptr)
        message->Release();
}

void VEmulatorDestination::Print(const WCHAR* text, VQueueRoom room)
{
    // The writer thread prints straight away: a line it queued would wait for the very thread that
    // is busy with the current batch.
    if (m_writeBehind != nullptr && !m_writeBehind->IsWriterThread())
    {
        m_writeBehind->Add(VUnicodeString(text), room);
        return;
    }
    WriteLines({VUnicodeString(text)});
}

// One write for the lines: a console redirected to a file or pipe then gets whole lines, and a busy server makes
// one system call per batch.
void VEmulatorDestination::WriteLines(const std::vector<VUnicodeString>& lines)
{
    std::lock_guard<std::mutex> lock(m_outputLock);
    std::string bytes;
    // The carriage return puts the cursor back at the start of the prompt's row, so the first line
    // overwrites the prompt, which is then drawn again below the lines.
    if (m_prompting)
        bytes = "\r";
    for (const VUnicodeString& line : lines)
        AppendUtf8(bytes, line);
    if (m_prompting)
        AppendUtf8(bytes, m_prompt);
    WriteOut(bytes);
}

// The buffer must have room for kCommandLineLength characters, since ReadConsoleW may fill that
// many.
bool VEmulatorDestination::ReadCommandLine(WCHAR* buffer)
{
    // Queued lines come out ahead of the prompt. This has to precede taking m_outputLock, because
    // the writer needs that lock to empty the queue.
    Flush();
    {
        std::lock_guard<std::mutex> lock(m_outputLock);
        m_prompt = u"> ";
        m_prompting = true;
        std::string bytes;
        AppendUtf8(bytes, m_prompt);
        WriteOut(bytes);
    }
    DWORD read = 0;
    // The lock is not held while waiting for input, so other threads can go on printing and
    // redrawing the prompt.
    if (!ReadConsoleW(m_input, buffer, kCommandLineLength, &read, nullptr))
        return false;
    // Cuts the trailing carriage return and line feed: "quit" arrives as 6 characters and is ended
    // at index 4. Fewer than 2 characters give an empty line.
    buffer[read >= 2 ? read - 2 : 0] = 0;
    std::lock_guard<std::mutex> lock(m_outputLock);
    m_prompting = false;
    return true;
}
