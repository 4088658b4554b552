#pragma once
// The hidden console: a pseudo-terminal whose screen a terminal emulator keeps. A process's first open of
// "CONIN$" or "CONOUT$" (CreateFileW) makes it; a session leader without a terminal takes its slave as its
// controlling terminal, and a child started with console handles as its standard streams gets the slave (and,
// when no session owns the terminal yet, a session of its own with the terminal as its controlling one).
//
// Where this differs from Windows:
// - The screen buffer has no scroll-back: programs draw on a terminal, so the buffer is the window. A buffer size
//   larger than the window only adds blank rows and columns to what is read back.
// - Input records become the bytes a terminal would send: a key-down carrying a character writes that character
//   (repeat count times), other key-downs write the key's escape sequence as the terminal's modes ask (cursor-key
//   mode included); key-ups write nothing; mouse records reach the program only when it asked for mouse reports.
// - ENABLE_PROCESSED_INPUT is the terminal's ISIG, ENABLE_LINE_INPUT its ICANON, ENABLE_ECHO_INPUT its ECHO.
// - CTRL_C_EVENT is SIGINT to the terminal's foreground process group; CTRL_BREAK_EVENT is SIGHUP to the
//   foreground group and the session leader's group. The process group argument is not used.
// - Narrow text is UTF-8. ReadConsoleOutputA gives a character outside ASCII as '?'; ReadConsoleOutputW gives
//   the UTF-16 unit. A double-width character fills two cells: the first carries COMMON_LVB_LEADING_BYTE and the
//   character, the second COMMON_LVB_TRAILING_BYTE and a blank.
// - Cells carry 16 colours; bold is FOREGROUND_INTENSITY and blink BACKGROUND_INTENSITY.
// - NotifyConsoleScreenChange, NotifyConsoleScreenChangeCall and GetConsoleChangedRows are the layer's own: a
//   reader of the screen waits for the program's changes instead of polling, may take a small change on the
//   console's own thread, and reads again only the rows that changed.

#include "Win32/Types.h"

struct COORD
{
    SHORT X;
    SHORT Y;
};

struct SMALL_RECT
{
    SHORT Left;
    SHORT Top;
    SHORT Right;
    SHORT Bottom;
};
using PSMALL_RECT = SMALL_RECT*;

struct CONSOLE_SCREEN_BUFFER_INFO
{
    COORD dwSize;
    COORD dwCursorPosition;
    WORD wAttributes;
    SMALL_RECT srWindow;
    COORD dwMaximumWindowSize;
};
using PCONSOLE_SCREEN_BUFFER_INFO = CONSOLE_SCREEN_BUFFER_INFO*;

struct CONSOLE_CURSOR_INFO
{
    DWORD dwSize;
    BOOL bVisible;
};
using PCONSOLE_CURSOR_INFO = CONSOLE_CURSOR_INFO*;

struct CHAR_INFO
{
    union
    {
        WCHAR UnicodeChar;
        CHAR AsciiChar;
    } Char;
    WORD Attributes;
};
using PCHAR_INFO = CHAR_INFO*;

struct KEY_EVENT_RECORD
{
    BOOL bKeyDown;
    WORD wRepeatCount;
    WORD wVirtualKeyCode;
    WORD wVirtualScanCode;
    union
    {
        WCHAR UnicodeChar;
        CHAR AsciiChar;
    } uChar;
    DWORD dwControlKeyState;
};

struct MOUSE_EVENT_RECORD
{
    COORD dwMousePosition;
    DWORD dwButtonState;
    DWORD dwControlKeyState;
    DWORD dwEventFlags;
};

struct WINDOW_BUFFER_SIZE_RECORD
{
    COORD dwSize;
};

struct INPUT_RECORD
{
    WORD EventType;
    union
    {
        KEY_EVENT_RECORD KeyEvent;
        MOUSE_EVENT_RECORD MouseEvent;
        WINDOW_BUFFER_SIZE_RECORD WindowBufferSizeEvent;
    } Event;
};
using PINPUT_RECORD = INPUT_RECORD*;
static_assert(sizeof(INPUT_RECORD) == 20, "console input records travel as 20-byte records");

#define KEY_EVENT 0x0001
#define MOUSE_EVENT 0x0002
#define WINDOW_BUFFER_SIZE_EVENT 0x0004

#define RIGHT_ALT_PRESSED 0x0001u
#define LEFT_ALT_PRESSED 0x0002u
#define RIGHT_CTRL_PRESSED 0x0004u
#define LEFT_CTRL_PRESSED 0x0008u
#define SHIFT_PRESSED 0x0010u
#define ENHANCED_KEY 0x0100u

