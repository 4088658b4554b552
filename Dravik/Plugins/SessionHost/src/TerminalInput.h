#pragma once
// Console input records from the bytes a client types on a pseudo-terminal: each byte is a key press (with the
// Shift, Ctrl and Alt presses its character needs), the raw-key form 0xFF, modifiers, virtual key sends any key,
// and in mouse mode X10 reports become mouse clicks.

#include "Win32/Console.h"
#include "Win32/Types.h"

#include <string>

class TerminalInputTranslator
{
public:
    virtual ~TerminalInputTranslator() = default;
    virtual void SetMouseMode(int mode) = 0;
    // The records of one UTF-16 unit into the array (room for 32); their number.
    virtual int TranslateWide(WCHAR unit, INPUT_RECORD* records, int countLeft) = 0;
    // The records of one byte into the array (room for 32); countLeft is the number of bytes left in the client's
    // data, this one included. Their number.
    virtual int Translate(BYTE byte, INPUT_RECORD* records, int countLeft) = 0;
};

class AnsiInputTranslator : public TerminalInputTranslator
{
public:
    void SetMouseMode(int mode) override;
    int TranslateWide(WCHAR unit, INPUT_RECORD* records, int countLeft) override;
    int Translate(BYTE byte, INPUT_RECORD* records, int countLeft) override;

private:
    enum State : DWORD
    {
        Ground = 0,
        AfterRawKeyPrefix = 1,
        AfterModifiers = 2,
        AfterEscape = 3,
        AfterEscapeBracket = 4,
        InMouseReport = 5,
    };

    // The key code of a typed character: VkKeyScanW's word, or a press without modifiers where the layout has
    // no key for it (characters beyond ASCII among them).
    static WORD KeyCodeFor(WCHAR character);
    // The records of one key press: modifier presses, the key down and up, modifier releases.
    static int AddKeyPress(WORD keyCode, WCHAR character, bool wide, INPUT_RECORD* records);
    static int AddMouseClick(const std::string& report, INPUT_RECORD* records);

    State m_state = Ground;
    WORD m_keyCode = 0;
    int m_mouseMode = 0;
    std::string m_mouseReport;
};
