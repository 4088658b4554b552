#include "Scraper.h"

#include "ScraperMessages.h"

#include "IO/ProductInfo.h"
#include "IO/VProcessLauncher.h"

#include "Win32/CompletionModes.h"
#include "Win32/Win32.h"
#include "Win32/Winsock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr DWORD kInputCapacity = 64 * sizeof(INPUT_RECORD);
constexpr DWORD kOutputCapacity = 1024;
constexpr size_t kRecordSize = sizeof(INPUT_RECORD);
// While a change waits for the output to drain, the screen is looked at again at least this often.
constexpr DWORD kUnseenChangeInterval = 100;
// Passes follow one another no closer than this: a change after a quiet moment (a typed key's echo) is passed on
// at once, while a program that writes without pause is shown at a steady rate instead of costing a pass for
// every few lines.
constexpr ULONGLONG kPassSpacing = 10;
// Program output up to this size (a typed key's echo, a prompt) is passed on by the console's thread that read it,
// with no other thread woken for it; more waits for the scrape loop, which draws it beside the reading.
constexpr DWORD kSmallChange = 512;
// The wait usually ends within milliseconds, once the echo stood still; the limit only matters on a machine so
// busy that the terminal echoes late, and a line end that overtook its echo would lose the typed text.
constexpr DWORD kEchoWait = 2000;
constexpr int kEchoStillChecks = 5;
constexpr int kStableReadAttempts = 4;

bool IsSwitch(const WCHAR* argument, const WCHAR* name)
{
    return _wcsicmp16(argument, name) == 0;
}

// A decimal number as the switches take it: leading digits only, none giving 0, kept as 16 bits.
SHORT SwitchNumber(const WCHAR* text)
{
    unsigned value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text)
        value = value * 10 + static_cast<unsigned>(*text - u'0');
    return static_cast<SHORT>(static_cast<WORD>(value));
}

std::string Utf8Text(const WCHAR* text)
{
    return Utf16ToUtf8(std::u16string_view(text, lstrlenW(text)));
}

// The program's word is read up to the next blank, or in double quotes up to the next quote, without escapes.
std::u16string QuoteProgramWord(std::u16string_view word)
{
    if (!word.empty() && word.find_first_of(u" \t") == std::u16string_view::npos)
        return std::u16string(word);
    return u"\"" + std::u16string(word) + u"\"";
}

bool IsBlankCell(const CHAR_INFO& cell)
{
    return cell.Char.UnicodeChar == u' ' || cell.Char.UnicodeChar == 0;
}

// The cursor's place as a count of cells from the buffer's top left corner, row by row.
size_t CursorOffset(const CONSOLE_SCREEN_BUFFER_INFO& info)
{
    return static_cast<size_t>(info.dwCursorPosition.Y) * static_cast<size_t>(info.dwSize.X) +
           static_cast<size_t>(info.dwCursorPosition.X);
}
}

