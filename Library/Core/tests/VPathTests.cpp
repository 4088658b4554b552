/*
 * Checks the path functions in their wide and UTF-8 forms: joining, splitting into parent, name
 * and extension, recognising drive roots and creating folder trees. The tests driven by tables
 * work mostly on text alone, while the later ones create real folders and files. The last test
 * reads the resulting mode bits with stat, below the drive_c folder of the test root that stands
 * for C:.
 */
#include "Core/VPath.h"

#include "Win32/Errors.h"
#include "Win32/File.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Takes the length from the string and not from a terminator, so a wrong length shows up in the
// comparison.
std::u16string Text(const VUnicodeString& text)
{
    return std::u16string(static_cast<const WCHAR*>(text), text.GetLength());
}

TEST(VPath, JoinLooksOnlyAtBackslashes)
{
    struct Case
    {
        // Exactly one backslash ends up at the joint: of two, one is dropped, and a missing one is
        // added. A forward slash does not count, so "/var/log/" still gets a backslash. An empty
        // first part also gets one, giving "\file".
        const WCHAR *a, *b, *joined;
    } cases[] = {
        {u"C:\\dir\\", u"\\file", u"C:\\dir\\file"},
        {u"C:\\dir", u"file", u"C:\\dir\\file"},
        {u"C:\\dir\\", u"file", u"C:\\dir\\file"},
        {u"", u"file", u"\\file"},
        {u"", u"\\file", u"\\file"},
        {u"/var/log/", u"file", u"/var/log/\\file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(VJoinPath(c.a, c.b)), c.joined);
}

TEST(VPath, JoinInFormUsesSlashesAfterALinuxPath)
{
    struct Case
    {
        // The first path decides the form. If it starts with a slash, the joint becomes a single
        // slash, even where the second part opens with a backslash. An empty first path is no
        // Linux path and gives "\file", just as VJoinPath does.
        const WCHAR *a, *b, *joined;
    } cases[] = {
        {u"/opt/dravik", u"mailrun", u"/opt/dravik/mailrun"},
        {u"/var/log/", u"file", u"/var/log/file"},
        {u"/var/log", u"\\file", u"/var/log/file"},
        {u"/", u"/file", u"/file"},
        {u"C:\\dir", u"file", u"C:\\dir\\file"},
        {u"", u"file", u"\\file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(VJoinPathInForm(c.a, c.b)), c.joined);
}

TEST(VPath, ParentsAndNamesOfDriveUncAndLinuxForms)
{
    struct Case
    {
        // A trailing separator is ignored, so "C:\a\b\" splits into "C:\a" and "b". A bare drive
        // or root has neither parent nor name. The parent of "\a" keeps its backslash, since it
        // would be empty otherwise, while "C:\a" gives "C:" without one.
        const WCHAR *path, *parent, *name;
    } cases[] = {
        {u"C:\\a\\b\\", u"C:\\a", u"b"},
        {u"C:\\a", u"C:", u"a"},
        {u"C:", u"", u""},
        {u"C:\\", u"", u""},
        {u"\\a", u"\\", u"a"},
        {u"a", u"", u"a"},
        {u"/", u"", u""},
        {u"/var/log", u"/var", u"log"},
        {u"\\\\server\\share\\dir", u"\\\\server\\share", u"dir"},
    };
    for (const auto& c : cases)
    {
        VUnicodeString name;
        EXPECT_EQ(Text(VSplitParentPath(c.path, name, true)), c.parent);
        EXPECT_EQ(Text(name), c.name);
        // VGetParentPath must agree with VSplitParentPath on each form, including the empty
        // results.
        EXPECT_EQ(Text(VGetParentPath(c.path)), c.parent);
    }
    // With the slash alone, a backslash is an ordinary character.
    VUnicodeString name;
    EXPECT_EQ(Text(VSplitParentPath(u"a\\b/c\\d", name, false)), u"a\\b");
    EXPECT_EQ(Text(name), u"c\\d");
    // The first argument is a set of separators and not a text to look for. In "a/b\c" the slash
    // is at 1 and the backslash at 3, so the later one is returned.
    EXPECT_EQ(VFindLastPathSeparator(u"\\/", u"a/b\\c"), 3);
    EXPECT_EQ(VFindLastPathSeparator(u"/", u"abc"), -1);
}

// The UTF-8 forms keep the rules of the wide ones.
TEST(VPath, NarrowParentsAndNames)
{
    struct Case
    {
        const char *path, *parent, *name;
        // Tells whether a backslash separates as well. Without it "a\b/c\d" splits only at the
        // slash; "D:\Public\docs" could not be split at all.
        bool bothSeparators;
    } cases[] = {
        {"C:", "", "", true},
        {"C:\\", "", "", true},
        {"/", "", "", false},
        {"/a/b/", "/a", "b", false},
        {"/a", "/", "a", false},
        {"name", "", "name", false},
        {"D:\\Public\\docs", "D:\\Public", "docs", true},
        {"a\\b/c\\d", "a\\b", "c\\d", false},
    };
    for (const auto& c : cases)
    {
        VString name;
        EXPECT_EQ(std::string(VSplitParentPath(VString(c.path), name, c.bothSeparators)), c.parent) << c.path;
        EXPECT_EQ(std::string(name), c.name) << c.path;
        EXPECT_EQ(std::string(VGetParentPath(VString(c.path), c.bothSeparators)), c.parent) << c.path;
    }
    EXPECT_EQ(VFindLastPathSeparator("\\/", VString("a/b\\c")), 3);
    EXPECT_EQ(VFindLastPathSeparator("/", VString("a\\b")), -1);
    EXPECT_TRUE(VIsPathSeparator('\\', "\\/"));
    EXPECT_FALSE(VIsPathSeparator('\\', "/"));
}

TEST(VPath, SplitsDrivesAndExtensions)
{
    struct Case
    {
        // The extension starts at the last dot and includes it, so "name.tar.gz" gives "name.tar"
        // and ".gz". For a file right below the drive the folder is "C:\" with its backslash,
        // unlike the "C:" that VGetParentPath returns.
        const WCHAR *path, *folder, *name, *extension;
    } cases[] = {
        {u"C:\\logs\\20240101.log", u"C:\\logs", u"20240101", u".log"},
        {u"C:\\x.txt", u"C:\\", u"x", u".txt"},
        {u"/opt/dravik/Dravik", u"/opt/dravik", u"Dravik", u""},
        {u"name.tar.gz", u"", u"name.tar", u".gz"},
    };
    for (const auto& c : cases)
    {
        VUnicodeString folder, name, extension, fileName;
        VSplitPath(c.path, folder, name, extension);
        EXPECT_EQ(Text(folder), c.folder);
        EXPECT_EQ(Text(name), c.name);
        EXPECT_EQ(Text(extension), c.extension);
        VSplitDirectoryAndName(c.path, folder, fileName);
        // Name and extension put together must give back the full file name, also when the
        // extension is empty.
        EXPECT_EQ(Text(fileName), std::u16string(c.name) + c.extension);
    }
}

TEST(VPath, DriveRootsAndTheProgramsFolder)
{
    WCHAR letter = 0;
    // Only a drive by itself or with one backslash is accepted. A longer path or a forward slash
    // is refused.
    EXPECT_TRUE(VGetDriveLetter(u"C:", letter));
    EXPECT_EQ(letter, u'C');
    EXPECT_TRUE(VGetDriveLetter(u"d:\\", letter));
    EXPECT_FALSE(VGetDriveLetter(u"C:\\a", letter));
    EXPECT_FALSE(VGetDriveLetter(u"C:/", letter));

    bool exists = false;
    // The path is resolved before it is judged, so "C:\dir\.." counts as the root C:\. The return
    // value speaks of the form and the flag of the drive's presence: Q: is a root that does not
    // exist.
    EXPECT_TRUE(VIsDriveRoot(u"C:\\dir\\..", exists));
    EXPECT_TRUE(exists);
    EXPECT_TRUE(VIsDriveRoot(u"Q:", exists));
    EXPECT_FALSE(exists);
    EXPECT_FALSE(VIsDriveRoot(u"C:\\dir", exists));

    // A drive root cannot be created, and the last error reports it as already there.
    EXPECT_FALSE(VCreateDirectory(u"C:\\"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    const VUnicodeString module = VGetModulePath();
    EXPECT_EQ(Text(VJoinPath(VGetModuleDirectory(), u"x")).substr(0, VGetModuleDirectory().GetLength()),
              Text(VGetModuleDirectory()));
    // Holds only while the name or folder of the test program contains CoreTests.
    EXPECT_NE(Text(module).find(u"CoreTests"), std::u16string::npos);
}

TEST(VPath, DirectoryTreeCreatesMissingParents)
{
    EXPECT_TRUE(VCreateDirectoryTree(u"C:\\tree\\a\\b\\c"));
    EXPECT_NE(GetFileAttributesW(u"C:\\tree\\a\\b\\c") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // A folder that is already there counts as success, yet the last error says so, which lets a
    // caller tell it from a new one.
    EXPECT_TRUE(VCreateDirectoryTree(u"C:\\tree\\a"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(VCreateDirectoryTreeAnsi("C:/tree/narrow/x"));

    HANDLE file = CreateFileW(u"C:\\tree\\file", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    CloseHandle(file);
    // A file in the folder's place sets the same last error as an existing folder, so only the
    // return value tells the two apart.
    EXPECT_FALSE(VCreateDirectoryTree(u"C:\\tree\\file"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(VCreateDirectoryTree(u"C:\\tree\\file\\below"));
    // Which error a file in the middle of the path gives is left open; it just must not be
    // success.
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(VCreateDirectoryTree(u""));
}
}

#include "Core/VFile.h"
#include "Core/VSecurityDescriptor.h"

#include "TestSystemRoot.h"

#include "Win32/Memory.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"

#include <sys/stat.h>
#include <vector>

namespace
{
// The caller's user with every right and Everyone with read access, as a descriptor.
VSecurityDescriptor* OwnerAllEveryoneRead()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD length = 0;
    // The first call has no buffer and only reports the size needed; the second one fills the user
    // data.
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    std::vector<BYTE> user(length);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), length, &length));
    CloseHandle(token);
    PSID everyone = nullptr;
    // S-1-1-0 is the well-known SID of Everyone. The call allocates it, hence the LocalFree
    // further down.
    EXPECT_TRUE(ConvertStringSidToSidW(u"S-1-1-0", &everyone));
    std::vector<BYTE> acl(256);
    EXPECT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), 256, ACL_REVISION));
    EXPECT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, GENERIC_ALL,
                                    reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
    EXPECT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, GENERIC_READ, everyone));
    auto* descriptor = new VSecurityDescriptor;
    descriptor->SetOwner(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    descriptor->SetDacl(reinterpret_cast<PACL>(acl.data()));
    LocalFree(everyone);
    return descriptor;
}

mode_t ModeOf(const std::string& path)
{
    // Starts out zeroed, so if stat fails the mode is 0 and matches none of the expected values.
    struct stat st {};
    stat((TestSystemRoot() + "/drive_c/" + path).c_str(), &st);
    // Keeps the permission bits and drops the file type.
    return st.st_mode & 0777;
}

TEST(VPath, CreationSecurityReachesEveryCreatedFolderAndFile)
{
    VSecurityDescriptor* descriptor = OwnerAllEveryoneRead();
    ASSERT_TRUE(VCreateDirectoryTree(u"C:\\secured\\inner", descriptor));
    // Every right for the owner becomes 7 and read access for Everyone becomes 5 on a folder. The
    // outer folder is checked too, because the descriptor must reach the parents made along the
    // way. The file below gets 0644, without execute bits.
    EXPECT_EQ(ModeOf("secured"), 0755u);
    EXPECT_EQ(ModeOf("secured/inner"), 0755u);

    VFile file;
    // Has to come before Open, since the descriptor is applied when the file is created.
    file.SetSecurityDescriptor(descriptor);
    ASSERT_TRUE(file.Open(u"C:\\secured\\inner\\users.db", GENERIC_WRITE, CREATE_NEW));
    file.Close();
    EXPECT_EQ(ModeOf("secured/inner/users.db"), 0644u);
}
}
