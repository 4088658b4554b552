// The certificate map file's lines: comments, separators, quotes, keywords and thumbprint text.

#include "Server/Logon/CertificateMapFile.h"

#include "TestSystemRoot.h"

#include "IO/VReportMessageParams.h"

#include "Win32/Errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{
// Checks the map file's reader at two levels: single lines given straight to ParseLine, and a
// whole file written to disk and read through Load. Each table row pairs a line with the expected
// result, and the loop stops comparing a row as soon as its remaining fields have no meaning. The
// second test covers what single lines cannot show: line numbering, errors kept beside good
// entries, and a file that is absent.
struct LineCase
{
    const char* line;
    bool valid;
    // True for blank and comment-only lines, which are valid yet yield no entry.
    bool skipped;
    const char16_t* user;
    // Raw bytes ended by a null, so an expected thumbprint cannot contain a zero byte.
    const char* thumbprint;
};

TEST(CertificateMapFile, LinesAreReadAsTheFormatSays)
{
    const LineCase cases[] = {
        {"username alice thumbprint 0a1B2c", true, false, u"alice", "\x0a\x1b\x2c"},
        {"USERNAME\t \talice  Thumbprint\t0a:1b:2c", true, false, u"alice", "\x0a\x1b\x2c"},
        {"username \"DOMAIN\\user one\" thumbprint \"0a 1b\"", true, false, u"DOMAIN\\user one", "\x0a\x1b"},
        // An odd digit spoils the thumbprint but not the line.
        {"username alice thumbprint 0a1", true, false, u"alice", ""},
        {"username alice thumbprint 0a:b", true, false, u"alice", ""},
        {"username alice thumbprint 0a # owner", true, false, u"alice", "\x0a"},
        // Comments are cut at the last ';': a ';' inside the comment leaves part of it on the line.
        {"username alice thumbprint 0a ; one ; two", false, false, nullptr, nullptr},
        {"username \"a;b\" thumbprint 0a", false, false, nullptr, nullptr},
        {"; only a comment", true, true, nullptr, nullptr},
        {"", true, true, nullptr, nullptr},
        {"username alice thumbprint", false, false, nullptr, nullptr},
        {"username alice print 0a", false, false, nullptr, nullptr},
        {"user alice thumbprint 0a", false, false, nullptr, nullptr},
        {"username \"\" thumbprint 0a", false, false, nullptr, nullptr},
        {"username alice thumbprint 0a extra", false, false, nullptr, nullptr},
    };
    for (const LineCase& c : cases)
    {
        SCOPED_TRACE(c.line);
        CertificateMapFile::Entry entry;
        bool skipped = false;
        // A wrong result here ends the whole test, so later rows do not run.
        ASSERT_EQ(CertificateMapFile::ParseLine(VString(c.line), entry, skipped), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(skipped, c.skipped);
        if (c.user == nullptr)
            continue;
        EXPECT_EQ(entry.userName, VUnicodeString(c.user));
        // Built with the parsed length, so surplus bytes fail the comparison, even zeros.
        EXPECT_EQ(std::string(static_cast<const char*>(entry.thumbprint), entry.thumbprint.GetLength()),
                  std::string(c.thumbprint));
    }
}

TEST(CertificateMapFile, ALoadNumbersTheBadLinesAndKeepsTheGoodOnes)
{
    const std::string path = TestSystemRoot() + "/certificates.map";
    // The temporary stream closes at the end of this statement, so Load finds the full text. The
    // blank second line still counts, which makes the bad line number 3.
    std::ofstream(path) << "username alice thumbprint 0a\r\n\nnonsense here\r\nusername bob thumbprint 0b";
    CertificateMapFile file;
    file.Load(VUnicodeString(path.c_str()));
    EXPECT_EQ(file.GetEntryCount(), 2u);
    EXPECT_EQ(file.GetEntry(1).userName, VUnicodeString(u"bob"));
    ASSERT_EQ(file.GetErrorCount(), 1u);
    VReportMessageParams error(file.GetError(0));
    const VString text(VUnicodeString(error.GetTextOneLine()));
    // Finding the text at position 0 makes this a prefix test; whatever follows the closing quote
    // is left open.
    EXPECT_EQ(std::string(text).rfind("Line 3 is invalid: 'nonsense here'", 0), 0u) << text;

    CertificateMapFile missing;
    missing.Load(VUnicodeString((path + ".absent").c_str()));
    EXPECT_EQ(missing.GetEntryCount(), 0u);
    EXPECT_EQ(missing.GetErrorCount(), 1u);
    EXPECT_EQ(missing.GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
}
