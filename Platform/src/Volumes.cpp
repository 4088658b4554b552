/*
 * Answers the Windows volume and disk space calls from what Linux knows about its mounts. Most
 * questions read /proc/self/mountinfo afresh, either to find the mount that holds a path or to
 * group the mounts by device. A device's major and minor numbers form its volume name, so a name
 * handed back by a caller is recognised by building the names again and comparing. ToDrivePath
 * turns a mount point into a drive letter path. The lock, the condition variable and the count of
 * hanging probes are shared by all callers, while each volume search keeps its own list of names.
 */
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include "KernelObject.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
// One line of /proc/self/mountinfo.
struct Mount
{
    std::string device; // "major:minor"
    // Already unescaped by ReadMounts, so it compares directly with a resolved path.
    std::string point;
    std::string type;
    // GetVolumeInformationW reports this as the volume's label.
    std::string source;
};

// Mount points escape space, tab, newline and backslash as three octal digits.
std::string Unescape(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        // The bound leaves room for all three digits; a backslash nearer the end is copied as it
        // stands. For "\040" the size is 4 and i is 0, so 3 < 4 holds and octal 040 gives 32, a
        // space.
        if (field[i] == '\\' && i + 3 < field.size())
        {
            text.push_back(static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
            // Together with the loop's own step this passes the backslash and its three digits.
            i += 3;
        }
        else
            text.push_back(field[i]);
    }
    return text;
}

