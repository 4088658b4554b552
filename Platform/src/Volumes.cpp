#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace
{
// One line of /proc/self/mountinfo.
struct Mount
{
    std::string point;
    std::string type;
    std::string source;
};

// Mount points escape space, tab, newline and backslash as three octal digits.
std::string Unescape(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        if (field[i] == '\\' && i + 3 < field.size())
        {
            text.push_back(static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
            i += 3;
        }
        else
            text.push_back(field[i]);
    }
    return text;
}

// The mount whose point is the longest one holding the (real) path.
bool FindMount(const std::string& path, Mount& found)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool any = false;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> field && field != "-")
            ;
        Mount mount;
        mount.point = Unescape(point);
        fields >> mount.type >> mount.source;
        const bool holds = mount.point == "/" || path == mount.point ||
                           (path.compare(0, mount.point.size(), mount.point) == 0 && path[mount.point.size()] == '/');
        if (holds && (!any || mount.point.size() >= found.point.size()))
        {
            found = mount;
            any = true;
        }
    }
    return any;
}

// The real Linux path of a Windows path that exists; false with the last error set.
bool RealPath(LPCWSTR windowsPath, std::string& real)
{
    std::string path;
    const DWORD error = windowsPath == nullptr ? ERROR_INVALID_PARAMETER : Platform::ToLinuxPath(windowsPath, path);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return false;
    }
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
    {
        SetLastErrorFromErrno();
        return false;
    }
    real = resolved;
    free(resolved);
    return true;
}

bool CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size)
{
    if (buffer == nullptr)
        return true;
    if (text.size() + 1 > size)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return true;
}
}

namespace Platform
{
DWORD ToDrivePath(std::string_view linuxPath, std::u16string& windowsPath)
{
    if (linuxPath.empty() || linuxPath[0] != '/')
        return ERROR_BAD_PATHNAME;
    WCHAR bestLetter = 0;
    std::size_t bestLength = 0;
    for (const auto& [letter, folder] : DriveTable())
    {
        std::string_view base(folder);
        while (base.size() > 1 && base.back() == '/')
            base.remove_suffix(1);
        const bool holds = base == "/" || linuxPath == base ||
                           (linuxPath.substr(0, base.size()) == base && linuxPath.size() > base.size() &&
                            linuxPath[base.size()] == '/');
        const std::size_t length = base == "/" ? 0 : base.size();
        if (holds && (bestLetter == 0 || length > bestLength))
        {
            bestLetter = letter;
            bestLength = length;
        }
    }
    if (bestLetter == 0)
        return ERROR_BAD_PATHNAME;
    std::string rest(linuxPath.substr(bestLength));
    while (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    windowsPath = std::u16string(1, bestLetter) + u":\\" + Utf8ToUtf16(rest);
    for (char16_t& c : windowsPath)
        if (c == u'/')
            c = u'\\';
    return ERROR_SUCCESS;
}
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeBytesAvailableToCaller,
                         ULARGE_INTEGER* totalNumberOfBytes, ULARGE_INTEGER* totalNumberOfFreeBytes)
{
    std::string path;
    if (!RealPath(directoryName, path))
        return FALSE;
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (freeBytesAvailableToCaller != nullptr)
        freeBytesAvailableToCaller->QuadPart = static_cast<ULONGLONG>(fs.f_bavail) * fs.f_frsize;
    if (totalNumberOfBytes != nullptr)
        totalNumberOfBytes->QuadPart = static_cast<ULONGLONG>(fs.f_blocks) * fs.f_frsize;
    if (totalNumberOfFreeBytes != nullptr)
        totalNumberOfFreeBytes->QuadPart = static_cast<ULONGLONG>(fs.f_bfree) * fs.f_frsize;
    return TRUE;
}

BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength)
{
    std::string path;
    Mount mount;
    if (!RealPath(fileName, path) || !FindMount(path, mount))
        return FALSE;
    std::u16string windowsPath;
    if (const DWORD error = Platform::ToDrivePath(mount.point, windowsPath); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    if (windowsPath.back() != u'\\')
        windowsPath.push_back(u'\\');
    return CopyOut(windowsPath, volumePathName, bufferLength) ? TRUE : FALSE;
}

BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize)
{
    std::string path;
    Mount mount;
    struct statvfs fs;
    struct stat st;
    if (!RealPath(rootPathName, path) || !FindMount(path, mount))
        return FALSE;
    if (statvfs(path.c_str(), &fs) != 0 || stat(path.c_str(), &st) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (volumeSerialNumber != nullptr)
    {
        // As GetFileInformationByHandle folds the device of every file.
        const ULONGLONG device = (static_cast<ULONGLONG>(major(st.st_dev)) << 32) | minor(st.st_dev);
        *volumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    }
    if (maximumComponentLength != nullptr)
        *maximumComponentLength = static_cast<DWORD>(fs.f_namemax);
    if (fileSystemFlags != nullptr)
        *fileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                           FILE_SUPPORTS_HARD_LINKS | ((fs.f_flag & ST_RDONLY) ? FILE_READ_ONLY_VOLUME : 0);
    return CopyOut(Utf8ToUtf16(mount.source), volumeNameBuffer, volumeNameSize) &&
                   CopyOut(Utf8ToUtf16(mount.type), fileSystemNameBuffer, fileSystemNameSize)
               ? TRUE
               : FALSE;
}
