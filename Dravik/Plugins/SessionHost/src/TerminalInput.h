#pragma once
// Console input records from the bytes a client types on a pseudo-terminal.

#include "Win32/Console.h"
#include "Win32/Types.h"

class TerminalInputTranslator
{
public:
    virtual ~TerminalInputTranslator() = default;
    virtual void SetMouseMode(int mode) = 0;
    virtual int TranslateWide(WCHAR unit, INPUT_RECORD* records, int countLeft) = 0;
    virtual int Translate(BYTE byte, INPUT_RECORD* records, int countLeft) = 0;
};

class AnsiInputTranslator : public TerminalInputTranslator
{
public:
    void SetMouseMode(int mode) override;
    int TranslateWide(WCHAR unit, INPUT_RECORD* records, int countLeft) override;
    int Translate(BYTE byte, INPUT_RECORD* records, int countLeft) override;
};
