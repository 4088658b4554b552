/*
 * Turns what the client's terminal sends into console input records, so that a console program
 * sees key presses and mouse clicks. TranslateInput takes a packet, rewrites common cursor
 * sequences, feeds the translator byte by byte and writes the collected records to the program in
 * one go. The translator is a state machine whose state, half-built key code and mouse report
 * outlast a call, so a sequence may continue in the next packet. ApplyMouseMode decides from the
 * user's environment whether mouse reports are recognised.
 */
#include "TerminalInput.h"

#include "SessionHost/SessionHostWin32.h"

#include "Server/Logon/IUser.h"
#include "SSH2/IChannel.h"

#include "Win32/Keyboard.h"

#include <vector>

namespace
{
constexpr BYTE kEscape = 0x1B;
constexpr BYTE kRawKeyPrefix = 0xFF;
// A key code has the virtual key in its low byte and modifiers in its high byte, the layout
// VkKeyScanW returns: 0x0243 is Ctrl (0x02) with the C key (0x43).
constexpr WORD kCtrlC = 0x0243;
constexpr WORD kCtrlBreak = 0x0203;
constexpr WORD kEnhancedKeyBit = 0x4000;
// Room for the largest single result. A key press makes at most 8 records, three modifiers down
// and up plus the key itself, and Translate replays up to three presses, which is 24.
constexpr int kRecordRoom = 32;

// The modifiers of a key code's high byte, in the order they are pressed.
struct Modifier
{
    WORD keyCodeBit;
    WORD virtualKey;
    DWORD controlState;
};
constexpr Modifier kModifiers[] = {
    {0x0100, VK_SHIFT, SHIFT_PRESSED},
    {0x0200, VK_CONTROL, RIGHT_CTRL_PRESSED},
    {0x0400, VK_MENU, RIGHT_ALT_PRESSED},
};

// Builds one key event. The character goes into the Unicode or the ANSI member of the same union,
// so wide has to match the form in which the character was received.
INPUT_RECORD KeyRecord(bool down, WORD virtualKey, WCHAR character, bool wide, DWORD controlState)
{
    INPUT_RECORD record {};
    record.EventType = KEY_EVENT;
    KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    key.bKeyDown = down ? TRUE : FALSE;
    key.wRepeatCount = 1;
    key.wVirtualKeyCode = virtualKey;
    key.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC));
    if (wide)
        key.uChar.UnicodeChar = character;
    else
        key.uChar.AsciiChar = static_cast<CHAR>(character);
    key.dwControlKeyState = controlState;
    return record;
}

// The character a raw key types: the key's own, and Ctrl+Break's control character.
WCHAR RawKeyCharacter(WORD keyCode, bool breakCharacter)
{
    if (breakCharacter && keyCode == kCtrlBreak)
        return 3;
    return static_cast<WCHAR>(MapVirtualKeyW(keyCode, MAPVK_VK_TO_CHAR) & 0xFF);
}
}

void AnsiInputTranslator::SetMouseMode(int mode)
{
    m_mouseMode = mode;
}

// Returns 0 for characters from 0x80 up and for those no key types; the press then carries the
// character alone.
WORD AnsiInputTranslator::KeyCodeFor(WCHAR character)
{
    if (character >= 0x80)
        return 0;
    const SHORT keyCode = VkKeyScanW(character);
    return keyCode == -1 ? 0 : static_cast<WORD>(keyCode);
}

// Writes modifiers down, key down, key up, modifiers up in reverse, and returns the number of
// records. For 0x0243 that is 4: Ctrl down, C down, C up, Ctrl up. The caller must leave room for
// 8.
int AnsiInputTranslator::AddKeyPress(WORD keyCode, WCHAR character, bool wide, INPUT_RECORD* records)
{
    int count = 0;
    DWORD state = 0;
    for (const Modifier& modifier : kModifiers)
        if (keyCode & modifier.keyCodeBit)
        {
            state |= modifier.controlState;
            records[count++] = KeyRecord(true, modifier.virtualKey, 0, wide, state);
        }
    const WORD virtualKey = keyCode & 0xFF;
    const DWORD keyState = state | (keyCode & kEnhancedKeyBit ? ENHANCED_KEY : 0);
    records[count++] = KeyRecord(true, virtualKey, character, wide, keyState);
    records[count++] = KeyRecord(false, virtualKey, character, wide, keyState);
    for (auto it = std::rbegin(kModifiers); it != std::rend(kModifiers); ++it)
        if (keyCode & it->keyCodeBit)
        {
            // Cleared before the record is made, so that a modifier's release no longer shows it
            // as held.
            state &= ~it->controlState;
            records[count++] = KeyRecord(false, it->virtualKey, 0, wide, state);
        }
    return count;
}

