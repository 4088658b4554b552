/*
 * Translates Windows-form paths into Linux paths and answers the Win32 path functions on top of
 * that. Parse splits a path into a root and resolved components, FullPath writes them back in
 * Windows form, and ToLinuxPath replaces the root with a Linux folder, taken for drives from
 * DriveTable. The system root and the drive table are each worked out at first use and then stay
 * fixed for the life of the process. Most of the Win32 functions here hand their text back through
 * CopyOut, so they share its length contract; GetModuleFileNameW and _wsplitpath clip their text
 * instead.
 */
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Message.h"
#include "Win32/Paths.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace
{
// Both slashes split a path whatever its kind, so "/a\b" has the components "a" and "b".
bool IsSeparator(WCHAR c)
{
    return c == u'\\' || c == u'/';
}

// ASCII letters only: GetLogicalDrives relies on this, as it turns each drive letter of the table
// into a bit from 0 to 25.
bool IsLetter(WCHAR c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The kind tells which fields of ParsedPath are filled. Linux also covers relative paths, which
// Parse completes with the working folder.
enum class PathKind
{
    Drive,
    Linux,
    Unc,
    Device,
    Volume, // "\\?\Volume{...}\": a volume by its name
};

// A Windows path taken apart: its root and its components with "." and ".." already resolved.
struct ParsedPath
{
    PathKind kind = PathKind::Linux;
    // Makes FullPath give the caller's text back untouched, although the parts are resolved here
    // as for other paths.
    bool verbatim = false; // "\\?\" prefix
    // The letter in the case the caller wrote it; DriveFolder folds it to upper case for the
    // lookup.
    WCHAR drive = 0;
    // The name with its braces, "Volume{...}", without the "\\?\" before it or a separator after
    // it.
    std::u16string volume;
    std::u16string server;
    std::u16string share;
    // Never holds an empty, "." or ".." component, so users can join the parts without looking at
    // them again.
    std::vector<std::u16string> parts;
    // Kept apart because the parts lose it: "C:\a\" and "C:\a" have the same parts but different
    // full paths.
    bool trailingSeparator = false;
};

// Adds to what parts already holds, so a ".." in rest can remove a component from an earlier call.
// Parse uses this to resolve a relative path against the working folder.
void AddComponents(std::u16string_view rest, std::vector<std::u16string>& parts)
{
    size_t i = 0;
    while (i < rest.size())
    {
        size_t j = i;
        while (j < rest.size() && !IsSeparator(rest[j]))
            ++j;
        const std::u16string_view part = rest.substr(i, j - i);
        if (part == u"..")
        {
            // A ".." at the root is dropped, not an error: "a\..\..\b" leaves just "b".
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != u".")
            parts.emplace_back(part);
        // Steps over the separator. After the last component i is one past the size, which ends
        // the loop as well.
        i = j + 1;
    }
}

// Cuts the first component off rest together with the one separator behind it. Doubled separators
// therefore give an empty component, which callers must skip: "a\\b" yields "a", "" and "b". A
// rest that isn't empty gets shorter with each call, so loops over it end.
std::u16string_view NextComponent(std::u16string_view& rest)
{
    size_t i = 0;
    while (i < rest.size() && !IsSeparator(rest[i]))
        ++i;
    const std::u16string_view part = rest.substr(0, i);
    rest.remove_prefix(i < rest.size() ? i + 1 : i);
    return part;
}

// Tries the forms from the most to the least specific, as their beginnings overlap: "\\?\" and
// "\\.\" also start like a server path, and read as one would give "?" or "." as the server. On
// failure the reason is in the last error and out may be partly filled.
bool Parse(std::u16string_view path, ParsedPath& out)
{
    if (path.empty())
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // Read before any prefix is removed, from the text as the caller gave it.
    out.trailingSeparator = IsSeparator(path.back());
    // Room for the components of a usual path at once, rather than a new block at each doubling.
    out.parts.reserve(16);
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == u'?' || path[2] == u'.') &&
        IsSeparator(path[3]))
    {
        if (path[2] == u'.')
        {
            // The rest of a device path stays unparsed: FullPath returns the original text and
            // ToLinuxPath refuses the kind.
            out.kind = PathKind::Device;
            return true;
        }
        out.verbatim = true;
        path.remove_prefix(4);
        if (path.size() >= 7 && Utf16CompareNoCase(path.substr(0, 7), u"Volume{") == 0)
        {
            out.kind = PathKind::Volume;
            out.volume = NextComponent(path);
            AddComponents(path, out.parts);
            return true;
        }
        // The separator after "UNC" is required, so that "\\?\UNCx" isn't taken for a server path.
        if (path.size() >= 4 && Utf16CompareNoCase(path.substr(0, 3), u"UNC") == 0 && IsSeparator(path[3]))
        {
            path.remove_prefix(4);
            out.kind = PathKind::Unc;
            out.server = NextComponent(path);
            out.share = NextComponent(path);
            AddComponents(path, out.parts);
            return true;
        }
        // A drive is the one form left after "\\?\". "\\?\C:\a" is by now "C:\a", passes the
        // server test below and is parsed as a drive path, with verbatim still set.
        if (path.size() < 2 || !IsLetter(path[0]) || path[1] != u':')
        {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
    {
        path.remove_prefix(2);
        out.kind = PathKind::Unc;
        out.server = NextComponent(path);
        out.share = NextComponent(path);
        AddComponents(path, out.parts);
        return true;
    }
    if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':')
    {
        // There is one working folder, the Linux one: a drive-relative path ("C:name") starts at the root.
        out.kind = PathKind::Drive;
        out.drive = path[0];
        AddComponents(path.substr(2), out.parts);
        return true;
    }
    out.kind = PathKind::Linux;
    // A relative path is the working folder's components followed by its own: with "/home/x" as
    // the folder, "..\y" becomes "/home/y". path[0] exists, as empty paths were turned away at the
    // top.
    if (!IsSeparator(path[0]))
    {
        std::string cwd(PATH_MAX, '\0');
        if (getcwd(cwd.data(), cwd.size()) == nullptr)
        {
            SetLastErrorFromErrno(ErrnoContext::Folder);
            return false;
        }
        // getcwd filled a buffer of PATH_MAX characters; without the cut the zeros behind the text
        // would become part of the last component.
        cwd.resize(std::strlen(cwd.c_str()));
        AddComponents(Utf8ToUtf16(cwd), out.parts);
    }
    AddComponents(path, out.parts);
    return true;
}

// Puts separators between the parts only; FullPath adds those at either end.
std::u16string Join(const std::vector<std::u16string>& parts, char16_t separator)
{
    std::u16string text;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        if (i > 0)
            text.push_back(separator);
        text += parts[i];
    }
    return text;
}

