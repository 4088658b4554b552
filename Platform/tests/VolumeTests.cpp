// Drive forms of Linux paths, free space and volume figures of the file system behind the test's system root.

#include "TestSystemRoot.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
TEST(Volumes, DriveFormTakesTheLongestDriveFolder)
{
    CreateDirectoryW(u"C:\\sub", nullptr);
    const std::string c = TestSystemRoot() + "/drive_c";
    // A folder that only starts with C:'s folder name is not in it.
    std::u16string sibling = u"Z:" + std::u16string(c.begin(), c.end()) + u"x\\file.txt";
    for (char16_t& ch : sibling)
        ch = ch == u'/' ? u'\\' : ch;
    struct Case
    {
        std::string linux;
        std::u16string drive;
    };
    const Case cases[] = {
        {"/", u"Z:\\"},
        {"/etc/passwd", u"Z:\\etc\\passwd"},
        {c, u"C:\\"},
        {c + "/sub/file.txt", u"C:\\sub\\file.txt"},
        {c + "x/file.txt", sibling},
    };
    for (const Case& test : cases)
    {
        std::u16string drive;
        ASSERT_EQ(Platform::ToDrivePath(test.linux, drive), static_cast<DWORD>(ERROR_SUCCESS)) << test.linux;
        EXPECT_EQ(drive, test.drive) << test.linux;
    }
    std::u16string drive;
    EXPECT_EQ(Platform::ToDrivePath("relative/path", drive), static_cast<DWORD>(ERROR_BAD_PATHNAME));
}

TEST(Volumes, FiguresOfTheSystemRootsFileSystem)
{
    ULARGE_INTEGER available, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &available, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(available.QuadPart, free.QuadPart);
    EXPECT_LE(free.QuadPart, total.QuadPart);

    WCHAR volumePath[MAX_PATH];
    ASSERT_TRUE(GetVolumePathNameW(u"C:\\", volumePath, MAX_PATH));
    const std::u16string mount(volumePath);
    EXPECT_EQ(mount.substr(1, 2), u":\\");
    EXPECT_EQ(mount.back(), u'\\');

    WCHAR name[MAX_PATH];
    WCHAR type[MAX_PATH];
    DWORD serial = 0, longest = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationW(volumePath, name, MAX_PATH, &serial, &longest, &flags, type, MAX_PATH));
    EXPECT_GE(longest, 255u);
    EXPECT_NE(flags & FILE_CASE_SENSITIVE_SEARCH, 0u);
    EXPECT_NE(std::u16string(type), u"");
    // The serial is the one every file on the volume reports.
    HANDLE file = CreateFileW(u"C:\\volume.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    CloseHandle(file);
    EXPECT_EQ(info.dwVolumeSerialNumber, serial);

    EXPECT_FALSE(GetVolumeInformationW(volumePath, name, 1, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"C:\\no-such-folder", &available, nullptr, nullptr));
}
}
