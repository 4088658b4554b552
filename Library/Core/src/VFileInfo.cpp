/*
 * Reads a path's attributes, size and times through a short-lived handle and remembers whether
 * that failed.
 */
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
    const DWORD error = VQueryFileInformation(path, m_information);
    m_failed = error != ERROR_SUCCESS;
    // CloseHandle inside the query may have changed the last error, so the saved code is set
    // again.
    if (m_failed)
        SetLastError(error);
    return !m_failed;
}

DWORD VQueryFileInformation(const WCHAR* path, BY_HANDLE_FILE_INFORMATION& information)
{
    information = BY_HANDLE_FILE_INFORMATION {};
    // Access 0 asks for metadata only, and FILE_FLAG_BACKUP_SEMANTICS lets directories be opened
    // too.
    HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    const DWORD error = GetFileInformationByHandle(handle, &information) ? ERROR_SUCCESS : GetLastError();
    CloseHandle(handle);
    return error;
}
