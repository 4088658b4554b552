#pragma once
// The screen scraper: runs a console program on a hidden console of its own, feeds the console with the input
// records (and texts) the session writes to the scraper's standard input, and sends what the console shows to
// its standard output as terminal output; in no-scrape mode the program writes to the scraper's own output and
// only the console's echo of what is typed is relayed.

#include "ScreenBuffer.h"

#include "Core/VUnicodeString.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Console.h"
#include "Win32/Overlapped.h"
#include "Win32/Types.h"

#include <memory>
#include <mutex>
#include <vector>

// A record of the input stream that carries text instead of an input record: ByteCount bytes of text follow
// right after it.
struct ScraperTextRecord
{
    WORD EventType; // kScraperTextRecordType
    WORD ByteCount;
    BYTE Reserved[16];
};
static_assert(sizeof(ScraperTextRecord) == sizeof(INPUT_RECORD), "text records have the size of input records");
inline constexpr WORD kScraperTextRecordType = 0xF000;

// One overlapped operation of the scraper.
struct ScraperIoRecord
{
    enum Kind : DWORD
    {
        ReadInput = 0,
        WriteOutput = 1,
        Quit = 2
    };

    OVERLAPPED overlapped; // first, so that a completion leads back to its record
    DWORD kind;
    char* buffer;
    DWORD capacity;
    DWORD length;
};

class Scraper
{
public:
    Scraper();
    ~Scraper();
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    // The program: its arguments, without the crash-dump handling; the result is the exit code.
    DWORD Run(int argc, WCHAR** argv);

    // The command line of the words: each quoted by the Windows argv rules where it needs it.
    static VUnicodeString JoinArguments(int count, WCHAR** words);

private:
    static BOOL ConsoleCtrlHandler(DWORD ctrlType);
    static DWORD WorkerEntry(LPVOID self);

    // False after the usage message.
    bool ParseSwitches(int argc, WCHAR** argv, int& first);
    // program: the program's file when the command line's first word only names it (a login shell), else null.
    DWORD StartUserProgram(const VUnicodeString& commandLine, const WCHAR* program);
    DWORD PostInputRead();
    DWORD ScrapeLoop();
    // One whole pass of the screen, its buffers written; the pass lock is held. 0, or the error that ends the
    // scrape loop (its message written).
    DWORD RunPass();
    // On the console's thread: program output of the bytes reached the console. True when it was passed on here.
    static BOOL OnConsoleOutput(void* self, DWORD bytes);
    bool TakeChange(DWORD bytes);
    DWORD EchoLoop();
    DWORD Shutdown();

    void CompletionWorker();
    void OnInputRead(DWORD error, ScraperIoRecord* record, DWORD bytes);
    // Walks the whole records from the position; stops after a text record's header (its text pending) or at
    // the end. The position after the last record taken.
    DWORD ParseInputRecords(DWORD position);
    bool WriteInputText(const char* text, DWORD length);
    void WriteConsoleRecords(std::vector<INPUT_RECORD>& run);

    // The echo loop's view of the screen: one cell per buffer position.
    bool ReadScreenText(std::vector<CHAR_INFO>& text, CONSOLE_SCREEN_BUFFER_INFO& info);
    // Writes the system's text for the error to standard output; false.
    bool WriteSystemText(DWORD error);
    void ClearEchoConsole();
    void EchoChanges();
    // EchoChanges with the echo lock held.
    void PassOnEcho();
    static bool HasTypedCharacter(const std::vector<INPUT_RECORD>& run);
    COORD CursorPosition();
    // The console echoes what is typed: the program reads with the echo on.
    bool ConsoleEchoes();
    // Waits until the echo of keys written while the cursor stood at the position has come, or the echo wait is
    // over.
    void WaitForEcho(bool lineEnd, COORD before);
    // Waits until the console's cursor has passed the characters typed on the line, or the echo wait is over.
    void WaitForTypedEcho(size_t typed);
    void WriteEchoText(const std::vector<CHAR_INFO>& text, size_t from, size_t to);
    void WriteBackspaces(size_t count);

    // Terminal output of the screen, as one overlapped write that owns the buffer. The error of a write that
    // failed at once, else 0.
    DWORD WriteOutput(char* buffer, DWORD length);
    void WriteMessage(VReportMessageParams& message);
    void WriteCallFailed(const char* call, DWORD error);
    // Bytes straight to standard output, in no-scrape mode and before the output is on the port.
    void WriteStandardOutput(const char* bytes, size_t length);

    bool m_scrape = true;
    bool m_forceWholeWindow = false;
    // "/login": the command's program is a login shell, started with its file's name after a "-" as its name for
    // itself.
    bool m_loginShell = false;
    SHORT m_columns = 0;
    SHORT m_rows = 0;

    HANDLE m_port = nullptr;
    HANDLE m_worker = nullptr;
    bool m_workerRunning = false;
    HANDLE m_input = nullptr;
    HANDLE m_output = nullptr;
    bool m_outputOnPort = false;
    HANDLE m_consoleInput = INVALID_HANDLE_VALUE;
    HANDLE m_consoleOutput = INVALID_HANDLE_VALUE;
    HANDLE m_consoleOutput2 = INVALID_HANDLE_VALUE;
    HANDLE m_child = nullptr;
    HANDLE m_stopEvent = nullptr;
    // Set by the console when the program changed the screen, and by the worker when a new size waits.
    HANDLE m_screenChanged = nullptr;
    // Set by the worker when the last write of the output in flight completed.
    HANDLE m_writesDone = nullptr;
    LONG volatile m_writesInFlight = 0;
    // One pass at a time, on the main thread or the console's; the time of the last and the error that ended a
    // pass taken on the console's thread.
    std::mutex m_passLock;
    ULONGLONG m_lastPass = 0;
    DWORD m_passError = 0;
    DWORD m_pendingText = 0;
    ScraperIoRecord m_readRecord {};
    std::unique_ptr<char[]> m_inputBuffer;
    std::unique_ptr<ScreenBuffer> m_screen;

    // The echo state, shared by the echo loop and the worker's Enter handling.
    std::mutex m_echoLock;
    std::vector<CHAR_INFO> m_previousText;
    size_t m_echoed = 0;
    size_t m_lastLength = 0;
    // Printable keys typed on the line since its start, while no other key moved or edited it (the worker's own).
    size_t m_typedInLine = 0;
    bool m_lineEdited = false;
    // Where the cursor stood when the last line end was written.
    COORD m_lineEndFrom {0, 0};
};