// The Windows-form full path of a parsed path (see GetFullPathNameW).
std::u16string FullPath(std::u16string_view original, const ParsedPath& parsed)
{
    // These forms keep their exact text, so even a ".." in them stays as written.
    if (parsed.verbatim || parsed.kind == PathKind::Device)
        return std::u16string(original);
    std::u16string text;
    char16_t separator = u'\\';
    switch (parsed.kind)
    {
    case PathKind::Drive:
        // The root is written with its separator, so "C:a" comes out as "C:\a".
        text = {parsed.drive, u':', u'\\'};
        break;
    case PathKind::Unc:
        text = u"\\\\" + parsed.server + u"\\" + parsed.share;
        if (!parsed.parts.empty())
            text += u'\\';
        break;
    default:
        text = u"/";
        separator = u'/';
        break;
    }
    text += Join(parsed.parts, separator);
    // With no parts the separator is left out, since a drive or Linux root already ends in one:
    // "C:\a\..\" gives "C:\", not "C:\\".
    if (parsed.trailingSeparator && !parsed.parts.empty())
        text.push_back(separator);
    return text;
}

// Copies text into a caller's buffer with the Windows contract of the path functions: the length without the
// terminator when it fits, else the size needed with the terminator.
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD bufferLength)
{
    // An equal length doesn't fit, as the terminator needs room too: "C:\a" has 4 characters, so a
    // buffer of 4 is left untouched and 5 returned, while a buffer of 5 is filled and 4 returned.
    // A result equal to the text's length thus proves that the copy was made.
    if (buffer == nullptr || bufferLength <= text.size())
        return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// The drive table's key: each value is named after a drive ("D:") and holds the Linux folder it stands for.
const WCHAR kDriveTableKey[] = u"SYSTEM\\Dravik\\Drives";

// MakeParentFolders stops before the last component, which the second mkdir adds. Results are
// ignored: a folder that exists already is the usual case.
void MakeFolders(const std::string& path)
{
    Platform::MakeParentFolders(path);
    mkdir(path.c_str(), 0755);
}
}