#define FROM_LEFT_1ST_BUTTON_PRESSED 0x0001u
#define RIGHTMOST_BUTTON_PRESSED 0x0002u
#define FROM_LEFT_2ND_BUTTON_PRESSED 0x0004u
#define MOUSE_MOVED 0x0001u

#define FOREGROUND_BLUE 0x0001
#define FOREGROUND_GREEN 0x0002
#define FOREGROUND_RED 0x0004
#define FOREGROUND_INTENSITY 0x0008
#define BACKGROUND_BLUE 0x0010
#define BACKGROUND_GREEN 0x0020
#define BACKGROUND_RED 0x0040
#define BACKGROUND_INTENSITY 0x0080
#define COMMON_LVB_LEADING_BYTE 0x0100
#define COMMON_LVB_TRAILING_BYTE 0x0200

#define ENABLE_PROCESSED_INPUT 0x0001u
#define ENABLE_LINE_INPUT 0x0002u
#define ENABLE_ECHO_INPUT 0x0004u
#define ENABLE_PROCESSED_OUTPUT 0x0001u
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x0002u

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

BOOL GetConsoleMode(HANDLE console, LPDWORD mode);
BOOL SetConsoleMode(HANDLE console, DWORD mode);
BOOL WriteConsoleInputA(HANDLE input, const INPUT_RECORD* records, DWORD count, LPDWORD written);
BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD processGroupId);
// Handlers run on a thread of their own, the last added first; when none answers TRUE the process ends as the
// signal would end it. SetConsoleCtrlHandler(nullptr, TRUE) ignores Ctrl+C in this process, FALSE restores its
// normal processing; a started program always begins with the normal processing.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
// Detaches the process from its console; the console ends when its last handle is closed.
BOOL FreeConsole();

BOOL GetConsoleScreenBufferInfo(HANDLE output, PCONSOLE_SCREEN_BUFFER_INFO info);
BOOL GetConsoleCursorInfo(HANDLE output, PCONSOLE_CURSOR_INFO info);
// Sets the event (the console keeps a handle of its own on it) whenever the program's output has changed the
// screen or the cursor, from now until the console ends; text written into the screen from outside the program
// and sizing do not set it, nor does the program's end (its process handle tells that). A later call replaces the
// event; a null event ends the notification.
BOOL NotifyConsoleScreenChange(HANDLE output, HANDLE event);
// The function is called on the console's own thread, with none of the console's locks held, each time program
// output of the bytes given reached the console; when it answers TRUE it took the change itself and the event of
// NotifyConsoleScreenChange is not set for it. Output that a look at the screen took in before the console's thread
// read it is told by the event alone, so a reader may not count on the function for every byte. After a call with
// a null function returns, the function is no longer running nor called again.
using PCONSOLE_CHANGE_ROUTINE = BOOL (*)(void* context, DWORD bytes);
BOOL NotifyConsoleScreenChangeCall(HANDLE output, PCONSOLE_CHANGE_ROUTINE call, void* context);
// The rows of the window whose cells changed since the last call, whoever changed them (the program, text written
// into the screen, a resize), top and bottom inclusive; top > bottom when none did. The first call gives the whole
// window. A reader that keeps what it read of the screen reads these rows again, and no others.
BOOL GetConsoleChangedRows(HANDLE output, SHORT* top, SHORT* bottom);
BOOL SetConsoleCursorPosition(HANDLE output, COORD position);
// The region is clipped to the buffer and written back as read.
BOOL ReadConsoleOutputA(HANDLE output, PCHAR_INFO buffer, COORD bufferSize, COORD bufferCoord, PSMALL_RECT region);
BOOL ReadConsoleOutputW(HANDLE output, PCHAR_INFO buffer, COORD bufferSize, COORD bufferCoord, PSMALL_RECT region);
BOOL ReadConsoleOutputCharacterA(HANDLE output, LPSTR characters, DWORD length, COORD readCoord, LPDWORD read);
// Writes into the screen from the coordinate on, wrapping at the end of each row and stopping at the end of the
// buffer; the program on the terminal does not see it.
BOOL WriteConsoleOutputCharacterA(HANDLE output, const char* characters, DWORD length, COORD writeCoord,
                                  LPDWORD written);
// A fixed size: the terminal never grows beyond it.
COORD GetLargestConsoleWindowSize(HANDLE output);
// The buffer may not be smaller than the window (ERROR_INVALID_PARAMETER).
BOOL SetConsoleScreenBufferSize(HANDLE output, COORD size);
// Sets the window, which is the terminal's size (the program is told by SIGWINCH); it must fit in the buffer.
BOOL SetConsoleWindowInfo(HANDLE output, BOOL absolute, const SMALL_RECT* window);