Scraper::Scraper()
    : m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_screenChanged(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_writesDone(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
}

Scraper::~Scraper()
{
    CloseHandle(m_writesDone);
    CloseHandle(m_screenChanged);
    if (m_worker != nullptr)
        CloseHandle(m_worker);
    if (m_port != nullptr)
        CloseHandle(m_port);
    CloseHandle(m_stopEvent);
}

BOOL Scraper::ConsoleCtrlHandler(DWORD ctrlType)
{
    // The events are meant for the user's program; the scraper outlives both.
    return ctrlType == CTRL_C_EVENT || ctrlType == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

DWORD Scraper::Run(int argc, WCHAR** argv)
{
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(&Scraper::ConsoleCtrlHandler, TRUE);
    if (argc < 2)
    {
        VUnicodeString version;
        FormatProductVersion(version);
        VReportMessageParams message(MSG_SCRAPER_VERSION);
        message.AddString(version);
        WriteMessage(message);
        return MSG_SCRAPER_VERSION;
    }
    int first = 1;
    if (!ParseSwitches(argc, argv, first))
        return MSG_SCRAPER_USAGE;
    VUnicodeString commandLine = JoinArguments(argc - first, argv + first);
    const WCHAR* program = nullptr;
    if (m_loginShell && first < argc)
    {
        program = argv[first];
        const VUnicodeString name = VProcessLauncher::LoginShellName(program);
        std::vector<WCHAR*> words(argv + first, argv + argc);
        words[0] = const_cast<WCHAR*>(static_cast<const WCHAR*>(name));
        commandLine = JoinArguments(static_cast<int>(words.size()), words.data());
    }
    if (commandLine.IsEmpty())
    {
        // The platform's command interpreter stands in for the console's own.
        const char* shell = std::getenv("SHELL");
        commandLine = QuoteProgramWord(Utf8ToUtf16(shell != nullptr && *shell != 0 ? shell : "/bin/sh")).c_str();
    }

    const DWORD startError = StartUserProgram(commandLine, program);
    if (startError != 0)
        return startError;
    const DWORD readError = PostInputRead();
    if (readError != 0)
    {
        WriteCallFailed("ReadFile(Initial)", readError);
        Shutdown();
        return readError;
    }
    ResumeThread(m_worker);
    m_workerRunning = true;
    if (m_scrape)
        ScrapeLoop();
    else
        EchoLoop();
    return Shutdown();
}

bool Scraper::ParseSwitches(int argc, WCHAR** argv, int& first)
{
    for (first = 1; first < argc; ++first)
    {
        const WCHAR* argument = argv[first];
        if (IsSwitch(argument, u"/noscrape"))
            m_scrape = false;
        else if (IsSwitch(argument, u"/forcescreenscrape"))
            m_forceWholeWindow = true;
        else if (IsSwitch(argument, u"/login"))
            m_loginShell = true;
        else if (IsSwitch(argument, u"/X") || IsSwitch(argument, u"/Y"))
        {
            if (first + 1 >= argc)
            {
                VReportMessageParams usage(MSG_SCRAPER_USAGE);
                WriteMessage(usage);
                return false;
            }
            const SHORT value = SwitchNumber(argv[++first]);
            (IsSwitch(argument, u"/X") ? m_columns : m_rows) = value;
        }
        else
            break;
    }
    return true;
}

VUnicodeString Scraper::JoinArguments(int count, WCHAR** words)
{
    std::u16string commandLine;
    for (int i = 0; i < count; ++i)
    {
        const std::u16string_view word(words[i], lstrlenW(words[i]));
        if (i == 0)
            commandLine = QuoteProgramWord(word);
        else
            commandLine += u" " + QuoteCommandLineArgument(word);
    }
    return VUnicodeString(commandLine.c_str());
}

DWORD Scraper::StartUserProgram(const VUnicodeString& commandLine, const WCHAR* program)
{
    m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (m_port == nullptr)
    {
        const DWORD error = GetLastError();
        WriteCallFailed("CreateIoCompletionPort(Create)", error);
        return error;
    }
    m_worker = CreateThread(nullptr, 0, &Scraper::WorkerEntry, this, CREATE_SUSPENDED, nullptr);
    if (m_worker == nullptr)
    {
        const DWORD error = GetLastError();
        WriteCallFailed("CreateThread()", error);
        return error;
    }
    m_input = GetStdHandle(STD_INPUT_HANDLE);
    m_output = GetStdHandle(STD_OUTPUT_HANDLE);
    SetHandleInformation(m_input, HANDLE_FLAG_INHERIT, 0);
    if (CreateIoCompletionPort(m_input, m_port, 0, 0) == nullptr)
    {
        const DWORD error = GetLastError();
        WriteCallFailed("CreateIoCompletionPort(Associate Pipe)", error);
        return error;
    }
    if (m_scrape)
    {
        SetHandleInformation(m_output, HANDLE_FLAG_INHERIT, 0);
        if (CreateIoCompletionPort(m_output, m_port, 0, 0) == nullptr)
        {
            const DWORD error = GetLastError();
            WriteCallFailed("CreateIoCompletionPort(Associate Pipe)", error);
            return error;
        }
        // A screen's write the pipe takes at once is done when WriteFile returns, with no completion to take.
        SetFileCompletionNotificationModes(m_output, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
        m_outputOnPort = true;
    }

    SECURITY_ATTRIBUTES inheritable {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE* const consoleHandles[] = {&m_consoleInput, &m_consoleOutput, &m_consoleOutput2};
    const WCHAR* const consoleNames[] = {u"CONIN$", u"CONOUT$", u"CONOUT$"};
    for (int i = 0; i < 3; ++i)
    {
        *consoleHandles[i] = CreateFileW(consoleNames[i], GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
        if (*consoleHandles[i] == INVALID_HANDLE_VALUE)
        {
            const DWORD error = GetLastError();
            WriteCallFailed("CreateFile()", error);
            return error;
        }
    }

    if (!NotifyConsoleScreenChange(m_consoleOutput, m_screenChanged) ||
        !NotifyConsoleScreenChangeCall(m_consoleOutput, &Scraper::OnConsoleOutput, this))
    {
        const DWORD error = GetLastError();
        WriteCallFailed("NotifyConsoleScreenChange()", error);
        return error;
    }

    // The console takes the client's size before the program starts, so that the program sees it at once.
    m_screen = std::make_unique<ScreenBuffer>(m_consoleOutput, m_columns, m_rows, m_forceWholeWindow);
    if (m_screen->GetLastErrorCode() != 0 || !m_screen->ApplyResize())
    {
        WriteMessage(m_screen->GetLastErrorMessage());
        return m_screen->GetLastErrorCode();
    }

    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = m_consoleInput;
    startup.hStdOutput = m_scrape ? m_consoleOutput : m_output;
    startup.hStdError = m_scrape ? m_consoleOutput2 : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process {};
    VUnicodeString line = commandLine;
    if (!CreateProcessW(program, line.GetBuffer(line.GetLength()), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
    {
        const DWORD error = GetLastError();
        VReportMessageParams system(error);
        system.AddString(commandLine);
        VReportMessageParams message(MSG_SCRAPER_START_FAILED);
        message.AddString(system.GetTextOneLine());
        message.AddString(commandLine);
        WriteMessage(message);
        return error;
    }
    CloseHandle(process.hThread);
    m_child = process.hProcess;
    return 0;
}

DWORD Scraper::PostInputRead()
{
    if (!m_inputBuffer)
    {
        m_inputBuffer = std::make_unique<char[]>(kInputCapacity);
        m_readRecord.kind = ScraperIoRecord::ReadInput;
        m_readRecord.buffer = m_inputBuffer.get();
        m_readRecord.capacity = kInputCapacity;
        m_readRecord.length = 0;
    }
    m_readRecord.overlapped = OVERLAPPED {};
    if (ReadFile(m_input, m_readRecord.buffer + m_readRecord.length, m_readRecord.capacity - m_readRecord.length,
                 nullptr, &m_readRecord.overlapped))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_IO_PENDING ? 0 : error;
}

DWORD Scraper::WorkerEntry(LPVOID self)
{
    static_cast<Scraper*>(self)->CompletionWorker();
    return 0;
}

void Scraper::CompletionWorker()
{
    for (;;)
    {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, INFINITE);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && error != ERROR_BROKEN_PIPE)
            WriteCallFailed("GetQueuedCompletionStatus()", error);
        if (overlapped == nullptr)
        {
            // The port itself failed: nothing more can arrive, and the main thread must not wait for input.
            if (!ok)
            {
                SetEvent(m_stopEvent);
                return;
            }
            continue;
        }
        auto* record = reinterpret_cast<ScraperIoRecord*>(overlapped);
        switch (record->kind)
        {
        case ScraperIoRecord::ReadInput:
            // An ended input only ends the reading: the program runs on to its own end and exit code.
            OnInputRead(error, record, bytes);
            break;
        case ScraperIoRecord::WriteOutput:
            // A broken output means the session stopped listening: nothing more can reach anyone.
            if (error == ERROR_BROKEN_PIPE)
                SetEvent(m_stopEvent);
            if (InterlockedDecrement(&m_writesInFlight) == 0)
                SetEvent(m_writesDone);
            delete[] record->buffer;
            delete record;
            break;
        case ScraperIoRecord::Quit:
            delete record;
            return;
        default:
            break;
        }
    }
}

void Scraper::OnInputRead(DWORD error, ScraperIoRecord* record, DWORD bytes)
{
    record->length += bytes;
    DWORD position = 0;
    while (m_pendingText != 0 || record->length - position >= kRecordSize)
    {
        if (m_pendingText != 0)
        {
            const DWORD take = std::min(record->length - position, m_pendingText);
            if (take == 0)
                break;
            if (!WriteInputText(record->buffer + position, take))
                return;
            position += take;
            m_pendingText -= take;
            if (m_pendingText != 0)
            {
                // The text goes on in the next read, which fills the buffer from its start.
                position = record->length;
                break;
            }
        }
        else
        {
            position = ParseInputRecords(position);
            if (m_pendingText == 0)
                break;
        }
    }
    // A partial record waits at the start of the buffer for the rest of it.
    const DWORD left = record->length - position;
    std::memmove(record->buffer, record->buffer + position, left);
    record->length = left;

    if (error != ERROR_SUCCESS)
        return;
    const DWORD readError = PostInputRead();
    if (readError != 0 && readError != ERROR_BROKEN_PIPE)
        WriteCallFailed("ReadFile()", readError);
}

DWORD Scraper::ParseInputRecords(DWORD position)
{
    const char* const buffer = m_readRecord.buffer;
    std::vector<INPUT_RECORD> run;
    while (m_readRecord.length - position >= kRecordSize)
    {
        INPUT_RECORD record;
        std::memcpy(&record, buffer + position, kRecordSize);
        position += static_cast<DWORD>(kRecordSize);

        if (record.EventType == kScraperTextRecordType)
        {
            ScraperTextRecord text;
            std::memcpy(&text, &record, sizeof text);
            WriteConsoleRecords(run);
            if (text.ByteCount == 0)
                continue;
            m_pendingText = text.ByteCount;
            return position;
        }
        if (record.EventType == WINDOW_BUFFER_SIZE_EVENT)
        {
            WriteConsoleRecords(run);
            m_screen->SetSize(record.Event.WindowBufferSizeEvent.dwSize.X,
                              record.Event.WindowBufferSizeEvent.dwSize.Y);
            // The size is applied by the next pass.
            SetEvent(m_screenChanged);
            continue;
        }
        if (record.EventType == KEY_EVENT)
        {
            KEY_EVENT_RECORD& key = record.Event.KeyEvent;
            const bool controlCharacter = key.uChar.AsciiChar == 3;
            if (key.wVirtualKeyCode == 0x43 && controlCharacter && key.bKeyDown)
            {
                DWORD mode = 0;
                if (GetConsoleMode(m_consoleInput, &mode) && (mode & ENABLE_PROCESSED_INPUT))
                {
                    WriteConsoleRecords(run);
                    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
                    continue;
                }
            }
            else if (key.wVirtualKeyCode == VK_CANCEL && controlCharacter)
            {
                if (key.bKeyDown)
                {
                    key.bKeyDown = FALSE;
                    run.push_back(record);
                    continue;
                }
                run.push_back(record);
                WriteConsoleRecords(run);
                GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
                continue;
            }
            if (!m_scrape && key.bKeyDown && key.wVirtualKeyCode != VK_RETURN)
            {
                const WCHAR typed = key.uChar.UnicodeChar;
                const bool modifier = key.wVirtualKeyCode >= VK_SHIFT && key.wVirtualKeyCode <= VK_MENU;
                if (typed >= 0x20 && typed != 0x7F)
                    m_typedInLine += m_lineEdited ? 0 : 1;
                else if (!modifier)
                    m_lineEdited = true;
            }
            if (!m_scrape && key.wVirtualKeyCode == VK_RETURN && key.bKeyDown)
            {
                if (HasTypedCharacter(run))
                {
                    // Keys typed just before Enter in the same piece of input (a pasted line): their echo goes
                    // out before the line end, which would otherwise overtake it.
                    const COORD before = CursorPosition();
                    WriteConsoleRecords(run);
                    WaitForEcho(false, before);
                    EchoChanges();
                }
                // The line end's echo is told by the cursor leaving the row it stood on before the key was
                // written: the echo may come before anyone looks.
                WriteConsoleRecords(run);
                m_lineEndFrom = CursorPosition();
            }
            else if (!m_scrape && key.wVirtualKeyCode == VK_RETURN && !key.bKeyDown)
            {
                // Keys typed in an earlier piece of input whose echo the echo loop has not passed on yet: it goes
                // out before the line end, which would otherwise clear it unseen.
                if (m_typedInLine > 0)
                {
                    WaitForTypedEcho(m_typedInLine);
                    EchoChanges();
                }
                m_typedInLine = 0;
                m_lineEdited = false;
                std::lock_guard<std::mutex> lock(m_echoLock);
                // The line end is echoed as the typed keys are, by a console that echoes: a program that reads
                // with the echo off (a line editor that echoes on its own, a password prompt) ends the line
                // itself, if at all.
                if (ConsoleEchoes())
                    WriteStandardOutput("\r\n", 2);
                run.push_back(record);
                WriteConsoleRecords(run);
                m_echoed = 0;
                m_lastLength = 0;
                // The console is cleared once it echoed the line end, so that the next line starts at its top
                // left corner.
                WaitForEcho(true, m_lineEndFrom);
                ClearEchoConsole();
                continue;
            }
        }
        run.push_back(record);
    }
    WriteConsoleRecords(run);
    return position;
}

bool Scraper::WriteInputText(const char* text, DWORD length)
{
    HANDLE target = m_scrape ? m_consoleOutput : m_output;
    while (length > 0)
    {
        DWORD written = 0;
        if (!WriteFile(target, text, length, &written, nullptr))
        {
            WriteCallFailed("WriteFile()", GetLastError());
            return false;
        }
        text += written;
        length -= written;
    }
    return true;
}

void Scraper::WriteConsoleRecords(std::vector<INPUT_RECORD>& run)
{
    if (run.empty())
        return;
    DWORD written = 0;
    if (!WriteConsoleInputA(m_consoleInput, run.data(), static_cast<DWORD>(run.size()), &written))
        WriteCallFailed("WriteConsoleInput()", GetLastError());
    run.clear();
}

DWORD Scraper::ScrapeLoop()
{
    // A pass runs when the screen changed, at once unless a pass's output is still on its way: then as soon as it
    // went out. Bursts of changes come together in the pass that follows them. A small change may have been
    // passed on by the console's thread already (Scraper::TakeChange); the pass here then finds nothing to send.
    const HANDLE handles[4] = {m_stopEvent, m_writesDone, m_screenChanged, m_child};
    bool unseen = true;
    bool ended = false;
    for (;;)
    {
        DWORD timeout = unseen ? kUnseenChangeInterval : INFINITE;
        {
            std::lock_guard<std::mutex> lock(m_passLock);
            if (m_passError != 0)
                return m_passError;
            const ULONGLONG now = GetTickCount64();
            if (unseen && m_writesInFlight == 0 && now - m_lastPass < kPassSpacing)
                timeout = static_cast<DWORD>(m_lastPass + kPassSpacing - now);
            else if (unseen && m_writesInFlight == 0)
            {
                unseen = false;
                if (const DWORD error = RunPass(); error != 0)
                    return error;
                // The program's last screen has been taken.
                if (ended)
                    return 0;
                timeout = INFINITE;
            }
        }
        // Once the program ended, only the stop event and the end of the writes before the last pass count.
        const DWORD wait = WaitForMultipleObjects(ended ? 2 : 4, handles, FALSE, timeout);
        if (wait == WAIT_OBJECT_0)
            return 0;
        if (wait == WAIT_OBJECT_0 + 2)
            unseen = true;
        else if (wait == WAIT_OBJECT_0 + 3)
            unseen = ended = true;
        else if (wait == WAIT_FAILED)
            return 1;
    }
}

DWORD Scraper::RunPass()
{
    m_lastPass = GetTickCount64();
    do
    {
        char* buffer = new char[kOutputCapacity];
        DWORD length = kOutputCapacity;
        if (!m_screen->GetChanges(buffer, length))
        {
            delete[] buffer;
            WriteMessage(m_screen->GetLastErrorMessage());
            return m_screen->GetLastErrorCode();
        }
        if (length == 0)
        {
            delete[] buffer;
            continue;
        }
        const DWORD error = WriteOutput(buffer, length);
        if (error != 0)
        {
            WriteCallFailed("WriteFile()", error);
            return error;
        }
    } while (!m_screen->IsPassComplete());
    return 0;
}

BOOL Scraper::OnConsoleOutput(void* self, DWORD bytes)
{
    return static_cast<Scraper*>(self)->TakeChange(bytes) ? TRUE : FALSE;
}

bool Scraper::TakeChange(DWORD bytes)
{
    if (bytes > kSmallChange)
        return false;
    if (!m_scrape)
    {
        // The worker may be handling a line end, which waits for the echo under the lock: the echo loop then
        // takes this change once the worker is done.
        std::unique_lock<std::mutex> echo(m_echoLock, std::try_to_lock);
        if (!echo.owns_lock())
            return false;
        PassOnEcho();
        return true;
    }
    // The same rules as the scrape loop's: one pass at a time, none while a pass's output is on its way, and
    // passes spaced; anything else is left to the loop.
    std::unique_lock<std::mutex> lock(m_passLock, std::try_to_lock);
    if (!lock.owns_lock() || m_passError != 0 || m_writesInFlight != 0 ||
        GetTickCount64() - m_lastPass < kPassSpacing)
        return false;
    if (const DWORD error = RunPass(); error != 0)
    {
        // The scrape loop ends with it.
        m_passError = error;
        return false;
    }
    return true;
}

DWORD Scraper::WriteOutput(char* buffer, DWORD length)
{
    auto* record = new ScraperIoRecord {};
    record->kind = ScraperIoRecord::WriteOutput;
    record->buffer = buffer;
    record->capacity = length;
    InterlockedIncrement(&m_writesInFlight);
    if (WriteFile(m_output, buffer, length, nullptr, &record->overlapped))
    {
        // Written at once: no completion follows.
        InterlockedDecrement(&m_writesInFlight);
        delete[] buffer;
        delete record;
        return 0;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING)
        return 0;
    // A write that failed at once has no completion to come.
    InterlockedDecrement(&m_writesInFlight);
    delete[] buffer;
    delete record;
    return error;
}

void Scraper::WriteMessage(VReportMessageParams& message)
{
    const std::string text = Utf8Text(message.GetText());
    // Until the worker runs no completion would be taken: the message is written at once.
    if (!m_outputOnPort || !m_workerRunning)
    {
        WriteStandardOutput(text.data(), text.size());
        return;
    }
    char* buffer = new char[text.size()];
    std::memcpy(buffer, text.data(), text.size());
    WriteOutput(buffer, static_cast<DWORD>(text.size()));
}

void Scraper::WriteCallFailed(const char* call, DWORD error)
{
    VReportMessageParams system(error);
    VReportMessageParams message(MSG_SCRAPER_CALL_FAILED);
    message.AddStringA(call);
    message.AddString(system.GetTextOneLine());
    WriteMessage(message);
}

void Scraper::WriteStandardOutput(const char* bytes, size_t length)
{
    HANDLE output = m_output != nullptr ? m_output : GetStdHandle(STD_OUTPUT_HANDLE);
    while (length > 0)
    {
        DWORD written = 0;
        if (!WriteFile(output, bytes, static_cast<DWORD>(length), &written, nullptr) || written == 0)
            return;
        bytes += written;
        length -= written;
    }
}

DWORD Scraper::EchoLoop()
{
    {
        std::lock_guard<std::mutex> lock(m_echoLock);
        CONSOLE_SCREEN_BUFFER_INFO info;
        ReadScreenText(m_previousText, info);
    }
    // The terminal echoes typed keys a moment after they were written: the echo is passed on when it reached
    // the screen, which the console tells (a small echo is passed on by the console's thread itself).
    const HANDLE handles[3] = {m_child, m_stopEvent, m_screenChanged};
    for (;;)
    {
        const DWORD wait = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0)
            return 0;
        if (wait != WAIT_OBJECT_0 + 2)
            return 1;
        EchoChanges();
    }
}

void Scraper::EchoChanges()
{
    std::lock_guard<std::mutex> lock(m_echoLock);
    PassOnEcho();
}

void Scraper::PassOnEcho()
{
    // The rows that did not change are as the last view shows them.
    std::vector<CHAR_INFO> text = m_previousText;
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Without the screen there is nothing to compare: the next key tries again.
    if (!ReadScreenText(text, info))
        return;
    size_t trimmed = text.size();
    while (trimmed > 0 && IsBlankCell(text[trimmed - 1]))
        --trimmed;
    size_t same = 0;
    while (same < m_echoed && same < text.size() && same < m_previousText.size() &&
           text[same].Char.UnicodeChar == m_previousText[same].Char.UnicodeChar)
        ++same;
    if (m_echoed > same)
        WriteBackspaces(m_echoed - same);
    const size_t cursor = CursorOffset(info);
    m_echoed = cursor;
    const size_t end = std::min(std::max({m_lastLength, trimmed, cursor}), text.size());
    size_t client = same;
    if (end > same)
    {
        WriteEchoText(text, same, end);
        client = end;
    }
    if (client > cursor)
        WriteBackspaces(client - cursor);
    m_lastLength = trimmed;
    m_previousText.swap(text);
}

bool Scraper::ReadScreenText(std::vector<CHAR_INFO>& text, CONSOLE_SCREEN_BUFFER_INFO& info)
{
    // The cursor and the cells are read apart while the terminal keeps drawing: they are taken as one view
    // once the cursor stood still around the read of the cells.
    for (int attempt = 0;; ++attempt)
    {
        if (!GetConsoleScreenBufferInfo(m_consoleOutput, &info))
            return WriteSystemText(GetLastError());
        // The text holds the last view: only the rows changed since are read again (all of them in a new size).
        const size_t size = static_cast<size_t>(info.dwSize.X) * static_cast<size_t>(info.dwSize.Y);
        SHORT top = 0;
        SHORT bottom = static_cast<SHORT>(info.dwSize.Y - 1);
        if (!GetConsoleChangedRows(m_consoleOutput, &top, &bottom))
            return WriteSystemText(GetLastError());
        if (text.size() != size)
        {
            text.assign(size, CHAR_INFO {});
            top = 0;
            bottom = static_cast<SHORT>(info.dwSize.Y - 1);
        }
        if (top > bottom)
            return true;
        SMALL_RECT region {0, top, static_cast<SHORT>(info.dwSize.X - 1), bottom};
        if (!ReadConsoleOutputW(m_consoleOutput, text.data(), info.dwSize, COORD {0, top}, &region))
            return WriteSystemText(GetLastError());
        if (region.Right != info.dwSize.X - 1 || region.Bottom != bottom)
        {
            VReportMessageParams shortRead(MSG_SCRAPER_ECHO_SHORT_READ);
            const std::string message = Utf8Text(shortRead.GetText());
            WriteStandardOutput(message.data(), message.size());
            return false;
        }
        CONSOLE_SCREEN_BUFFER_INFO after;
        if (!GetConsoleScreenBufferInfo(m_consoleOutput, &after))
            return WriteSystemText(GetLastError());
        if ((after.dwCursorPosition.X == info.dwCursorPosition.X &&
             after.dwCursorPosition.Y == info.dwCursorPosition.Y && after.dwSize.X == info.dwSize.X &&
             after.dwSize.Y == info.dwSize.Y) ||
            attempt == kStableReadAttempts)
            return true;
    }
}

bool Scraper::WriteSystemText(DWORD error)
{
    VReportMessageParams system(error);
    const std::string message = Utf8Text(system.GetText());
    WriteStandardOutput(message.data(), message.size());
    return false;
}

void Scraper::WriteEchoText(const std::vector<CHAR_INFO>& text, size_t from, size_t to)
{
    std::u16string characters;
    for (size_t i = from; i < to; ++i)
    {
        // The right half of a double-width character came with its left half.
        if (text[i].Attributes & COMMON_LVB_TRAILING_BYTE)
            continue;
        characters += text[i].Char.UnicodeChar == 0 ? u' ' : static_cast<char16_t>(text[i].Char.UnicodeChar);
    }
    const std::string bytes = Utf16ToUtf8(characters);
    WriteStandardOutput(bytes.data(), bytes.size());
}

void Scraper::WriteBackspaces(size_t count)
{
    static const std::string block(1024, '\b');
    while (count > 0)
    {
        const size_t take = std::min(count, block.size());
        WriteStandardOutput(block.data(), take);
        count -= take;
    }
}

bool Scraper::HasTypedCharacter(const std::vector<INPUT_RECORD>& run)
{
    for (const INPUT_RECORD& record : run)
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown && record.Event.KeyEvent.uChar.AsciiChar)
            return true;
    return false;
}

COORD Scraper::CursorPosition()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    return GetConsoleScreenBufferInfo(m_consoleOutput, &info) ? info.dwCursorPosition : COORD {0, 0};
}

bool Scraper::ConsoleEchoes()
{
    DWORD mode = 0;
    return GetConsoleMode(m_consoleInput, &mode) && (mode & ENABLE_ECHO_INPUT) != 0;
}

void Scraper::WaitForEcho(bool lineEnd, COORD before)
{
    // The terminal echoes keys a moment after they were written: the echo has come once the cursor moved (for a
    // line end, to another row) and then stood still for a while. Without echo there is nothing to wait for.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!ConsoleEchoes())
        return;
    COORD last = before;
    int still = 0;
    const ULONGLONG deadline = GetTickCount64() + kEchoWait;
    while (GetTickCount64() < deadline && still < kEchoStillChecks)
    {
        Sleep(2);
        if (!GetConsoleScreenBufferInfo(m_consoleOutput, &info))
            return;
        const COORD now = info.dwCursorPosition;
        const bool moved = now.Y != before.Y || (!lineEnd && now.X != before.X);
        still = moved && now.X == last.X && now.Y == last.Y ? still + 1 : 0;
        last = now;
    }
}

void Scraper::WaitForTypedEcho(size_t typed)
{
    // The line's echo starts at the top left corner of the cleared console.
    if (!ConsoleEchoes())
        return;
    const ULONGLONG deadline = GetTickCount64() + kEchoWait;
    CONSOLE_SCREEN_BUFFER_INFO info;
    while (GetConsoleScreenBufferInfo(m_consoleOutput, &info))
    {
        if (CursorOffset(info) >= typed || GetTickCount64() >= deadline)
            return;
        Sleep(2);
    }
}

void Scraper::ClearEchoConsole()
{
    const std::string blanks(1024, ' ');
    DWORD written = 0;
    WriteConsoleOutputCharacterA(m_consoleOutput, blanks.data(), static_cast<DWORD>(blanks.size()), COORD {0, 0},
                                 &written);
    SetConsoleCursorPosition(m_consoleOutput, COORD {0, 0});
}

DWORD Scraper::Shutdown()
{
    // No change is taken on the console's thread from here on: the program may still be writing while the screen
    // and the rest are taken apart.
    NotifyConsoleScreenChangeCall(m_consoleOutput, nullptr, nullptr);
    // A worker that never ran (start-up ended before it) has nothing to finish.
    if (m_workerRunning)
    {
        // The program's last screen and the messages go out whole before the scraper ends, unless the session
        // stopped listening.
        while (m_writesInFlight != 0 && WaitForSingleObject(m_stopEvent, 10) == WAIT_TIMEOUT)
        {
        }
        auto* quit = new ScraperIoRecord {};
        quit->kind = ScraperIoRecord::Quit;
        if (PostQueuedCompletionStatus(m_port, 0, 0, &quit->overlapped))
            WaitForSingleObject(m_worker, INFINITE);
        else
            delete quit;
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(m_child, &exitCode))
        exitCode = 0;
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
    TerminateProcess(m_child, 0);
    CloseHandle(m_child);
    m_child = nullptr;
    for (HANDLE* handle : {&m_consoleInput, &m_consoleOutput, &m_consoleOutput2})
    {
        CloseHandle(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
    CloseHandle(m_input);
    CloseHandle(m_output);
    m_outputOnPort = false;
    FreeConsole();
    m_screen.reset();
    return exitCode;
}
