/*
 * Exercises helpers that shorten, expand, split and join path text, and others that mask an edit's
 * content or copy a tree of profile keys. Most tests are tables or single calls with fixed
 * results, and small converters at the top turn the library's strings and arrays into types that
 * compare and print well. Some tests depend on state shared by the whole process: environment
 * variables, a fixed system time and the registry store.
 */
#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "Core/VStringArray.h"
#include "GuiTest.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/PathHelpers.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"
#include "Win32/Time.h"

#include <QFontMetrics>
#include <QLabel>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace
{
VStringArray Texts(std::initializer_list<const char16_t*> texts)
{
    VStringArray array(0);
    for (const char16_t* text : texts)
        array.Add(VUnicodeString(text));
    return array;
}

// Printable in a failure message.
std::string Utf8(const VUnicodeString& text)
{
    return Utf16ToUtf8(std::u16string(static_cast<const WCHAR*>(text)));
}

// Copies the tokens to a standard vector, so one comparison covers their number, order and any
// empty ones.
std::vector<std::u16string> Tokens(const VArray<VUnicodeString>& tokens)
{
    std::vector<std::u16string> result;
    for (size_t i = 0; i < tokens.GetCount(); ++i)
        result.emplace_back(static_cast<const WCHAR*>(tokens[i]));
    return result;
}

TEST(PathHelpers, AbbreviatePathnameShortensStepByStep)
{
    TestApplication();
    QLabel label;
    CWnd window;
    window.Attach(&label);

    // Each text is the longest form that fits its own width in the window's font; the form before it is wider.
    struct Case
    {
        const char16_t* path;
        const char16_t* shown;
    };
    // The order shows what is given up first: folders after the first one, from the left, then
    // that first folder, then the drive, until the name stands alone. A network path keeps its
    // server, and its share for as long as that fits.
    const Case cases[] = {
        {u"C:\\one\\second\\three\\file.txt", u"C:\\one\\second\\three\\file.txt"},
        {u"C:\\one\\second\\three\\file.txt", u"C:\\one\\...\\three\\file.txt"},
        {u"C:\\one\\second\\three\\file.txt", u"C:\\one\\...\\file.txt"},
        {u"C:\\one\\second\\three\\file.txt", u"C:\\...\\file.txt"},
        {u"C:\\one\\second\\three\\file.txt", u"...\\file.txt"},
        {u"C:\\one\\second\\three\\file.txt", u"file.txt"},
        {u"\\\\server\\share\\folder\\sub\\file.txt", u"\\\\server\\share\\...\\sub\\file.txt"},
        {u"\\\\server\\share\\folder\\sub\\file.txt", u"\\\\server\\share\\...\\file.txt"},
        {u"\\\\server\\share\\folder\\sub\\file.txt", u"\\\\server\\...\\file.txt"},
        {u"/usr/local/share/file", u"/usr/local/.../file"},
        {u"/usr/local/share/file", u"/usr/.../file"},
    };
    for (const Case& c : cases)
    {
        // The width is exactly that of the expected text, so a result one step shorter fails as
        // surely as one that is too wide.
        const int width = label.fontMetrics().horizontalAdvance(CStringW(c.shown).ToQString());
        EXPECT_EQ(Utf8(AbbreviatePathname(&window, width, c.path)), Utf8(VUnicodeString(c.shown)));
    }
    // Nothing fits: the last component alone.
    EXPECT_EQ(Utf8(AbbreviatePathname(&window, 1, u"C:\\one\\file.txt")), "file.txt");
    // The label lives on the stack, so the CWnd must let go of it before either is destroyed.
    window.Detach();
}

TEST(PathHelpers, ExpandPathPatternUsesUtcAndReportsBadCodes)
{
    // 2026-03-04 05:06:07.089 UTC; the local zone is east of UTC and already on the next day's hour.
    setenv("TZ", "Asia/Tokyo", 1);
    // The second argument is in nanoseconds, and 89000000 is the 089 that %t prints. Tokyo is nine
    // hours ahead, so local time would print hour 14 where UTC prints 05.
    Platform::SetSystemTimeForTesting(Platform::UnixToFileTime(1772600767, 89000000));
    setenv("PANELKIT_LOGS", "/var/log/x", 1);
    struct Case
    {
        const char16_t* pattern;
        const char16_t* result;
        DWORD error;
        const char16_t* message;
    };
    // Letter case matters in the codes: %M is the month, 03, and %m the minute, 06. A name between
    // two percent signs is an environment variable, and %% is a plain percent sign. Each colon in
    // the %H text becomes an underscore, so fe80::1 turns into fe80__1. A null message means that
    // the text is not compared.
    const Case cases[] = {
        {u"log-%Y%M%D-%h%m%s.%t", u"log-20260304-050607.089", 0, nullptr},
        {u"%y/%%Y", u"26/%Y", 0, nullptr},
        {u"%PANELKIT_LOGS%\\%S-%H", u"/var/log/x\\second-fe80__1", 0, nullptr},
        {u"name%", u"", 0xE1040066, u"Unmatched percent character found.\r\n"},
        {u"a%Qb%c", u"", 0xE1040065,
         u"The substitution could not be made for the following variable because the variable '%Qb' is not "
         u"valid.\r\n"},
        {u"%Z", u"", 0xE1040065, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(&c - cases);
        // Starts with old text, so the failing cases prove that the result is emptied and not
        // merely left alone.
        VUnicodeString result(u"old");
        VReportMessageParams error;
        ExpandPathPattern(result, c.pattern, error, u"fe80::1", u"second");
        EXPECT_EQ(Utf8(result), Utf8(VUnicodeString(c.result)));
        EXPECT_EQ(error.GetMessageId(), c.error);
        if (c.message != nullptr)
        {
            EXPECT_EQ(VUnicodeString(error.GetText()), VUnicodeString(c.message));
        }
    }
    // %S and %H without their texts are bad codes.
    VUnicodeString result;
    VReportMessageParams error;
    ExpandPathPattern(result, u"%H", error);
    EXPECT_EQ(error.GetMessageId(), 0xE1040065u);
    // The pattern is expanded at the fixed time before it is compared, so %Y is 2026 and a 2027
    // name does not match. Letter case is ignored.
    EXPECT_TRUE(PathMatchesPattern(u"LOG-%Y", u"log-2026", nullptr, nullptr));
    EXPECT_FALSE(PathMatchesPattern(u"log-%Y", u"log-2027", nullptr, nullptr));
    // The fixed time applies to the whole process, so it is lifted once the last call that needs
    // it is done.
    Platform::ClearSystemTimeForTesting();
}

TEST(PathHelpers, SplitAndJoin)
{
    VArray<VUnicodeString> tokens(0);
    // Spaces are kept, and a trailing comma yields one more, empty, token.
    SplitCommaList(u"1, 2,3,", tokens);
    EXPECT_EQ(Tokens(tokens), (std::vector<std::u16string> {u"1", u" 2", u"3", u""}));

    // The separator ";;" counts as one; as two single ones it would leave an empty token before d.
    // The quoted semicolon does not split, and the quotes are dropped. Tokens from the call before
    // are replaced.
    EXPECT_TRUE(SplitText(VUnicodeString(u"a;\"b;c\";;d"), tokens, Texts({u";;", u";"}), Texts({u"\""})));
    EXPECT_EQ(Tokens(tokens), (std::vector<std::u16string> {u"a", u"b;c", u"d"}));
    // An unclosed quote makes the call return false, yet the tokens found so far are still
    // delivered, the open one included.
    EXPECT_FALSE(SplitText(VUnicodeString(u"x,\"open"), tokens, Texts({u","}), Texts({u"\""})));
    EXPECT_EQ(Tokens(tokens), (std::vector<std::u16string> {u"x", u"open"}));
    EXPECT_TRUE(SplitText(VUnicodeString(), tokens, Texts({u","}), Texts({})));
    EXPECT_EQ(tokens.GetCount(), 0u);

    // JoinText leaves out the empty part in all three calls. With quotes but no trigger characters
    // each remaining part is quoted; with " ," as triggers just those holding a space or comma
    // are, so c stays bare. Two quote characters serve as opening and closing marks.
    const VStringArray parts = Texts({u"a b", u"", u"c", u"d,e"});
    EXPECT_EQ(JoinText(parts, u", ", u"", u""), VUnicodeString(u"a b, c, d,e"));
    EXPECT_EQ(JoinText(parts, u",", u"\"", u""), VUnicodeString(u"\"a b\",\"c\",\"d,e\""));
    EXPECT_EQ(JoinText(parts, u",", u"[]", u" ,"), VUnicodeString(u"[a b],c,[d,e]"));
}

TEST(PathHelpers, AmpersandsAndNumbers)
{
    EXPECT_EQ(EscapeAmpersand(u"A&B&&C"), VUnicodeString(u"A&&B&&&&C"));
    EXPECT_EQ(RemoveEscapedAmpersands(u"A&&B"), VUnicodeString(u"A&B"));
    EXPECT_EQ(RemoveEscapedAmpersands(u"A&B"), VUnicodeString(u"A&B"));
    // Pairs are taken from the left: the first two become one, and the third and the last have no
    // partner and stay.
    EXPECT_EQ(RemoveEscapedAmpersands(u"&&&x&"), VUnicodeString(u"&&x&"));
    // Just the first ampersand goes; the second one remains.
    EXPECT_EQ(RemoveAmpersand(u"&File &Open"), VUnicodeString(u"File &Open"));
    EXPECT_EQ(RemoveAmpersand(u"None"), VUnicodeString(u"None"));
    EXPECT_EQ(DoubleToString(2), VUnicodeString(u"2.000"));
    // -0.0625 lies exactly between two results at three decimals and goes to the even digit,
    // -0.062.
    EXPECT_EQ(DoubleToString(-0.0625), VUnicodeString(u"-0.062"));
}

TEST(PathHelpers, NearestExistingFolder)
{
    // Two missing levels are dropped before a folder that exists is found. When no level exists,
    // as with the Q: path, the result is empty.
    EXPECT_EQ(FindNearestExistingFolder(u"/usr/share/no-such-folder/deeper"), VUnicodeString(u"/usr/share"));
    EXPECT_EQ(FindNearestExistingFolder(u"/usr"), VUnicodeString(u"/usr"));
    EXPECT_EQ(FindNearestExistingFolder(u"Q:\\missing\\folder"), VUnicodeString());
    EXPECT_EQ(FindNearestExistingFolder(u""), VUnicodeString());
}

TEST(PathHelpers, CleanSensitiveDataEditLeavesOnlyAsterisks)
{
    TestApplication();
    QLabel label(QStringLiteral("secret"));
    CWnd edit;
    edit.Attach(&label);
    CleanSensitiveDataEdit(&edit);
    EXPECT_EQ(label.text(), QStringLiteral("******"));
    label.clear();
    CleanSensitiveDataEdit(&edit);
    // An empty text still becomes 32 asterisks, whereas the six letters of "secret" gave six.
    EXPECT_EQ(label.text(), QString(32, QLatin1Char('*')));
    edit.Detach();
}

TEST(PathHelpers, CopyProfileKeyTreeCopiesValuesAndSubkeys)
{
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PanelKit Copy");
    VProfileStore store(&factory);
    // Values of different kinds sit at three depths, so a copy that stops at the first level of
    // subkeys is caught.
    VProfileKey source(store.GetRootKey(), u"Source");
    VProfileKey child(source, u"Child");
    VProfileKey grandchild(child, u"Grandchild");
    const BYTE bytes[] = {0, 1, 2, 250};
    VStringArray lines;
    lines.Add(VUnicodeString(u"one"));
    lines.Add(VUnicodeString(u"two"));
    ASSERT_TRUE(source.SetDword(u"Number", 42));
    ASSERT_TRUE(source.SetString(u"Text", u"hello"));
    ASSERT_TRUE(child.SetBinary(u"Bytes", bytes, sizeof bytes));
    ASSERT_TRUE(grandchild.SetMultiString(u"Lines", lines));
    // A value with no bytes is still a value: the copy has to hold it, with size 0, and not skip
    // it.
    ASSERT_TRUE(grandchild.SetBinary(u"Empty", bytes, 0));

    VProfileKey destination(store.GetRootKey(), u"Destination");
    ASSERT_TRUE(CopyProfileKeyTree(source, destination));
    DWORD number = 0;
    VUnicodeString text;
    EXPECT_TRUE(destination.GetDword(u"Number", number));
    EXPECT_EQ(number, 42u);
    EXPECT_TRUE(destination.GetString(u"Text", text));
    EXPECT_EQ(text, VUnicodeString(u"hello"));
    VProfileKey copiedChild(destination, u"Child");
    BYTE read[8] = {};
    // The size goes in as the buffer's capacity and comes back as the length read, here 4. That is
    // why it is set again before the next read.
    size_t size = sizeof read;
    EXPECT_TRUE(copiedChild.GetBinary(u"Bytes", read, size));
    EXPECT_EQ(size, sizeof bytes);
    EXPECT_EQ(std::memcmp(read, bytes, sizeof bytes), 0);
    VProfileKey copiedGrandchild(copiedChild, u"Grandchild");
    VStringArray copiedLines;
    EXPECT_TRUE(copiedGrandchild.GetMultiString(u"Lines", copiedLines));
    EXPECT_FALSE(copiedLines != lines);
    size = sizeof read;
    EXPECT_TRUE(copiedGrandchild.GetBinary(u"Empty", read, size));
    EXPECT_EQ(size, 0u);
}
}
