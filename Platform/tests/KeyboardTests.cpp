#include "Win32/Win32.h"

#include <gtest/gtest.h>

namespace
{
TEST(Keyboard, CharactersToKeysOnTheUsLayout)
{
    const struct
    {
        WCHAR character;
        SHORT key;
    } cases[] = {
        {u'a', 0x41},  {u'A', 0x141}, {u'7', 0x37},     {u'!', 0x131},  {u':', 0x1BA}, {u'~', 0x1C0},
        {u' ', 0x20},  {u'\r', 0x0D}, {u'\b', 0x08},    {u'\x1b', 0x1B}, {3, 0x243},   {u'\n', 0x20D},
        {0x7F, 0x208}, {u'*', 0x138}, {u'\u00e9', -1},  {u'\u4e16', -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VkKeyScanW(c.character), c.key) << "character " << static_cast<int>(c.character);
}

TEST(Keyboard, KeysToScanCodesAndCharacters)
{
    const struct
    {
        UINT key;
        UINT scanCode;
        UINT character;
    } cases[] = {
        {'A', 0x1E, 'A'},       {'0', 0x0B, '0'},    {0xBA, 0x27, ';'},   {VK_RETURN, 0x1C, '\r'},
        {VK_UP, 0x48, 0},       {VK_CANCEL, 0x46, 0}, {VK_CONTROL, 0x1D, 0}, {0x7B, 0x58, 0},
        {0x6A, 0x37, '*'},      {0xFF, 0, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(MapVirtualKeyW(c.key, MAPVK_VK_TO_VSC), c.scanCode) << "key " << c.key;
        EXPECT_EQ(MapVirtualKeyW(c.key, MAPVK_VK_TO_CHAR), c.character) << "key " << c.key;
    }
}
}