// Makes a press and a release from the three bytes after ESC [ M. Each coordinate is sent as its
// zero-based value plus 33: bytes 32, 43, 38 mean the left button at column 10, row 5.
int AnsiInputTranslator::AddMouseClick(const std::string& report, INPUT_RECORD* records)
{
    const BYTE button = static_cast<BYTE>(report[0]);
    DWORD pressed = 0;
    if (button == 32)
        pressed = FROM_LEFT_1ST_BUTTON_PRESSED;
    else if (button == 33)
        pressed = FROM_LEFT_2ND_BUTTON_PRESSED;
    else if (button == 34)
        pressed = RIGHTMOST_BUTTON_PRESSED;
    // The mode that ApplyMouseMode switches on reports presses only, so the release has to be made
    // up here.
    for (int i = 0; i < 2; ++i)
    {
        records[i] = INPUT_RECORD {};
        records[i].EventType = MOUSE_EVENT;
        MOUSE_EVENT_RECORD& mouse = records[i].Event.MouseEvent;
        mouse.dwMousePosition.X = static_cast<SHORT>(static_cast<signed char>(report[1]) - 33);
        mouse.dwMousePosition.Y = static_cast<SHORT>(static_cast<signed char>(report[2]) - 33);
        mouse.dwButtonState = i == 0 ? pressed : 0;
    }
    return 2;
}

int AnsiInputTranslator::Translate(BYTE byte, INPUT_RECORD* records, int countLeft)
{
    switch (m_state)
    {
    case Ground:
        if (byte == kRawKeyPrefix)
        {
            m_state = AfterRawKeyPrefix;
            return 0;
        }
        // An Escape is held back only in mouse mode and only when more bytes follow in the packet.
        // As the last byte it is taken for the Escape key itself and sent at once.
        if (byte == kEscape && m_mouseMode >= 1 && countLeft > 1)
        {
            m_state = AfterEscape;
            return 0;
        }
        // More than one key types character 3, Ctrl+Break among them, so the C key is fixed here
        // instead of being looked up.
        if (byte == 3)
            return AddKeyPress(kCtrlC, 3, false, records);
        return AddKeyPress(KeyCodeFor(byte), byte, false, records);
    case AfterRawKeyPrefix:
        // A raw key is the prefix, the high byte and the low byte: FF 02 43 gives 0x0243.
        m_keyCode = static_cast<WORD>(byte << 8);
        m_state = AfterModifiers;
        return 0;
    case AfterModifiers:
        m_keyCode |= byte;
        m_state = Ground;
        return AddKeyPress(m_keyCode, RawKeyCharacter(m_keyCode, true), false, records);
    case AfterEscape:
        if (byte == '[')
        {
            m_state = AfterEscapeBracket;
            return 0;
        }
        m_state = Ground;
        if (byte == kEscape)
            return AddKeyPress(KeyCodeFor(kEscape), kEscape, false, records);
        {
            // No mouse report after all, so the Escape held back is sent first and then the byte
            // that followed it.
            const int count = AddKeyPress(KeyCodeFor(kEscape), kEscape, false, records);
            return count + AddKeyPress(KeyCodeFor(byte), byte, false, records + count);
        }
    case AfterEscapeBracket:
        m_state = Ground;
        if (byte == 'M')
        {
            m_state = InMouseReport;
            return 0;
        }
        {
            int count = AddKeyPress(KeyCodeFor(kEscape), kEscape, false, records);
            count += AddKeyPress(KeyCodeFor('['), '[', false, records + count);
            return count + AddKeyPress(KeyCodeFor(byte), byte, false, records + count);
        }
    case InMouseReport:
        m_mouseReport += static_cast<char>(byte);
        if (m_mouseReport.size() < 3)
            return 0;
        {
            const int count = AddMouseClick(m_mouseReport, records);
            // Emptied for the next report, whose bytes are counted from zero again.
            m_mouseReport.clear();
            m_state = Ground;
            return count;
        }
    }
    return 0;
}

