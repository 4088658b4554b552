#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// The console of this test process with a real program on it; the console ends with the test.
class ConsoleFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_input = CreateFileW(u"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
        m_output = CreateFileW(u"conout$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(m_input, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_NE(m_output, INVALID_HANDLE_VALUE) << GetLastError();
    }

    void TearDown() override
    {
        if (m_process != nullptr)
        {
            TerminateProcess(m_process, 1);
            CloseHandle(m_process);
        }
        CloseHandle(m_input);
        CloseHandle(m_output);
        FreeConsole();
    }

    void Start(const std::u16string& command)
    {
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = m_input;
        startup.hStdOutput = m_output;
        startup.hStdError = m_output;
        PROCESS_INFORMATION process {};
        std::u16string line = command;
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                   &process))
            << GetLastError();
        CloseHandle(process.hThread);
        m_process = process.hProcess;
    }

    DWORD ExitCode()
    {
        EXPECT_EQ(WaitForSingleObject(m_process, 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        return code;
    }

    std::string Screen()
    {
        CONSOLE_SCREEN_BUFFER_INFO info {};
        EXPECT_TRUE(GetConsoleScreenBufferInfo(m_output, &info));
        std::string text(static_cast<size_t>(info.dwSize.X * info.dwSize.Y), '\0');
        DWORD read = 0;
        EXPECT_TRUE(ReadConsoleOutputCharacterA(m_output, text.data(), static_cast<DWORD>(text.size()), COORD {0, 0},
                                                &read));
        text.resize(read);
        return text;
    }

    // Waits until the screen shows the text; the screen as it was at the end.
    std::string WaitForScreen(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string screen;
        while ((screen = Screen()).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return screen;
    }

    void Type(const std::string& text)
    {
        std::vector<INPUT_RECORD> records;
        for (const char c : text)
        {
            INPUT_RECORD down {};
            down.EventType = KEY_EVENT;
            down.Event.KeyEvent.bKeyDown = TRUE;
            down.Event.KeyEvent.wRepeatCount = 1;
            down.Event.KeyEvent.uChar.AsciiChar = c;
            INPUT_RECORD up = down;
            up.Event.KeyEvent.bKeyDown = FALSE;
            records.push_back(down);
            records.push_back(up);
        }
        DWORD written = 0;
        ASSERT_TRUE(WriteConsoleInputA(m_input, records.data(), static_cast<DWORD>(records.size()), &written));
        EXPECT_EQ(written, records.size());
    }

    void Key(WORD virtualKey, DWORD controlKeyState = 0)
    {
        INPUT_RECORD record {};
        record.EventType = KEY_EVENT;
        record.Event.KeyEvent.bKeyDown = TRUE;
        record.Event.KeyEvent.wRepeatCount = 1;
        record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
        record.Event.KeyEvent.dwControlKeyState = controlKeyState;
        DWORD written = 0;
        ASSERT_TRUE(WriteConsoleInputA(m_input, &record, 1, &written));
    }

    HANDLE m_input = INVALID_HANDLE_VALUE;
    HANDLE m_output = INVALID_HANDLE_VALUE;
    HANDLE m_process = nullptr;
};

// What the program prints is on the screen, in its colours, with the cursor after it; typed characters reach
// the program's line; its exit code is its own.
TEST_F(ConsoleFixture, ProgramOutputColoursAndTypedInput)
{
    Start(u"/bin/sh -c \"printf '\\033[31mR\\033[1;44mB\\033[0m\\033[5mK\\033[0m\\033[7mV\\033[0m\\n'; "
          u"read line; echo got:$line; exit 7\"");
    const std::string screen = WaitForScreen("RBKV");
    ASSERT_NE(screen.find("RBKV"), std::string::npos) << screen;

    CHAR_INFO cells[4] = {};
    SMALL_RECT region {0, 0, 3, 0};
    ASSERT_TRUE(ReadConsoleOutputA(m_output, cells, COORD {4, 1}, COORD {0, 0}, &region));
    EXPECT_EQ(cells[0].Char.AsciiChar, 'R');
    EXPECT_EQ(cells[0].Attributes, FOREGROUND_RED);
    EXPECT_EQ(cells[1].Attributes, FOREGROUND_RED | FOREGROUND_INTENSITY | BACKGROUND_BLUE);
    EXPECT_EQ(cells[2].Attributes, FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | BACKGROUND_INTENSITY);
    EXPECT_EQ(cells[3].Attributes, BACKGROUND_RED | BACKGROUND_GREEN | BACKGROUND_BLUE);

    Type("hi there\r");
    EXPECT_NE(WaitForScreen("got:hi there").find("got:hi there"), std::string::npos) << Screen();
    EXPECT_EQ(ExitCode(), 7u);

    CONSOLE_SCREEN_BUFFER_INFO info {};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(m_output, &info));
    EXPECT_EQ(info.dwSize.X, 80);
    EXPECT_EQ(info.dwSize.Y, 25);
    EXPECT_EQ(info.srWindow.Right, 79);
    EXPECT_EQ(info.srWindow.Bottom, 24);
    // Two lines of output and the echoed one: the cursor waits at the start of the fourth row.
    EXPECT_EQ(info.dwCursorPosition.X, 0);
    EXPECT_EQ(info.dwCursorPosition.Y, 3);
    CONSOLE_CURSOR_INFO cursor {};
    ASSERT_TRUE(GetConsoleCursorInfo(m_output, &cursor));
    EXPECT_TRUE(cursor.bVisible);
}

// Once a program has ended, everything it wrote is on the screen: a reader never races the terminal's drain.
TEST_F(ConsoleFixture, ScreenHoldsAllOfAnEndedProgramsOutput)
{
    for (int run = 0; run < 20; ++run)
    {
        const std::string last = "end-of-run-" + std::to_string(run);
        Start(u"/bin/sh -c \"seq 1 3000; echo " + Utf8ToUtf16(last) + u"\"");
        EXPECT_EQ(ExitCode(), 0u);
        CloseHandle(m_process);
        m_process = nullptr;
        ASSERT_NE(Screen().find(last), std::string::npos) << "run " << run;
    }
}

// Keys without a character go out as the terminal's sequences in the mode the program chose; mouse records
// reach it only once it asked for mouse reports.
TEST_F(ConsoleFixture, KeysFollowTheCursorKeyModeAndMouseOnlyWhenAsked)
{
    Start(u"/bin/sh -c \"stty raw -echo; printf 'ready\\033[?1h'; head -c 6 | od -An -tx1; "
          u"printf '\\033[?1000h'; head -c 6 | od -An -tx1\"");
    ASSERT_NE(WaitForScreen("ready").find("ready"), std::string::npos);
    INPUT_RECORD click {};
    click.EventType = MOUSE_EVENT;
    click.Event.MouseEvent.dwMousePosition = {2, 1};
    click.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputA(m_input, &click, 1, &written));
    Key(0x26);                   // up, in application cursor-key mode
    Key(0x25, SHIFT_PRESSED);    // shift+left
    EXPECT_NE(WaitForScreen("1b 4f 41 1b 5b 31").find("1b 4f 41 1b 5b 31"), std::string::npos) << Screen();

    // Mouse reports are on now: the press at column 2, row 1 and its release.
    ASSERT_TRUE(WriteConsoleInputA(m_input, &click, 1, &written));
    click.Event.MouseEvent.dwButtonState = 0;
    ASSERT_TRUE(WriteConsoleInputA(m_input, &click, 1, &written));
    EXPECT_NE(WaitForScreen("1b 5b 4d 20 23 22").find("1b 5b 4d 20 23 22"), std::string::npos) << Screen();
    EXPECT_EQ(ExitCode(), 0u);
}

