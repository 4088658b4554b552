#include "IO/VEmulatorDestination.h"

#include "IO/IReportMessageParams.h"
#include "IO/VLogEvent.h"
#include "IO/VW3CFileDestination.h"

#include "Core/VTextConversion.h"

#include "Win32/File.h"
#include "Win32/Text.h"

namespace
{
constexpr DWORD kCommandLineLength = 1024;

void WriteOut(const WCHAR* text)
{
    const VString bytes = VConvertToUTF8(text, lstrlenW(text));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), static_cast<const char*>(bytes), static_cast<DWORD>(bytes.GetLength()),
              &written, nullptr);
}
}

VEmulatorDestination::VEmulatorDestination() : VReportMessageDestination(u""), m_input(GetStdHandle(STD_INPUT_HANDLE))
{
}

void VEmulatorDestination::ReportMessage(IReportMessageParams* message)
{
    if (!IsTopicEnabled(message->GetTopic()))
        return;
    if (m_w3cForm)
        ReportMessageAsEvent(this, message);
    else
        Print(message->GetText());
}

void VEmulatorDestination::LogEvent(ILogEvent* event)
{
    if (!IsTopicEnabled(event->GetTopic()))
        return;
    if (m_w3cForm)
    {
        VUnicodeString line;
        FormatLogLine(*this, event, line, false);
        Print(line);
    }
    else if (IReportMessageParams* message = event->GetMessage())
    {
        Print(message->GetText());
        message->Release();
    }
}

// One write per line: a console redirected to a file or pipe then gets whole lines, and a busy server makes one
// system call per message rather than three.
void VEmulatorDestination::Print(const WCHAR* text)
{
    if (!m_prompting)
    {
        WriteOut(text);
        return;
    }
    VUnicodeString line(u"\r");
    line += text;
    line += m_prompt;
    WriteOut(line);
}

bool VEmulatorDestination::ReadCommandLine(WCHAR* buffer)
{
    m_prompt = u"> ";
    m_prompting = true;
    WriteOut(m_prompt);
    DWORD read = 0;
    if (!ReadConsoleW(m_input, buffer, kCommandLineLength, &read, nullptr))
        return false;
    buffer[read >= 2 ? read - 2 : 0] = 0;
    m_prompting = false;
    return true;
}
