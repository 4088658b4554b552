#include "TerminalInput.h"

#include "Win32/Keyboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// The records of the bytes as one packet of client data.
std::vector<INPUT_RECORD> Translate(AnsiInputTranslator& translator, const std::string& bytes)
{
    std::vector<INPUT_RECORD> records;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        INPUT_RECORD room[32];
        const int count =
            translator.Translate(static_cast<BYTE>(bytes[i]), room, static_cast<int>(bytes.size() - i));
        records.insert(records.end(), room, room + count);
    }
    return records;
}

// A key record in short: "+" or "-", the virtual key, the character, the control state.
struct Key
{
    bool down;
    WORD virtualKey;
    BYTE character;
    DWORD state;
};

void ExpectKeys(const std::vector<INPUT_RECORD>& records, const std::vector<Key>& keys)
{
    ASSERT_EQ(records.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_EQ(records[i].EventType, KEY_EVENT);
        const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        EXPECT_EQ(key.bKeyDown != FALSE, keys[i].down);
        EXPECT_EQ(key.wRepeatCount, 1);
        EXPECT_EQ(key.wVirtualKeyCode, keys[i].virtualKey);
        EXPECT_EQ(key.wVirtualScanCode, MapVirtualKeyW(keys[i].virtualKey, MAPVK_VK_TO_VSC));
        EXPECT_EQ(static_cast<BYTE>(key.uChar.AsciiChar), keys[i].character);
        EXPECT_EQ(key.dwControlKeyState, keys[i].state);
    }
}

TEST(AnsiInputTranslator, TypedBytesBecomeKeyPresses)
{
    AnsiInputTranslator translator;
    ExpectKeys(Translate(translator, "a"), {{true, 'A', 'a', 0}, {false, 'A', 'a', 0}});
    ExpectKeys(Translate(translator, "A"), {{true, VK_SHIFT, 0, SHIFT_PRESSED},
                                            {true, 'A', 'A', SHIFT_PRESSED},
                                            {false, 'A', 'A', SHIFT_PRESSED},
                                            {false, VK_SHIFT, 0, 0}});
    // Ctrl+C: the console turns it into its interrupt.
    ExpectKeys(Translate(translator, "\x03"), {{true, VK_CONTROL, 0, RIGHT_CTRL_PRESSED},
                                               {true, 'C', 3, RIGHT_CTRL_PRESSED},
                                               {false, 'C', 3, RIGHT_CTRL_PRESSED},
                                               {false, VK_CONTROL, 0, 0}});
    ExpectKeys(Translate(translator, "\r"), {{true, VK_RETURN, '\r', 0}, {false, VK_RETURN, '\r', 0}});
    // Bytes beyond ASCII (UTF-8 text) are presses of their character alone, in order.
    ExpectKeys(Translate(translator, "\xC3\xA9"),
               {{true, 0, 0xC3, 0}, {false, 0, 0xC3, 0}, {true, 0, 0xA9, 0}, {false, 0, 0xA9, 0}});
}

TEST(AnsiInputTranslator, RawKeysAcrossPackets)
{
    AnsiInputTranslator translator;
    // The prefix and the modifier byte in one packet, the key in the next.
    EXPECT_TRUE(Translate(translator, "\xFF\x02").empty());
    ExpectKeys(Translate(translator, "\x03"), {{true, VK_CONTROL, 0, RIGHT_CTRL_PRESSED},
                                               {true, VK_CANCEL, 3, RIGHT_CTRL_PRESSED},
                                               {false, VK_CANCEL, 3, RIGHT_CTRL_PRESSED},
                                               {false, VK_CONTROL, 0, 0}});
    ExpectKeys(Translate(translator, std::string("\xFF\x00\x26", 3)), {{true, VK_UP, 0, 0}, {false, VK_UP, 0, 0}});
    // An enhanced key carries its flag on its own records only.
    ExpectKeys(Translate(translator, std::string("\xFF\x41\x26", 3)),
               {{true, VK_SHIFT, 0, SHIFT_PRESSED},
                {true, VK_UP, 0, SHIFT_PRESSED | ENHANCED_KEY},
                {false, VK_UP, 0, SHIFT_PRESSED | ENHANCED_KEY},
                {false, VK_SHIFT, 0, 0}});
}