// The same raw-key steps for UTF-16 units, with 0xFFFF as the prefix. Mouse reports are not looked
// for here, and Ctrl+Break gets no special character.
int AnsiInputTranslator::TranslateWide(WCHAR unit, INPUT_RECORD* records, int)
{
    switch (m_state)
    {
    case AfterRawKeyPrefix:
        m_keyCode = static_cast<WORD>((unit & 0xFF) << 8);
        m_state = AfterModifiers;
        return 0;
    case AfterModifiers:
        m_keyCode |= unit & 0xFF;
        m_state = Ground;
        return AddKeyPress(m_keyCode, RawKeyCharacter(m_keyCode, false), true, records);
    default:
        if (unit == 0xFFFF)
        {
            m_state = AfterRawKeyPrefix;
            return 0;
        }
        if (unit == 3)
            return AddKeyPress(kCtrlC, 3, true, records);
        return AddKeyPress(KeyCodeFor(unit), unit, true, records);
    }
}

void SessionHostWin32::TranslateInput(const BYTE* data, DWORD length)
{
    // The common cursor keys become the raw-key form, which the translator turns into the keys themselves.
    std::vector<BYTE> bytes(data, data + length);
    // The bound i + 2 < length keeps all three bytes inside the packet and also holds for packets
    // shorter than three. ESC [ A becomes FF 00 and VK_UP, again three bytes, so the length does
    // not change.
    for (DWORD i = 0; i + 2 < length; ++i)
    {
        if (bytes[i] != kEscape || bytes[i + 1] != '[')
            continue;
        BYTE virtualKey = 0;
        switch (bytes[i + 2])
        {
        case 'A':
            virtualKey = VK_UP;
            break;
        case 'B':
            virtualKey = VK_DOWN;
            break;
        case 'C':
            virtualKey = VK_RIGHT;
            break;
        case 'D':
            virtualKey = VK_LEFT;
            break;
        default:
            continue;
        }
        bytes[i] = kRawKeyPrefix;
        bytes[i + 1] = 0;
        bytes[i + 2] = virtualKey;
    }
    // One write for the whole packet; it stands for every byte of it, whether a byte made records or only moved
    // the translator on, so the client's window is granted back in full once the program took the records.
    std::vector<INPUT_RECORD> records;
    INPUT_RECORD translated[kRecordRoom];
    for (DWORD i = 0; i < length; ++i)
    {
        // The count includes the current byte, so the last one gets 1, which is how Translate
        // knows a final Escape.
        const int count = m_inputTranslator->Translate(bytes[i], translated, static_cast<int>(length - i));
        records.insert(records.end(), translated, translated + count);
    }
    // When there is nothing to write or the write is refused, no later completion grants the
    // window back, so it is done here.
    if (records.empty() ||
        !WriteToProgram(records.data(), static_cast<DWORD>(records.size() * sizeof(INPUT_RECORD)), length))
        ConsumeWindow(length);
}

// Takes DRAVIK_MOUSE only when it is exactly one character: 12 or an empty value changes nothing,
// and a character that is no digit counts as mode 0. StartProcess calls it before reading starts.
void SessionHostWin32::ApplyMouseMode()
{
    if (m_inputTranslator == nullptr || m_environment == nullptr)
        return;
    const WCHAR* value = m_environment->FindEnvironmentVariable(u"DRAVIK_MOUSE");
    if (value == nullptr || value[0] == 0 || value[1] != 0)
        return;
    const int mode = value[0] >= u'0' && value[0] <= u'9' ? value[0] - u'0' : 0;
    if (mode == 1)
    {
        // Asks the client's terminal to send mouse reports. The other modes send nothing, though
        // from 1 up the translator recognises reports.
        static const BYTE kMouseReportsOn[] = {kEscape, '[', '?', '9', 'h'};
        m_channel->Send(kMouseReportsOn, sizeof kMouseReportsOn);
    }
    m_inputTranslator->SetMouseMode(mode);
}
