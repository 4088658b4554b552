/*
 * Lists the names in a folder; Open already fetches the first entry, and NextName hands that out
 * before asking for more.
 */
#include "Core/VFindFile.h"

#include "Core/VPath.h"

#include "Win32/Errors.h"

VFindFile::~VFindFile()
{
    Close();
}

DWORD VFindFile::Open(const WCHAR* folder)
{
    Close();
    m_first = true;
    m_search = FindFirstFileW(VJoinPath(folder, u"*"), &m_data);
    return m_search == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

bool VFindFile::NextName(VUnicodeString& name)
{
    if (m_search == INVALID_HANDLE_VALUE)
        return false;
    if (!m_first && !FindNextFileW(m_search, &m_data))
    {
        // Closing at the end makes later calls return false at once.
        Close();
        return false;
    }
    m_first = false;
    name = m_data.cFileName;
    return true;
}

void VFindFile::Close()
{
    if (m_search == INVALID_HANDLE_VALUE)
        return;
    FindClose(m_search);
    m_search = INVALID_HANDLE_VALUE;
}
