#include "Core/VFile.h"
#include "Core/VFileInfo.h"
#include "Core/VFindFile.h"
#include "Core/VPath.h"
#include "Core/VTextFile.h"

#include "TestSystemRoot.h"

#include "Win32/Errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
std::u16string Text(const VUnicodeString& text)
{
    return std::u16string(static_cast<const WCHAR*>(text), text.GetLength());
}

// A folder of its own under C: per test, with helpers to write and read the bytes of its files directly.
class TextFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_folder = VUnicodeString(u"C:\\") + VUnicodeString(name.c_str());
        m_linux = TestSystemRoot() + "/drive_c/" + name;
        ASSERT_TRUE(VCreateDirectoryTree(m_folder));
    }
    VUnicodeString Path(const char* name) const { return VJoinPath(m_folder, VUnicodeString(name)); }
    void Put(const char* name, const std::string& bytes) const
    {
        std::ofstream(m_linux + "/" + name, std::ios::binary) << bytes;
    }
    std::string Bytes(const char* name) const
    {
        std::ifstream in(m_linux + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::u16string> Lines(const char* name, DWORD* lastError = nullptr) const
    {
        VTextFile file;
        std::vector<std::u16string> lines;
        if (!file.Open(Path(name), GENERIC_READ, OPEN_EXISTING))
            return {u"<open failed>"};
        VUnicodeString line;
        while (file.ReadLine(line))
            lines.push_back(Text(line));
        if (lastError != nullptr)
            *lastError = GetLastError();
        return lines;
    }

    VUnicodeString m_folder;
    std::string m_linux;
};

TEST_F(TextFileTest, NewFilesCarryTheMarkOfTheirEncoding)
{
    VTextFile utf8;
    utf8.SetEncoding(VTextFile::Utf8);
    ASSERT_TRUE(utf8.Open(Path("utf8.txt"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS));
    ASSERT_TRUE(utf8.WriteLine(u"abc"));
    ASSERT_TRUE(utf8.WriteLine(u"\u00e9\u20ac"));
    utf8.Close();
    EXPECT_EQ(Bytes("utf8.txt"), "\xEF\xBB\xBF"
                                 "abc\r\n\xC3\xA9\xE2\x82\xAC\r\n");

    VTextFile unicode;
    ASSERT_TRUE(unicode.Open(Path("utf16.txt"), GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(unicode.WriteLine(u"a\u20ac"));
    unicode.Close();
    EXPECT_EQ(Bytes("utf16.txt"), std::string("\xFF\xFE" "a\0\xAC\x20\r\0\n\0", 10));

    VTextFile big;
    big.SetEncoding(VTextFile::Utf16BigEndian);
    ASSERT_TRUE(big.Open(Path("be.txt"), GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(big.Write(u"a"));
    big.Close();
    EXPECT_EQ(Bytes("be.txt"), std::string("\xFE\xFF\0a", 4));

    VTextFile ansi;
    ansi.SetEncoding(VTextFile::Ansi);
    ASSERT_TRUE(ansi.Open(Path("ansi.txt"), GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(ansi.WriteLine(u"plain"));
    ansi.Close();
    EXPECT_EQ(Bytes("ansi.txt"), "plain\r\n");

    // Truncation writes the mark again.
    VTextFile again;
    again.SetEncoding(VTextFile::Utf8);
    ASSERT_TRUE(again.Open(Path("utf8.txt"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
    EXPECT_EQ(again.GetEncoding(), VTextFile::Utf8);
    ASSERT_TRUE(again.Truncate());
    ASSERT_TRUE(again.Write(u"x"));
    again.Close();
    EXPECT_EQ(Bytes("utf8.txt"), "\xEF\xBB\xBFx");
}

TEST_F(TextFileTest, ReadsEveryEncodingAndLineEnd)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::vector<std::u16string> lines;
    } cases[] = {
        {"ansi", "a\r\nb\nc\rd", {u"a", u"b", u"c", u"d"}},
        // A character cut short by the end of the file is not lost: it stands as the replacement character.
        {"ansiCutShort", "a\r\nb\xE4\xB8", {u"a", u"b\uFFFD"}},
        {"utf8", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\n\r\nz", {u"\u00e9t\u00e9", u"", u"z"}},
        {"le", std::string("\xFF\xFEh\0i\0\n\0", 8), {u"hi"}},
        {"be", std::string("\xFE\xFF\0h\0i\0\r\0\n\0j", 12), {u"hi", u"j"}},
        {"empty", "", {}},
        {"markOnly", "\xEF\xBB\xBF", {}},
    };
    for (const auto& c : cases)
    {
        Put(c.name, c.bytes);
        DWORD error = 0;
        EXPECT_EQ(Lines(c.name, &error), c.lines) << c.name;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_HANDLE_EOF)) << c.name;
    }
}

TEST_F(TextFileTest, LineEndSplitBetweenBlocksCountsOnce)
{
    // The UTF-8 mark takes 3 bytes of the first 4096-byte block: the CR is the block's last byte.
    std::string bytes = "\xEF\xBB\xBF" + std::string(4092, 'x') + "\r\nnext\r\n";
    const std::string longLine(6000, 'y');
    bytes += longLine + "\n";
    Put("split.txt", bytes);
    const auto lines = Lines("split.txt");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::u16string(4092, u'x'));
    EXPECT_EQ(lines[1], u"next");
    EXPECT_EQ(lines[2], std::u16string(6000, u'y'));
}

TEST_F(TextFileTest, MalformedUtf8StopsAfterTheTextBeforeIt)
{
    Put("bad.txt", "\xEF\xBB\xBFone\r\ntwo\r\nthr\xFF\xFE" "ee\r\nfour\r\n");
    VTextFile file;
    ASSERT_TRUE(file.Open(Path("bad.txt"), GENERIC_READ, OPEN_EXISTING));
    VUnicodeString line;
    ASSERT_TRUE(file.ReadLine(line));
    EXPECT_EQ(Text(line), u"one");
    ASSERT_TRUE(file.ReadLine(line));
    EXPECT_EQ(Text(line), u"two");
    ASSERT_TRUE(file.ReadLine(line));
    EXPECT_EQ(Text(line), u"thr");
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_FALSE(file.ReadLine(line));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
}

TEST_F(TextFileTest, WritingAfterReadingToTheEndAppends)
{
    Put("db.txt", "\xEF\xBB\xBF" "first\r\n");
    VTextFile file;
    ASSERT_TRUE(file.Open(Path("db.txt"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    VUnicodeString line;
    ASSERT_TRUE(file.ReadLine(line));
    EXPECT_FALSE(file.ReadLine(line));
    ASSERT_TRUE(file.WriteLine(u"second"));
    ASSERT_TRUE(file.Seek(0, FILE_BEGIN));
    ASSERT_TRUE(file.ReadLine(line));
    EXPECT_EQ(Text(line), u"first");
    ASSERT_TRUE(file.ReadLine(line));
    EXPECT_EQ(Text(line), u"second");
    file.Close();
    EXPECT_EQ(Bytes("db.txt"), "\xEF\xBB\xBF"
                               "first\r\nsecond\r\n");
}

TEST_F(TextFileTest, AnEmptyExistingFileIsWrittenAsANewOne)
{
    Put("empty.log", "");
    VTextFile file;
    file.SetEncoding(VTextFile::Utf8);
    ASSERT_TRUE(file.Open(Path("empty.log"), GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS));
    ASSERT_TRUE(file.Write(u"line\n"));
    file.Close();
    EXPECT_EQ(Bytes("empty.log"), "\xEF\xBB\xBFline\n");
}

TEST_F(TextFileTest, ByteLinesPositionsAndLocks)
{
    Put("raw.bin", "alpha\r\nbeta");
    VFile file;
    file.SetShareMode(FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(file.Open(Path("raw.bin"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
    EXPECT_EQ(Text(file.GetPath()), Text(Path("raw.bin")));
    VString line;
    ASSERT_TRUE(file.ReadLine(line));
    EXPECT_EQ(std::string(line), "alpha");
    ASSERT_TRUE(file.ReadLine(line));
    EXPECT_EQ(std::string(line), "beta");
    EXPECT_FALSE(file.ReadLine(line));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_EQ(file.GetPosition(), 11u);
    EXPECT_EQ(file.GetSize(), 11u);

    char buffer[8];
    DWORD n = 99;
    EXPECT_TRUE(file.ReadAt(buffer, sizeof buffer, 100, &n));
    EXPECT_EQ(n, 0u);

    ASSERT_TRUE(file.Seek(5, FILE_BEGIN));
    ASSERT_TRUE(file.Truncate());
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.GetPosition(), 5u);

    VFile other;
    other.SetShareMode(FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(other.OpenAnsi("C:/ByteLinesPositionsAndLocks/raw.bin", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
    ASSERT_TRUE(file.Lock(0x40, 1, true));
    EXPECT_TRUE(other.Lock(0x41, 1, true));
    EXPECT_TRUE(file.Unlock(0x40, 1));
    EXPECT_TRUE(other.Lock(0x40, 1, false));
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    other.Close();

    EXPECT_TRUE(VFile::Delete(Path("raw.bin")));
    VFile missing;
    EXPECT_FALSE(missing.Open(Path("raw.bin"), GENERIC_READ, OPEN_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(missing.IsOpen());
}

TEST_F(TextFileTest, FileInfoAndFolderListing)
{
    Put("a.log", "12345");
    const VFileInfo file(Path("a.log"));
    ASSERT_TRUE(file.Exists());
    EXPECT_FALSE(file.IsDirectory());
    EXPECT_TRUE(file.IsWritable());
    EXPECT_EQ(file.GetInformation().nFileSizeLow, 5u);
    EXPECT_TRUE(VTime() > file.GetLastWriteTime().SubtractSeconds(5));

    // A folder the caller may not read is still seen as an existing folder.
    ASSERT_TRUE(VCreateDirectory(Path("locked")));
    chmod((m_linux + "/locked").c_str(), 0);
    const VFileInfo folder("C:/FileInfoAndFolderListing/locked");
    EXPECT_TRUE(folder.Exists());
    EXPECT_TRUE(folder.IsDirectory());
    chmod((m_linux + "/locked").c_str(), 0755);

    const VFileInfo missing(Path("none"));
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    VFindFile search;
    ASSERT_EQ(search.Open(m_folder), 0u);
    std::set<std::u16string> names;
    VUnicodeString name;
    while (search.NextName(name))
        names.insert(Text(name));
    EXPECT_EQ(names, (std::set<std::u16string> {u".", u"..", u"a.log", u"locked"}));
    EXPECT_FALSE(search.NextName(name));
    EXPECT_EQ(search.Open(Path("none")), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}
}