// Ctrl+C interrupts the foreground program only while the console processes input.
TEST_F(ConsoleFixture, CtrlCInterruptsWithProcessedInputOnly)
{
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(m_input, &mode));
    EXPECT_EQ(mode & (ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT),
              ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    Start(u"/bin/sh -c \"echo started; exec sleep 100\"");
    ASSERT_NE(WaitForScreen("started").find("started"), std::string::npos);
    ASSERT_TRUE(SetConsoleMode(m_input, mode & ~ENABLE_PROCESSED_INPUT));
    ASSERT_TRUE(GetConsoleMode(m_input, &mode));
    EXPECT_EQ(mode & ENABLE_PROCESSED_INPUT, 0u);
    // Without processed input Ctrl+C is a character like any other.
    Type("\x03");
    EXPECT_EQ(WaitForSingleObject(m_process, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetConsoleMode(m_input, mode | ENABLE_PROCESSED_INPUT));
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_EQ(ExitCode(), 128u + 2u);
}

// The window is the terminal's size, which the program reads; the buffer may not shrink below it; the largest
// window is fixed.
TEST_F(ConsoleFixture, SizingReachesTheProgram)
{
    const COORD largest = GetLargestConsoleWindowSize(m_output);
    EXPECT_GT(largest.X, 80);
    EXPECT_GT(largest.Y, 25);
    EXPECT_FALSE(SetConsoleScreenBufferSize(m_output, COORD {40, 10}));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(SetConsoleScreenBufferSize(m_output, COORD {120, 40}));
    const SMALL_RECT window {0, 0, 119, 39};
    ASSERT_TRUE(SetConsoleWindowInfo(m_output, TRUE, &window));
    const SMALL_RECT tooLarge {0, 0, static_cast<SHORT>(largest.X), 10};
    ASSERT_TRUE(SetConsoleScreenBufferSize(m_output, COORD {static_cast<SHORT>(largest.X + 1), 40}));
    EXPECT_FALSE(SetConsoleWindowInfo(m_output, TRUE, &tooLarge));

    Start(u"/bin/sh -c \"stty size; read line; stty size\"");
    ASSERT_NE(WaitForScreen("40 120").find("40 120"), std::string::npos) << Screen();
    const SMALL_RECT smaller {0, 0, 59, 19};
    ASSERT_TRUE(SetConsoleWindowInfo(m_output, TRUE, &smaller));
    ASSERT_TRUE(SetConsoleScreenBufferSize(m_output, COORD {60, 20}));
    Type("\r");
    EXPECT_NE(WaitForScreen("20 60").find("20 60"), std::string::npos) << Screen();
    CONSOLE_SCREEN_BUFFER_INFO info {};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(m_output, &info));
    EXPECT_EQ(info.dwSize.X, 60);
    EXPECT_EQ(info.srWindow.Bottom, 19);
    EXPECT_EQ(ExitCode(), 0u);
}

