#pragma once
// The identity, attributes and times of a file or folder, looked up by path. A failed query simply does not
// exist; the thread's last error says why.

#include "Core/VTime.h"

#include "Win32/File.h"

class VFileInfo
{
public:
    explicit VFileInfo(const WCHAR* path);
    // The path in the thread's code page.
    explicit VFileInfo(const char* path);

    // Opens without asking for access (folders and unreadable files included) and reads the record.
    bool Query(const WCHAR* path);

    bool Exists() const { return !m_failed; }
    bool IsDirectory() const { return (m_information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    bool IsWritable() const { return (m_information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0; }
    VTime GetLastWriteTime() const { return VTime(m_information.ftLastWriteTime); }
    const BY_HANDLE_FILE_INFORMATION& GetInformation() const { return m_information; }

private:
    bool m_failed = true;
    BY_HANDLE_FILE_INFORMATION m_information {};
};

// The record of a path (folders included, no access asked); 0 or the system error.
DWORD VQueryFileInformation(const WCHAR* path, BY_HANDLE_FILE_INFORMATION& information);
