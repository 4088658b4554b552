#pragma once
// The real scraper program between two pipes, as the session starts it (a session of its own), with a terminal
// emulator in the client's place that renders everything the scraper sends.

#include "WaitUntil.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <vterm.h>

class ScraperFixture : public ::testing::Test
{
protected:
    void TearDown() override;

    // Starts the scraper with the arguments (a command line without the program) and a client terminal of the
    // given size.
    void Start(const std::u16string& arguments, int columns = 80, int rows = 25);

    void Send(const std::string& bytes);
    static std::string Record(const INPUT_RECORD& record);
    static INPUT_RECORD KeyRecord(bool down, WORD virtualKey, char character, DWORD controlKeyState = 0);
    // Key-down and key-up records for each character, as the session turns typed text into keys.
    static std::string TypedKeys(const std::string& text);
    static std::string TextRecord(const std::string& text);
    static std::string SizeRecord(SHORT columns, SHORT rows);
    void CloseInput();

    // The exit code, once the scraper ended and its output is all read.
    DWORD ExitCode();
    // The client's screen, rows joined by line breaks, trailing blanks dropped.
    std::string Screen();
    // A terminal's screen in the form of Screen.
    static std::string ScreenText(VTerm* vt);
    bool WaitForScreen(const std::string& text);
    std::string Output();
    size_t OutputSize();
    // The client terminal's cell at a position.
    VTermScreenCell Cell(int row, int column);
    VTermPos Cursor();
    void ResizeClient(int columns, int rows);

private:
    void ReadOutput();

    HANDLE m_process = nullptr;
    HANDLE m_input = nullptr;
    HANDLE m_output = nullptr;
    std::thread m_reader;
    std::mutex m_lock;
    std::string m_raw;
    VTerm* m_vt = nullptr;
    VTermScreen* m_screen = nullptr;
};
