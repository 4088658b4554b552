#include "ScreenBuffer.h"

#include "ScraperMessages.h"

#include "Core/VSynchLock.h"

#include "Win32/Win32.h"

#include <algorithm>
#include <cstdint>

namespace
{
constexpr WORD kPlainAttributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
constexpr WORD kColourBits = 0x0077;

// The console numbers blue 1 and red 4, the terminal red 1 and blue 4.
int AnsiColour(WORD consoleBits)
{
    return (consoleBits & FOREGROUND_RED ? 1 : 0) | (consoleBits & FOREGROUND_GREEN ? 2 : 0) |
           (consoleBits & FOREGROUND_BLUE ? 4 : 0);
}

SHORT Width(const SMALL_RECT& window)
{
    return static_cast<SHORT>(window.Right - window.Left + 1);
}

SHORT Height(const SMALL_RECT& window)
{
    return static_cast<SHORT>(window.Bottom - window.Top + 1);
}
}

ScreenBuffer::ScreenBuffer(HANDLE consoleOutput, SHORT columns, SHORT rows, bool forceWholeWindow)
    : m_output(consoleOutput), m_forceWholeWindow(forceWholeWindow), m_lock(new VCriticalSection)
{
    if (!GetConsoleScreenBufferInfo(m_output, &m_sent))
        RecordError(MSG_SCRAPER_SCREEN_INFO_FAILED);
    m_current = m_sent;
    // A position the terminal can never be at: the first pass always places the cursor.
    m_sent.dwCursorPosition = m_sent.dwSize;
    SetSize(columns, rows);
}

ScreenBuffer::~ScreenBuffer()
{
    m_lock->Release();
}

void ScreenBuffer::SetSize(SHORT columns, SHORT rows)
{
    VSynchLock lock(m_lock);
    m_pendingColumns = columns;
    m_pendingRows = rows;
    m_resizePending = true;
}

bool ScreenBuffer::IsPassComplete() const
{
    return m_state == Complete;
}

bool ScreenBuffer::GetChanges(char* buffer, DWORD& length)
{
    if (m_state == Complete)
        m_state = Read;
    SHORT columns = Width(m_current.srWindow);
    SHORT rows = Height(m_current.srWindow);
    m_encoder.Begin(buffer, &length);
    m_markPen = m_pen;
    if (m_state == Clear)
    {
        ResetTerminal();
        MarkHere();
        m_state = Read;
    }
    if (m_state == Read)
    {
        if (!ReadScreen(columns, rows))
            return false;
        m_moveNeeded = true;
        m_scanRow = m_changedTop;
        m_scanColumn = 0;
        MarkHere();
        m_state = Diff;
    }

    const SHORT lastRow = std::min(rows, m_requestedRows);
    const SHORT lastColumn = std::min(columns, m_requestedColumns);
    COORD& terminal = m_sent.dwCursorPosition;
    // Rows outside the changed ones show what the terminal shows: starting and ending the scan at them writes what
    // a scan of the whole window would.
    const SHORT lastChanged = std::min<SHORT>(lastRow, static_cast<SHORT>(m_changedBottom + 1));
    for (; m_scanRow < lastChanged; ++m_scanRow, m_scanColumn = 0)
    {
        for (; m_scanColumn < lastColumn; ++m_scanColumn)
        {
            if (m_encoder.IsFull())
            {
                m_moveNeeded = true;
                RollbackToMark();
                if (m_encoder.IsFull())
                    return true;
            }
            const size_t index = static_cast<size_t>(m_scanRow) * static_cast<size_t>(columns) + m_scanColumn;
            // The right half of a double-width character is drawn by its left half.
            if (m_currentCells[index].Attributes & COMMON_LVB_TRAILING_BYTE)
                continue;
            const int width = m_currentCells[index].Attributes & COMMON_LVB_LEADING_BYTE ? 2 : 1;
            if (CellChanged(index, m_scanColumn, columns))
            {
                const DWORD cost = m_encoder.CostOfMove(terminal.Y, terminal.X, m_scanRow, m_scanColumn);
                // Unchanged cells written since the last change stay when they bring the cursor here for no more
                // bytes than a cursor sequence; a terminal cursor that is here already needs no sequence at all.
                if (m_moveNeeded || m_encoder.SinceMark() > cost)
                {
                    RollbackToMark();
                    if (cost != 0)
                        m_encoder.MoveCursor(m_scanRow, m_scanColumn);
                }
                EmitCell(index);
                MarkHere();
                terminal = {static_cast<SHORT>(m_scanColumn + width), m_scanRow};
                m_moveNeeded = false;
            }
            else if (!m_moveNeeded)
                EmitCell(index);
        }
        // A line end is only ever tentative; when the buffer is full the next row is reached by a cursor move.
        if (m_scanRow < lastRow - 1 && !m_encoder.IsFull())
            m_encoder.NewLine();
    }

    RollbackToMark();
    const COORD cursor = m_current.dwCursorPosition;
    if (terminal.X != cursor.X || terminal.Y != cursor.Y)
    {
        if (m_encoder.IsFull())
            return true;
        m_encoder.MoveCursor(cursor.Y, cursor.X);
    }
    // The terminal now shows this state, whether or not its cursor had to move; a stale window size here would
    // make every later pass start with a cleared screen.
    m_sent = m_current;
    if ((m_sentCursor.bVisible != FALSE) != (m_currentCursor.bVisible != FALSE))
    {
        if (m_encoder.IsFull())
            return true;
        m_encoder.ShowCursor(m_currentCursor.bVisible != FALSE);
        m_sentCursor = m_currentCursor;
    }
    // The rows read are now what the terminal shows; the others were already.
    const size_t from = static_cast<size_t>(m_changedTop) * static_cast<size_t>(columns);
    const size_t to = std::min(static_cast<size_t>(m_changedBottom + 1) * static_cast<size_t>(columns),
                               m_currentCells.size());
    if (from < to)
        std::copy(m_currentCells.begin() + static_cast<std::ptrdiff_t>(from),
                  m_currentCells.begin() + static_cast<std::ptrdiff_t>(to),
                  m_previousCells.begin() + static_cast<std::ptrdiff_t>(from));
    m_state = Complete;
    return true;
}

