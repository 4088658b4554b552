#pragma once
// The most-recently-used file list of a program's File menu: a fixed number of entries, the most recent first,
// an empty text where there is none. Where the list is kept is the derived class's choice (ReadList, WriteList).

#include "Mfc/CString.h"

#include <vector>

class CRecentFileList
{
public:
    CRecentFileList(UINT start, LPCWSTR section, LPCWSTR entryFormat, int size, int maxDisplayLength);
    CRecentFileList(const CRecentFileList&) = delete;
    CRecentFileList& operator=(const CRecentFileList&) = delete;
    virtual ~CRecentFileList() = default;

    int GetSize() const { return m_nSize; }
    CStringW& operator[](int index) { return m_arrNames.at(static_cast<size_t>(index)); }
    // Later entries move up one place; the last becomes empty.
    virtual void Remove(int index);
    virtual void ReadList() = 0;
    virtual void WriteList() = 0;

protected:
    std::vector<CStringW> m_arrNames;
    int m_nSize;
    CStringW m_strSectionName;
    CStringW m_strEntryFormat;
    UINT m_nStart;
    int m_nMaxDisplayLength;
};
