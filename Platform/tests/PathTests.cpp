/*
 * Tests how Windows path calls behave on a Linux file system: making paths full, mapping drives to
 * folders, splitting paths, finding the program's own file and searching folders. Drive C: lies in
 * the drive_c folder of the test system root, and Z: is the Linux root. Further drives come from
 * the registry, and since the drive table is read once per process, that test starts this program
 * again and judges the child by its exit code. The search tests create their own files under the
 * system root, and one of them changes the current folder and PATH for a while.
 */
#include "TestSystemRoot.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A result of MAX_PATH or more is the size that would have been needed, not a length, so it counts
// as a failure like 0. The marker text matches no expected path.
std::u16string FullPath(const std::u16string& path)
{
    WCHAR buffer[MAX_PATH];
    const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
    return n == 0 || n >= MAX_PATH ? u"<failed>" : std::u16string(buffer, n);
}

TEST(Paths, FullPathsOfDriveLinuxAndUncForms)
{
    // Relative paths are resolved against the current folder of the process, so the expected value
    // is taken at run time.
    const std::u16string cwd = [] {
        char buffer[4096];
        return Utf8ToUtf16(getcwd(buffer, sizeof buffer));
    }();
    struct Case
    {
        std::u16string in, out;
    } cases[] = {
        {u"C:\\a\\b", u"C:\\a\\b"},
        {u"c:/a/./b/../c", u"c:\\a\\c"},
        {u"C:\\a\\", u"C:\\a\\"},
        {u"C:", u"C:\\"},
        {u"C:\\..\\..\\etc", u"C:\\etc"},
        {u"/usr//lib/", u"/usr/lib/"},
        {u"\\usr\\lib", u"/usr/lib"},
        {u"/../..", u"/"},
        {u"\\\\server\\share\\x\\..\\y", u"\\\\server\\share\\y"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
        {u"rel\\file", cwd + u"/rel/file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FullPath(c.in), c.out) << Utf16ToUtf8(c.in);

    WCHAR small[4];
    // Too small a buffer yields the size with the terminator, 6 + 1 = 7, while a success yields
    // the length without it, as in the 15 below.
    EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 4, small, nullptr), 7u);
    WCHAR buffer[MAX_PATH];
    LPWSTR part = nullptr;
    ASSERT_EQ(GetFullPathNameW(u"C:\\dir\\name.txt", MAX_PATH, buffer, &part), 15u);
    EXPECT_EQ(std::u16string(part), u"name.txt");
}

TEST(Paths, DrivesMapToLinuxFolders)
{
    const std::string driveC = TestSystemRoot() + "/drive_c";
    struct Case
    {
        std::u16string in;
        // 0 means success; with any other value out is not looked at.
        DWORD error;
        // For C:\a\b\..\..\..\c the first two ".." remove b and a, and the third has nothing left
        // to remove, so the result is drive_c/c. A path cannot climb out of its drive's folder
        // this way.
        std::string out;
    } cases[] = {
        {u"C:\\Dravik\\log.txt", 0, driveC + "/Dravik/log.txt"},
        {u"c:\\..\\escape", 0, driveC + "/escape"},
        {u"C:", 0, driveC},
        {u"Z:\\etc\\hosts", 0, "/etc/hosts"},
        {u"/etc/hosts", 0, "/etc/hosts"},
        {u"C:\\a\\.\\b\\\\c\\", 0, driveC + "/a/b/c"},
        {u"C:/a\\b/../c", 0, driveC + "/a/c"},
        {u"C:\\a\\b\\..\\..\\..\\c", 0, driveC + "/c"},
        {u"Z:\\", 0, "/"},
        {u"Z:\\a\\..\\..", 0, "/"},
        {u"/", 0, "/"},
        {u"/tmp/./x/../\u00e9t\u00e9", 0, "/tmp/\xC3\xA9t\xC3\xA9"},
        {u"Q:\\x", ERROR_PATH_NOT_FOUND, ""},
        {u"\\\\server\\share\\x", ERROR_BAD_NETPATH, ""},
        {u"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH, ""},
        {u"\\\\?\\C:\\x", 0, driveC + "/x"},
        {u"\\\\.\\pipe\\x", ERROR_FILE_NOT_FOUND, ""},
        {u"", ERROR_PATH_NOT_FOUND, ""},
    };
    for (const auto& c : cases)
    {
        std::string linuxPath;
        EXPECT_EQ(Platform::ToLinuxPath(c.in, linuxPath), c.error) << Utf16ToUtf8(c.in);
        if (c.error == 0)
        {
            EXPECT_EQ(linuxPath, c.out) << Utf16ToUtf8(c.in);
        }
    }
    EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
    // Bit 0 stands for A:, so C: is bit 2 and Z: is bit 25.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 25));
}

TEST(Paths, LongNameIsThePathWhenItExists)
{
    WCHAR buffer[MAX_PATH];
    EXPECT_EQ(GetLongPathNameW(u"C:\\", buffer, MAX_PATH), 3u);
    EXPECT_EQ(GetLongPathNameW(u"C:\\missing\\file", buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Paths, ModuleFileNameIsTheRunningProgram)
{
    WCHAR buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::u16string path(buffer, n);
    EXPECT_EQ(path.front(), u'/');
    EXPECT_NE(path.find(u"PlatformTests"), std::u16string::npos);
    WCHAR small[5];
    // Here a short buffer is filled with a cut-off path: 4 characters and the terminator, with the
    // full buffer size of 5 as the result. Only the last error tells this from a success.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), path.substr(0, 4));
}

TEST(Paths, SplitPathKeepsSeparatorAndDot)
{
    WCHAR drive[MAX_PATH], dir[MAX_PATH], name[MAX_PATH], ext[MAX_PATH];
    _wsplitpath(u"C:\\Program Files\\App.EXE", drive, dir, name, ext);
    EXPECT_EQ(std::u16string(drive), u"C:");
    EXPECT_EQ(std::u16string(dir), u"\\Program Files\\");
    EXPECT_EQ(std::u16string(name), u"App");
    EXPECT_EQ(std::u16string(ext), u".EXE");
    // The dot in the folder a.b must not be taken for the start of an extension.
    _wsplitpath(u"/opt/a.b/file", drive, dir, name, ext);
    EXPECT_EQ(std::u16string(drive), u"");
    EXPECT_EQ(std::u16string(dir), u"/opt/a.b/");
    EXPECT_EQ(std::u16string(name), u"file");
    EXPECT_EQ(std::u16string(ext), u"");
}
}

namespace
{
// The drive table is read once per process, so its registry values are tried in a fresh run of this program.
TEST(Paths, RegistryDrivesJoinTheTableAtStart)
{
    // Uses this process's id because /proc/self/exe, opened within the shell that std::system
    // starts, would not name this program. The variable is what keeps the child's test from
    // skipping itself.
    const std::string command = "DRAVIK_DRIVE_TABLE_CHILD=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=DriveTableChild.* >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(DriveTableChild, ReadsDrivesFromTheRegistry)
{
    // In an ordinary run the table may already have been read, and the values written below would
    // come too late.
    if (std::getenv("DRAVIK_DRIVE_TABLE_CHILD") == nullptr)
        GTEST_SKIP() << "runs in a process of its own";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Dravik\\Drives", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string folder = u"/srv/data";
    // The size is in bytes and includes the terminator: (9 + 1) * 2 = 20 for "/srv/data". The
    // value's name is in lower case, yet it must serve D:.
    ASSERT_EQ(RegSetValueExW(key, u"d:", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    // A folder that is not an absolute path must not become a drive, so E: stays unknown and its
    // bit 4 is absent from the mask below.
    const std::u16string relative = u"relative";
    RegSetValueExW(key, u"E:", 0, REG_SZ, reinterpret_cast<const BYTE*>(relative.c_str()),
                   static_cast<DWORD>((relative.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);

    // The registry values have to be in place before this first lookup.
    std::string linuxPath;
    EXPECT_EQ(Platform::ToLinuxPath(u"D:\\files\\a", linuxPath), 0u);
    EXPECT_EQ(linuxPath, "/srv/data/files/a");
    EXPECT_EQ(Platform::ToLinuxPath(u"E:\\x", linuxPath), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(Platform::ToLinuxPath(u"C:\\x", linuxPath), 0u);
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 25));
}
}

#include "Win32/Message.h"

namespace
{
TEST(Paths, ModuleFileNameOfTheProgramsHandleIsFull)
{
    WCHAR byNull[MAX_PATH], byHandle[MAX_PATH];
    const DWORD a = GetModuleFileNameW(nullptr, byNull, MAX_PATH);
    const DWORD b = GetModuleFileNameW(GetModuleHandleW(nullptr), byHandle, MAX_PATH);
    ASSERT_GT(a, 0u);
    EXPECT_EQ(std::u16string(byNull, a), std::u16string(byHandle, b));
}
}

namespace
{
// Creates an empty file, or empties an existing one. The folder must exist and be writable, since
// the result of fopen goes straight to fclose.
void Touch(const std::string& path)
{
    std::fclose(std::fopen(path.c_str(), "w"));
}

// Returns the path found as UTF-8, or an empty string when nothing was found or the result did not
// fit. The check on filePart needs it to point into buffer, as the offset is the difference of the
// two.
std::string Found(LPCWSTR path, LPCWSTR name, LPCWSTR extension)
{
    WCHAR buffer[MAX_PATH];
    LPWSTR filePart = nullptr;
    const DWORD length = SearchPathW(path, name, extension, MAX_PATH, buffer, &filePart);
    if (length == 0 || length >= MAX_PATH)
        return "";
    EXPECT_EQ(Utf16ToUtf8(filePart), Utf16ToUtf8(std::u16string(buffer).substr(filePart - buffer)));
    return Utf16ToUtf8(buffer);
}
} // namespace

TEST(Paths, SearchPathLooksInItsFoldersInOrder)
{
    const std::string a = TestSystemRoot() + "/search-a";
    const std::string b = TestSystemRoot() + "/search-b";
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    Touch(b + "/tool.exe");
    Touch(a + "/both.txt");
    Touch(b + "/both.txt");
    Touch(b + "/noext");
    // Folders are separated by semicolons as on Windows, and a comes first, so both.txt must be
    // found there although b has one too.
    const std::u16string list = Utf8ToUtf16(a + ";" + b);
    struct Case
    {
        const char16_t* name;
        const char16_t* extension;
        std::string expected;
    };
    // TOOL.EXE finds nothing although tool.exe exists, because names are matched by case here.
    const Case cases[] = {
        {u"tool.exe", nullptr, b + "/tool.exe"},
        {u"both.txt", nullptr, a + "/both.txt"},
        // The extension is added only to a name without one.
        {u"tool", u".exe", b + "/tool.exe"},
        {u"both.txt", u".exe", a + "/both.txt"},
        {u"noext", nullptr, b + "/noext"},
        {u"TOOL.EXE", nullptr, ""},
        {u"missing", u".exe", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Found(list.c_str(), c.name, c.extension), c.expected) << Utf16ToUtf8(c.name);

    // A full path is looked at alone.
    const std::u16string full = Utf8ToUtf16(b + "/tool.exe");
    EXPECT_EQ(Found(u"/nowhere", full.c_str(), nullptr), b + "/tool.exe");

    SetLastError(0);
    WCHAR buffer[MAX_PATH];
    EXPECT_EQ(SearchPathW(list.c_str(), u"missing", nullptr, MAX_PATH, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A short buffer asks for the size with the terminator and receives nothing.
    const DWORD needed = static_cast<DWORD>(b.size() + 10);
    // A mark that shows whether the call wrote into the buffer.
    buffer[0] = u'?';
    EXPECT_EQ(SearchPathW(list.c_str(), u"tool.exe", nullptr, 4, buffer, nullptr), needed);
    EXPECT_EQ(buffer[0], u'?');
    // A buffer of exactly the size asked for is enough, and the result is then the length without
    // the terminator.
    EXPECT_EQ(SearchPathW(list.c_str(), u"tool.exe", nullptr, needed, buffer, nullptr), needed - 1);
}

TEST(Paths, SearchPathWithoutFoldersTakesTheProgramsThenTheCurrentThenPath)
{
    WCHAR program[MAX_PATH];
    // The call fills program before the string constructor reads it, since all arguments are
    // evaluated first, in whichever order.
    const std::string image = Utf16ToUtf8(std::u16string(program, GetModuleFileNameW(nullptr, program, MAX_PATH)));
    const std::string imageName = image.substr(image.rfind('/') + 1);
    const std::string current = TestSystemRoot() + "/search-current";
    const std::string onPath = TestSystemRoot() + "/search-path";
    mkdir(current.c_str(), 0755);
    mkdir(onPath.c_str(), 0755);
    // A decoy with the program's own name: if the current folder were searched first, this file
    // would be found instead of the running image.
    Touch(current + "/" + imageName);
    Touch(current + "/shared.sh");
    Touch(onPath + "/shared.sh");
    Touch(onPath + "/only-on-path.sh");
    // Copied into a string, because the pointer from getenv may not stay valid once setenv
    // replaces the variable.
    const std::string oldPath = std::getenv("PATH");
    // PATH keeps the Linux colon as its separator, and a folder that does not exist must not stop
    // the search.
    setenv("PATH", ("/nonexistent:" + onPath).c_str(), 1);
    char oldCurrent[PATH_MAX];
    ASSERT_NE(getcwd(oldCurrent, sizeof oldCurrent), nullptr);
    ASSERT_EQ(chdir(current.c_str()), 0);

    EXPECT_EQ(Found(nullptr, Utf8ToUtf16(imageName).c_str(), nullptr), image);
    EXPECT_EQ(Found(nullptr, u"shared.sh", nullptr), current + "/shared.sh");
    EXPECT_EQ(Found(nullptr, u"only-on-path", u".sh"), onPath + "/only-on-path.sh");
    EXPECT_EQ(Found(nullptr, u"CMD.EXE", nullptr), "");

    // The current folder and PATH belong to the whole process, so both are put back for the tests
    // that follow.
    ASSERT_EQ(chdir(oldCurrent), 0);
    setenv("PATH", oldPath.c_str(), 1);
}

TEST(Paths, SystemDirectoryIsUsrBin)
{
    WCHAR buffer[520];
    // "/usr/bin" has 8 characters. A buffer of 8 has no room for the terminator, so the call below
    // asks for 9.
    EXPECT_EQ(GetSystemDirectoryW(buffer, 520), 8u);
    EXPECT_EQ(std::u16string(buffer), u"/usr/bin");
    EXPECT_EQ(GetSystemDirectoryW(buffer, 8), 9u);
}
