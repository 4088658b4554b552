#pragma once
// Confinement of a thread's file calls to one folder. While a thread holds a scope, every path that the file
// calls of Win32/File.h resolve (opening, creating, deleting, renaming, listing, linking, copying) must lie
// beneath the scope's folder, through every symbolic link on the way: the folder that holds the named object is
// opened beneath the scope's folder without ever leaving it, and a final component that is a symbolic link must
// lead to an object beneath it as well. Anything else fails with ERROR_ACCESS_DENIED.

#include "Win32/Errors.h"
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
    // The same with each folder reached safely from "/", one step at a time: a symbolic link on the way is
    // followed only when root owns it, or when the account that owns the folder holding it owns both the link and
    // what it leads to, so that no account can point the caller at a folder of another through a link it
    // planted (a link refused so fails with ERROR_ACCESS_DENIED). With makeFirst the missing folders of the first
    // path are made on the way, each as CreateDirectoryW makes it. A folder that cannot be reached or made leaves
    // the scope invalid and its error in GetError.
    struct SafeReach
    {
    };
    ConfinementScope(SafeReach, const WCHAR* folder, const WCHAR* second, bool makeFirst);
    ~ConfinementScope();
    ConfinementScope(const ConfinementScope&) = delete;
    ConfinementScope& operator=(const ConfinementScope&) = delete;

    struct Folder
    {
        std::string path;
        int fd;
    };

    bool IsValid() const { return m_valid; }
    // Why the folder of that index (0 or 1, in the constructor's order) could not be opened; ERROR_SUCCESS when
    // it was.
    DWORD GetError(size_t index) const { return index < m_errors.size() ? m_errors[index] : ERROR_SUCCESS; }
    const std::vector<Folder>& GetFolders() const { return m_folders; }

private:
    void Add(const WCHAR* folder);
    void AddSafely(const WCHAR* folder, bool make);
    // Keeps the open folder, or (fd -1) the error and the scope's invalidity.
    void Keep(std::string path, int fd, DWORD error);

    std::vector<Folder> m_folders;
    std::vector<DWORD> m_errors;
    bool m_valid = true;
    ConfinementScope* m_previous;
};
}
