#pragma once
// The console of the service-control emulator: prints messages without disturbing the command prompt, and
// reads the administrator's command lines.

#include "IO/VReportMessageRouter.h"

#include "Win32/Types.h"

#include <atomic>

class VEmulatorDestination : public VReportMessageDestination
{
public:
    VEmulatorDestination();

    // Plain text, or W3C entry lines without date and time.
    void SetW3CForm(bool w3c) { m_w3cForm = w3c; }

    void ReportMessage(IReportMessageParams* message) override;
    void LogEvent(ILogEvent* event) override;
    // While the prompt shows, the text goes on a fresh line and the prompt is shown again after it.
    void Print(const WCHAR* text);
    // Shows the prompt "> " and reads one line (at most 1024 characters) without its line end. False when the
    // input cannot be read (closed, or at its end).
    bool ReadCommandLine(WCHAR* buffer);

private:
    HANDLE m_input;
    std::atomic<bool> m_prompting {false};
    const WCHAR* m_prompt = nullptr;
    bool m_w3cForm = false;
};
