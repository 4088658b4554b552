// Client paths through a configured file system: normalisation, roots, the home directory as the base of relative
// paths, the unrestricted drive forms, each root shown as a root of its own, and the paths that must never reach
// the disk or leave a root.

#include "RootTestSupport.h"

#include "VfsMessages.h"

#include <unistd.h>

namespace
{
constexpr DWORD kAllRights = 0x1FFFF;
constexpr DWORD kAllButHome = 0xFFFF;

struct Translation
{
    const char* clientPath;
    const char* realPath; // null when the translation fails
    DWORD error;          // the error of a failure
    int root;             // the root of a success
};

class PathTranslation : public RootTest
{
protected:
    // "/pub" and "/home" (the home) over folders of drive C:.
    void ConfigureTwoRoots()
    {
        MakeFolder("Public/docs");
        MakeFolder("Users/ann/docs");
        AddEveryoneRoot(u"pub", "Public", kAllButHome);
        AddEveryoneRoot(u"home", "Users/ann", kAllRights);
        UseProcessAccount();
        VReportMessageParams error;
        ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    }

    void ExpectTranslations(const std::vector<Translation>& cases)
    {
        for (const Translation& c : cases)
        {
            VString path(c.clientPath);
            int root = -2;
            const bool translated = m_fileSystem->TranslatePath(path, &root);
            if (c.realPath == nullptr)
            {
                EXPECT_FALSE(translated) << c.clientPath;
                EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), c.error) << c.clientPath;
                EXPECT_EQ(GetLastError(), c.error) << c.clientPath;
                continue;
            }
            EXPECT_TRUE(translated) << c.clientPath << ": " << m_fileSystem->GetLastError().GetMessageId();
            EXPECT_EQ(std::string(path), c.realPath) << c.clientPath;
            EXPECT_EQ(root, c.root) << c.clientPath;
        }
    }
};
}

TEST_F(PathTranslation, TwoRootsInSingleRootMode)
{
    ConfigureTwoRoots();
    VString home;
    ASSERT_TRUE(m_fileSystem->GetHomeDirectory(home));
    EXPECT_EQ(std::string(home), "/home");
    ExpectTranslations({
        {"/pub/docs/a.txt", "C:\\Public\\docs\\a.txt", 0, 0},
        {"docs/a.txt", "C:\\Users\\ann\\docs\\a.txt", 0, 1},
        {"/PUB/x", "C:\\Public\\x", 0, 0},
        {"/pub/../home/x", "C:\\Users\\ann\\x", 0, 1},
        {"/pub\\docs", "C:\\Public\\docs", 0, 0},
        {"/pub/", "C:\\Public\\", 0, 0},
        {".", "C:\\Users\\ann", 0, 1},
        {"", "C:\\Users\\ann", 0, 1},
        {"/", nullptr, MSG_VFS_VIRTUAL_ONLY, 0},
        {"/other/x", nullptr, ERROR_FILE_NOT_FOUND, 0},
        {"../x", nullptr, ERROR_FILE_NOT_FOUND, 0},
        {"C:/x", nullptr, ERROR_FILE_NOT_FOUND, 0},
        {"Z:/etc/passwd", nullptr, ERROR_FILE_NOT_FOUND, 0},
        {"/etc/passwd", nullptr, ERROR_FILE_NOT_FOUND, 0},
        {"/pub/../../etc/passwd", nullptr, ERROR_FILE_NOT_FOUND, 0},
        {"/pub/missing/new", nullptr, ERROR_PATH_NOT_FOUND, 0},
    });
    // Containment of a real path is exact, while root aliases ignore letter case.
    EXPECT_EQ(m_fileSystem->FindRootByRealPath(VString("C:\\Public\\x")), 0);
    EXPECT_EQ(m_fileSystem->FindRootByRealPath(VString("C:\\public\\x")), -1);
    EXPECT_EQ(m_fileSystem->FindRootByRealPath(VString("C:\\PublicX")), -1);

    // Without the backslash as a separator, a name holding one is refused rather than split on the disk.
    m_fileSystem->DisableBackslashSeparator();
    ExpectTranslations({{"/pub\\docs", nullptr, ERROR_INVALID_NAME, 0}, {"/pub/docs", "C:\\Public\\docs", 0, 0}});
}