// The change event is set when the program's output (the terminal's echo included) changes the screen, and not
// by readers of the screen nor by text written into it from outside; only an output handle takes one.
TEST_F(ConsoleFixture, ProgramChangesSetTheChangeEvent)
{
    const HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(NotifyConsoleScreenChange(m_input, changed));
    ASSERT_TRUE(NotifyConsoleScreenChange(m_output, changed));
    Start(u"/bin/sh -c \"printf ready; read line; exec sleep 100\"");
    ASSERT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
    ASSERT_NE(WaitForScreen("ready").find("ready"), std::string::npos);

    // The program waits for its line: the screen stands still.
    ResetEvent(changed);
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleOutputCharacterA(m_output, "outside", 7, COORD {0, 5}, &written));
    ASSERT_TRUE(SetConsoleCursorPosition(m_output, COORD {0, 6}));
    EXPECT_NE(Screen().find("outside"), std::string::npos);
    EXPECT_EQ(WaitForSingleObject(changed, 300), static_cast<DWORD>(WAIT_TIMEOUT));

    Type("k");
    EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
    EXPECT_NE(WaitForScreen("k").find("k"), std::string::npos);

    // Without the event nothing is set any more, and the handle the console kept is its own.
    ASSERT_TRUE(NotifyConsoleScreenChange(m_output, nullptr));
    ResetEvent(changed);
    Type("\r");
    EXPECT_EQ(WaitForSingleObject(changed, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(changed);
}

// A reader's function takes the program's output in the event's place while it is set; the rows told as changed
// are those the program or text from outside changed since the last look, all of them at first and after a
// scroll. A look at the screen takes in the output the console's thread has not read yet, and tells it by the
// event: the function is waited for before the screen is looked at.
TEST_F(ConsoleFixture, ChangedRowsAndTheOutputCall)
{
    const HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(NotifyConsoleScreenChange(m_output, changed));
    std::atomic<DWORD> taken {0};
    const PCONSOLE_CHANGE_ROUTINE take = [](void* context, DWORD bytes) -> BOOL {
        static_cast<std::atomic<DWORD>*>(context)->fetch_add(bytes);
        return TRUE;
    };
    EXPECT_FALSE(NotifyConsoleScreenChangeCall(m_input, take, &taken));
    ASSERT_TRUE(NotifyConsoleScreenChangeCall(m_output, take, &taken));
    const auto rows = [&] {
        SHORT top = -1;
        SHORT bottom = -1;
        EXPECT_TRUE(GetConsoleChangedRows(m_output, &top, &bottom));
        return std::to_string(top) + "-" + std::to_string(bottom);
    };
    EXPECT_EQ(rows(), "0-24");
    EXPECT_EQ(rows(), "32767--1");

    Start(u"/bin/sh -c \"stty -echo; printf ready; read a; printf '\\033[11;1Hten'; read b; seq 1 30; "
          u"exec sleep 100\"");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(taken, 5u);
    EXPECT_EQ(WaitForSingleObject(changed, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_NE(WaitForScreen("ready").find("ready"), std::string::npos);
    EXPECT_EQ(rows(), "0-0");

    Type("\r");
    ASSERT_NE(WaitForScreen("ten").find("ten"), std::string::npos);
    EXPECT_EQ(rows(), "10-10");
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleOutputCharacterA(m_output, "outside", 7, COORD {0, 5}, &written));
    EXPECT_EQ(rows(), "5-5");

    // Without the function the event tells again (the looks at "ten" may have set it already).
    ASSERT_TRUE(NotifyConsoleScreenChangeCall(m_output, nullptr, nullptr));
    ResetEvent(changed);
    Type("\r");
    EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
    ASSERT_NE(WaitForScreen("30").find("30"), std::string::npos);
    EXPECT_EQ(rows(), "0-24");
    ASSERT_TRUE(NotifyConsoleScreenChange(m_output, nullptr));
    CloseHandle(changed);
}

// The console draws the program's output when the screen is next looked at; output it has read comes before
// text written into the screen from outside later: "outside" is written over "program".
TEST_F(ConsoleFixture, ProgramOutputReadComesBeforeTextWrittenLater)
{
    const HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(NotifyConsoleScreenChange(m_output, changed));
    Start(u"/bin/sh -c \"printf program-text; exec sleep 100\"");
    ASSERT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleOutputCharacterA(m_output, "outside", 7, COORD {0, 0}, &written));
    EXPECT_EQ(Screen().substr(0, 12), "outside-text");
    ASSERT_TRUE(NotifyConsoleScreenChange(m_output, nullptr));
    CloseHandle(changed);
}

// A program that writes lines without pause leaves the screen exactly as its last lines draw it: scrolled whole,
// in a scrolling region of its own with the rows around it kept, wrapped, and on the bottom row that does not
// scroll when the cursor stands below the region.
TEST_F(ConsoleFixture, BurstOfLinesLeavesTheScreenOfItsLastLines)
{
    const auto number = [](int value, int width) {
        std::string text = std::to_string(value);
        return std::string(static_cast<size_t>(width) - text.size(), '0') + text;
    };
    struct Case
    {
        const char16_t* command;
        std::vector<std::pair<int, std::string>> rows; // the rows that are not blank
        COORD cursor;
    };
    std::vector<Case> cases;
    Case whole {u"/bin/sh -c \"printf '\\033[r'; seq 1 20000\"", {}, {0, 24}};
    for (int row = 0; row < 24; ++row)
        whole.rows.emplace_back(row, std::to_string(19977 + row));
    cases.push_back(whole);
    // More than the console keeps read and not yet drawn while nobody looks at the screen.
    Case unseen {u"/bin/sh -c \"printf '\\033[r'; seq 1 100000\"", {}, {0, 24}};
    for (int row = 0; row < 24; ++row)
        unseen.rows.emplace_back(row, std::to_string(99977 + row));
    cases.push_back(unseen);
    Case wrapped {u"/bin/sh -c \"printf '\\033[r'; seq 1 500; seq -f '%0100g' 1 3000\"", {}, {0, 24}};
    for (int line = 0; line < 12; ++line)
    {
        const std::string text = number(2989 + line, 100);
        wrapped.rows.emplace_back(2 * line, text.substr(0, 80));
        wrapped.rows.emplace_back(2 * line + 1, text.substr(80));
    }
    cases.push_back(wrapped);
    Case region {u"/bin/sh -c \"printf '\\033[r'; seq 1 500; printf 'top\\033[3;12r\\033[12;1H'; seq 1 20000; "
                 u"printf x\"",
                 {},
                 {1, 11}};
    for (int row = 0; row < 24; ++row)
        region.rows.emplace_back(row, row >= 2 && row < 11 ? std::to_string(19990 + row) : std::to_string(477 + row));
    region.rows.emplace_back(11, "x  ");
    region.rows.emplace_back(24, "top");
    cases.push_back(region);
    // Below the region a line feed moves nothing: every line is written over the one before on the bottom row.
    Case below {u"/bin/sh -c \"printf '\\033[r'; seq 1 500; printf '\\033[3;12r\\033[25;1H'; "
                u"awk 'BEGIN { print \\\"wide-line-left-over\\\"; for (i = 1; i <= 100; i++) print i }'\"",
                {},
                {0, 24}};
    for (int row = 0; row < 24; ++row)
        below.rows.emplace_back(row, std::to_string(477 + row));
    below.rows.emplace_back(24, "100e-line-left-over");
    cases.push_back(below);

    for (const Case& test : cases)
    {
        Start(test.command);
        EXPECT_EQ(ExitCode(), 0u);
        CloseHandle(m_process);
        m_process = nullptr;
        std::string expected(80 * 25, ' ');
        for (const auto& [row, text] : test.rows)
            expected.replace(static_cast<size_t>(row) * 80, text.size(), text);
        const std::string screen = Screen();
        for (int row = 0; row < 25; ++row)
            EXPECT_EQ(screen.substr(static_cast<size_t>(row) * 80, 80), expected.substr(static_cast<size_t>(row) * 80, 80))
                << Utf16ToUtf8(test.command) << ", row " << row;
        CONSOLE_SCREEN_BUFFER_INFO info {};
        ASSERT_TRUE(GetConsoleScreenBufferInfo(m_output, &info));
        EXPECT_EQ(info.dwCursorPosition.X, test.cursor.X) << Utf16ToUtf8(test.command);
        EXPECT_EQ(info.dwCursorPosition.Y, test.cursor.Y) << Utf16ToUtf8(test.command);
    }
}

// Text written into the screen from outside wraps at the row's end and stops at the buffer's; double-width
// characters take two cells.
TEST_F(ConsoleFixture, ScreenTextWrittenReadAndWide)
{
    const std::string text(85, 'x');
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleOutputCharacterA(m_output, text.data(), static_cast<DWORD>(text.size()), COORD {0, 0},
                                             &written));
    EXPECT_EQ(written, 85u);
    char row[90] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterA(m_output, row, 90, COORD {0, 0}, &read));
    EXPECT_EQ(std::string(row, 86), std::string(85, 'x') + " ");
    ASSERT_TRUE(WriteConsoleOutputCharacterA(m_output, "abc", 3, COORD {78, 24}, &written));
    EXPECT_EQ(written, 2u);
    ASSERT_TRUE(SetConsoleCursorPosition(m_output, COORD {5, 3}));
    CONSOLE_SCREEN_BUFFER_INFO info {};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(m_output, &info));
    EXPECT_EQ(info.dwCursorPosition.X, 5);
    EXPECT_EQ(info.dwCursorPosition.Y, 3);

    Start(u"/bin/sh -c \"printf '\\033[10;1H\\344\\270\\226z\\033[?25l'; sleep 100\"");
    WaitForScreen("z");
    CHAR_INFO cells[3] = {};
    SMALL_RECT region {0, 9, 2, 9};
    ASSERT_TRUE(ReadConsoleOutputW(m_output, cells, COORD {3, 1}, COORD {0, 0}, &region));
    EXPECT_EQ(cells[0].Char.UnicodeChar, u'\u4e16');
    EXPECT_EQ(cells[0].Attributes & (COMMON_LVB_LEADING_BYTE | COMMON_LVB_TRAILING_BYTE), COMMON_LVB_LEADING_BYTE);
    EXPECT_EQ(cells[1].Attributes & (COMMON_LVB_LEADING_BYTE | COMMON_LVB_TRAILING_BYTE), COMMON_LVB_TRAILING_BYTE);
    EXPECT_EQ(cells[2].Char.UnicodeChar, u'z');
    CONSOLE_CURSOR_INFO cursor {};
    ASSERT_TRUE(GetConsoleCursorInfo(m_output, &cursor));
    EXPECT_FALSE(cursor.bVisible);
}
}

namespace
{
std::atomic<int> g_ctrlEvents[2];

BOOL CountCtrlEvent(DWORD ctrlType)
{
    ++g_ctrlEvents[ctrlType];
    return TRUE;
}

// An installed handler takes Ctrl+C (SIGINT) and Ctrl+Break (SIGHUP) and the process lives on; removing an
// unknown handler fails.
TEST(ConsoleCtrlHandler, HandlerTakesBothEventsAndTheProcessSurvives)
{
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
    ASSERT_TRUE(SetConsoleCtrlHandler(&CountCtrlEvent, TRUE));
    kill(getpid(), SIGINT);
    kill(getpid(), SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((g_ctrlEvents[CTRL_C_EVENT] == 0 || g_ctrlEvents[CTRL_BREAK_EVENT] == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_ctrlEvents[CTRL_C_EVENT], 1);
    EXPECT_EQ(g_ctrlEvents[CTRL_BREAK_EVENT], 1);
    EXPECT_TRUE(SetConsoleCtrlHandler(&CountCtrlEvent, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(&CountCtrlEvent, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
}
