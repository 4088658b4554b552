/*
 * Joins and splits paths with backslashes or slashes, finds the running module's folder and
 * creates directory trees. The wide and narrow splitting functions share the templates at the top,
 * which take the accepted separators as a string of one or two characters. VCreateDirectoryTree
 * tries VCreateDirectory and, when the parent is missing, climbs with VGetParentPath and retries
 * on the way back. The last error steers that climb, so it has to hold the right code after each
 * attempt.
 */
#include "Core/VPath.h"

#include "Core/VFileInfo.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <vector>

namespace
{
const WCHAR kBothSeparators[] = u"\\/";

// "X:" or "X:\".
template <class Char>
bool IsOnlyDrive(const Char* path, size_t length)
{
    return (length == 2 && path[1] == ':') || (length == 3 && path[1] == ':' && path[2] == '\\');
}

template <class Char>
bool IsSeparator(Char c, const Char* separators)
{
    // The second separator is looked at only if the first is not the terminator, so an empty
    // string is not read past its end.
    return c == separators[0] || (separators[0] != 0 && separators[1] != 0 && c == separators[1]);
}

template <class Char>
int FindLastSeparator(const Char* separators, const Char* path, size_t length)
{
    int last = -1;
    for (size_t i = 0; i < length; ++i)
        if (IsSeparator(path[i], separators))
            last = static_cast<int>(i);
    return last;
}

// One rule for wide and UTF-8 paths.
template <class String, class Char>
String SplitParentPath(const String& path, String& name, const Char* separators)
{
    // With both separators, "C:\dir\file" gives parent "C:\dir" and name "file", and "C:\file"
    // gives parent "C:". A bare "C:\" or "/" gives two empty strings, which ends a climb.
    String text(path);
    name.Empty();
    if (IsOnlyDrive(static_cast<const Char*>(text), text.GetLength()) ||
        (text.GetLength() == 1 && IsSeparator<Char>(text[0], separators)))
        return String();
    while (text.GetLength() > 1 && IsSeparator<Char>(text[text.GetLength() - 1], separators))
        text = text.Left(text.GetLength() - 1);
    const int last = FindLastSeparator(separators, static_cast<const Char*>(text), text.GetLength());
    if (last < 0)
    {
        name = text;
        return String();
    }
    name = text.Mid(static_cast<size_t>(last) + 1);
    // A parent at the root keeps its separator: "/usr" gives "/" and "usr".
    if (last == 0)
        return text.Left(1);
    return text.Left(static_cast<size_t>(last));
}
}

VUnicodeString VJoinPath(const WCHAR* first, const WCHAR* second)
{
    VUnicodeString a(first);
    const VUnicodeString b(second);
    // Only a backslash counts here. "C:\a\" with "\b" loses one and "C:\a" with "b" gains one, so
    // both give "C:\a\b".
    const bool aEnds = !a.IsEmpty() && a[a.GetLength() - 1] == u'\\';
    const bool bStarts = !b.IsEmpty() && b[0] == u'\\';
    if (aEnds && bStarts)
        a = a.Left(a.GetLength() - 1);
    if (aEnds || bStarts)
        return a + b;
    return a + VUnicodeString(u"\\") + b;
}

VUnicodeString VJoinPathInForm(const WCHAR* first, const WCHAR* second)
{
    // A first part that starts with a slash is joined with slashes. Passing this test also means
    // it is not empty, which the access to its last character relies on.
    if (first[0] != u'/')
        return VJoinPath(first, second);
    const VUnicodeString a(first);
    VUnicodeString b(second);
    if (!b.IsEmpty() && (b[0] == u'/' || b[0] == u'\\'))
        b = b.Mid(1);
    return a[a.GetLength() - 1] == u'/' ? a + b : a + VUnicodeString(u"/") + b;
}

VUnicodeString VSplitParentPath(const WCHAR* path, VUnicodeString& name, bool bothSeparators)
{
    return SplitParentPath(VUnicodeString(path), name, bothSeparators ? kBothSeparators : u"/");
}

VUnicodeString VGetParentPath(const WCHAR* path)
{
    VUnicodeString name;
    return VSplitParentPath(path, name, true);
}

bool VIsPathSeparator(WCHAR c, const WCHAR* separators)
{
    return IsSeparator(c, separators);
}

int VFindLastPathSeparator(const WCHAR* separators, const WCHAR* path)
{
    return FindLastSeparator(separators, path, static_cast<size_t>(lstrlenW(path)));
}

VString VSplitParentPath(const VString& path, VString& name, bool bothSeparators)
{
    return SplitParentPath(path, name, bothSeparators ? "\\/" : "/");
}