namespace Platform
{
// Takes $HOME when it is set and not empty, then the home of the effective user's passwd entry,
// then "/tmp", so the answer is usable even for a user without an entry.
std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0)
        return home;
    passwd entry;
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    // A user without an entry gives 0 with a null result, hence both tests. pw_dir points into
    // buffer and is copied into the returned string before buffer goes.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        return result->pw_dir;
    return "/tmp";
}

// Creates each folder above the last component, from the top down: "/var/lib/x" makes "/var" and
// "/var/lib". The search starts at 1 to pass over the leading slash, which would give an empty
// name. Failures aren't reported; they show when the path is used.
void MakeParentFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

std::string AccountStateFolder(const std::string& kind)
{
    // The installed root's folders are root's; another account keeps its own state in its home.
    const std::string shared = SystemRoot() + "/" + kind;
    // Root takes the shared folder without a test, others only if it exists and they may write to
    // it. The path is only chosen here; creating it is left to the caller.
    return geteuid() == 0 || access(shared.c_str(), W_OK) == 0 ? shared : HomeFolder() + "/.local/share/dravik/" + kind;
}

// $DRAVIK_SYSTEM_ROOT counts only until the first call; later changes to it have no effect. The
// reference stays valid, as the string is static.
const std::string& SystemRoot()
{
    static const std::string root = [] {
        if (const char* configured = std::getenv("DRAVIK_SYSTEM_ROOT"); configured != nullptr && *configured != 0)
            return std::string(configured);
        // Every account's programs share the installed machine: its servers, its registrations, its domain.
        return std::string("/var/lib/dravik");
    }();
    return root;
}

// Starts from C: (a folder under the system root, created here) and Z: (the whole Linux tree),
// then lets the registry add drives or replace these two. Registry code reached from the
// initialiser must not come back to this function, for instance by translating a drive path:
// entering a static's initialiser again while it runs is undefined.
const std::map<WCHAR, std::string>& DriveTable()
{
    // Read once per process: a changed table takes effect at the next start.
    static const std::map<WCHAR, std::string> table = [] {
        const std::string driveC = SystemRoot() + "/drive_c";
        MakeFolders(driveC);
        std::map<WCHAR, std::string> drives {{u'C', driveC}, {u'Z', "/"}};
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriveTableKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return drives;
        for (DWORD index = 0;; ++index)
        {
            WCHAR name[16];
            // Set anew on each pass, because RegEnumValueW takes the capacity in these variables
            // and leaves the length found there. The name counts characters, the data bytes.
            DWORD nameLength = 16;
            WCHAR folder[MAX_PATH];
            DWORD folderBytes = sizeof folder;
            DWORD type = 0;
            const LSTATUS status = RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                                                 reinterpret_cast<LPBYTE>(folder), &folderBytes);
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            // A value that doesn't fit the buffers or isn't a string named like "D:" is passed
            // over, and the enumeration goes on with the next index.
            if (status != ERROR_SUCCESS || type != REG_SZ || nameLength != 2 || !IsLetter(name[0]) ||
                name[1] != u':')
                continue;
            // The stored data may or may not include its terminator. "/mnt" with one is 10 bytes,
            // thus 5 characters, and is cut to 4; without one, find gives npos and the whole text
            // stays.
            std::u16string_view value(folder, folderBytes / sizeof(WCHAR));
            value = value.substr(0, value.find(u'\0'));
            const std::string path = Utf16ToUtf8(value);
            // Only absolute Linux folders are taken. The key is put in upper case to match
            // DriveFolder's lookup, so "d:" and "D:" name the same drive and the one enumerated
            // later wins.
            if (!path.empty() && path[0] == '/')
                drives[Utf16ToUpper(name[0])] = path;
        }
        RegCloseKey(key);
        return drives;
    }();
    return table;
}

namespace
{
// The Linux folder a drive letter stands for; false for a letter that is no drive.
bool DriveFolder(WCHAR letter, std::string& folder)
{
    const auto& table = DriveTable();
    const auto it = table.find(Utf16ToUpper(letter));
    if (it == table.end())
        return false;
    folder = it->second;
    return true;
}
}

