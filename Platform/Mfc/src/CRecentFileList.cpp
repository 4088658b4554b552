/*
 * Holds a fixed number of recent file names, with empty strings in the unused places.
 */
#include "Mfc/CRecentFileList.h"

CRecentFileList::CRecentFileList(UINT start, LPCWSTR section, LPCWSTR entryFormat, int size, int maxDisplayLength)
    : m_arrNames(static_cast<size_t>(size > 0 ? size : 0)), m_nSize(size > 0 ? size : 0), m_strSectionName(section),
      m_strEntryFormat(entryFormat), m_nStart(start), m_nMaxDisplayLength(maxDisplayLength)
{
}

void CRecentFileList::Remove(int index)
{
    if (index < 0 || index >= m_nSize)
        return;
    // Later names move up and an empty one refills the end, so the list keeps m_nSize entries: a,
    // b, c without index 0 becomes b, c, empty.
    m_arrNames.erase(m_arrNames.begin() + index);
    m_arrNames.emplace_back();
}
