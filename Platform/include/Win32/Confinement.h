#pragma once
// Confinement of a thread's file calls to one folder. While a thread holds a scope, every path that the file
// calls of Win32/File.h resolve (opening, creating, deleting, renaming, listing, linking, copying) must lie
// beneath the scope's folder, through every symbolic link on the way: the folder that holds the named object is
// opened beneath the scope's folder without ever leaving it, and a final component that is a symbolic link must
// lead to an object beneath it as well. Anything else fails with ERROR_ACCESS_DENIED.

#include "Win32/Types.h"

#include <string>

namespace Platform
{
class ConfinementScope
{
public:
    // folder: a Windows or Linux path of an existing folder. A scope whose folder cannot be opened confines to
    // nothing: every path is refused.
    explicit ConfinementScope(const WCHAR* folder);
    ~ConfinementScope();
    ConfinementScope(const ConfinementScope&) = delete;
    ConfinementScope& operator=(const ConfinementScope&) = delete;

    bool IsValid() const { return m_rootFd >= 0; }
    const std::string& GetFolder() const { return m_folder; }
    int GetFolderDescriptor() const { return m_rootFd; }

private:
    std::string m_folder;
    int m_rootFd = -1;
    ConfinementScope* m_previous;
};
}
