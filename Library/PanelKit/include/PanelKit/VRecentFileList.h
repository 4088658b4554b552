#pragma once
// The recent-file list kept in the configuration store: one string value per entry in a key of the section's
// name directly under the store's root, each named by the entry format (message-style inserts, %1!d! for the
// entry number from 1).

#include "Core/VUnicodeString.h"
#include "Mfc/CRecentFileList.h"

class VRecentFileList : public CRecentFileList
{
public:
    VRecentFileList(UINT start, LPCWSTR section, LPCWSTR entryFormat, int size, int maxDisplayLength);

    // Every entry from the store; a missing value gives an empty entry.
    void ReadList() override;
    // Writes only the entries whose stored value is missing or differs, so an unchanged list writes nothing.
    void WriteList() override;
    // The path becomes entry 1 (moved up when it is among the entries, compared exactly), then the list is saved.
    void AddToMostRecent(LPCWSTR path);
    // Removes the entry that equals the path exactly, and saves; nothing when there is none.
    void RemoveFromList(LPCWSTR path);
    // Saves and deletes the list there is; with a count above 0 makes, reads and saves a new list of that size.
    static void UpdateMRUCount(LPCWSTR section, LPCWSTR entryFormat, CRecentFileList*& list, int count);

private:
    VUnicodeString EntryName(int number) const;
};
