// Terminal input until the key translation is in place: typed bytes reach no console yet, and their window is
// granted back so the client never stalls.
#include "TerminalInput.h"

#include "SessionHost/SessionHostWin32.h"

void AnsiInputTranslator::SetMouseMode(int)
{
}

int AnsiInputTranslator::TranslateWide(WCHAR, INPUT_RECORD*, int)
{
    return 0;
}

int AnsiInputTranslator::Translate(BYTE, INPUT_RECORD*, int)
{
    return 0;
}

void SessionHostWin32::TranslateInput(const BYTE*, DWORD length)
{
    ConsumeWindow(length);
}

void SessionHostWin32::ApplyMouseMode()
{
}
