/*
 * Runs the scraper as a child process and plays its client. Send writes input records to one pipe,
 * while a reader thread drains the other into both a raw byte log and a libvterm terminal. The two
 * are updated under one lock, which the query methods take as well, so tests can poll while output
 * still arrives. Start comes before the other instance methods, and ExitCode joins the reader, so
 * what is queried afterwards is final.
 */
#include "ScraperFixture.h"

#include <cstring>

void ScraperFixture::TearDown()
{
    CloseInput();
    if (m_process != nullptr)
    {
        // A scraper that has already ended passes at once. One that is stuck is killed after ten
        // seconds, since the join below waits for the output pipe's write end to close.
        if (WaitForSingleObject(m_process, 10000) != WAIT_OBJECT_0)
            TerminateProcess(m_process, 1);
        CloseHandle(m_process);
    }
    // The join comes before the output handle and the terminal are released, because the reader
    // uses both until its loop returns.
    if (m_reader.joinable())
        m_reader.join();
    if (m_output != nullptr)
        CloseHandle(m_output);
    if (m_vt != nullptr)
        vterm_free(m_vt);
}

void ScraperFixture::Start(const std::u16string& arguments, int columns, int rows)
{
    // libvterm takes rows before columns, the reverse of this method's parameters. No lock is
    // needed here, as the reader thread does not run yet.
    m_vt = vterm_new(rows, columns);
    vterm_set_utf8(m_vt, 1);
    m_screen = vterm_obtain_screen(m_vt);
    vterm_screen_reset(m_screen, 1);

    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    ASSERT_TRUE(CreatePipe(&childInput, &m_input, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&m_output, &childOutput, nullptr, 0));
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childOutput;
    PROCESS_INFORMATION process {};
    // With no application name passed, CreateProcessW takes the program from the command line, so
    // the quotes keep a path with blanks whole. It also needs a writable buffer, hence data() on a
    // local string.
    std::u16string line = u"\"" + Utf8ToUtf16(SCRAPER_PROGRAM) + u"\"" + (arguments.empty() ? u"" : u" ") + arguments;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                               &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);
    CloseHandle(childInput);
    // While this process held its own copy of the write end, ReadFile would never report the end
    // of the output and joining the reader would hang.
    CloseHandle(childOutput);
    m_process = process.hProcess;
    m_reader = std::thread([this] { ReadOutput(); });
}

void ScraperFixture::ReadOutput()
{
    char buffer[4096];
    for (;;)
    {
        DWORD read = 0;
        if (!ReadFile(m_output, buffer, sizeof buffer, &read, nullptr) || read == 0)
            return;
        // Locked only after the blocking read, so queries are not held up while the scraper is
        // silent.
        std::lock_guard<std::mutex> lock(m_lock);
        m_raw.append(buffer, read);
        vterm_input_write(m_vt, buffer, read);
    }
}

void ScraperFixture::Send(const std::string& bytes)
{
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(m_input, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
}

std::string ScraperFixture::Record(const INPUT_RECORD& record)
{
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

INPUT_RECORD ScraperFixture::KeyRecord(bool down, WORD virtualKey, char character, DWORD controlKeyState)
{
    INPUT_RECORD record {};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    record.Event.KeyEvent.uChar.AsciiChar = character;
    record.Event.KeyEvent.dwControlKeyState = controlKeyState;
    return record;
}

std::string ScraperFixture::TypedKeys(const std::string& text)
{
    std::string records;
    for (const char c : text)
    {
        // Only Enter carries a virtual key code; other characters travel in the character field
        // alone. "a\r" becomes four records, down and up for each.
        const WORD key = c == '\r' ? VK_RETURN : 0;
        records += Record(KeyRecord(true, key, c)) + Record(KeyRecord(false, key, c));
    }
    return records;
}

std::string ScraperFixture::TextRecord(const std::string& text)
{
    char header[20] = {};
    const WORD type = 0xF000;
    // The header is 20 bytes: type at 0, text length at 2, filler from 4 to 19. The length has 16
    // bits, so the text may hold at most 65535 bytes; 27 bytes of text make a record of 47.
    const WORD count = static_cast<WORD>(text.size());
    std::memcpy(header, &type, 2);
    std::memcpy(header + 2, &count, 2);
    std::memset(header + 4, 0x5A, 16);
    return std::string(header, sizeof header) + text;
}

std::string ScraperFixture::SizeRecord(SHORT columns, SHORT rows)
{
    INPUT_RECORD record {};
    record.EventType = WINDOW_BUFFER_SIZE_EVENT;
    record.Event.WindowBufferSizeEvent.dwSize = {columns, rows};
    return Record(record);
}

void ScraperFixture::CloseInput()
{
    // Cleared after closing, so a test may close the input itself and TearDown can call this
    // again.
    if (m_input != nullptr)
    {
        CloseHandle(m_input);
        m_input = nullptr;
    }
}

DWORD ScraperFixture::ExitCode()
{
    EXPECT_EQ(WaitForSingleObject(m_process, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    if (m_reader.joinable())
        m_reader.join();
    return code;
}

std::string ScraperFixture::Screen()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return ScreenText(m_vt);
}

// Takes no lock itself: Screen holds it for the shared terminal, and a test's private terminal
// needs none.
std::string ScraperFixture::ScreenText(VTerm* vt)
{
    VTermScreen* const screen = vterm_obtain_screen(vt);
    int rows = 0;
    int columns = 0;
    vterm_get_size(vt, &rows, &columns);
    std::string text;
    for (int row = 0; row < rows; ++row)
    {
        std::string line;
        for (int column = 0; column < columns; ++column)
        {
            VTermScreenCell cell;
            vterm_screen_get_cell(screen, VTermPos {row, column}, &cell);
            // The right half of a double-width character has no character of its own.
            if (cell.chars[0] == static_cast<uint32_t>(-1))
                continue;
            // A cell never written holds no character and counts as a blank, which keeps later
            // text in its column.
            if (cell.chars[0] == 0)
                line += ' ';
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
                line += Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(cell.chars[i])));
        }
        // For "ab  " the search gives 1 and the erase starts at 2. In an all-blank row it gives
        // npos, which wraps to 0 when incremented, so the whole row goes.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

bool ScraperFixture::WaitForScreen(const std::string& text)
{
    return WaitUntil([&] { return Screen().find(text) != std::string::npos; });
}

std::string ScraperFixture::Output()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_raw;
}

size_t ScraperFixture::OutputSize()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_raw.size();
}

VTermScreenCell ScraperFixture::Cell(int row, int column)
{
    std::lock_guard<std::mutex> lock(m_lock);
    VTermScreenCell cell;
    vterm_screen_get_cell(m_screen, VTermPos {row, column}, &cell);
    return cell;
}

VTermPos ScraperFixture::Cursor()
{
    std::lock_guard<std::mutex> lock(m_lock);
    VTermPos position;
    // Positions count from zero, so the sequence "\033[1;9H" shows up here as row 0, column 8.
    vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &position);
    return position;
}

// Changes only the client's terminal; the scraper learns of a new size through a SizeRecord sent
// separately.
void ScraperFixture::ResizeClient(int columns, int rows)
{
    std::lock_guard<std::mutex> lock(m_lock);
    vterm_set_size(m_vt, rows, columns);
}
