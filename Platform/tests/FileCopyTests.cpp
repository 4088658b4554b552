// Copies, hard links and file times on real files of the test's system root.

#include "TestSystemRoot.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/FileStat.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class FileCopyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_folder = u"C:\\" + Utf8ToUtf16(name);
        m_linux = TestSystemRoot() + "/drive_c/" + name;
        ASSERT_TRUE(CreateDirectoryW(m_folder.c_str(), nullptr));
    }
    std::u16string Path(const char16_t* name) const { return m_folder + u"\\" + name; }
    std::string LinuxPath(const std::string& name) const { return m_linux + "/" + name; }
    static std::string Contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::u16string m_folder;
    std::string m_linux;
};

TEST_F(FileCopyTest, CopyKeepsDataModeAndTimesAndRespectsAnExistingTarget)
{
    const std::string data(3 << 20, 'x');
    std::ofstream(LinuxPath("source.bin"), std::ios::binary) << data;
    std::ofstream(LinuxPath("existing.bin")) << "keep me";
    ASSERT_EQ(chmod(LinuxPath("source.bin").c_str(), 0640), 0);
    const timespec times[2] = {{1600000000, 5}, {1650000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, LinuxPath("source.bin").c_str(), times, 0), 0);

    ASSERT_TRUE(CopyFileW(Path(u"source.bin").c_str(), Path(u"copy.bin").c_str(), TRUE));
    EXPECT_EQ(Contents(LinuxPath("copy.bin")), data);
    struct stat st;
    ASSERT_EQ(stat(LinuxPath("copy.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

    EXPECT_FALSE(CopyFileW(Path(u"source.bin").c_str(), Path(u"existing.bin").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(Contents(LinuxPath("existing.bin")), "keep me");
    ASSERT_TRUE(CopyFileW(Path(u"source.bin").c_str(), Path(u"existing.bin").c_str(), FALSE));
    EXPECT_EQ(Contents(LinuxPath("existing.bin")), data);

    EXPECT_FALSE(CopyFileW(Path(u"missing.bin").c_str(), Path(u"other.bin").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CopyFileW(m_folder.c_str(), Path(u"folder.bin").c_str(), TRUE));
}

TEST_F(FileCopyTest, HardLinksShareTheFile)
{
    std::ofstream(LinuxPath("file.txt")) << "shared";
    ASSERT_TRUE(CreateHardLinkW(Path(u"link.txt").c_str(), Path(u"file.txt").c_str(), nullptr));
    struct stat a, b;
    ASSERT_EQ(stat(LinuxPath("file.txt").c_str(), &a), 0);
    ASSERT_EQ(stat(LinuxPath("link.txt").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);

    EXPECT_FALSE(CreateHardLinkW(Path(u"link.txt").c_str(), Path(u"file.txt").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateHardLinkW(Path(u"other.txt").c_str(), Path(u"missing.txt").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileCopyTest, FileTimesAndOwnerThroughAHandle)
{
    HANDLE file = CreateFileW(Path(u"timed.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // 2020-09-13T12:26:40.1234567Z on the FILETIME scale; a null access time stays as it is.
    const ULONGLONG value = 116444736000000000ull + 16000000001234567ull;
    const FILETIME write {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    struct stat before;
    ASSERT_EQ(stat(LinuxPath("timed.txt").c_str(), &before), 0);
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &write));
    struct stat st;
    ASSERT_EQ(stat(LinuxPath("timed.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
    EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);

    FILE_STAT_INFORMATION info;
    ASSERT_TRUE(GetFileStatByHandle(file, &info));
    EXPECT_EQ(info.Type, FILE_STAT_TYPE_REGULAR);
    EXPECT_EQ(info.Uid, getuid());
    EXPECT_TRUE(SetFileOwnerByHandle(file, info.OwnerSid, info.GroupSid)) << GetLastError();
    // A group's SID cannot own a file.
    EXPECT_FALSE(SetFileOwnerByHandle(file, info.GroupSid, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_OWNER));
    CloseHandle(file);
}
}
