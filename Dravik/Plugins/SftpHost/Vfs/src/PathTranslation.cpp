// Client paths to real paths and back: normalisation, the home directory as the base of relative paths, the
// choice of the virtual root, and the client's drive forms while each root is shown as a root of its own.

#include "Vfs/VirtualFileSystem.h"

#include "Vfs/IHandle.h"

#include "VfsMessages.h"

#include "Core/VPath.h"
#include "Core/VTextConversion.h"

#include "Win32/Errors.h"
#include "Win32/FileStat.h"
#include "Win32/Paths.h"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace
{
bool EndsWith(const VString& text, char c)
{
    return !text.IsEmpty() && text[text.GetLength() - 1] == c;
}

// Whether the text is UTF-8 throughout: counted, never decoded into a string of its own.
bool IsWholeUtf8(const char* text, size_t length)
{
    size_t used = 0;
    size_t units = 0;
    try
    {
        VDecodeUTF8(nullptr, 0, &units, text, length, &used);
    }
    catch (const std::exception&)
    {
        return false;
    }
    return used == length;
}

// Root aliases are matched without regard to ASCII letter case.
bool EqualNoCaseAscii(const char* a, const char* b, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

void ReplaceAll(VString& path, char from, char to)
{
    // Only a change takes the writable indexing operator, which prepares the string for a write at each call.
    const VString& text = path;
    for (size_t i = 0; i < text.GetLength(); ++i)
        if (text[i] == from)
            path[i] = to;
}

// A drive letter, a colon and a separator.
bool IsDriveForm(const VString& path)
{
    const char letter = path.GetLength() >= 3 ? path[0] : 0;
    return ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

// A drive path (letter, colon, backslash, ...) or a UNC path.
bool IsQualifiedRealPath(const VString& path)
{
    return (path.GetLength() >= 3 && path[1] == ':' && path[2] == '\\') ||
           (path.GetLength() >= 2 && path[0] == '\\' && path[1] == '\\');
}
}

bool LinuxToDrivePath(const VString& linuxPath, VString& drivePath)
{
    std::u16string converted;
    if (Platform::ToDrivePath(static_cast<const char*>(linuxPath), converted) != ERROR_SUCCESS)
        return false;
    drivePath = VString(converted.c_str(), converted.size());
    return true;
}

bool DriveToLinuxPath(const VString& drivePath, VString& linuxPath)
{
    std::string converted;
    const VUnicodeString wide(drivePath);
    if (Platform::ToLinuxPath(static_cast<const WCHAR*>(wide), converted) != ERROR_SUCCESS)
        return false;
    linuxPath = VString(converted.c_str(), converted.size());
    return true;
}

VString MachinePath(const VString& path)
{
    VString shown(path);
    // Real paths separate with backslashes; a client's "pub:/docs" is no drive path.
    if (IsDriveForm(path) && path[2] == '\\')
        DriveToLinuxPath(path, shown);
    return shown;
}

bool VirtualFileSystem::IsDriveComponent(const VString& component, int index) const
{
    // An unrestricted session shows no drives and no roots of their own: "a:" is a name like any other there.
    if (IsUnrestricted() || ((m_flags & VfsDriveOnlyFirst) != 0 && index != 0))
        return false;
    return EndsWith(component, ':');
}

bool VirtualFileSystem::IsUncPath(const VString& path) const
{
    return (m_flags & VfsUncPaths) != 0 && path.GetLength() > 3 && path[0] == '/' && path[1] == '/';
}

void VirtualFileSystem::ToBackslashes(VString& path)
{
    ReplaceAll(path, '/', '\\');
}

bool VirtualFileSystem::NormalizePath(VString& path, DWORD& flags)
{
    if (path.IsEmpty())
        return true;
    // A NUL ends the name at the system call, a backslash that is not a separator for this client would become one
    // in the real path, and bytes that are not UTF-8 would be dropped on the way to the system: none may reach the
    // disk as part of a name.
    if (!IsWholeUtf8(path, path.GetLength()))
    {
        SetLastWindowsError(ERROR_INVALID_NAME);
        return false;
    }
    // Read through the text itself: the string's indexing operator is its writable one.
    const char* const text = path;
    const size_t length = path.GetLength();
    for (size_t i = 0; i < length; ++i)
    {
        if (text[i] == '\0' || (text[i] == '\\' && (m_flags & VfsBackslashSeparator) == 0))
        {
            SetLastWindowsError(ERROR_INVALID_NAME);
            return false;
        }
    }
    bool absolute = text[0] == '/';
    if (IsUncPath(path))
        flags |= NormalizeUnc;
    if (EndsWith(path, '/'))
        flags |= NormalizeTrailingSlash;

    std::vector<VString> parts;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i)
    {
        const bool separator = i == length || text[i] == '/' ||
                               (text[i] == '\\' && (m_flags & VfsBackslashSeparator) != 0);
        if (!separator)
            continue;
        if (i > start)
            parts.push_back(path.Mid(start, i - start));
        start = i + 1;
    }

    // The parts kept so far, each component taken once: a path of many "." or ".." costs no more than its length.
    std::vector<VString> kept;
    kept.reserve(parts.size());
    for (VString& part : parts)
    {
        if (IsDriveComponent(part, static_cast<int>(kept.size())))
        {
            kept.clear();
            kept.push_back(std::move(part));
            absolute = true;
            flags = (flags & ~NormalizeUnc) | NormalizeDriveBased;
        }
        else if (part == ".")
            continue;
        else if (part == ".." && (absolute || !kept.empty()) && (kept.empty() || !(kept.back() == "..")))
        {
            // ".." never climbs above the top "/" nor above a drive root.
            if (!kept.empty() && !(kept.size() == 1 && (flags & NormalizeDriveBased) != 0))
                kept.pop_back();
        }
        else
            kept.push_back(std::move(part));
    }
    parts.swap(kept);

    std::string result;
    result.reserve(length + 2);
    if (absolute)
        result += '/';
    if ((flags & NormalizeUnc) != 0)
        result += '/';
    if (parts.empty())
    {
        if ((flags & NormalizeUnc) != 0)
        {
            SetLastError(VfsMessage(MSG_VFS_PATH_SYNTAX));
            return false;
        }
        path = VString(result.data(), result.size());
        return true;
    }
    const VString& first = parts[0];
    result.append(first, IsDriveComponent(first, 0) ? first.GetLength() - 1 : first.GetLength());
    for (size_t i = 1; i < parts.size(); ++i)
    {
        result += '/';
        result.append(parts[i], parts[i].GetLength());
    }
    if ((flags & NormalizeTrailingSlash) != 0)
        result += '/';
    path = VString(result.data(), result.size());
    return true;
}

bool VirtualFileSystem::MakeAbsolutePath(VString& path, const VString& base)
{
    DWORD flags = 0;
    if (!NormalizePath(path, flags))
        return false;
    if ((flags & (NormalizeUnc | NormalizeDriveBased)) != 0)
        return true;
    const bool multipleRoots = (m_flags & VfsMultipleRoots) != 0;
    if (!multipleRoots && !path.IsEmpty() && path[0] == '/')
        return true;
    if (base.IsEmpty() || base[0] != '/')
    {
        SetLastWindowsError(ERROR_INVALID_NAME);
        return false;
    }
    if (path.IsEmpty())
    {
        path = base == "/" ? base : StripTrailingSlash(base);
        return true;
    }
    if (path[0] != '/')
    {
        path = AppendSlash(base) + path;
        if (multipleRoots)
            flags |= IsUncPath(base) ? NormalizeUnc : NormalizeDriveBased;
        return NormalizePath(path, flags);
    }
    // With each root shown as a root of its own, "/" is the top of the current root.
    if (IsUncPath(base))
    {
        SetLastError(VfsMessage(MSG_VFS_PATH_SYNTAX));
        return false;
    }
    const int second = base.Find("/", 1);
    const VString rootPart = second < 0 ? base : base.Left(static_cast<size_t>(second));
    if (path == "/")
    {
        path = rootPart;
        return true;
    }
    path = rootPart + path;
    flags |= NormalizeDriveBased;
    return NormalizePath(path, flags);
}

bool VirtualFileSystem::MapToRealPath(VString& path, int* rootIndex)
{
    for (size_t i = 0; i < m_roots.GetCount(); ++i)
    {
        const VirtualRootEntry& root = m_roots[i];
        const bool realEndsWithSeparator = EndsWith(root.realPath, '/') || EndsWith(root.realPath, '\\');
        VString real;
        if (root.virtualPath == "/")
        {
            if (path == "/")
                real = root.realPath;
            else
                real = root.realPath + (realEndsWithSeparator ? path.Mid(1) : path);
        }
        else
        {
            const size_t n = root.virtualPath.GetLength();
            if (path.GetLength() < n || (path.GetLength() > n && path[n] != '/') ||
                !EqualNoCaseAscii(path, root.virtualPath, n))
                continue;
            VString rest = path.Mid(n);
            if (realEndsWithSeparator && EndsWith(rest.Left(1), '/'))
                rest = rest.Mid(1);
            real = root.realPath + rest;
        }
        if (rootIndex != nullptr)
            *rootIndex = static_cast<int>(i);
        ToBackslashes(real);
        path = real;
        return true;
    }
    if (rootIndex != nullptr)
        *rootIndex = -1;
    // The top of an unrestricted session without roots is this machine's root folder.
    if ((m_flags & VfsMultipleRoots) == 0 && path == "/" && !(IsUnrestricted() && m_roots.GetCount() == 0))
    {
        SetLastError(VfsMessage(MSG_VFS_VIRTUAL_ONLY));
        return false;
    }
    if (IsUnrestricted())
        return UnrestrictedToRealPath(path);
    SetLastWindowsError(ERROR_FILE_NOT_FOUND);
    return false;
}

bool VirtualFileSystem::TranslatePath(VString& path, int* rootIndex, PendingLookUp* pending)
{
    if (!MakeAbsolutePath(path, m_homeDirectory))
        return false;
    // A name that ends with "/" names a folder, as on Linux: a file does not answer to it.
    const bool namesFolder = path.GetLength() > 1 && EndsWith(path, '/');
    int index = -1;
    if (!MapToRealPath(path, &index))
        return false;
    if (rootIndex != nullptr)
        *rootIndex = index;
    if (index == -1 && !IsQualifiedRealPath(path))
    {
        SetLastWindowsError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const bool inRoot = IsUnrestricted() || FindRootByRealPath(path) != -1;
    if (pending != nullptr && inRoot)
        *pending = PendingLookUp {index, namesFolder};
    else if (!LookUpTranslated(path, index, namesFolder))
        return false;
    if (!inRoot)
    {
        SetLastWindowsError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    ToBackslashes(path);
    return true;
}

bool VirtualFileSystem::LookUpTranslated(const VString& realPath, int rootIndex, bool namesFolder)
{
    // The existence test already stays inside the root, so that a link out of it tells nothing of its target.
    VirtualRootScope scope(*this, rootIndex);
    bool isFolder = false;
    if (LookUpPath(realPath, isFolder))
    {
        if (namesFolder && !isFolder)
        {
            SetLastWindowsError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        return true;
    }
    // A new name in an existing folder can be created. The open answers ERROR_FILE_NOT_FOUND only when the folder
    // the name would be in exists (else ERROR_PATH_NOT_FOUND), so that folder needs no look of its own.
    return m_lastError.GetMessageId() == ERROR_FILE_NOT_FOUND && !VGetParentPath(realPath, true).IsEmpty();
}

bool VirtualFileSystem::IsInRoot(const VString& realPath, const VString& rootRealPath)
{
    // Containment is exact: Linux names differ by letter case.
    const size_t n = rootRealPath.GetLength();
    const size_t m = EndsWith(rootRealPath, '\\') ? n - 1 : n;
    if (realPath.GetLength() < m || (realPath.GetLength() > m && realPath[m] != '\\'))
        return false;
    return std::equal(static_cast<const char*>(realPath), static_cast<const char*>(realPath) + m,
                      static_cast<const char*>(rootRealPath));
}

int VirtualFileSystem::FindRootByRealPath(const VString& realPath) const
{
    for (size_t i = 0; i < m_roots.GetCount(); ++i)
        if (IsInRoot(realPath, m_roots[i].realPath))
            return static_cast<int>(i);
    return -1;
}

bool VirtualFileSystem::RealToClientPath(VString& path, int hint)
{
    int index = -1;
    if (hint >= 0 && hint < GetRootCount() && IsInRoot(path, m_roots[static_cast<size_t>(hint)].realPath))
        index = hint;
    else if (hint >= -1 || IsUnrestricted())
        index = FindRootByRealPath(path);
    else
    {
        SetLastWindowsError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (index < 0)
    {
        DWORD flags = 0;
        if (!IsUnrestricted() || !DriveToClientPath(path) || !NormalizePath(path, flags))
        {
            SetLastWindowsError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        return true;
    }
    const VirtualRootEntry& root = m_roots[static_cast<size_t>(index)];
    ReplaceAll(path, '\\', '/');
    size_t n = root.realPath.GetLength() - (EndsWith(root.realPath, '\\') ? 1 : 0);
    if (root.virtualPath == "/" && path.GetLength() > n && path[n] == '/')
        ++n;
    path = root.virtualPath + path.Mid(n);
    return true;
}

bool VirtualFileSystem::ToClientPath(VString& path, int hint)
{
    return RealToClientPath(path, hint) && ClientToDrivePath(path, false);
}

bool VirtualFileSystem::ClientToDrivePath(VString& path, bool force)
{
    if ((m_flags & VfsMultipleRoots) == 0 && !force)
        return true;
    if (path.IsEmpty() || path[0] != '/' || path == "/")
    {
        SetLastWindowsError(ERROR_INVALID_NAME);
        return false;
    }
    if (IsUncPath(path))
        return true;
    const int second = path.Find("/", 1);
    if (second < 0)
        path = path.Mid(1) + VString(":/");
    else
        path = path.Mid(1, static_cast<size_t>(second) - 1) + VString(":") + path.Mid(static_cast<size_t>(second));
    return true;
}

bool VirtualFileSystem::UnrestrictedToRealPath(VString& path)
{
    if (IsUncPath(path))
    {
        ToBackslashes(path);
        return true;
    }
    // Outside the roots a client path is this machine's own path; the file system names it by its drive inside.
    if (path.IsEmpty() || path[0] != '/' || !LinuxToDrivePath(path, path))
    {
        SetLastWindowsError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

bool VirtualFileSystem::DriveToSlashForm(VString& path)
{
    if ((m_flags & VfsMultipleRoots) == 0)
        return true;
    if (path.GetLength() < 3)
    {
        SetLastWindowsError(ERROR_INVALID_NAME);
        return false;
    }
    if (IsUncPath(path))
        return true;
    const int colon = path.Find(':');
    const int slash = path.Find('/');
    if (colon < 0 || slash < 0 || colon > slash)
    {
        SetLastWindowsError(ERROR_INVALID_NAME);
        return false;
    }
    path = VString("/") + path.Left(static_cast<size_t>(colon)) + VString("/") +
           path.Mid(static_cast<size_t>(slash) + 1);
    return true;
}

bool VirtualFileSystem::DriveToClientPath(VString& path)
{
    if (path.GetLength() >= 3 && VIsPathSeparator(path[0], "\\/") && VIsPathSeparator(path[1], "\\/"))
    {
        ReplaceAll(path, '\\', '/');
        return true;
    }
    // A client outside the roots sees this machine's own paths: no drive reaches it.
    if (!IsDriveForm(path) || !DriveToLinuxPath(path, path))
    {
        SetLastWindowsError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

bool VirtualFileSystem::ResolveRelativePath(VString& path, VString base)
{
    return DriveToSlashForm(base) && MakeAbsolutePath(path, base) && ClientToDrivePath(path, false);
}

bool VirtualFileSystem::NamesBelowMayExist(const VString& path)
{
    VString absolute = path;
    if (!MakeAbsolutePath(absolute, m_homeDirectory))
        return true;
    const std::string_view text(absolute, absolute.GetLength());
    if (IsUncPath(absolute))
        return std::count(text.begin() + 2, text.end(), '/') < 1;
    const size_t n = text.size();
    for (size_t i = 0; i < m_roots.GetCount(); ++i)
    {
        const VString& root = m_roots[i].virtualPath;
        const char* const rootText = root;
        if (root.GetLength() > n && (text.back() == '/' || rootText[n] == '/') &&
            EqualNoCaseAscii(rootText, absolute, n))
            return true;
    }
    return false;
}

bool VirtualFileSystem::CanListRealDirectory(VString& path, SSH2::SftpAttrib& attributes)
{
    if (!GetBasicAttributes(path, attributes) || !ToClientPath(path, -2))
        return false;
    IDirectoryHandle* listing = OpenDirectory(path);
    if (listing == nullptr)
        return false;
    listing->Release();
    return true;
}