// Returns the error code instead of leaving it in the last error, and writes linuxPath only on
// success. The file itself needn't exist. A separator at the end of the input isn't kept.
DWORD ToLinuxPath(std::u16string_view windowsPath, std::string& linuxPath)
{
    std::string root;
    // The path's components, each after a '/', converted once at the end.
    std::u16string components;
    // A drive path or an absolute Linux path, what nearly every caller gives, is taken apart here in one pass, as
    // Parse would have taken it, without a string per component; any other form goes through Parse.
    const bool drive = windowsPath.size() >= 2 && IsLetter(windowsPath[0]) && windowsPath[1] == u':';
    // Exactly one leading separator; two begin a server, device or verbatim path, which Parse must
    // tell apart. An empty path is neither form and gets its error from Parse.
    const bool absolute = !windowsPath.empty() && IsSeparator(windowsPath[0]) &&
                          (windowsPath.size() < 2 || !IsSeparator(windowsPath[1]));
    if (drive || absolute)
    {
        if (drive)
        {
            if (!DriveFolder(windowsPath[0], root))
                return ERROR_PATH_NOT_FOUND;
            windowsPath.remove_prefix(2);
        }
        // Enough for the worst case: each component brings a '/', and only the first may have had
        // none in the input, as "a/b" becoming "/a/b".
        components.reserve(windowsPath.size() + 1);
        while (!windowsPath.empty())
        {
            const std::u16string_view part = NextComponent(windowsPath);
            if (part == u"..")
            {
                // Cuts the last component with its slash: "/a/b" has its last '/' at 2 and becomes
                // "/a". As each component was added behind a '/', rfind finds one whenever the
                // text isn't empty; at the root ".." does nothing.
                if (!components.empty())
                    components.resize(components.rfind(u'/'));
            }
            else if (!part.empty() && part != u".")
            {
                components.push_back(u'/');
                components.append(part);
            }
        }
    }
    else
    {
        ParsedPath parsed;
        if (!Parse(windowsPath, parsed))
            return GetLastError();
        switch (parsed.kind)
        {
        case PathKind::Unc:
            return ERROR_BAD_NETPATH;
        case PathKind::Device:
            return ERROR_FILE_NOT_FOUND;
        case PathKind::Volume:
            if (!FindVolumeFolder(parsed.volume, root))
                return ERROR_FILE_NOT_FOUND;
            break;
        case PathKind::Drive:
            if (!DriveFolder(parsed.drive, root))
                return ERROR_PATH_NOT_FOUND;
            break;
        default:
            break;
        }
        for (const auto& part : parsed.parts)
        {
            components.push_back(u'/');
            components.append(part);
        }
    }
    // The components bring their own leading slash, so the root must not end in one: Z: stands for
    // "/", which becomes empty here, and "Z:\etc" gives "/etc" rather than "//etc".
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    linuxPath = root;
    linuxPath += Utf16ToUtf8(components);
    // Root and components can both be empty, as for "Z:\" or "/".
    if (linuxPath.empty())
        linuxPath = "/";
    return ERROR_SUCCESS;
}
}

