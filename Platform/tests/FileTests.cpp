#include "TestSystemRoot.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/FileStat.h"
#include "Win32/Paths.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A folder of its own under C: for each test, as a Windows path and as the Linux folder behind it.
class FileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_folder = u"C:\\" + Utf8ToUtf16(name);
        m_linux = TestSystemRoot() + "/drive_c/" + name;
        ASSERT_TRUE(CreateDirectoryW(m_folder.c_str(), nullptr));
    }
    std::u16string Path(std::u16string_view name) const { return m_folder + u"\\" + std::u16string(name); }
    std::string LinuxPath(const std::string& name) const { return m_linux + "/" + name; }
    static std::string Contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::u16string m_folder;
    std::string m_linux;
};

TEST_F(FileTest, DispositionsReportWhetherTheFileExisted)
{
    const auto path = Path(u"a.txt");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    CloseHandle(h);

    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    EXPECT_EQ(Contents(LinuxPath("a.txt")), "hello");

    h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    EXPECT_EQ(Contents(LinuxPath("a.txt")), "");

    const auto missingFolder = Path(u"no\\such.txt");
    EXPECT_EQ(CreateFileW(missingFolder.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // Opening what is not there, for its attributes or to truncate it, tells a missing file from a missing folder.
    for (const DWORD disposition : {DWORD(OPEN_EXISTING), DWORD(TRUNCATE_EXISTING)})
    {
        const DWORD access = disposition == OPEN_EXISTING ? 0 : GENERIC_WRITE;
        EXPECT_EQ(CreateFileW(Path(u"none.txt").c_str(), access, 0, nullptr, disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(CreateFileW(missingFolder.c_str(), access, 0, nullptr, disposition, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    }
}

TEST_F(FileTest, ANameWithASeparatorAfterItIsNoFile)
{
    const auto file = Path(u"kept.txt");
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Neither the existing file nor a new one is reached through "name\\" or "name/".
    const std::u16string missing = Path(u"new.txt") + u"\\";
    for (const std::u16string& name : {file + u"\\", file + u"/", missing})
        for (const DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, OPEN_ALWAYS, CREATE_NEW})
        {
            EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr),
                      INVALID_HANDLE_VALUE);
            // Opening a name that is not there at all is "not found" first.
            const DWORD expected = name == missing && disposition == OPEN_EXISTING ? ERROR_FILE_NOT_FOUND
                                                                                   : ERROR_PATH_NOT_FOUND;
            EXPECT_EQ(GetLastError(), expected) << disposition;
        }
    EXPECT_EQ(GetFileAttributesW(Path(u"new.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    // A folder's name may end with one.
    const auto folder = Path(u"folder");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::u16string slashed = folder + u"\\";
    h = CreateFileW(slashed.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(FileTest, ReadsAtOffsetsEndWithHandleEof)
{
    const auto path = Path(u"data.bin");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED at {};
    at.Offset = 4;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "abcd", 4, &n, &at));
    EXPECT_EQ(GetFileSize(h, nullptr), 8u);

    char buffer[16] = {};
    at.Offset = 5;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, &at));
    EXPECT_EQ(std::string(buffer, n), "bcd");
    at.Offset = 8;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_EQ(n, 0u);

    // Without an OVERLAPPED the file pointer moves and the end reads 0 bytes.
    EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 6u);
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "cd");
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3u);
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 3u);
    CloseHandle(h);
}

TEST_F(FileTest, AppendAccessWritesAtTheEnd)
{
    const auto path = Path(u"log.txt");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    OVERLAPPED start {};
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "one", 3, &n, &start));
    ASSERT_TRUE(WriteFile(h, "two", 3, &n, &start));
    CloseHandle(h);
    EXPECT_EQ(Contents(LinuxPath("log.txt")), "onetwo");
}

