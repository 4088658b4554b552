/*
 * Keeps a most-recently-used file list in the profile store rather than where the base class would
 * put it. ReadList and WriteList each open the store afresh and map array slot i to the entry
 * numbered i + 1. Adding or removing a path changes the array and then writes it out at once.
 */
#include "PanelKit/VRecentFileList.h"

#include "Core/VProfileStore.h"
#include "PanelKit/PanelKit.h"

#include <memory>

namespace
{
std::unique_ptr<VProfileStore> OpenStore()
{
    const ProfileStoreFactoryGetter getter = GetPanelKitProfileStoreFactory();
    return std::make_unique<VProfileStore>(getter != nullptr ? getter() : nullptr);
}
}

VRecentFileList::VRecentFileList(UINT start, LPCWSTR section, LPCWSTR entryFormat, int size, int maxDisplayLength)
    : CRecentFileList(start, section, entryFormat, size, maxDisplayLength)
{
}

VUnicodeString VRecentFileList::EntryName(int number) const
{
    VUnicodeString name;
    name.Format(m_strEntryFormat.GetString(), number);
    return name;
}

void VRecentFileList::ReadList()
{
    std::unique_ptr<VProfileStore> store = OpenStore();
    // The key is declared after the store and so is destroyed before it.
    VProfileKey section(store->GetRootKey(), m_strSectionName.GetString());
    for (int i = 0; i < m_nSize; ++i)
    {
        VUnicodeString path;
        m_arrNames[static_cast<size_t>(i)] = section.GetString(EntryName(i + 1), path)
                                                 ? CStringW(static_cast<const WCHAR*>(path))
                                                 : CStringW();
    }
}

void VRecentFileList::WriteList()
{
    std::unique_ptr<VProfileStore> store = OpenStore();
    VProfileKey section(store->GetRootKey(), m_strSectionName.GetString());
    for (int i = 0; i < m_nSize; ++i)
    {
        const VUnicodeString name = EntryName(i + 1);
        const CStringW& entry = m_arrNames[static_cast<size_t>(i)];
        VUnicodeString stored;
        // An entry is written only if it is absent or differs, so an unchanged list causes no
        // writes.
        if (!section.GetString(name, stored) || !(stored == entry.GetString()))
            section.SetString(name, entry.GetString());
    }
}

void VRecentFileList::AddToMostRecent(LPCWSTR path)
{
    if (m_nSize == 0)
        return;
    // An unknown path takes the last slot, dropping the oldest entry. In A, B, C, D, adding C
    // finds slot 2 and gives C, A, B, D; adding E uses slot 3 and gives E, A, B, C.
    int found = m_nSize - 1;
    for (int i = 0; i < m_nSize - 1; ++i)
        if (m_arrNames[static_cast<size_t>(i)] == path)
        {
            found = i;
            break;
        }
    for (int i = found; i > 0; --i)
        m_arrNames[static_cast<size_t>(i)] = m_arrNames[static_cast<size_t>(i - 1)];
    m_arrNames[0] = CStringW(path);
    WriteList();
}

void VRecentFileList::RemoveFromList(LPCWSTR path)
{
    for (int i = 0; i < m_nSize; ++i)
        if (m_arrNames[static_cast<size_t>(i)] == path)
        {
            Remove(i);
            WriteList();
            return;
        }
}

// Replaces the list with one of another length. The old list is saved before the new one reads, so
// entries carry over when section and format are the same; a count of zero or less leaves the
// pointer null.
void VRecentFileList::UpdateMRUCount(LPCWSTR section, LPCWSTR entryFormat, CRecentFileList*& list, int count)
{
    if (list != nullptr)
    {
        list->WriteList();
        delete list;
        list = nullptr;
    }
    if (count <= 0)
        return;
    auto* made = new VRecentFileList(0, section, entryFormat, count, 30);
    made->ReadList();
    made->WriteList();
    list = made;
}