// Works on the text alone, apart from reading the working folder for a relative path; the file
// needn't exist.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart)
{
    if (fileName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view original(fileName, lstrlenW(fileName));
    ParsedPath parsed;
    if (!Parse(original, parsed))
        return 0;
    const std::u16string full = FullPath(original, parsed);
    const DWORD result = CopyOut(full, buffer, bufferLength);
    if (filePart != nullptr)
    {
        *filePart = nullptr;
        // filePart points into the caller's buffer, so it is set only if CopyOut filled that
        // buffer. It stays null for a path ending in a separator, which names a folder.
        if (result == full.size() && !full.empty() && !IsSeparator(full.back()))
        {
            // The file part starts behind the last separator: in "C:\a\b" that is at 4, so it
            // starts at 5, the "b".
            size_t last = full.find_last_of(u"\\/");
            last = last == std::u16string::npos ? 0 : last + 1;
            if (!(parsed.kind == PathKind::Drive && last <= 3 && parsed.parts.empty()))
                *filePart = buffer + last;
        }
    }
    return result;
}

// Builds the list of folders to look in, then returns the full path of the first candidate that
// exists, so the order of the list is the precedence. A buffer that is too small gives the size
// needed, as GetFullPathNameW does.
DWORD SearchPathW(LPCWSTR path, LPCWSTR fileName, LPCWSTR extension, DWORD bufferLength, LPWSTR buffer,
                  LPWSTR* filePart)
{
    if (fileName == nullptr || *fileName == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string name(fileName);
    const size_t lastSeparator = name.find_last_of(u"\\/");
    const size_t nameStart = lastSeparator == std::u16string::npos ? 0 : lastSeparator + 1;
    // The dot is looked for behind the last separator only: "v1.2\tool" still gets its extension,
    // "tool.txt" keeps its own.
    if (extension != nullptr && *extension != 0 && name.find(u'.', nameStart) == std::u16string::npos)
        name += extension;

    std::vector<std::u16string> folders;
    const auto addFolders = [&folders](std::u16string_view list, char16_t separator) {
        while (!list.empty())
        {
            // Without a further separator find gives npos, and min turns it into the end of the
            // list. The same limit below keeps remove_prefix within the view. Empty entries, as in
            // "a;;b", are skipped.
            const size_t end = std::min(list.find(separator), list.size());
            if (end > 0)
                folders.emplace_back(list.substr(0, end));
            list.remove_prefix(std::min(end + 1, list.size()));
        }
    };
    const bool fullPath = IsSeparator(name[0]) || (name.size() > 2 && IsLetter(name[0]) && name[1] == u':' &&
                                                   IsSeparator(name[2]));
    // The one empty folder makes the loop below test the name as it stands.
    if (fullPath)
        folders.emplace_back();
    else if (path != nullptr)
        addFolders(std::u16string_view(path, lstrlenW(path)), u';');
    else
    {
        WCHAR program[MAX_PATH];
        const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
        if (length > 0 && length < MAX_PATH)
        {
            const std::u16string_view image(program, length);
            // Runs up to but not including the last separator; the loop below adds one again.
            folders.emplace_back(image.substr(0, image.find_last_of(u"\\/")));
        }
        // The first call asks for the size with the terminator; 0 means failure and leaves the
        // vector empty, which skips this folder.
        std::vector<WCHAR> current(GetCurrentDirectoryW(0, nullptr));
        if (!current.empty() && GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data()) > 0)
            folders.emplace_back(current.data());
        // PATH is the Linux variable, so its entries are split at ':' and not at ';'. The
        // converted text is a temporary that lives until the call ends, which suffices as
        // addFolders copies each entry.
        if (const char* linuxPath = std::getenv("PATH"))
            addFolders(Utf8ToUtf16(linuxPath), u':');
    }

    for (const std::u16string& folder : folders)
    {
        std::u16string candidate = folder;
        // Follows the folder's own style: "/usr/bin" is continued with '/', "C:\tools" with '\'.
        if (!candidate.empty() && !IsSeparator(candidate.back()))
            candidate += candidate[0] == u'/' ? u'/' : u'\\';
        candidate += name;
        if (GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES)
            return GetFullPathNameW(candidate.c_str(), bufferLength, buffer, filePart);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

// Checks that the path exists and hands the same text back; no component is expanded. When the
// check fails, 0 is returned with the last error as GetFileAttributesW left it.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength)
{
    if (shortPath == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (GetFileAttributesW(shortPath) == INVALID_FILE_ATTRIBUTES)
        return 0;
    return CopyOut(std::u16string(shortPath), longPath, bufferLength);
}

// Answers in Linux form. The text has 8 characters, so size must be at least 9; with less the
// result is 9 and nothing is written.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size)
{
    return CopyOut(u"/usr/bin", buffer, size);
}

// Answers in Linux form, "/home/x" and not a drive path. That has 7 characters: a call without a
// buffer returns 8, one with room for it 7.
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer)
{
    std::string cwd(PATH_MAX, '\0');
    if (getcwd(cwd.data(), cwd.size()) == nullptr)
    {
        SetLastErrorFromErrno(ErrnoContext::Folder);
        return 0;
    }
    cwd.resize(std::strlen(cwd.c_str()));
    return CopyOut(Utf8ToUtf16(cwd), buffer, bufferLength);
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer)
{
    std::string folder = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != 0)
        folder = tmp;
    // Callers may append a file name directly, so the text must end in a separator: the default
    // becomes "/tmp/". Whether the folder exists isn't checked.
    if (folder.back() != '/')
        folder.push_back('/');
    return CopyOut(Utf8ToUtf16(folder), buffer, bufferLength);
}

// Judges the drive by the file system under its Linux folder. A null root means "/", the value
// folder starts with.
UINT GetDriveTypeW(LPCWSTR rootPathName)
{
    std::string folder = "/";
    if (rootPathName != nullptr && Platform::ToLinuxPath(rootPathName, folder) != ERROR_SUCCESS)
        return DRIVE_NO_ROOT_DIR;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return DRIVE_NO_ROOT_DIR;
    struct statfs fs;
    if (statfs(folder.c_str(), &fs) != 0)
        return DRIVE_UNKNOWN;
    // Taken as unsigned so that the constants with the top bit set also match where f_type is a
    // signed 32-bit number.
    switch (static_cast<unsigned long>(fs.f_type))
    {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul: // CIFS
    case 0xFE534D42ul: // SMB2
        return DRIVE_REMOTE;
    case ISOFS_SUPER_MAGIC:
        return DRIVE_CDROM;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
        return DRIVE_RAMDISK;
    default:
        return DRIVE_FIXED;
    }
}

DWORD GetLogicalDrives()
{
    DWORD mask = 0;
    // Bit 0 is A:, so C: gives 4 and Z: 0x2000000; a table with just these two gives 0x2000004.
    // The shift stays within 0 to 25, as the keys are upper-case letters.
    for (const auto& [letter, folder] : Platform::DriveTable())
        mask |= 1u << (letter - u'A');
    return mask;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    std::string path;
    if (module != nullptr)
    {
        Dl_info info;
        // dladdr finds the image that contains an address, so the handle must be an address inside
        // the loaded module; one that lies in none gives ERROR_MOD_NOT_FOUND.
        if (dladdr(reinterpret_cast<const void*>(module), &info) == 0 || info.dli_fname == nullptr)
        {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        // The program's own image carries the name it was started by, which may be relative.
        if (info.dli_fbase != reinterpret_cast<void*>(GetModuleHandleW(nullptr)))
            path = info.dli_fname;
    }
    // Reached for a null module and for the program's own handle; the link gives the program's
    // absolute path.
    if (path.empty())
    {
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlink("/proc/self/exe", link.data(), link.size());
        if (n < 0)
        {
            SetLastErrorFromErrno();
            return 0;
        }
        // readlink writes no terminator, so the length must come from its result.
        path.assign(link.data(), static_cast<size_t>(n));
    }
    const std::u16string text = Utf8ToUtf16(path);
    if (fileName == nullptr || size == 0)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Unlike CopyOut, a short buffer receives the beginning of the path and the result is size
    // itself: 20 characters into a buffer of 10 leave 9 and a terminator, and return 10. Callers
    // must therefore take a result equal to size as truncated, as SearchPathW does.
    if (text.size() >= size)
    {
        std::memcpy(fileName, text.data(), (size - 1) * sizeof(WCHAR));
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, text.data(), text.size() * sizeof(WCHAR));
    fileName[text.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

// Splits the text alone, resolving nothing: "C:\a\b.tar.gz" gives "C:", "\a\", "b.tar" and ".gz".
// Unless a part is clipped, the four joined give the path again. An output may be null if it isn't
// wanted; the others must have room for their part and its terminator.
void _wsplitpath(const WCHAR* path, WCHAR* drive, WCHAR* dir, WCHAR* fname, WCHAR* ext)
{
    const std::u16string_view text(path, lstrlenW(path));
    auto put = [](WCHAR* out, std::u16string_view part) {
        if (out == nullptr)
            return;
        // Parts are clipped to MAX_PATH - 1 characters, which leaves the last place of a MAX_PATH
        // buffer for the terminator.
        const size_t n = std::min<size_t>(part.size(), MAX_PATH - 1);
        std::copy_n(part.data(), n, out);
        out[n] = 0;
    };
    size_t start = 0;
    if (text.size() >= 2 && text[1] == u':')
        start = 2;
    put(drive, text.substr(0, start));
    const std::u16string_view rest = text.substr(start);
    const size_t lastSeparator = rest.find_last_of(u"\\/");
    const size_t nameStart = lastSeparator == std::u16string_view::npos ? 0 : lastSeparator + 1;
    put(dir, rest.substr(0, nameStart));
    const std::u16string_view name = rest.substr(nameStart);
    // Searched in the name only, so a dot in a folder doesn't count. Without a dot, npos makes the
    // whole name the fname; a name such as ".profile" is all extension with an empty fname.
    const size_t dot = name.find_last_of(u'.');
    put(fname, name.substr(0, dot));
    put(ext, dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot));
}
