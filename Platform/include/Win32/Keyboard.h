#pragma once
// The keyboard layout: a fixed US layout, the one the terminal's characters are read back into keys with.

#include "Win32/Types.h"

#define VK_CANCEL 0x03
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28

#define MAPVK_VK_TO_VSC 0u
#define MAPVK_VK_TO_CHAR 2u

// The key and shift state (high byte: 1 Shift, 2 Ctrl, 4 Alt) that types the character; -1 when no key does.
SHORT VkKeyScanW(WCHAR character);
// MAPVK_VK_TO_VSC: the key's scan code; MAPVK_VK_TO_CHAR: the key's unshifted character (letters in capitals).
// 0 for what the layout does not have and for other map types.
UINT MapVirtualKeyW(UINT code, UINT mapType);
