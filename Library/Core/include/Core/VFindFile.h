#pragma once
// The names in a folder, one at a time; "." and ".." are listed like any other name.

#include "Core/VUnicodeString.h"

#include "Win32/File.h"

class VFindFile
{
public:
    VFindFile() = default;
    VFindFile(const VFindFile&) = delete;
    VFindFile& operator=(const VFindFile&) = delete;
    ~VFindFile();

    // Starts the listing; 0 or the system error.
    DWORD Open(const WCHAR* folder);
    // The next name; false at the end, where the search is closed.
    bool NextName(VUnicodeString& name);
    void Close();

private:
    HANDLE m_search = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW m_data {};
    bool m_first = true;
};