bool ScreenBuffer::ReadScreen(SHORT& columns, SHORT& rows)
{
    bool resizePending;
    {
        VSynchLock lock(m_lock);
        resizePending = m_resizePending;
    }
    if (resizePending)
    {
        if (!ApplyResize())
            return false;
        ResetTerminal();
    }
    if (!GetConsoleScreenBufferInfo(m_output, &m_current))
    {
        RecordError(MSG_SCRAPER_SCREEN_INFO_FAILED);
        return false;
    }
    columns = Width(m_current.srWindow);
    rows = Height(m_current.srWindow);
    if (columns != Width(m_sent.srWindow) || rows != Height(m_sent.srWindow))
    {
        ResetTerminal();
        AllocateCells(columns, rows);
    }
    if (!GetConsoleCursorInfo(m_output, &m_currentCursor))
    {
        RecordError(MSG_SCRAPER_CURSOR_INFO_FAILED);
        return false;
    }
    // Only the rows that changed since the last read are read again, unless the arrays are new.
    SHORT first = 0;
    SHORT last = static_cast<SHORT>(rows - 1);
    if (!GetConsoleChangedRows(m_output, &first, &last))
    {
        RecordError(MSG_SCRAPER_SCREEN_INFO_FAILED);
        return false;
    }
    if (m_readAll)
    {
        first = 0;
        last = static_cast<SHORT>(rows - 1);
        m_readAll = false;
    }
    m_changedTop = first;
    m_changedBottom = std::min<SHORT>(last, static_cast<SHORT>(rows - 1));
    return ReadCells(columns, rows);
}

bool ScreenBuffer::ReadCells(SHORT columns, SHORT rows)
{
    const COORD size {columns, rows};
    const SHORT left = m_current.srWindow.Left;
    const SHORT top = m_current.srWindow.Top;
    const SHORT end = static_cast<SHORT>(m_changedBottom + 1);
    // Row by row, unless the whole window is asked for in one read.
    const SHORT step = m_forceWholeWindow ? static_cast<SHORT>(std::max(end - m_changedTop, 1)) : 1;
    for (SHORT row = m_changedTop; row < end; row = static_cast<SHORT>(row + step))
    {
        SMALL_RECT region {left, static_cast<SHORT>(top + row), static_cast<SHORT>(left + columns - 1),
                           static_cast<SHORT>(top + row + step - 1)};
        const SMALL_RECT asked = region;
        if (!ReadConsoleOutputW(m_output, m_currentCells.data(), size, COORD {0, row}, &region))
        {
            RecordError(MSG_SCRAPER_READ_OUTPUT_FAILED);
            m_lastMessage.AddFormatted(u"%1!p!", static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(m_output)));
            m_lastMessage.AddFormatted(u"%1!u!", static_cast<DWORD>(size.X));
            m_lastMessage.AddFormatted(u"%1!u!", static_cast<DWORD>(size.Y));
            for (const SHORT edge : {asked.Left, asked.Top, asked.Right, asked.Bottom})
                m_lastMessage.AddFormatted(u"%1!u!", static_cast<DWORD>(static_cast<WORD>(edge)));
            return false;
        }
    }
    return true;
}

