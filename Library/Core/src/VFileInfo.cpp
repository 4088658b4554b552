#include "Core/VFileInfo.h"

#include "Core/VUnicodeString.h"

#include "Win32/Errors.h"
#include "Win32/Synch.h"

VFileInfo::VFileInfo(const WCHAR* path)
{
    Query(path);
}

VFileInfo::VFileInfo(const char* path)
{
    Query(VUnicodeString(path));
}

bool VFileInfo::Query(const WCHAR* path)
{
    m_information = BY_HANDLE_FILE_INFORMATION {};
    HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL, nullptr);
    m_failed = handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &m_information);
    if (handle != INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
    }
    return !m_failed;
}
