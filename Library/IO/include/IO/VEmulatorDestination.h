#pragma once
// The console of the service-control emulator: prints messages without disturbing the command prompt, and
// reads the administrator's command lines.

#include "IO/VReportMessageRouter.h"
#include "IO/VWriteBehind.h"

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <memory>
#include <mutex>

class VEmulatorDestination : public VReportMessageDestination
{
public:
    VEmulatorDestination();
    ~VEmulatorDestination() override;

    // Plain text, or W3C entry lines without date and time.
    void SetW3CForm(bool w3c) { m_w3cForm = w3c; }

    void ReportMessage(IReportMessageParams* message) override;
    void LogEvent(ILogEvent* event) override;
    // While the prompt shows, the text goes on a fresh line and the prompt is shown again after it.
    void Print(const WCHAR* text);
    // Shows the prompt "> " and reads one line (at most 1024 characters) without its line end. False when the
    // input cannot be read (closed, or at its end).
    bool ReadCommandLine(WCHAR* buffer);

    // From now on the text is written by a thread of the destination's own, which writes the text of a few
    // milliseconds in one system call: the threads that log make none. Called once, before the destination is in
    // use. The text still waiting is written when the destination is destroyed and when the process exits, also
    // through quick_exit.
    void StartWriteBehind();

private:
    // Writes the text around the prompt when it shows.
    void WriteNow(const VUnicodeString& text);

    HANDLE m_input;
    // Held while text or the prompt is written, so that each piece of text sees whether the prompt shows.
    std::mutex m_writeLock;
    bool m_prompting = false;
    const WCHAR* m_prompt = nullptr;
    bool m_w3cForm = false;
    std::unique_ptr<VWriteBehind<VUnicodeString>> m_writeBehind;
};