bool ScreenBuffer::ApplyResize()
{
    SHORT columns;
    SHORT rows;
    {
        VSynchLock lock(m_lock);
        columns = m_pendingColumns;
        rows = m_pendingRows;
        m_resizePending = false;
    }
    // The console as it is now: it may have been sized since the terminal was last brought up to date.
    CONSOLE_SCREEN_BUFFER_INFO console;
    if (!GetConsoleScreenBufferInfo(m_output, &console))
    {
        RecordError(MSG_SCRAPER_SCREEN_INFO_FAILED);
        return false;
    }
    // A size the client left open (or could not give) keeps the console's: the session goes on in that size.
    if (columns <= 0)
        columns = Width(console.srWindow);
    if (rows <= 0)
        rows = Height(console.srWindow);
    const COORD largest = GetLargestConsoleWindowSize(m_output);
    columns = std::min(columns, largest.X);
    rows = std::min(rows, largest.Y);
    m_requestedColumns = columns;
    m_requestedRows = rows;

    const COORD buffer = console.dwSize;
    if (buffer.X < columns || buffer.Y < rows)
    {
        const COORD larger {std::max(buffer.X, columns), std::max(buffer.Y, rows)};
        if (!SetConsoleScreenBufferSize(m_output, larger))
        {
            RecordError(MSG_SCRAPER_BUFFER_SIZE_FAILED);
            return false;
        }
    }
    const SMALL_RECT window {0, 0, static_cast<SHORT>(columns - 1), static_cast<SHORT>(rows - 1)};
    if (!SetConsoleWindowInfo(m_output, TRUE, &window))
    {
        RecordError(MSG_SCRAPER_WINDOW_INFO_FAILED);
        return false;
    }
    // No scroll-back: the buffer is exactly the window.
    if (buffer.X > columns || buffer.Y > rows)
    {
        if (!SetConsoleScreenBufferSize(m_output, COORD {columns, rows}))
        {
            RecordError(MSG_SCRAPER_BUFFER_SIZE_FAILED);
            return false;
        }
    }
    AllocateCells(columns, rows);
    return true;
}

void ScreenBuffer::AllocateCells(SHORT columns, SHORT rows)
{
    const size_t count = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    m_currentCells.assign(count, CHAR_INFO {});
    // Every reallocation comes with a reset of the terminal, which leaves it blank in the plain colours: only
    // the cells that differ from that are drawn again.
    CHAR_INFO blank {};
    blank.Char.UnicodeChar = u' ';
    blank.Attributes = kPlainAttributes;
    m_previousCells.assign(count, blank);
    m_readAll = true;
}

void ScreenBuffer::ResetTerminal()
{
    m_encoder.SetColor(AnsiColour(kPlainAttributes) << 12);
    m_encoder.AttributesOff(1 | 4);
    m_encoder.ClearScreen();
    m_pen = kPlainAttributes;
}

bool ScreenBuffer::CellChanged(size_t index, SHORT column, SHORT columns) const
{
    const auto differs = [this](size_t i) {
        return m_currentCells[i].Char.UnicodeChar != m_previousCells[i].Char.UnicodeChar ||
               m_currentCells[i].Attributes != m_previousCells[i].Attributes;
    };
    if (differs(index))
        return true;
    // A double-width character is written whole: a change of its right half draws it again.
    return (m_currentCells[index].Attributes & COMMON_LVB_LEADING_BYTE) && column + 1 < columns &&
           differs(index + 1);
}

void ScreenBuffer::EmitCell(size_t index)
{
    const CHAR_INFO& cell = m_currentCells[index];
    const WORD attributes = cell.Attributes;
    if ((attributes & kColourBits) != (m_pen & kColourBits))
        m_encoder.SetColor(AnsiColour(attributes) << 12 | AnsiColour(static_cast<WORD>(attributes >> 4)) << 8);
    if ((attributes ^ m_pen) & FOREGROUND_INTENSITY)
    {
        if (attributes & FOREGROUND_INTENSITY)
            m_encoder.AttributesOn(1);
        else
            m_encoder.AttributesOff(1);
    }
    if ((attributes ^ m_pen) & BACKGROUND_INTENSITY)
    {
        if (attributes & BACKGROUND_INTENSITY)
            m_encoder.AttributesOn(4);
        else
            m_encoder.AttributesOff(4);
    }
    m_encoder.PutChar(cell.Char.UnicodeChar == 0 ? u' ' : cell.Char.UnicodeChar);
    m_pen = attributes;
}

void ScreenBuffer::MarkHere()
{
    m_encoder.Mark();
    m_markPen = m_pen;
}

void ScreenBuffer::RollbackToMark()
{
    m_encoder.Rollback();
    m_pen = m_markPen;
}

void ScreenBuffer::RecordError(DWORD messageId)
{
    m_lastError = GetLastError();
    VReportMessageParams system(m_lastError);
    m_lastMessage = VReportMessageParams(messageId);
    m_lastMessage.AddString(system.GetTextOneLine());
}
