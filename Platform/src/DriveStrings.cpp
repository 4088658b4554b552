/*
 * Lists the drive roots as strings that each end in a null, with one more null after the last, so
 * drives A and C give 8 characters plus that null.
 */
#include "Win32/Errors.h"
#include "Win32/File.h"

#include <string>

DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer)
{
    const DWORD drives = GetLogicalDrives();
    std::u16string list;
    for (int i = 0; i < 26; ++i)
    {
        if (drives & (1u << i))
        {
            list += static_cast<char16_t>(u'A' + i);
            list += u":\\";
            list += u'\0';
        }
    }
    const DWORD length = static_cast<DWORD>(list.size());
    // A short buffer gets the needed size with the final null counted; success returns it
    // uncounted.
    if (buffer == nullptr || bufferLength < length + 1)
        return length + 1;
    list.copy(buffer, length);
    buffer[length] = u'\0';
    SetLastError(ERROR_SUCCESS);
    return length;
}