TEST_F(PathTranslation, NamesThatCannotReachTheDiskAreRefusedInEveryMode)
{
    ConfigureTwoRoots();
    const std::string withNul("/pub/a\0b", 8);
    const std::string longPath = "/pub/" + std::string(4092, 'x');
    for (bool multipleRoots : {false, true})
    {
        if (multipleRoots)
            m_fileSystem->SetMultipleRootsSupported();
        VString nul(withNul.data(), withNul.size());
        EXPECT_FALSE(m_fileSystem->TranslatePath(nul, nullptr));
        EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_INVALID_NAME));
        for (const char* notUtf8 : {"/pub/\xff\xfe", "/pub/cut\xc3"})
        {
            VString name(notUtf8);
            EXPECT_FALSE(m_fileSystem->TranslatePath(name, nullptr)) << notUtf8;
            EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_INVALID_NAME));
        }
        VString tooLong(longPath.c_str());
        EXPECT_FALSE(m_fileSystem->TranslatePath(tooLong, nullptr));
        VString longName(("/pub/" + std::string(256, 'n')).c_str());
        EXPECT_FALSE(m_fileSystem->TranslatePath(longName, nullptr));
    }
}

TEST_F(PathTranslation, ALinkOutOfTheRootLeadsNowhere)
{
    ConfigureTwoRoots();
    ASSERT_EQ(symlink("/etc", (m_drive + "/Public/out").c_str()), 0);
    ASSERT_EQ(symlink(".", (m_drive + "/Public/docs/here").c_str()), 0);
    ExpectTranslations({
        {"/pub/out/passwd", nullptr, ERROR_ACCESS_DENIED, 0},
        {"/pub/out", nullptr, ERROR_ACCESS_DENIED, 0},
        {"/pub/docs/here", "C:\\Public\\docs\\here", 0, 0},
    });
}

TEST_F(PathTranslation, NormalisationKeepsToTheTopAndToDriveRoots)
{
    // A session with a root, which may show it as a root of its own.
    MakeFolder("pub");
    AddEveryoneRoot(u"pub", "pub", kAllRights);
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    struct Case
    {
        const char* path;
        const char* normalised; // null: refused
    } cases[] = {
        {"a//b///c", "a/b/c"},   {"/a/./b/.", "/a/b"},   {"/..", "/"},          {"/../..", "/"},
        {"../../x", "../../x"},  {"x/../../y", "../y"},  {"/a/b:/c", "/b/c"},   {"C:/x/../..", "/C"},
        {"/pub/", "/pub/"},      {"/pub/..", "/"},       {"////", nullptr},     {"//srv/share/f", "//srv/share/f"},
    };
    for (const Case& c : cases)
    {
        VString path(c.path);
        DWORD flags = 0;
        const bool normalised = m_fileSystem->NormalizePath(path, flags);
        EXPECT_EQ(normalised, c.normalised != nullptr) << c.path;
        if (normalised)
            EXPECT_EQ(std::string(path), c.normalised) << c.path;
        else
            EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), static_cast<DWORD>(MSG_VFS_PATH_SYNTAX));
    }
    // A drive component restarts the path only at the start once each root is shown as a root of its own.
    m_fileSystem->SetMultipleRootsSupported();
    VString path("/a/b:/c");
    DWORD flags = 0;
    ASSERT_TRUE(m_fileSystem->NormalizePath(path, flags));
    EXPECT_EQ(std::string(path), "/a/b:/c");
    // Relative paths climb from the base, never above the top.
    m_fileSystem->ClearMultipleRootsSupported();
    VString relative("../../x");
    ASSERT_TRUE(m_fileSystem->MakeAbsolutePath(relative, VString("/home")));
    EXPECT_EQ(std::string(relative), "/x");
}

