#pragma once
// Confinement of a thread's file calls to one folder. While a thread holds a scope, every path that the file
// calls of Win32/File.h resolve (opening, creating, deleting, renaming, listing, linking, copying) must lie
// beneath the scope's folder, through every symbolic link on the way: the folder that holds the named object is
// opened beneath the scope's folder without ever leaving it, and a final component that is a symbolic link must
// lead to an object beneath it as well. Anything else fails with ERROR_ACCESS_DENIED.

#include "Win32/Types.h"

#include <string>
#include <vector>

namespace Platform
{
class ConfinementScope
{
public:
    // folder: a Windows or Linux path of an existing folder. A scope whose folder cannot be opened confines to
    // nothing: every path is refused.
    explicit ConfinementScope(const WCHAR* folder);
    // Two folders, for the calls that name a path in each (renaming, copying, linking from one to the other):
    // each path is confined to the folder it lies in, the deeper one where it lies in both.
    ConfinementScope(const WCHAR* folder, const WCHAR* second);
    ~ConfinementScope();
    ConfinementScope(const ConfinementScope&) = delete;
    ConfinementScope& operator=(const ConfinementScope&) = delete;

    struct Folder
    {
        std::string path;
        int fd;
    };

    bool IsValid() const { return m_valid; }
    const std::vector<Folder>& GetFolders() const { return m_folders; }

private:
    void Add(const WCHAR* folder);

    std::vector<Folder> m_folders;
    bool m_valid = true;
    ConfinementScope* m_previous;
};
}
