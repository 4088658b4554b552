#pragma once
// The console of the service-control emulator: prints messages without disturbing the command prompt, and
// reads the administrator's command lines.

#include "IO/VReportMessageRouter.h"
#include "IO/VWriteBehind.h"

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class VEmulatorDestination : public VReportMessageDestination
{
public:
    VEmulatorDestination();
    ~VEmulatorDestination() override;

    // Plain text, or W3C entry lines without date and time.
    void SetW3CForm(bool w3c) { m_w3cForm = w3c; }
    // The lines an administrator must see: those of these topics and of these messages, which kinds says in words.
    // While the console falls behind (a pipe or a terminal nobody reads) they are kept and the others dropped first;
    // the notice of dropped lines says how many of them were among the dropped, and names their kinds.
    // A connection's line of a message it logged before, a further refusal among them, is an ordinary line: a client
    // that repeats what it is refused only fills the room every line shares, and past it its lines are counted.
    void SetUrgentLines(std::vector<int> topics, std::vector<DWORD> messages, const WCHAR* kinds);
    // The lines kept before any other, in room beyond the urgent lines': each connection's first line of the
    // refusals, and those of these messages (accepted logons), which have room beyond the refusals' again that no
    // refusal takes: a flood of connections refused once each drops its own lines before the logons made meanwhile.
    void SetKeptLines(std::vector<DWORD> messages, std::vector<DWORD> refusals);
    // From now on the lines are written by a thread of the destination's own, in batches, in the order they were
    // printed: the threads that log make no system call for them. A line shows within a twentieth of a second; the
    // lines still waiting are written when the destination goes and when the process ends through exit.
    void StartWriteBehind();
    // Returns once every line printed before the call is written.
    void Flush();

    void ReportMessage(IReportMessageParams* message) override;
    void LogEvent(ILogEvent* event) override;
    // While the prompt shows, the text goes on a fresh line and the prompt is shown again after it.
    void Print(const WCHAR* text, VQueueRoom room = VQueueRoom::Ordinary);
    // Shows the prompt "> " after every line printed before, and reads one line (at most 1024 characters) without
    // its line end. False when the input cannot be read (closed, or at its end).
    bool ReadCommandLine(WCHAR* buffer);

private:
    // Where a line of the topic and message, logged by the connection (0: none), may wait.
    VQueueRoom RoomOf(int topic, DWORD connection, IReportMessageParams* message);
    // Writes the lines with one system call, around the prompt while it shows.
    void WriteLines(const std::vector<VUnicodeString>& lines);

    HANDLE m_input;
    // Held while a piece of output is written, so that the prompt's state and what shows on the console agree.
    std::mutex m_outputLock;
    bool m_prompting = false;
    const WCHAR* m_prompt = nullptr;
    bool m_w3cForm = false;
    mutable std::mutex m_urgentLock;
    std::vector<int> m_urgentTopics;
    std::vector<DWORD> m_urgentMessages;
    VUnicodeString m_urgentKinds;
    std::vector<DWORD> m_foremostMessages;
    std::vector<DWORD> m_refusals;
    // The messages each connection logged, of the latest connections that logged an urgent or kept line, the
    // earliest forgotten first.
    std::unordered_map<DWORD, std::vector<DWORD>> m_connectionLines;
    std::deque<DWORD> m_connectionOrder;
    // Last: it goes first, writing what still waits while the members it uses are there.
    std::unique_ptr<VWriteBehind<VUnicodeString>> m_writeBehind;
};
