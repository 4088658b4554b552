/*
 * Turns pairs of hex digits into bytes and returns their count, or 0 on bad input.
 */
#include "Core/VDecodeHex.h"

#include "Win32/Text.h"

DWORD VDecodeHex(const WCHAR* text, DWORD count, BYTE* out, DWORD outSize, int mode)
{
    if (count == 0 || text == nullptr)
        return 0;
    // Without an output buffer the text is still checked and counted, so a caller can size one
    // first.
    const bool store = out != nullptr && outSize != 0;
    DWORD bytes = 0;
    DWORD i = 0;
    while (i < count)
    {
        // Spaces may separate pairs but not digits: "4F 2A" gives 2 bytes, "4 F" fails.
        if (mode == VDecodeHexSkipSpace && IsUtf16Space(text[i]))
        {
            ++i;
            continue;
        }
        if (i + 1 >= count)
            return 0;
        const int high = Utf16HexDigitValue(text[i]);
        const int low = Utf16HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return 0;
        if (store)
        {
            if (bytes >= outSize)
                return 0;
            out[bytes] = static_cast<BYTE>(high << 4 | low);
        }
        ++bytes;
        i += 2;
    }
    return bytes;
}
