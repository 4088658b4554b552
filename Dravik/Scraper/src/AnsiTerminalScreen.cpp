/*
 * Turns screen operations into ANSI escape sequences and UTF-8 text, appended to a buffer the
 * caller lends. Begin has to come first, since it sets the buffer and the caller's length
 * variable, which the other calls then read or advance in place. Output can be tried and withdrawn
 * through Mark and Rollback.
 */
#include "TerminalScreen.h"

#include <cstdio>
#include <cstring>

namespace
{
// The cursor sequence for a position; its length is the cost of a move.
int FormatMove(char (&text)[24], int row, int column)
{
    // Rows and columns count from 0 here but from 1 in the sequence: row 9, column 0 gives
    // ESC[10;1H, 7 bytes.
    return std::snprintf(text, sizeof text, "\033[%d;%dH", row + 1, column + 1);
}
}

void AnsiTerminalScreen::Begin(char* buffer, DWORD* length)
{
    m_buffer = buffer;
    m_length = length;
    // Append copies without looking at this limit, so whatever is written between two IsFull
    // checks must fit in the reserve. A buffer no larger than the reserve counts as full from the
    // start.
    m_limit = *length > kReserve ? *length - kReserve : 0;
    *m_length = 0;
    Mark();
}

bool AnsiTerminalScreen::IsFull() const
{
    return *m_length >= m_limit;
}

void AnsiTerminalScreen::Mark()
{
    m_mark = *m_length;
}

// Only the length goes back; there is a single mark, so a later Mark replaces the earlier one.
void AnsiTerminalScreen::Rollback()
{
    *m_length = m_mark;
}

DWORD AnsiTerminalScreen::SinceMark() const
{
    return *m_length - m_mark;
}

DWORD AnsiTerminalScreen::CostOfMove(int fromRow, int fromColumn, int toRow, int toColumn) const
{
    if (fromRow == toRow && fromColumn == toColumn)
        return 0;
    char text[24];
    return static_cast<DWORD>(FormatMove(text, toRow, toColumn));
}

void AnsiTerminalScreen::PutChar(WCHAR character)
{
    // The console's cells hold characters of the Basic Multilingual Plane: one to three bytes each.
    char bytes[3];
    DWORD count;
    if (character < 0x80)
    {
        bytes[0] = static_cast<char>(character);
        count = 1;
    }
    else if (character < 0x800)
    {
        bytes[0] = static_cast<char>(0xC0 | character >> 6);
        bytes[1] = static_cast<char>(0x80 | (character & 0x3F));
        count = 2;
    }
    else if (character >= 0xD800 && character <= 0xDFFF)
    {
        // A surrogate half has no UTF-8 form of its own, so a pair comes out as two question
        // marks.
        bytes[0] = '?';
        count = 1;
    }
    else
    {
        // For example, 0x20AC becomes E2 82 AC.
        bytes[0] = static_cast<char>(0xE0 | character >> 12);
        bytes[1] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (character & 0x3F));
        count = 3;
    }
    Append(bytes, count);
}

void AnsiTerminalScreen::NewLine()
{
    AppendText("\r\n");
}

void AnsiTerminalScreen::AttributesOff(int flags)
{
    AppendAttributes(flags, "22", "25");
}

void AnsiTerminalScreen::AttributesOn(int flags)
{
    AppendAttributes(flags, "1", "5");
}

void AnsiTerminalScreen::SetColor(int colours)
{
    char text[24];
    // Bits 12-14 hold the foreground and bits 8-10 the background: 0x7100 gives 37;41.
    const int count = std::snprintf(text, sizeof text, "\033[%d;%dm", 30 + (colours >> 12 & 7), 40 + (colours >> 8 & 7));
    Append(text, static_cast<DWORD>(count));
}

void AnsiTerminalScreen::ClearScreen()
{
    AppendText("\033[2J");
}

void AnsiTerminalScreen::ShowCursor(bool visible)
{
    AppendText(visible ? "\033[?25h" : "\033[?25l");
}

void AnsiTerminalScreen::MoveCursor(int row, int column)
{
    char text[24];
    Append(text, static_cast<DWORD>(FormatMove(text, row, column)));
}

void AnsiTerminalScreen::Append(const char* bytes, DWORD count)
{
    std::memcpy(m_buffer + *m_length, bytes, count);
    *m_length += count;
}

void AnsiTerminalScreen::AppendText(const char* text)
{
    Append(text, static_cast<DWORD>(std::strlen(text)));
}

// Bit 1 selects bold and bit 4 blink; with neither set, count stays 0 and nothing is appended.
void AnsiTerminalScreen::AppendAttributes(int flags, const char* bold, const char* blink)
{
    char text[24];
    int count = 0;
    if ((flags & 1) && (flags & 4))
        count = std::snprintf(text, sizeof text, "\033[%s;%sm", bold, blink);
    else if (flags & 1)
        count = std::snprintf(text, sizeof text, "\033[%sm", bold);
    else if (flags & 4)
        count = std::snprintf(text, sizeof text, "\033[%sm", blink);
    Append(text, static_cast<DWORD>(count));
}
