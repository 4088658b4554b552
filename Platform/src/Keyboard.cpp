#include "Win32/Keyboard.h"

#include <iterator>

namespace
{
struct Key
{
    BYTE virtualKey;
    BYTE scanCode;
    char plain;   // the key's character, 0 for none
    char shifted; // with Shift, 0 for none
};

// The US layout: every key that types a character, then those the terminal's sequences stand for.
constexpr Key kKeys[] = {
    {VK_BACK, 0x0E, '\b', '\b'}, {VK_TAB, 0x0F, '\t', '\t'}, {VK_RETURN, 0x1C, '\r', '\r'},
    {VK_ESCAPE, 0x01, '\x1b', '\x1b'}, {VK_SPACE, 0x39, ' ', ' '},
    {'0', 0x0B, '0', ')'}, {'1', 0x02, '1', '!'}, {'2', 0x03, '2', '@'}, {'3', 0x04, '3', '#'},
    {'4', 0x05, '4', '$'}, {'5', 0x06, '5', '%'}, {'6', 0x07, '6', '^'}, {'7', 0x08, '7', '&'},
    {'8', 0x09, '8', '*'}, {'9', 0x0A, '9', '('},
    {'A', 0x1E, 'a', 'A'}, {'B', 0x30, 'b', 'B'}, {'C', 0x2E, 'c', 'C'}, {'D', 0x20, 'd', 'D'},
    {'E', 0x12, 'e', 'E'}, {'F', 0x21, 'f', 'F'}, {'G', 0x22, 'g', 'G'}, {'H', 0x23, 'h', 'H'},
    {'I', 0x17, 'i', 'I'}, {'J', 0x24, 'j', 'J'}, {'K', 0x25, 'k', 'K'}, {'L', 0x26, 'l', 'L'},
    {'M', 0x32, 'm', 'M'}, {'N', 0x31, 'n', 'N'}, {'O', 0x18, 'o', 'O'}, {'P', 0x19, 'p', 'P'},
    {'Q', 0x10, 'q', 'Q'}, {'R', 0x13, 'r', 'R'}, {'S', 0x1F, 's', 'S'}, {'T', 0x14, 't', 'T'},
    {'U', 0x16, 'u', 'U'}, {'V', 0x2F, 'v', 'V'}, {'W', 0x11, 'w', 'W'}, {'X', 0x2D, 'x', 'X'},
    {'Y', 0x15, 'y', 'Y'}, {'Z', 0x2C, 'z', 'Z'},
    {0xBA, 0x27, ';', ':'}, {0xBB, 0x0D, '=', '+'}, {0xBC, 0x33, ',', '<'}, {0xBD, 0x0C, '-', '_'},
    {0xBE, 0x34, '.', '>'}, {0xBF, 0x35, '/', '?'}, {0xC0, 0x29, '`', '~'}, {0xDB, 0x1A, '[', '{'},
    {0xDC, 0x2B, '\\', '|'}, {0xDD, 0x1B, ']', '}'}, {0xDE, 0x28, '\'', '"'},
    {0x60, 0x52, '0', 0}, {0x61, 0x4F, '1', 0}, {0x62, 0x50, '2', 0}, {0x63, 0x51, '3', 0},
    {0x64, 0x4B, '4', 0}, {0x65, 0x4C, '5', 0}, {0x66, 0x4D, '6', 0}, {0x67, 0x47, '7', 0},
    {0x68, 0x48, '8', 0}, {0x69, 0x49, '9', 0}, {0x6A, 0x37, '*', 0}, {0x6B, 0x4E, '+', 0},
    {0x6D, 0x4A, '-', 0}, {0x6E, 0x53, '.', 0}, {0x6F, 0x35, '/', 0},
    {VK_CANCEL, 0x46, 0, 0}, {VK_SHIFT, 0x2A, 0, 0}, {VK_CONTROL, 0x1D, 0, 0}, {VK_MENU, 0x38, 0, 0},
    {0x14, 0x3A, 0, 0}, {0x21, 0x49, 0, 0}, {0x22, 0x51, 0, 0}, {0x23, 0x4F, 0, 0}, {0x24, 0x47, 0, 0},
    {VK_LEFT, 0x4B, 0, 0}, {VK_UP, 0x48, 0, 0}, {VK_RIGHT, 0x4D, 0, 0}, {VK_DOWN, 0x50, 0, 0},
    {0x2D, 0x52, 0, 0}, {0x2E, 0x53, 0, 0},
    {0x70, 0x3B, 0, 0}, {0x71, 0x3C, 0, 0}, {0x72, 0x3D, 0, 0}, {0x73, 0x3E, 0, 0}, {0x74, 0x3F, 0, 0},
    {0x75, 0x40, 0, 0}, {0x76, 0x41, 0, 0}, {0x77, 0x42, 0, 0}, {0x78, 0x43, 0, 0}, {0x79, 0x44, 0, 0},
    {0x7A, 0x57, 0, 0}, {0x7B, 0x58, 0, 0},
};

constexpr SHORT kShift = 0x100;
constexpr SHORT kCtrl = 0x200;

const Key* ByVirtualKey(UINT virtualKey)
{
    for (const Key& key : kKeys)
        if (key.virtualKey == virtualKey)
            return &key;
    return nullptr;
}
}

SHORT VkKeyScanW(WCHAR character)
{
    // The main keys come first in the table, so a character both they and the number pad type is theirs.
    for (const Key& key : kKeys)
    {
        if (key.plain != 0 && static_cast<WCHAR>(key.plain) == character)
            return key.virtualKey;
        if (key.shifted != 0 && static_cast<WCHAR>(key.shifted) == character)
            return static_cast<SHORT>(kShift | key.virtualKey);
    }
    // The control characters that Ctrl types with a letter or a punctuation key.
    if (character == u'\n')
        return static_cast<SHORT>(kCtrl | VK_RETURN);
    if (character >= 1 && character <= 26)
        return static_cast<SHORT>(kCtrl | ('A' + character - 1));
    switch (character)
    {
    case 0x00:
        return static_cast<SHORT>(kCtrl | kShift | '2');
    case 0x1C:
        return static_cast<SHORT>(kCtrl | 0xDC);
    case 0x1D:
        return static_cast<SHORT>(kCtrl | 0xDD);
    case 0x1E:
        return static_cast<SHORT>(kCtrl | kShift | '6');
    case 0x1F:
        return static_cast<SHORT>(kCtrl | kShift | 0xBD);
    case 0x7F:
        return static_cast<SHORT>(kCtrl | VK_BACK);
    default:
        return -1;
    }
}

UINT MapVirtualKeyW(UINT code, UINT mapType)
{
    switch (mapType)
    {
    case MAPVK_VK_TO_VSC:
        if (const Key* key = ByVirtualKey(code))
            return key->scanCode;
        return 0;
    case MAPVK_VK_TO_CHAR:
        if (const Key* key = ByVirtualKey(code))
            return static_cast<UINT>(key->plain >= 'a' && key->plain <= 'z' ? key->plain - 'a' + 'A' : key->plain);
        return 0;
    default:
        return 0;
    }
}
