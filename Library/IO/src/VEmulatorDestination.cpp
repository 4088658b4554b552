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

bool VEmulatorDestination::IsUrgent(int topic, IReportMessageParams* message) const
{
    std::lock_guard<std::mutex> lock(m_urgentLock);
    return std::find(m_urgentTopics.begin(), m_urgentTopics.end(), topic) != m_urgentTopics.end() ||
           (message != nullptr && std::find(m_urgentMessages.begin(), m_urgentMessages.end(),
                                            message->GetMessageId()) != m_urgentMessages.end());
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
        Print(TextWithSafeInserts(message), IsUrgent(message->GetTopic(), message));
}

void VEmulatorDestination::LogEvent(ILogEvent* event)
{
    if (!IsTopicEnabled(event->GetTopic()))
        return;
    IReportMessageParams* message = event->GetMessage();
    const bool urgent = IsUrgent(event->GetTopic(), message);
    if (m_w3cForm)
    {
        VUnicodeString line;
        FormatLogLine(*this, event, line, false);
        Print(line, urgent);
    }
    else if (message != nullptr)
        Print(TextWithSafeInserts(message), urgent);
    if (message != nullptr)
        message->Release();
}

void VEmulatorDestination::Print(const WCHAR* text, bool urgent)
{
    if (m_writeBehind != nullptr && !m_writeBehind->IsWriterThread())
    {
        m_writeBehind->Add(VUnicodeString(text), urgent);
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
    if (m_prompting)
        bytes = "\r";
    for (const VUnicodeString& line : lines)
        AppendUtf8(bytes, line);
    if (m_prompting)
        AppendUtf8(bytes, m_prompt);
    WriteOut(bytes);
}

bool VEmulatorDestination::ReadCommandLine(WCHAR* buffer)
{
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
    if (!ReadConsoleW(m_input, buffer, kCommandLineLength, &read, nullptr))
        return false;
    buffer[read >= 2 ? read - 2 : 0] = 0;
    std::lock_guard<std::mutex> lock(m_outputLock);
    m_prompting = false;
    return true;
}
