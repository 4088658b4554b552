#pragma once
// The terminal-side encoder of screen changes: a caller's output buffer filled with the sequences that bring a
// terminal's screen, colours and cursor to what the console shows. A mark and a rollback let the caller write
// bytes tentatively and take them back.

#include "Win32/Types.h"

class TerminalScreen
{
public:
    virtual ~TerminalScreen() = default;

    // Writes into the buffer from its start; the counter holds the capacity on entry and the bytes written after.
    virtual void Begin(char* buffer, DWORD* length) = 0;
    virtual bool IsFull() const = 0;
    virtual void Mark() = 0;
    virtual void Rollback() = 0;
    virtual DWORD SinceMark() const = 0;
    // The bytes MoveCursor to the target would write (0 when the cursor is there already); writes nothing.
    virtual DWORD CostOfMove(int fromRow, int fromColumn, int toRow, int toColumn) const = 0;
    virtual void PutChar(WCHAR character) = 0;
    virtual void NewLine() = 0;
    // Flags: 1 bold (the console's foreground intensity), 4 blink (its background intensity).
    virtual void AttributesOff(int flags) = 0;
    virtual void AttributesOn(int flags) = 0;
    // Colour numbers packed as foreground in bits 12 to 14 and background in bits 8 to 10.
    virtual void SetColor(int colours) = 0;
    virtual void ClearScreen() = 0;
    virtual void ShowCursor(bool visible) = 0;
    virtual void MoveCursor(int row, int column) = 0;
};

// ANSI (ECMA-48) sequences, characters in UTF-8.
class AnsiTerminalScreen : public TerminalScreen
{
public:
    // Bytes kept free above the limit: a cell's sequences (colours, both attributes, a three-byte character) and
    // a cursor move always fit once the limit was not yet reached.
    static constexpr DWORD kReserve = 32;

    void Begin(char* buffer, DWORD* length) override;
    bool IsFull() const override;
    void Mark() override;
    void Rollback() override;
    DWORD SinceMark() const override;
    DWORD CostOfMove(int fromRow, int fromColumn, int toRow, int toColumn) const override;
    void PutChar(WCHAR character) override;
    void NewLine() override;
    void AttributesOff(int flags) override;
    void AttributesOn(int flags) override;
    void SetColor(int colours) override;
    void ClearScreen() override;
    void ShowCursor(bool visible) override;
    void MoveCursor(int row, int column) override;

private:
    void Append(const char* bytes, DWORD count);
    void AppendText(const char* text);
    void AppendAttributes(int flags, const char* bold, const char* blink);

    char* m_buffer = nullptr;
    DWORD m_limit = 0;
    DWORD* m_length = nullptr;
    DWORD m_mark = 0;
};