TEST(AnsiInputTranslator, EscapeAndMouseReportsInMouseMode)
{
    AnsiInputTranslator translator;
    // Without mouse mode an Esc is a key at once and a report is plain keys.
    EXPECT_EQ(Translate(translator, "\x1b[M !!").size(), 2u + 2u + 4u + 2u + 4u + 4u);

    translator.SetMouseMode(1);
    const std::vector<INPUT_RECORD> click = Translate(translator, "\x1b[M !!");
    ASSERT_EQ(click.size(), 2u);
    for (const INPUT_RECORD& record : click)
    {
        ASSERT_EQ(record.EventType, MOUSE_EVENT);
        EXPECT_EQ(record.Event.MouseEvent.dwMousePosition.X, 0);
        EXPECT_EQ(record.Event.MouseEvent.dwMousePosition.Y, 0);
        EXPECT_EQ(record.Event.MouseEvent.dwControlKeyState, 0u);
        EXPECT_EQ(record.Event.MouseEvent.dwEventFlags, 0u);
    }
    EXPECT_EQ(click[0].Event.MouseEvent.dwButtonState, FROM_LEFT_1ST_BUTTON_PRESSED);
    EXPECT_EQ(click[1].Event.MouseEvent.dwButtonState, 0u);
    // A report may be split across packets; the third button is the rightmost one.
    EXPECT_TRUE(Translate(translator, "\x1b[M\"").empty());
    const std::vector<INPUT_RECORD> right = Translate(translator, "+%");
    ASSERT_EQ(right.size(), 2u);
    EXPECT_EQ(right[0].Event.MouseEvent.dwButtonState, RIGHTMOST_BUTTON_PRESSED);
    EXPECT_EQ(right[0].Event.MouseEvent.dwMousePosition.X, 10);
    EXPECT_EQ(right[0].Event.MouseEvent.dwMousePosition.Y, 4);

    const Key escDown {true, VK_ESCAPE, 0x1B, 0};
    const Key escUp {false, VK_ESCAPE, 0x1B, 0};
    ExpectKeys(Translate(translator, "\x1b\x1b"), {escDown, escUp});
    ExpectKeys(Translate(translator, "\x1bx"), {escDown, escUp, {true, 'X', 'x', 0}, {false, 'X', 'x', 0}});
    // An Esc that ends the packet is the key at once.
    ExpectKeys(Translate(translator, "\x1b"), {escDown, escUp});
    // Esc '[' and anything but a report: the three keys.
    ExpectKeys(Translate(translator, "\x1b[Z"), {escDown, escUp, {true, 0xDB, '[', 0}, {false, 0xDB, '[', 0},
                                                 {true, VK_SHIFT, 0, SHIFT_PRESSED},
                                                 {true, 'Z', 'Z', SHIFT_PRESSED},
                                                 {false, 'Z', 'Z', SHIFT_PRESSED},
                                                 {false, VK_SHIFT, 0, 0}});
}

TEST(AnsiInputTranslator, WideUnitsCarryTheWholeCharacter)
{
    AnsiInputTranslator translator;
    INPUT_RECORD records[32];
    ASSERT_EQ(translator.TranslateWide(u'\u00E9', records, 1), 2);
    EXPECT_EQ(records[0].Event.KeyEvent.uChar.UnicodeChar, u'\u00E9');
    EXPECT_EQ(records[0].Event.KeyEvent.dwControlKeyState, 0u);
    ASSERT_EQ(translator.TranslateWide(3, records, 1), 4);
    EXPECT_EQ(records[1].Event.KeyEvent.wVirtualKeyCode, 'C');
    EXPECT_EQ(records[1].Event.KeyEvent.uChar.UnicodeChar, 3);
    EXPECT_EQ(translator.TranslateWide(0xFFFF, records, 3), 0);
    EXPECT_EQ(translator.TranslateWide(0x0000, records, 2), 0);
    ASSERT_EQ(translator.TranslateWide(0x0070, records, 1), 2);
    EXPECT_EQ(records[0].Event.KeyEvent.wVirtualKeyCode, 0x70);
}
}
