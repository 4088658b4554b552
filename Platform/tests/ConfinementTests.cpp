// A thread under a confinement scope reaches only what lies beneath the scope's folder, whatever links and ".."
// the paths hold; other threads and the thread after the scope are not confined.

#include "TestSystemRoot.h"
#include "Win32/Confinement.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <stdio.h>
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
    // Builds the same tree under two spellings: m_base is the Linux path for setup and for checks
    // behind the platform layer, m_jail the Windows path for the calls under test. The test's name
    // is the folder's name, so tests do not meet each other's files.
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
        // The temporary stream closes at the end of the statement, so the content is on disk at
        // once. The lengths, 4 for "kept" and 6 for "secret", are what the listing test expects.
        std::ofstream(m_base + "/jail/inner/kept.txt") << "kept";
        std::ofstream(m_base + "/outside/secret.txt") << "secret";
        ASSERT_EQ(symlink((m_base + "/outside").c_str(), (m_base + "/jail/outlink").c_str()), 0);
        // A relative target is resolved from the link's own folder: from jail, ".." is the base
        // folder, which leads to outside/secret.txt.
        ASSERT_EQ(symlink("../outside/secret.txt", (m_base + "/jail/secretlink").c_str()), 0);
        ASSERT_EQ(symlink("inner/kept.txt", (m_base + "/jail/innerlink").c_str()), 0);
        // The target does not exist, so creating a file through this link would make
        // outside/new.txt.
        ASSERT_EQ(symlink("../outside/new.txt", (m_base + "/jail/dangling").c_str()), 0);
    }
    std::u16string In(const char16_t* relative) const { return m_jail + u"\\" + relative; }
    // Opens the path and gives the resulting error, or ERROR_SUCCESS. The handle is closed again,
    // but a file that the disposition created stays.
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
    // The first three rows show that ordinary work inside goes on, including through a link that
    // stays inside. The last shows that a folder missing inside is reported as missing, not as
    // refused.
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
    // Asked of the file system directly: a refusal that still left a file outside would pass the
    // checks above.
    EXPECT_NE(access((m_base + "/outside/new.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((m_base + "/outside/made.txt").c_str(), F_OK), 0);
}

TEST_F(ConfinementTest, CreateDeleteRenameAndLinkStayInside)
{
    Platform::ConfinementScope scope(m_jail.c_str());
    // The last part of the path is an ordinary file; it is the folder link before it that leads
    // out.
    EXPECT_FALSE(DeleteFileW(In(u"outlink\\secret.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CreateDirectoryW(In(u"outlink\\dir").c_str(), nullptr));
    // The calls with two paths are tried with the way out on either side: the move has it in its
    // destination, the hard link and the copy in their source.
    EXPECT_FALSE(MoveFileExW(In(u"inner\\kept.txt").c_str(), In(u"outlink\\moved.txt").c_str(), 0));
    EXPECT_FALSE(CreateHardLinkW(In(u"hard.txt").c_str(), In(u"outlink\\secret.txt").c_str(), nullptr));
    EXPECT_FALSE(CopyFileW(In(u"secretlink").c_str(), In(u"copy.txt").c_str(), TRUE));
    EXPECT_EQ(access((m_base + "/outside/secret.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((m_base + "/outside/moved.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((m_base + "/jail/hard.txt").c_str(), F_OK), 0);

    // The same kinds of call must work when both ends lie inside. kept.txt can be moved now only
    // because the refused move left it in place.
    ASSERT_TRUE(CreateDirectoryW(In(u"made").c_str(), nullptr));
    ASSERT_TRUE(MoveFileExW(In(u"inner\\kept.txt").c_str(), In(u"made\\moved.txt").c_str(), 0));
    ASSERT_TRUE(CreateHardLinkW(In(u"hard.txt").c_str(), In(u"made\\moved.txt").c_str(), nullptr));
    ASSERT_TRUE(DeleteFileW(In(u"made\\moved.txt").c_str()));
    // The second name keeps the file alive after the first was deleted.
    EXPECT_EQ(access((m_base + "/jail/hard.txt").c_str(), F_OK), 0);
}

TEST_F(ConfinementTest, OnlyTheHoldingThreadIsConfinedAndOnlyWhileItHoldsTheScope)
{
    const std::u16string secret = In(u"outlink\\secret.txt");
    {
        Platform::ConfinementScope scope(m_jail.c_str());
        // Preset to something other than ERROR_SUCCESS, so the expected value can come only from
        // the thread.
        DWORD other = 1;
        // Joined at once, so the thread runs entirely while the scope is held and other can be
        // read without a race.
        std::thread([&] { other = OpenError(secret, OPEN_EXISTING); }).join();
        EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(OpenError(secret, OPEN_EXISTING), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(OpenError(secret, OPEN_EXISTING), static_cast<DWORD>(ERROR_SUCCESS));

    // A scope whose folder cannot be opened still confines: even a file inside the jail is
    // refused. A caller that forgets IsValid therefore gets errors, not free access.
    Platform::ConfinementScope missing(In(u"no-such-folder").c_str());
    EXPECT_FALSE(missing.IsValid());
    EXPECT_EQ(OpenError(In(u"inner\\kept.txt"), OPEN_EXISTING), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// What a listing shows of each entry: its mode (with the type) and its size.
std::map<std::string, std::pair<DWORD, ULONGLONG>> List(const std::u16string& folder)
{
    std::map<std::string, std::pair<DWORD, ULONGLONG>> entries;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return entries;
    // FindFirstFileW has already filled entry, so it is recorded before the next one is requested.
    do
        entries[Utf16ToUtf8(entry.cFileName)] = {entry.dwPosixMode & S_IFMT,
                                                 (static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) |
                                                     entry.nFileSizeLow};
    while (FindNextFileW(find, &entry));
    FindClose(find);
    return entries;
}

TEST_F(ConfinementTest, ListingsShowALinksTargetOnlyWhereItLiesBeneathTheFolder)
{
    using Entry = std::pair<DWORD, ULONGLONG>;
    {
        Platform::ConfinementScope scope(m_jail.c_str());
        // Looking up a name that was not listed adds a zero entry, so a missing name fails the
        // comparison.
        auto entries = List(m_jail);
        EXPECT_EQ(entries["innerlink"], (Entry {S_IFREG, 4}));
        // A link that leads out shows itself: its size is the length of its target text, 21
        // characters, not the 6 bytes of the file behind it.
        EXPECT_EQ(entries["secretlink"], (Entry {S_IFLNK, std::string("../outside/secret.txt").size()}));
        EXPECT_EQ(entries["outlink"].first, static_cast<DWORD>(S_IFLNK));
        EXPECT_EQ(entries["dangling"].first, static_cast<DWORD>(S_IFLNK));
        EXPECT_EQ(entries["inner"].first, static_cast<DWORD>(S_IFDIR));
    }
    // Unconfined, every link shows what it leads to.
    auto entries = List(m_jail);
    EXPECT_EQ(entries["secretlink"], (Entry {S_IFREG, 6}));
    EXPECT_EQ(entries["outlink"].first, static_cast<DWORD>(S_IFDIR));
}

// The check of a path and its open are two steps: a name swapped for a link between them must still not lead the
// open out of the folder.
TEST_F(ConfinementTest, ANameSwappedForALinkNeverLeadsAnOpenOut)
{
    const std::string swap = m_base + "/jail/swap";
    const std::string other = m_base + "/jail/other";
    std::ofstream(swap) << "inside";
    ASSERT_EQ(symlink((m_base + "/outside/secret.txt").c_str(), other.c_str()), 0);
    std::atomic<bool> stop {false};
    // Started before the scope below and calling the kernel directly, so the swapping itself is
    // not confined.
    std::thread swapper([&] {
        // RENAME_EXCHANGE swaps the two names in one step, so "swap" always exists, either as the
        // plain file or as the link to the secret.
        while (!stop)
            renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    Platform::ConfinementScope scope(m_jail.c_str());
    int inside = 0;
    int leaked = 0;
    for (int i = 0; i < 20000; ++i)
    {
        HANDLE file = CreateFileW(In(u"swap").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
        // A refused open is a correct answer for the moments when the name is the link, so it is
        // not counted.
        if (file == INVALID_HANDLE_VALUE)
            continue;
        char text[16] = {};
        DWORD read = 0;
        // Reads at most 15 of the 16 zeroed bytes, which leaves a terminator for the comparison.
        ReadFile(file, text, sizeof text - 1, &read, nullptr);
        CloseHandle(file);
        if (std::string(text) == "secret")
            ++leaked;
        else
            ++inside;
    }
    // The thread has to be stopped and joined on every way out, since destroying a running
    // std::thread ends the program. That is why no ASSERT, which would return early, stands
    // between its start and here.
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0);
    // Without a successful open of the plain file, a leak count of 0 would prove nothing.
    EXPECT_GT(inside, 0);
}

TEST_F(ConfinementTest, WithTwoFoldersEachPathStaysBeneathTheFolderItLiesIn)
{
    // Cuts the four letters of "jail" and keeps the backslash, giving a sibling folder named
    // second.
    const std::u16string second = m_jail.substr(0, m_jail.size() - 4) + u"second";
    ASSERT_TRUE(CreateDirectoryW(second.c_str(), nullptr));
    ASSERT_EQ(symlink((m_base + "/outside").c_str(), (m_base + "/second/outlink").c_str()), 0);
    Platform::ConfinementScope scope(m_jail.c_str(), second.c_str());
    ASSERT_TRUE(scope.IsValid());
    // Source and destination lie in different folders of the scope, and each is judged against its
    // own.
    EXPECT_TRUE(MoveFileExW(In(u"inner\\kept.txt").c_str(), (second + u"\\moved.txt").c_str(), 0));
    EXPECT_TRUE(CreateHardLinkW(In(u"hard.txt").c_str(), (second + u"\\moved.txt").c_str(), nullptr));
    // Holding two folders does not loosen either: the link out of the second is refused just like
    // those in the jail.
    EXPECT_FALSE(MoveFileExW(In(u"hard.txt").c_str(), (second + u"\\outlink\\moved.txt").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CopyFileW(In(u"secretlink").c_str(), (second + u"\\copy.txt").c_str(), TRUE));
    EXPECT_EQ(access((m_base + "/second/moved.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((m_base + "/outside/moved.txt").c_str(), F_OK), 0);

    // One folder that cannot be opened makes the whole scope invalid, although the other is fine.
    Platform::ConfinementScope half(m_jail.c_str(), In(u"no-such-folder").c_str());
    EXPECT_FALSE(half.IsValid());
}

// Reached safely, a folder's path may pass through root's links and through an account's own links to its own
// folders; a link that an account planted towards what is not its own, or in a folder not its own, stops the walk,
// and nothing is made beyond it. Two made-up accounts own the folders and links.
TEST_F(ConfinementTest, ASafelyReachedFolderPassesOnlyLinksThatCannotHaveBeenPlanted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders and links to other accounts";
    const uid_t alice = 40001;
    const uid_t bob = 40002;
    const std::string safe = m_base + "/safe";
    // A failed ASSERT inside this lambda and the next leaves only the lambda, so the test would
    // run on; the name in the message tells which entry failed.
    const auto folder = [&](const std::string& name, uid_t owner) {
        ASSERT_EQ(mkdir((safe + "/" + name).c_str(), 0755), 0) << name;
        ASSERT_EQ(chown((safe + "/" + name).c_str(), owner, owner), 0) << name;
    };
    const auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), (safe + "/" + name).c_str()), 0) << name;
        // lchown changes the owner of the link itself, where chown would follow it and give away
        // the target.
        ASSERT_EQ(lchown((safe + "/" + name).c_str(), owner, owner), 0) << name;
    };
    ASSERT_EQ(mkdir(safe.c_str(), 0755), 0);
    folder("roots", 0);
    folder("alice", alice);
    folder("alice/own", alice);
    folder("bob", bob);
    // Who owns the link, who owns the folder that holds it and who owns the target decide the
    // outcome. Root's link passes in alice's folder, and alice's own links pass there when they
    // lead to her own folder.
    link(safe + "/roots", "alice/by-root", 0);
    link(safe + "/alice/own", "alice/mine", alice);
    link("own", "alice/relative", alice);
    // The links from here on must stop the walk: alice's to root's folder, the same by "..", bob's
    // inside alice's folder, and alice's inside a folder that root owns.
    link(safe + "/roots", "alice/to-roots", alice);
    link("../../roots", "alice/own/climb", alice);
    link(safe + "/bob", "alice/bobs", bob);
    link(safe + "/alice/own", "planted", alice);
    const struct
    {
        const char* path;
        bool make;
        DWORD error;
    } cases[] = {
        {"alice/by-root", false, ERROR_SUCCESS},
        {"alice/mine", false, ERROR_SUCCESS},
        {"alice/relative/new/folder", true, ERROR_SUCCESS},
        {"alice/to-roots", false, ERROR_ACCESS_DENIED},
        {"alice/to-roots/made", true, ERROR_ACCESS_DENIED},
        {"alice/own/climb", false, ERROR_ACCESS_DENIED},
        {"alice/bobs", false, ERROR_ACCESS_DENIED},
        {"planted", false, ERROR_ACCESS_DENIED},
        {"alice/missing", false, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.path);
        const std::u16string path = Utf8ToUtf16(safe + "/" + entry.path);
        // A new scope for each row, so no row is judged under the confinement of the one before.
        Platform::ConfinementScope scope(Platform::ConfinementScope::SafeReach {}, path.c_str(), m_jail.c_str(),
                                         entry.make);
        // The errors are kept per folder: index 0 is the path under test, and index 1, the jail,
        // has to succeed even when the first is refused.
        EXPECT_EQ(scope.GetError(0), entry.error);
        EXPECT_EQ(scope.GetError(1), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(scope.IsValid(), entry.error == ERROR_SUCCESS);
    }
    struct stat made {};
    // Both missing levels were made, and behind the link: alice/relative leads to alice/own.
    EXPECT_EQ(stat((safe + "/alice/own/new/folder").c_str(), &made), 0);
    // The refused row with make set must not have created anything before it stopped.
    EXPECT_NE(access((safe + "/roots/made").c_str(), F_OK), 0);

    // Beneath a folder so reached, a copy from the second folder lands where the link led.
    const std::u16string mine = Utf8ToUtf16(safe + "/alice/mine");
    Platform::ConfinementScope scope(Platform::ConfinementScope::SafeReach {}, mine.c_str(), In(u"inner").c_str(),
                                     false);
    ASSERT_TRUE(scope.IsValid());
    // The destination is still spelled through the link, so the scope has to recognise it as lying
    // in the folder that it opened.
    EXPECT_TRUE(CopyFileW(In(u"inner\\kept.txt").c_str(), (mine + u"/kept.txt").c_str(), TRUE));
    EXPECT_EQ(access((safe + "/alice/own/kept.txt").c_str(), F_OK), 0);
}
}