TEST_F(FileTest, ExclusiveShareModeRefusesOtherOpeners)
{
    const auto path = Path(u"counter");
    HANDLE first = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // A refused CREATE_ALWAYS leaves the held file as it was.
    DWORD n;
    ASSERT_TRUE(WriteFile(first, "x", 1, &n, nullptr));
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Contents(LinuxPath("counter")), "x");
    // Attribute-only opens never conflict.
    HANDLE info = CreateFileW(path.c_str(), 0, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(info, INVALID_HANDLE_VALUE);
    CloseHandle(info);
    CloseHandle(first);

    HANDLE shared1 = CreateFileW(path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE shared2 = CreateFileW(path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(shared1, INVALID_HANDLE_VALUE);
    EXPECT_NE(shared2, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(shared1);
    CloseHandle(shared2);
}

TEST_F(FileTest, ByteRangeLocksConflictBetweenHandles)
{
    const auto path = Path(u"locked");
    HANDLE a = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, CREATE_NEW, 0, nullptr);
    HANDLE b = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    OVERLAPPED at {};
    at.Offset = 0x40;
    ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    OVERLAPPED other {};
    other.Offset = 0x41;
    EXPECT_TRUE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &other));
    ASSERT_TRUE(UnlockFileEx(a, 0, 1, 0, &at));
    EXPECT_TRUE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    // Shared locks coexist.
    EXPECT_TRUE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(FileTest, InformationIdentifiesFilesAndFolders)
{
    const auto path = Path(u"ident");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    WriteFile(h, "12345", 5, &n, nullptr);
    BY_HANDLE_FILE_INFORMATION viaWrite, viaInfo;
    ASSERT_TRUE(GetFileInformationByHandle(h, &viaWrite));
    HANDLE info = CreateFileW(path.c_str(), 0, 7, nullptr, OPEN_EXISTING, 0x02000080, nullptr);
    ASSERT_NE(info, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(info, &viaInfo));
    EXPECT_EQ(viaWrite.dwVolumeSerialNumber, viaInfo.dwVolumeSerialNumber);
    EXPECT_EQ(viaWrite.nFileIndexLow, viaInfo.nFileIndexLow);
    EXPECT_EQ(viaInfo.nFileSizeLow, 5u);
    EXPECT_EQ(viaInfo.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    CloseHandle(h);
    CloseHandle(info);

    ASSERT_EQ(chmod(LinuxPath("ident").c_str(), 0444), 0);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_READONLY);

    // A folder without read permission still opens with backup semantics and access 0.
    const auto sealed = Path(u"sealed");
    ASSERT_TRUE(CreateDirectoryW(sealed.c_str(), nullptr));
    ASSERT_EQ(chmod(LinuxPath("sealed").c_str(), 0), 0);
    HANDLE folder = CreateFileW(sealed.c_str(), 0, 7, nullptr, OPEN_EXISTING, 0x02000080, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION folderInfo;
    ASSERT_TRUE(GetFileInformationByHandle(folder, &folderInfo));
    EXPECT_TRUE(folderInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(folder);
    EXPECT_EQ(CreateFileW(sealed.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    chmod(LinuxPath("sealed").c_str(), 0755);
}

TEST_F(FileTest, FoldersAreCreatedListedAndRemoved)
{
    ASSERT_TRUE(CreateDirectoryW(Path(u"sub").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(Path(u"sub").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(Path(u"x\\y").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CreateDirectoryW(u"C:\\", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    for (const char16_t* name : {u"a.log", u"b.log", u".hidden"})
        CloseHandle(CreateFileW(Path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));

    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(Path(u"*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::set<std::u16string> names;
    do
        names.insert(data.cFileName);
    while (FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(search));
    EXPECT_EQ(names, (std::set<std::u16string> {u".", u"..", u"a.log", u"b.log", u".hidden", u"sub"}));

    search = FindFirstFileW(Path(u"*.log").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    int logs = 1;
    while (FindNextFileW(search, &data))
        ++logs;
    FindClose(search);
    EXPECT_EQ(logs, 2);
    CloseHandle(CreateFileW(Path(u"[x].log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    search = FindFirstFileW(Path(u"[x].log").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"[x].log");
    EXPECT_FALSE(FindNextFileW(search, &data));
    FindClose(search);
    EXPECT_TRUE(DeleteFileW(Path(u"[x].log").c_str()));
    EXPECT_EQ(FindFirstFileW(Path(u"*.txt").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(Path(u"none\\*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    EXPECT_FALSE(RemoveDirectoryW(m_folder.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(MoveFileExW(Path(u"a.log").c_str(), Path(u"c.log").c_str(), 0));
    EXPECT_FALSE(MoveFileExW(Path(u"b.log").c_str(), Path(u"c.log").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(MoveFileExW(Path(u"b.log").c_str(), Path(u"c.log").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(DeleteFileW(Path(u"c.log").c_str()));
    EXPECT_FALSE(DeleteFileW(Path(u"c.log").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(RemoveDirectoryW(Path(u"sub").c_str()));
}

TEST_F(FileTest, DeleteOnCloseRemovesTheFile)
{
    const auto path = Path(u"temp");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}
}

#include "Win32/Memory.h"
#include "Win32/Security.h"

#include <vector>

namespace
{
// A descriptor whose DACL grants the caller's own user, and optionally Everyone, the given rights.
class Descriptor
{
public:
    Descriptor(DWORD userMask, DWORD everyoneMask)
    {
        HANDLE token = nullptr;
        EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        DWORD length = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &length);
        m_user.resize(length);
        EXPECT_TRUE(GetTokenInformation(token, TokenUser, m_user.data(), length, &length));
        CloseHandle(token);
        PSID user = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
        EXPECT_TRUE(ConvertStringSidToSidW(u"S-1-1-0", &m_everyone));
        m_acl.resize(256);
        auto* acl = reinterpret_cast<PACL>(m_acl.data());
        EXPECT_TRUE(InitializeAcl(acl, static_cast<DWORD>(m_acl.size()), ACL_REVISION));
        EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, userMask, user));
        if (everyoneMask != 0)
        {
            EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, everyoneMask, m_everyone));
        }
        m_descriptor.resize(SECURITY_DESCRIPTOR_MIN_LENGTH);
        EXPECT_TRUE(InitializeSecurityDescriptor(m_descriptor.data(), SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(SetSecurityDescriptorDacl(m_descriptor.data(), TRUE, acl, FALSE));
        m_attributes = SECURITY_ATTRIBUTES {sizeof(SECURITY_ATTRIBUTES), m_descriptor.data(), FALSE};
    }
    ~Descriptor() { LocalFree(m_everyone); }
    LPSECURITY_ATTRIBUTES Attributes() { return &m_attributes; }

private:
    std::vector<BYTE> m_user, m_acl, m_descriptor;
    PSID m_everyone = nullptr;
    SECURITY_ATTRIBUTES m_attributes {};
};

TEST_F(FileTest, CreationSecurityBecomesThePermissionBits)
{
    Descriptor readable(GENERIC_ALL, GENERIC_READ);
    HANDLE h = CreateFileW(Path(u"shared").c_str(), GENERIC_WRITE, 0, readable.Attributes(), CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ASSERT_TRUE(CreateDirectoryW(Path(u"folder").c_str(), readable.Attributes()));

    Descriptor privateOnly(GENERIC_READ | GENERIC_WRITE, 0);
    h = CreateFileW(Path(u"private").c_str(), GENERIC_WRITE, 0, privateOnly.Attributes(), CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    struct stat st;
    ASSERT_EQ(stat(LinuxPath("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(LinuxPath("folder").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(LinuxPath("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, CopyKeepsDataModeAndTimesAndRespectsAnExistingTarget)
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

TEST_F(FileTest, ACopyNeverWritesThroughAPlantedTarget)
{
    std::ofstream(LinuxPath("source.bin")) << "new data";
    std::ofstream(LinuxPath("victim.txt")) << "precious";
    ASSERT_EQ(symlink(LinuxPath("victim.txt").c_str(), LinuxPath("linked.bin").c_str()), 0);
    ASSERT_EQ(symlink(LinuxPath("nowhere.txt").c_str(), LinuxPath("dangling.bin").c_str()), 0);
    ASSERT_EQ(mkfifo(LinuxPath("fifo.bin").c_str(), 0600), 0);
    const struct
    {
        const char16_t* target;
        BOOL failIfExists;
        DWORD error;
    } cases[] = {
        {u"linked.bin", FALSE, ERROR_ACCESS_DENIED}, {u"linked.bin", TRUE, ERROR_FILE_EXISTS},
        {u"dangling.bin", FALSE, ERROR_ACCESS_DENIED}, {u"dangling.bin", TRUE, ERROR_FILE_EXISTS},
        {u"fifo.bin", FALSE, ERROR_ACCESS_DENIED},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(entry.target));
        EXPECT_FALSE(CopyFileW(Path(u"source.bin").c_str(), Path(entry.target).c_str(), entry.failIfExists));
        EXPECT_EQ(GetLastError(), entry.error);
    }
    EXPECT_EQ(Contents(LinuxPath("victim.txt")), "precious");
    EXPECT_NE(access(LinuxPath("nowhere.txt").c_str(), F_OK), 0);

    // A linked source is followed unless the caller asks otherwise; a FIFO source fails at once.
    ASSERT_TRUE(CopyFileW(Path(u"linked.bin").c_str(), Path(u"followed.txt").c_str(), TRUE));
    EXPECT_EQ(Contents(LinuxPath("followed.txt")), "precious");
    EXPECT_FALSE(CopyFileExW(Path(u"linked.bin").c_str(), Path(u"kept.txt").c_str(), nullptr, nullptr, nullptr,
                             COPY_FILE_COPY_SYMLINK));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CopyFileW(Path(u"fifo.bin").c_str(), Path(u"piped.txt").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NE(access(LinuxPath("kept.txt").c_str(), F_OK), 0);
    EXPECT_NE(access(LinuxPath("piped.txt").c_str(), F_OK), 0);
}

// A name taken by a link whose target is missing is neither opened nor created through: the open ends at once
// (it once went round for good), and nothing appears where the link leads.
TEST_F(FileTest, ALinkThatLeadsNowhereIsNotCreatedThrough)
{
    ASSERT_EQ(symlink(LinuxPath("nowhere.txt").c_str(), LinuxPath("dangling.bin").c_str()), 0);
    const struct
    {
        DWORD disposition;
        DWORD error;
    } cases[] = {{CREATE_ALWAYS, ERROR_ACCESS_DENIED}, {OPEN_ALWAYS, ERROR_ACCESS_DENIED},
                 {CREATE_NEW, ERROR_FILE_EXISTS}, {OPEN_EXISTING, ERROR_FILE_NOT_FOUND}};
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.disposition);
        EXPECT_EQ(CreateFileW(Path(u"dangling.bin").c_str(), GENERIC_WRITE, 0, nullptr, entry.disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), entry.error);
    }
    EXPECT_NE(access(LinuxPath("nowhere.txt").c_str(), F_OK), 0);
}

// The open knows what kind of file it opened: a file it made or found regular reads at the offset asked, while a
// FIFO found by name is a stream whose overlapped read waits for its writer.
TEST_F(FileTest, HandlesOpenedByNameReadAsTheirKindOfFile)
{
    std::ofstream(LinuxPath("found.bin")) << "0123456789";
    HANDLE made = CreateFileW(Path(u"made.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                              nullptr);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(made, "0123456789", 10, &n, nullptr));
    HANDLE found = CreateFileW(Path(u"found.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(found, INVALID_HANDLE_VALUE);
    for (HANDLE file : {made, found})
    {
        OVERLAPPED at {};
        at.Offset = 6;
        char buffer[16] = {};
        ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &n, &at)) << GetLastError();
        EXPECT_EQ(std::string(buffer, n), "6789");
        CloseHandle(file);
    }

    ASSERT_EQ(mkfifo(LinuxPath("fifo").c_str(), 0600), 0);
    HANDLE fifo = CreateFileW(Path(u"fifo").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(fifo, INVALID_HANDLE_VALUE);
    const int writer = open(LinuxPath("fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    OVERLAPPED read {};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buffer[16] = {};
    EXPECT_FALSE(ReadFile(fifo, buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(write(writer, "piped", 5), 5);
    ASSERT_EQ(WaitForSingleObject(read.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(read.Internal, static_cast<ULONG_PTR>(ERROR_SUCCESS));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(read.InternalHigh)), "piped");
    close(writer);
    CloseHandle(read.hEvent);
    CloseHandle(fifo);
}

TEST_F(FileTest, HardLinksShareTheFile)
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

TEST_F(FileTest, FileTimesAndOwnerThroughAHandle)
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

TEST_F(FileTest, AHandleOpenedOnlyForAttributesChangesThem)
{
    HANDLE created = CreateFileW(Path(u"plain.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    CloseHandle(created);
    HANDLE file = CreateFileW(Path(u"plain.txt").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const FILE_STAT_TIME modified {1600000000, 0};
    EXPECT_TRUE(SetFileTimesByHandle(file, nullptr, &modified)) << GetLastError();
    EXPECT_TRUE(SetFileModeByHandle(file, 0640)) << GetLastError();
    EXPECT_TRUE(SetFileOwnerIdsByHandle(file, getuid(), getgid())) << GetLastError();
    CloseHandle(file);
    struct stat st;
    ASSERT_EQ(stat(LinuxPath("plain.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
}