VString VGetParentPath(const VString& path, bool bothSeparators)
{
    VString name;
    return VSplitParentPath(path, name, bothSeparators);
}

bool VIsPathSeparator(char c, const char* separators)
{
    return IsSeparator(c, separators);
}

int VFindLastPathSeparator(const char* separators, const VString& path)
{
    return FindLastSeparator(separators, static_cast<const char*>(path), path.GetLength());
}

VUnicodeString VGetModulePath()
{
    WCHAR buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when the path was cut off, and a cut path is
    // given up as an empty string.
    return VUnicodeString(buffer, length < MAX_PATH ? length : 0);
}

VUnicodeString VGetModuleDirectory()
{
    return VGetParentPath(VGetModulePath());
}

bool VGetDriveLetter(const WCHAR* path, WCHAR& letter)
{
    if (IsOnlyDrive(path, static_cast<size_t>(lstrlenW(path))))
    {
        letter = path[0];
        return true;
    }
    return false;
}

bool VIsDriveRoot(const WCHAR* path, bool& exists)
{
    // This call returns the size including the terminator, the second one the length without it. A
    // length of needed or more means the buffer no longer sufficed, as after a change of the
    // current directory in between.
    const DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (needed == 0)
        return false;
    std::vector<WCHAR> full(needed);
    const DWORD length = GetFullPathNameW(path, needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return false;
    WCHAR letter;
    if (!VGetDriveLetter(full.data(), letter))
        return false;
    const WCHAR root[] = {letter, u':', u'\\', 0};
    exists = GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR;
    return true;
}

void VSplitPath(const WCHAR* path, VUnicodeString& folder, VUnicodeString& name, VUnicodeString& extension)
{
    WCHAR drive[MAX_PATH], dir[MAX_PATH], fname[MAX_PATH], ext[MAX_PATH];
    _wsplitpath(path, drive, dir, fname, ext);
    VUnicodeString directory(dir);
    // The directory part ends in a separator, which is removed except at the root: "C:\a\b.txt"
    // gives folder "C:\a", while "C:\b.txt" keeps "C:\" whole.
    if (directory.GetLength() >= 2 && VIsPathSeparator(directory[directory.GetLength() - 1], kBothSeparators))
        directory = directory.Left(directory.GetLength() - 1);
    folder = VUnicodeString(drive) + directory;
    name = fname;
    extension = ext;
}

void VSplitDirectoryAndName(const WCHAR* path, VUnicodeString& folder, VUnicodeString& fileName)
{
    VUnicodeString name, extension;
    VSplitPath(path, folder, name, extension);
    fileName = name + extension;
}

bool VCreateDirectory(const WCHAR* path, const VSecurityDescriptor* descriptor)
{
    SECURITY_ATTRIBUTES attributes {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (descriptor != nullptr)
        attributes.lpSecurityDescriptor = const_cast<VSecurityDescriptor*>(descriptor)->GetDescriptor();
    if (CreateDirectoryW(path, descriptor != nullptr ? &attributes : nullptr))
        return true;
    // Creating an existing drive root can be answered with access denied. Reporting
    // ERROR_ALREADY_EXISTS lets VCreateDirectoryTree accept it; otherwise the code is set again
    // because VIsDriveRoot may have changed it.
    if (GetLastError() == ERROR_ACCESS_DENIED)
    {
        bool exists = false;
        const bool driveRoot = VIsDriveRoot(path, exists) && exists;
        SetLastError(driveRoot ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
    }
    return false;
}

// With only the drive present, "C:\a\b" fails with ERROR_PATH_NOT_FOUND, so "C:\a" is made first
// and then "C:\a\b". The climb ends at an empty parent, which is refused here.
bool VCreateDirectoryTree(const WCHAR* path, const VSecurityDescriptor* descriptor)
{
    if (path == nullptr || *path == 0)
        return false;
    if (VCreateDirectory(path, descriptor))
        return true;
    switch (GetLastError())
    {
    case ERROR_ALREADY_EXISTS:
    {
        const VFileInfo info(path);
        // The query leaves its own code behind: a file in the way fails with the creation's code.
        SetLastError(ERROR_ALREADY_EXISTS);
        return info.Exists() && info.IsDirectory();
    }
    case ERROR_PATH_NOT_FOUND:
        if (!VCreateDirectoryTree(VGetParentPath(path), descriptor))
            return false;
        // Another thread or process may have created the directory since the first try, and that
        // counts as success.
        return VCreateDirectory(path, descriptor) || GetLastError() == ERROR_ALREADY_EXISTS;
    default:
        return false;
    }
}

bool VCreateDirectoryTreeAnsi(const char* path)
{
    return VCreateDirectoryTree(VUnicodeString(path));
}
