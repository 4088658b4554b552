#pragma once
// The screen model of the scraper: the console's window as it is now and as the client's terminal was last
// brought to show it. Each pass reads the console and writes only the cells that changed, with the colours and
// cursor moves they need, into the caller's buffers; a pass may fill several buffers.

#include "TerminalScreen.h"

#include "Core/VCriticalSection.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Console.h"
#include "Win32/Types.h"

#include <vector>

class ScreenBuffer
{
public:
    // Reads the console's state at once: a failure leaves its message in the last error for the caller's check.
    ScreenBuffer(HANDLE consoleOutput, SHORT columns, SHORT rows, bool forceWholeWindow);
    virtual ~ScreenBuffer();
    ScreenBuffer(const ScreenBuffer&) = delete;
    ScreenBuffer& operator=(const ScreenBuffer&) = delete;

    // Any thread: the size the console is brought to at the start of the next pass. A dimension of 0 or less
    // keeps the console's current one.
    virtual void SetSize(SHORT columns, SHORT rows);
    // The next part of the current pass (a new pass when the last one is complete) into the buffer; the length
    // holds its capacity on entry and the bytes written after. False when a console call failed.
    virtual bool GetChanges(char* buffer, DWORD& length);
    virtual bool IsPassComplete() const;

    // Brings the console to the size last asked for now rather than at the next pass (which then finds nothing
    // pending): the program started next sees its terminal's size from the start. False when a console call
    // failed.
    bool ApplyResize();

    DWORD GetLastErrorCode() const { return m_lastError; }
    VReportMessageParams& GetLastErrorMessage() { return m_lastMessage; }

private:
    enum PassState
    {
        Clear,
        Read,
        Diff,
        Complete
    };

    bool ReadScreen(SHORT& columns, SHORT& rows);
    bool ReadCells(SHORT columns, SHORT rows);
    void AllocateCells(SHORT columns, SHORT rows);
    void ResetTerminal();
    bool CellChanged(size_t index, SHORT column, SHORT columns) const;
    void EmitCell(size_t index);
    void MarkHere();
    void RollbackToMark();
    // Records a failed console call: the message with the system's text for the error as its first insert.
    void RecordError(DWORD messageId);

    DWORD m_lastError = 0;
    VReportMessageParams m_lastMessage;
    const HANDLE m_output;
    const bool m_forceWholeWindow;
    AnsiTerminalScreen m_encoder;
    SHORT m_requestedColumns = 0;
    SHORT m_requestedRows = 0;
    VCriticalSection* const m_lock;
    SHORT m_pendingColumns = 0;
    SHORT m_pendingRows = 0;
    bool m_resizePending = false;
    CONSOLE_SCREEN_BUFFER_INFO m_sent {};
    CONSOLE_SCREEN_BUFFER_INFO m_current {};
    CONSOLE_CURSOR_INFO m_sentCursor {25, TRUE};
    CONSOLE_CURSOR_INFO m_currentCursor {25, TRUE};
    std::vector<CHAR_INFO> m_previousCells;
    std::vector<CHAR_INFO> m_currentCells;
    PassState m_state = Clear;
    // The rows of the window read in the current pass (the others have not changed since the last); all of them
    // after the arrays were made anew.
    SHORT m_changedTop = 0;
    SHORT m_changedBottom = -1;
    bool m_readAll = true;
    SHORT m_scanRow = 0;
    SHORT m_scanColumn = 0;
    bool m_moveNeeded = true;
    WORD m_pen = 0xFFFF;
    WORD m_markPen = 0xFFFF;
};