TEST_F(PathTranslation, AnUnrestrictedSessionSeesThisMachinesOwnPaths)
{
    const std::string windows = MakeFolder("Windows");
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    ASSERT_TRUE(m_fileSystem->IsUnrestricted());
    // The client's "/" is the machine's root folder; inside, the file system keeps the drive that holds a path.
    const std::string client = windows + "/new.txt";
    ExpectTranslations({
        {"/", "Z:\\", 0, -1},
        {"/etc", "Z:\\etc", 0, -1},
        {"/etc/..", "Z:\\", 0, -1},
        {"/..", "Z:\\", 0, -1},
        {client.c_str(), "C:\\Windows\\new.txt", 0, -1},
        // A drive is no name a client can use, and a name that ends with ":" is a name like any other.
        {"C:/Windows", nullptr, ERROR_PATH_NOT_FOUND, 0},
        {"/C/Windows", nullptr, ERROR_PATH_NOT_FOUND, 0},
        {"/etc/x:/..", "Z:\\etc", 0, -1},
        {(windows + "/a:").c_str(), "C:\\Windows\\a:", 0, -1},
        {"/no such folder/x", nullptr, ERROR_PATH_NOT_FOUND, 0},
        // A trailing "/" names a folder: a file does not answer to it.
        {"/etc/", "Z:\\etc\\", 0, -1},
        {"/etc/hostname/", nullptr, ERROR_PATH_NOT_FOUND, 0},
    });
    VString unc("//srv/share/f");
    ASSERT_TRUE(m_fileSystem->MakeAbsolutePath(unc, VString("/")));
    int root = 0;
    ASSERT_TRUE(m_fileSystem->MapToRealPath(unc, &root));
    EXPECT_EQ(std::string(unc), "\\\\srv\\share\\f");
    EXPECT_EQ(root, -1);
    // Back to the client: every real path is the machine's own path.
    VString back("C:\\Windows");
    ASSERT_TRUE(m_fileSystem->ToClientPath(back, -1));
    EXPECT_EQ(std::string(back), windows);
    VString top("Z:\\");
    ASSERT_TRUE(m_fileSystem->DriveToClientPath(top));
    EXPECT_EQ(std::string(top), "/");
    SSH2::SftpAttrib attributes(6);
    VString resolved("/etc/../etc/hosts");
    ASSERT_TRUE(m_fileSystem->RealPath(resolved, attributes));
    EXPECT_EQ(std::string(resolved), "/etc/hosts");
}

TEST_F(PathTranslation, EachRootShownAsARootOfItsOwn)
{
    MakeFolder("Public/in/docs");
    AddEveryoneRoot(u"pub", "Public", kAllRights);
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    m_fileSystem->SetMultipleRootsSupported();
    ASSERT_TRUE(m_fileSystem->TrySetHomeDirectory(VString("/pub"), true));
    ASSERT_TRUE(m_fileSystem->TrySetHomeDirectory(VString("pub:/in"), true));
    EXPECT_FALSE(m_fileSystem->TrySetHomeDirectory(VString("pub:/in/missing"), true));
    VString home;
    ASSERT_TRUE(m_fileSystem->GetHomeDirectory(home));
    EXPECT_EQ(std::string(home), "pub:/in");
    ExpectTranslations({
        {"pub:/docs", "C:\\Public\\docs", 0, 0},
        {"/docs", "C:\\Public\\docs", 0, 0},
        {"/", "C:\\Public", 0, 0},
        {"docs", "C:\\Public\\in\\docs", 0, 0},
    });
    VString resolved("C:\\Public\\in\\docs");
    ASSERT_TRUE(m_fileSystem->ToClientPath(resolved, 0));
    EXPECT_EQ(std::string(resolved), "pub:/in/docs");
    VString relative("docs");
    ASSERT_TRUE(m_fileSystem->ResolveRelativePath(relative, VString("pub:/in")));
    EXPECT_EQ(std::string(relative), "pub:/in/docs");
}
