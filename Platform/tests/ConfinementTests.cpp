// A thread under a confinement scope reaches only what lies beneath the scope's folder, whatever links and ".."
// the paths hold; other threads and the thread after the scope are not confined.

#include "TestSystemRoot.h"
#include "Win32/Confinement.h"
#include "Win32/Errors.h"
#include "Win32/File.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// C:\<test>\jail holds a file, a folder, and links that lead out of it: to a folder and a file beside the
// jail, by absolute path and by "..".
class ConfinementTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_base = TestSystemRoot() + "/drive_c/" + name;
        const std::u16string base = u"C:\\" + std::u16string(name.begin(), name.end());
        m_jail = base + u"\\jail";
        ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
        ASSERT_EQ(mkdir((m_base + "/jail").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_base + "/jail/inner").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_base + "/outside").c_str(), 0755), 0);
        std::ofstream(m_base + "/jail/inner/kept.txt") << "kept";
        std::ofstream(m_base + "/outside/secret.txt") << "secret";
        ASSERT_EQ(symlink((m_base + "/outside").c_str(), (m_base + "/jail/outlink").c_str()), 0);
        ASSERT_EQ(symlink("../outside/secret.txt", (m_base + "/jail/secretlink").c_str()), 0);
        ASSERT_EQ(symlink("inner/kept.txt", (m_base + "/jail/innerlink").c_str()), 0);
        ASSERT_EQ(symlink("../outside/new.txt", (m_base + "/jail/dangling").c_str()), 0);
    }
    std::u16string In(const char16_t* relative) const { return m_jail + u"\\" + relative; }
    static DWORD OpenError(const std::u16string& path, DWORD disposition)
    {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return GetLastError();
        CloseHandle(file);
        return ERROR_SUCCESS;
    }

    std::string m_base;
    std::u16string m_jail;
};

TEST_F(ConfinementTest, PathsLeavingTheFolderAreRefused)
{
    Platform::ConfinementScope scope(m_jail.c_str());
    ASSERT_TRUE(scope.IsValid());
    struct Case
    {
        std::u16string path;
        DWORD disposition;
        DWORD error;
    };
    const Case cases[] = {
        {In(u"inner\\kept.txt"), OPEN_EXISTING, ERROR_SUCCESS},
        {In(u"innerlink"), OPEN_EXISTING, ERROR_SUCCESS},
        {In(u"new.txt"), CREATE_NEW, ERROR_SUCCESS},
        {In(u"outlink\\secret.txt"), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {In(u"outlink\\made.txt"), CREATE_NEW, ERROR_ACCESS_DENIED},
        {In(u"secretlink"), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {In(u"dangling"), CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {In(u"..\\outside\\secret.txt"), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"/etc/passwd", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"Z:\\etc\\passwd", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {In(u"missing\\x.txt"), CREATE_NEW, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OpenError(c.path, c.disposition), c.error) << std::string(c.path.begin(), c.path.end());
    EXPECT_NE(access((m_base + "/outside/new.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((m_base + "/outside/made.txt").c_str(), F_OK), 0);
}

TEST_F(ConfinementTest, CreateDeleteRenameAndLinkStayInside)
{
    Platform::ConfinementScope scope(m_jail.c_str());
    EXPECT_FALSE(DeleteFileW(In(u"outlink\\secret.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CreateDirectoryW(In(u"outlink\\dir").c_str(), nullptr));
    EXPECT_FALSE(MoveFileExW(In(u"inner\\kept.txt").c_str(), In(u"outlink\\moved.txt").c_str(), 0));
    EXPECT_FALSE(CreateHardLinkW(In(u"hard.txt").c_str(), In(u"outlink\\secret.txt").c_str(), nullptr));
    EXPECT_FALSE(CopyFileW(In(u"secretlink").c_str(), In(u"copy.txt").c_str(), TRUE));
    EXPECT_EQ(access((m_base + "/outside/secret.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((m_base + "/outside/moved.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((m_base + "/jail/hard.txt").c_str(), F_OK), 0);

    ASSERT_TRUE(CreateDirectoryW(In(u"made").c_str(), nullptr));
    ASSERT_TRUE(MoveFileExW(In(u"inner\\kept.txt").c_str(), In(u"made\\moved.txt").c_str(), 0));
    ASSERT_TRUE(CreateHardLinkW(In(u"hard.txt").c_str(), In(u"made\\moved.txt").c_str(), nullptr));
    ASSERT_TRUE(DeleteFileW(In(u"made\\moved.txt").c_str()));
    EXPECT_EQ(access((m_base + "/jail/hard.txt").c_str(), F_OK), 0);
}

TEST_F(ConfinementTest, OnlyTheHoldingThreadIsConfinedAndOnlyWhileItHoldsTheScope)
{
    const std::u16string secret = In(u"outlink\\secret.txt");
    {
        Platform::ConfinementScope scope(m_jail.c_str());
        DWORD other = 1;
        std::thread([&] { other = OpenError(secret, OPEN_EXISTING); }).join();
        EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(OpenError(secret, OPEN_EXISTING), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(OpenError(secret, OPEN_EXISTING), static_cast<DWORD>(ERROR_SUCCESS));

    Platform::ConfinementScope missing(In(u"no-such-folder").c_str());
    EXPECT_FALSE(missing.IsValid());
    EXPECT_EQ(OpenError(In(u"inner\\kept.txt"), OPEN_EXISTING), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}
}