std::vector<Mount> ReadMounts()
{
    std::vector<Mount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string id, parent, root, point, field;
        Mount mount;
        fields >> id >> parent >> mount.device >> root >> point;
        // The number of optional fields varies, so the type and source are found by the lone "-"
        // before them. In "25 1 8:2 / /home rw shared:4 - ext4 /dev/sda2 rw" the loop eats "rw"
        // and "shared:4", and the next two reads give ext4 and /dev/sda2.
        while (fields >> field && field != "-")
            ;
        mount.point = Unescape(point);
        fields >> mount.type >> mount.source;
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// The mount whose point is the longest one holding the (real) path.
bool FindMount(const std::string& path, Mount& found)
{
    bool any = false;
    for (const Mount& mount : ReadMounts())
    {
        // The root needs its own case because its point already ends in the separator. Elsewhere
        // the character after the prefix must be a slash: "/home2" begins with "/home", but its
        // character 5 is '2', so that mount does not hold it.
        const bool holds = mount.point == "/" || path == mount.point ||
                           (path.compare(0, mount.point.size(), mount.point) == 0 && path[mount.point.size()] == '/');
        // Equal lengths mean two mounts on the same folder. The later line wins, because the later
        // mount covers the earlier one.
        if (holds && (!any || mount.point.size() >= found.point.size()))
        {
            found = mount;
            any = true;
        }
    }
    return any;
}

// "\\?\Volume{...}\" of a device "major:minor".
std::u16string VolumeName(const std::string& device)
{
    unsigned major = 0;
    unsigned minor = 0;
    // The numbers are read as decimal and written as hexadecimal: "253:17" becomes
    // \\?\Volume{000000fd-0000-0000-0000-000000000011}\.
    std::sscanf(device.c_str(), "%u:%u", &major, &minor);
    // The name is 49 characters long, so it fits with its terminator.
    char text[64];
    std::snprintf(text, sizeof text, "\\\\?\\Volume{%08x-0000-0000-0000-%012x}\\", major, minor);
    return Utf8ToUtf16(text);
}

// A device with the folders it is mounted on in mount order.
struct Volume
{
    std::string device;
    // Not empty in a Volume that comes from ReadDevices, which creates each one with its first
    // point; callers rely on this when they take front().
    std::vector<std::string> points;
};

// The mounted devices as /proc/self/mountinfo tells them: nothing is asked of the mounts themselves.
std::vector<Volume> ReadDevices()
{
    std::vector<Volume> volumes;
    for (const Mount& mount : ReadMounts())
    {
        // A linear search over a vector keeps the devices in mount order, which a map keyed by
        // device would not.
        auto it = std::find_if(volumes.begin(), volumes.end(),
                               [&](const Volume& volume) { return volume.device == mount.device; });
        if (it != volumes.end())
            it->points.push_back(mount.point);
        else
            volumes.push_back(Volume {mount.device, {mount.point}});
    }
    return volumes;
}

// A mount whose file system does not answer (a FUSE or network server that hangs, or waits on this very process)
// hangs a statvfs of it for good: the call runs on a thread of its own and is waited for a moment only. While a
// mount's call hangs, later probes of it give up at once, so that threads do not pile up on it.
constexpr auto kMountAnswerWait = std::chrono::seconds(2);

// Shared by the waiting caller and the probe's thread, whichever lasts longer. Once the thread has
// started, the fields are read and written under g_probeLock.
struct MountProbe
{
    bool done = false;
    // Set by a caller that stopped waiting; it tells the thread to take its entry out of
    // g_hangingProbes when the call returns after all.
    bool abandoned = false;
    // Whether statvfs succeeded. A probe can be done without being answered, when the call failed
    // promptly.
    bool answered = false;
    struct statvfs figures {};
};

std::mutex g_probeLock;
// One condition serves the probes of all mounts, so the threads notify every waiter and each
// waiter checks its own probe.
std::condition_variable g_probeDone;
// How many abandoned calls still hang, by mount point. An entry exists just while its count is
// above zero, so its presence alone answers the check in ProbeMount.
std::map<std::string, int> g_hangingProbes;

// Runs statvfs on a detached thread and waits for its result. False covers a failed call, a
// timeout, a mount already known to hang and a thread that could not be started.
bool ProbeMount(const std::string& point, struct statvfs& figures)
{
    // Held until the wait below releases it, so the thread cannot report before the caller is
    // listening. During the wait a second caller may start its own probe of the same mount; if
    // both time out the count is 2, which is why it is a count and not a flag.
    std::unique_lock<std::mutex> lock(g_probeLock);
    if (g_hangingProbes.count(point) != 0)
        return false;
    auto probe = std::make_shared<MountProbe>();
    try
    {
        // The probe and the point are captured by value because the caller may have returned long
        // before statvfs does.
        std::thread([probe, point] {
            struct statvfs answer {};
            // Called before the lock is taken: a hanging call that held it would stop the probes
            // of every other mount.
            const bool answered = statvfs(point.c_str(), &answer) == 0;
            std::lock_guard<std::mutex> guard(g_probeLock);
            probe->done = true;
            probe->answered = answered;
            probe->figures = answer;
            // The last abandoned call to return removes the entry, and the mount is probed again
            // from then on.
            if (probe->abandoned && --g_hangingProbes[point] == 0)
                g_hangingProbes.erase(point);
            g_probeDone.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        return false;
    }
    // The lock is held again when the wait ends, so the thread either has set done already or will
    // see abandoned afterwards; the count cannot go out of step.
    if (!g_probeDone.wait_for(lock, kMountAnswerWait, [&] { return probe->done; }))
    {
        probe->abandoned = true;
        ++g_hangingProbes[point];
        return false;
    }
    figures = probe->figures;
    return probe->answered;
}

// A volume holds data: its first mount answers in time and counts blocks (pseudo file systems count none).
bool HoldsData(const Volume& volume)
{
    struct statvfs figures;
    return ProbeMount(volume.points.front(), figures) && figures.f_blocks != 0;
}

// The volume of a name, with or without the "\\?\" prefix and the trailing separator.
bool FindVolume(std::u16string_view name, Volume& found)
{
    if (name.size() >= 4 && name.substr(0, 4) == u"\\\\?\\")
        name.remove_prefix(4);
    while (!name.empty() && (name.back() == u'\\' || name.back() == u'/'))
        name.remove_suffix(1);
    for (Volume& volume : ReadDevices())
    {
        const std::u16string full = VolumeName(volume.device);
        // Cuts the four-character prefix and the final backslash: of the 49 characters, 44 remain,
        // "Volume{...}", the same form the name was reduced to above.
        const std::u16string_view candidate = std::u16string_view(full).substr(4, full.size() - 5);
        if (Utf16CompareNoCase(candidate, name) == 0)
        {
            // A device that holds no data is treated as unknown, in line with FindFirstVolumeW,
            // which does not list it.
            if (!HoldsData(volume))
                return false;
            found = std::move(volume);
            return true;
        }
    }
    return false;
}

// The volumes of one FindFirstVolumeW, taken when it started.
class VolumeSearch : public Platform::KernelObject
{
public:
    explicit VolumeSearch(std::vector<std::u16string> names) : m_names(std::move(names)) {}

    // Copies out the next name and moves on; false with ERROR_NO_MORE_FILES after the last one.
    bool Next(LPWSTR buffer, DWORD length);

private:
    std::vector<std::u16string> m_names;
    std::size_t m_next = 0;
};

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
    // Resolves symbolic links and fails if the path does not exist, so the result can be compared
    // with mount points. With a null second argument the buffer is allocated by realpath and must
    // be freed here.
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

// Copies a text with its terminator; the size counts 16-bit units, so "C:\" needs 4. A null buffer
// counts as success because GetVolumeInformationW's text outputs are optional.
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

bool VolumeSearch::Next(LPWSTR buffer, DWORD length)
{
    if (m_next >= m_names.size())
    {
        SetLastError(ERROR_NO_MORE_FILES);
        return false;
    }
    if (!CopyOut(m_names[m_next], buffer, length))
        return false;
    // Reached after a successful copy only; a buffer that is too small leaves the same name next
    // in line.
    ++m_next;
    return true;
}
}

namespace Platform
{
// Gives the folder where the volume was mounted first. The folder is left untouched on failure,
// and the lookup may wait for the mount to answer.
bool FindVolumeFolder(std::u16string_view volume, std::string& folder)
{
    Volume found;
    if (!FindVolume(volume, found))
        return false;
    folder = found.points.front();
    return true;
}

// Picks the drive whose folder is the longest one holding the path. With C on "/" and D on
// "/data", "/data/a/b" fits both, D's length 5 beats 0, and the result is D:\a\b; "/database" does
// not fit D and becomes C:\database.
DWORD ToDrivePath(std::string_view linuxPath, std::u16string& windowsPath)
{
    if (linuxPath.empty() || linuxPath[0] != '/')
        return ERROR_BAD_PATHNAME;
    WCHAR bestLetter = 0;
    std::size_t bestLength = 0;
    for (const auto& [letter, folder] : DriveTable())
    {
        std::string_view base(folder);
        // Trailing slashes would spoil the boundary test below; the size check keeps a bare "/"
        // from becoming empty.
        while (base.size() > 1 && base.back() == '/')
            base.remove_suffix(1);
        const bool holds = base == "/" || linuxPath == base ||
                           (linuxPath.substr(0, base.size()) == base && linuxPath.size() > base.size() &&
                            linuxPath[base.size()] == '/');
        // The root counts as 0, so any deeper folder beats it and no character of the path is cut
        // off for it.
        const std::size_t length = base == "/" ? 0 : base.size();
        // A letter of 0 means nothing was found yet, which lets a root of length 0 be taken.
        // Between equal folders the first in the table stays.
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

// The caller's share comes from f_bavail, which leaves out blocks reserved for privileged users;
// the total free space from f_bfree includes them. The counts are widened before multiplying:
// 2,000,000 blocks of 4096 bytes are 8,192,000,000, beyond 32 bits.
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

BOOL GetDiskFreeSpaceW(LPCWSTR rootPathName, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD numberOfFreeClusters, LPDWORD totalNumberOfClusters)
{
    std::string path;
    if (!RealPath(rootPathName, path))
        return FALSE;
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    const unsigned long blockSize = fs.f_bsize != 0 ? fs.f_bsize : fs.f_frsize;
    if (sectorsPerCluster != nullptr)
        *sectorsPerCluster = static_cast<DWORD>(std::max(1ul, fs.f_frsize / std::max(1ul, blockSize)));
    if (bytesPerSector != nullptr)
        *bytesPerSector = static_cast<DWORD>(blockSize);
    // Windows answers 32-bit counts; a larger volume shows its first 2^32 - 1 clusters.
    if (numberOfFreeClusters != nullptr)
        *numberOfFreeClusters = static_cast<DWORD>(std::min<unsigned long long>(fs.f_bfree, 0xFFFFFFFFull));
    if (totalNumberOfClusters != nullptr)
        *totalNumberOfClusters = static_cast<DWORD>(std::min<unsigned long long>(fs.f_blocks, 0xFFFFFFFFull));
    return TRUE;
}

// Gives the mount point that holds the file as a drive path. With D on "/data" and a mount at
// "/data/x", a file "/data/x/y" gives D:\x\.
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
    // ToDrivePath ends in a backslash just for the drive's own folder, "D:\"; a deeper one comes
    // as "D:\x".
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
    // The high half is folded into the low one: major 8 and minor 1 give 0x0000000800000001, and 1
    // xor 8 is 9.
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
    // The numeric outputs are already written when a text buffer proves too small, and the second
    // text is not tried after the first has failed.
    return CopyOut(Utf8ToUtf16(mount.source), volumeNameBuffer, volumeNameSize) &&
                   CopyOut(Utf8ToUtf16(mount.type), fileSystemNameBuffer, fileSystemNameSize)
               ? TRUE
               : FALSE;
}

// Probes the devices one after another, so each mount that does not answer can add the full wait.
// With no volume at all, the first Next fails and so does the call.
HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD bufferLength)
{
    std::vector<std::u16string> names;
    for (const Volume& volume : ReadDevices())
        if (HoldsData(volume))
            names.push_back(VolumeName(volume.device));
    auto* search = new VolumeSearch(std::move(names));
    if (!search->Next(volumeName, bufferLength))
    {
        // Kept across Release, which destroys the search and might change the last error.
        const DWORD error = GetLastError();
        search->Release();
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return Platform::KernelObject::MakeHandle(search);
}

BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD bufferLength)
{
    Platform::ObjectRef<VolumeSearch> search(Platform::KernelObject::FromHandleAs<VolumeSearch>(findVolume));
    if (!search)
        return FALSE;
    return search->Next(volumeName, bufferLength) ? TRUE : FALSE;
}

BOOL FindVolumeClose(HANDLE findVolume)
{
    {
        // Checks that the handle is a volume search before closing it. The inner block drops this
        // reference before CloseHandle runs.
        Platform::ObjectRef<VolumeSearch> search(Platform::KernelObject::FromHandleAs<VolumeSearch>(findVolume));
        if (!search)
            return FALSE;
    }
    return CloseHandle(findVolume);
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength)
{
    std::string path;
    if (!RealPath(volumeMountPoint, path))
        return FALSE;
    // The path must be a mount point itself, not just lie below one. The list is searched before
    // HoldsData is asked, so devices mounted elsewhere are not probed.
    for (const Volume& volume : ReadDevices())
        if (std::find(volume.points.begin(), volume.points.end(), path) != volume.points.end() && HoldsData(volume))
            return CopyOut(VolumeName(volume.device), volumeName, bufferLength) ? TRUE : FALSE;
    SetLastError(ERROR_NOT_A_REPARSE_POINT);
    return FALSE;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR volumePathNames, DWORD bufferLength,
                                      PDWORD returnLength)
{
    Volume volume;
    if (volumeName == nullptr || !FindVolume(volumeName, volume))
    {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    std::u16string list;
    for (const std::string& point : volume.points)
    {
        std::u16string windowsPath;
        // A mount outside every drive's folder has no Windows path and is left out.
        if (Platform::ToDrivePath(point, windowsPath) != ERROR_SUCCESS)
            continue;
        if (windowsPath.back() != u'\\')
            windowsPath.push_back(u'\\');
        list += windowsPath;
        list.push_back(u'\0');
    }
    // Each path has its own terminator and this one ends the list: "C:\" and "D:\x\" take 4 + 6 +
    // 1 = 11 units.
    list.push_back(u'\0');
    // Set before the size check, so a caller can ask with a null buffer, get ERROR_MORE_DATA and
    // allocate this many units.
    if (returnLength != nullptr)
        *returnLength = static_cast<DWORD>(list.size());
    if (volumePathNames == nullptr || bufferLength < list.size())
    {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(volumePathNames, list.data(), list.size() * sizeof(WCHAR));
    return TRUE;
}
