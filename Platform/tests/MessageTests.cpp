/*
 * Checks FormatMessageW and FormatMessageA against expected texts and error codes, along with the
 * module handles that choose a message table and the command-line compiler that builds such
 * tables. Most tests go through Format, which passes arguments as an array of DWORD_PTR slots and
 * turns a zero result into "<error N>", so success and failure can both be compared as strings.
 * FormatV and FormatA cover the other calling style, a va_list. The MSG_ ids come from the two
 * included message headers, and their texts must be linked into the test program. The plug-in test
 * loads its own table at run time and unloads it again. The compiler tests run an external program
 * on small source files in a temporary directory.
 */
#include "Win32/Win32.h"
#include "Win32/Message.h"

#include "LibraryTestMessages.h"
#include "PlatformTestMessages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// The slot holds the bare pointer, so the string must outlive the formatting call. The literals
// used throughout do.
DWORD_PTR Arg(LPCWSTR text)
{
    return reinterpret_cast<DWORD_PTR>(text);
}

DWORD_PTR Arg(const char* text)
{
    return reinterpret_cast<DWORD_PTR>(text);
}

// Formats with an argument array; on failure returns "<error N>".
std::u16string Format(DWORD flags, LPCVOID source, DWORD id, std::vector<DWORD_PTR> args = {})
{
    WCHAR buffer[512];
    // A marker value: if a failing call forgot to set the last error, the result would read
    // "<error 57005>" and match no expectation.
    SetLastError(0xDEAD);
    // An empty list is passed as a null array, which is how the tests ask for inserts with no
    // arguments at all. The array carries no length, so a non-empty list must have a slot for the
    // highest insert number the text uses.
    const DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ARGUMENT_ARRAY, source, id, LANG_USER_DEFAULT, buffer,
                                   512, args.empty() ? nullptr : reinterpret_cast<va_list*>(args.data()));
    // Zero is also the result for an empty text, which then shows up as "<error 0>".
    if (n == 0)
        return u"<error " + Utf8ToUtf16(std::to_string(GetLastError())) + u">";
    // The returned count leaves out the terminator, and the buffer must be terminated at exactly
    // that place.
    EXPECT_EQ(lstrlenW(buffer), n);
    return std::u16string(buffer, n);
}

std::u16string FormatString(LPCWSTR text, std::vector<DWORD_PTR> args = {}, DWORD flags = 0)
{
    return Format(flags | FORMAT_MESSAGE_FROM_STRING, text, 0, std::move(args));
}

// Formats with a va_list, the way the library's string formatting calls it.
std::u16string FormatV(LPCWSTR text, ...)
{
    va_list list;
    va_start(list, text);
    WCHAR* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter is really the address of a pointer
    // that the call fills in, hence the cast. The size 0 asks for no minimum.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, text, 0,
                                   LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, &list);
    va_end(list);
    std::u16string result = n ? std::u16string(buffer, n) : u"<error>";
    // The text has been copied into result by now. If the call failed, buffer is still null, which
    // LocalFree accepts and answers with null.
    EXPECT_EQ(LocalFree(buffer), nullptr);
    return result;
}

// The narrow counterpart of FormatV, with UTF-8 text and a fixed buffer whose size is counted in
// bytes. It doesn't preset the last error as Format does.
std::string FormatA(LPCSTR text, ...)
{
    va_list list;
    va_start(list, text);
    char buffer[64];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING, text, 0, LANG_USER_DEFAULT, buffer, sizeof buffer,
                                   &list);
    va_end(list);
    return n ? std::string(buffer, n) : "<error " + std::to_string(GetLastError()) + ">";
}

// One text with its argument slots and the expected result. The values are built when the tests
// are registered and used later, so the pointers in args must refer to storage that lasts, such as
// literals.
struct InsertCase
{
    const char16_t* format;
    std::vector<DWORD_PTR> args;
    const char16_t* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InsertCase. It makes a failed case show its format text instead of raw bytes.
void PrintTo(const InsertCase& c, std::ostream* os)
{
    *os << Utf16ToUtf8(c.format);
}

class InsertForms : public ::testing::TestWithParam<InsertCase>
{
};

TEST_P(InsertForms, FormatLikeWindows)
{
    EXPECT_EQ(FormatString(GetParam().format, GetParam().args), GetParam().expected);
}

// In array form an insert number picks its slot directly, so unused slots are filled with 0, as in
// "%2!d!". Sizes cut the 64-bit slot: 70000 as !hu! gives 70000 - 65536 = 4464, and all bits set
// gives 4294967295 as !u! but 18446744073709551615 as !I64u!. "%10" is insert ten, not insert one
// followed by a zero. "%0" ends the message, so the "%1" after it needs no argument.
INSTANTIATE_TEST_SUITE_P(
    FormatMessage, InsertForms,
    ::testing::Values(InsertCase{u"a %1 b", {Arg(u"x")}, u"a x b"},
                      InsertCase{u"%2 %1 %2", {Arg(u"one"), Arg(u"two")}, u"two one two"},
                      InsertCase{u"%2!d!", {0, static_cast<DWORD_PTR>(-5)}, u"-5"},
                      InsertCase{u"%1!05d!: x", {42}, u"00042: x"},
                      InsertCase{u"%1!05d!", {123456}, u"123456"},
                      InsertCase{u"[%3!hs!]", {0, 0, Arg("h\xc3\xa9llo")}, u"[h\u00e9llo]"},
                      InsertCase{u"[%1!ls!]", {Arg(u"wide")}, u"[wide]"},
                      InsertCase{u"[%1!S!]", {Arg("narrow")}, u"[narrow]"},
                      InsertCase{u"%1!c!%2!c!", {u'o', u'\u00e9'}, u"o\u00e9"},
                      InsertCase{u"%1!I64u!", {~DWORD_PTR{0}}, u"18446744073709551615"},
                      InsertCase{u"%1!u!", {~DWORD_PTR{0}}, u"4294967295"},
                      InsertCase{u"%1!hu!", {70000}, u"4464"},
                      InsertCase{u"%1!02X!%2!02X!", {10, 255}, u"0AFF"},
                      InsertCase{u"%1!03o!", {8}, u"010"},
                      InsertCase{u"0x%1!08x!", {0xE104FFFF}, u"0xe104ffff"},
                      InsertCase{u"[%1!-5s!][%2!5s!][%3!.2s!]", {Arg(u"ab"), Arg(u"cd"), Arg(u"efg")},
                                 u"[ab   ][   cd][ef]"},
                      InsertCase{u"100%% %1", {Arg(u"sure")}, u"100% sure"},
                      InsertCase{u"a%nb%.%!% %tc", {}, u"a\r\nb.! \tc"},
                      InsertCase{u"kept%0 dropped %1", {}, u"kept"},
                      InsertCase{u"%10|%1", {Arg(u"1"), Arg(u"2"), Arg(u"3"), Arg(u"4"), Arg(u"5"), Arg(u"6"),
                                             Arg(u"7"), Arg(u"8"), Arg(u"9"), Arg(u"ten")},
                                 u"ten|1"},
                      InsertCase{u"line\r\nnext\n", {}, u"line\r\nnext\n"}));

// Number inserts are written as the C library's printf writes the same conversion: every flag, width, precision
// and size together, at the values where signs, zeros and prefixes change.
TEST(FormatMessage, NumberInsertsMatchPrintf)
{
    // The lists multiply to 13 * 3 * 4 * 6 * 3 * 13 = 36504 combinations. Some flag sets
    // contradict themselves on purpose, such as "-0" and "+ ", where printf lets one flag override
    // the other.
    const char* const flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "-+0#"};
    const char* const widths[] = {"", "1", "7"};
    const char* const precisions[] = {"", ".", ".0", ".3"};
    const char conversions[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    enum class Size { Default, Short, Int64 };
    const Size sizes[] = {Size::Default, Size::Short, Size::Int64};
    // Several values change when cut to a smaller size: 0x18000 keeps 0x8000 as a short, which is
    // -32768 signed and 32768 unsigned, and 0x123456789ABC keeps 0x56789ABC as 32 bits.
    const LONG64 values[] = {0, 1, -1, 42, -42, 255, 0x7FFF, 0x18000, 0x7FFFFFFF, -0x80000000LL, 0x123456789ABCLL,
                             INT64_MIN, INT64_MAX};
    int failures = 0;
    for (const char* flags : flagSets)
        for (const char* width : widths)
            for (const char* precision : precisions)
                for (char conversion : conversions)
                    for (Size size : sizes)
                        for (LONG64 value : values)
                        {
                            const std::string body = std::string(flags) + width + precision;
                            const bool isSigned = conversion == 'd' || conversion == 'i';
                            char expected[128];
                            std::string insertSize;
                            switch (size)
                            {
                            case Size::Int64:
                                // The insert spells the 64-bit size "I64", while the C library's
                                // format spells it "ll".
                                insertSize = "I64";
                                std::snprintf(expected, sizeof expected, ("%" + body + "ll" + conversion).c_str(),
                                              value);
                                break;
                            case Size::Short:
                                insertSize = "h";
                                // A short travels through printf's variable arguments as an int,
                                // and the "h" makes printf cut it to 16 bits.
                                std::snprintf(expected, sizeof expected, ("%" + body + "h" + conversion).c_str(),
                                              static_cast<int>(value));
                                break;
                            case Size::Default:
                                // printf must be given an argument of the type its conversion
                                // names, so the value is cut to 32 bits here, signed or unsigned
                                // to suit.
                                if (isSigned)
                                    std::snprintf(expected, sizeof expected, ("%" + body + conversion).c_str(),
                                                  static_cast<int>(static_cast<LONG>(value)));
                                else
                                    std::snprintf(expected, sizeof expected, ("%" + body + conversion).c_str(),
                                                  static_cast<unsigned>(static_cast<DWORD>(value)));
                                break;
                            }
                            // Between brackets: a zero with a zero precision writes nothing, and an empty message
                            // is none.
                            const std::string insert = "[%1!" + body + insertSize + conversion + "!]";
                            // The slot gets the whole 64-bit value, so cutting it to the insert's
                            // size is left to the formatter under test.
                            const std::u16string got =
                                FormatString(Utf8ToUtf16(insert).c_str(), {static_cast<DWORD_PTR>(value)});
                            if (got != u"[" + Utf8ToUtf16(expected) + u"]")
                            {
                                ADD_FAILURE() << insert << " of " << value << ": " << Utf16ToUtf8(got)
                                              << ", printf writes " << expected;
                                // Stops the whole test after 20 mismatches, since one mistake can
                                // break thousands of combinations.
                                if (++failures == 20)
                                    return;
                            }
                        }
}

TEST(FormatMessage, VaListReadsArgumentsByTheirInsertTypes)
{
    // In decimal this is 1234605616436508552. Both 32-bit halves are non-zero, so losing either
    // one would change the output.
    const ULONG64 big = 0x1122334455667788ull;
    EXPECT_EQ(FormatV(u"%1!d! %2 %3!I64u! %4!c! %5!hs!", -7, u"wide", big, 'z', "narrow"),
              u"-7 wide 1234605616436508552 z narrow");
    // Inserts out of order and repeated still read the arguments in their own order.
    EXPECT_EQ(FormatV(u"%3!05d!-%1-%2!x!-%1", u"s", 255, 9), u"00009-s-ff-s");
    EXPECT_EQ(FormatA("%1 %2!S! %3!d!", "n\xc3\xa9", u"w\u00e9", 3), "n\xc3\xa9 w\xc3\xa9 3");
}

TEST(FormatMessage, MalformedInsertsAndMissingArgumentsAreInvalidParameters)
{
    // 87 is ERROR_INVALID_PARAMETER. The first three texts lack the closing "!", use an unknown
    // conversion, and ask for a "*" width.
    const std::u16string invalid = u"<error 87>";
    EXPECT_EQ(FormatString(u"%1!d", {1}), invalid);
    EXPECT_EQ(FormatString(u"%1!q!", {1}), invalid);
    EXPECT_EQ(FormatString(u"%1!*d!", {1, 2}), invalid);
    EXPECT_EQ(FormatString(u"%1 and %2"), invalid);
    // Here the array exists but its second slot is a null string pointer, which counts as a
    // missing argument rather than printing as empty.
    EXPECT_EQ(FormatString(u"%1 and %2", {Arg(u"one"), 0}), invalid);
    // The source flags are checked too: a string can't be combined with the system table, some
    // source must be named, and a string source must not be null.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM, u"x", 0), invalid);
    EXPECT_EQ(Format(0, nullptr, 5), invalid);
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_STRING, nullptr, 0), invalid);
}

TEST(FormatMessage, IgnoreInsertsKeepsTheInsertsAsWritten)
{
    // Only the inserts stay as written; "%%" still becomes a single "%". No arguments are needed.
    EXPECT_EQ(FormatString(u"%1 and %2!d! at 100%%", {}, FORMAT_MESSAGE_IGNORE_INSERTS), u"%1 and %2!d! at 100%");
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, MSG_TEST_TWO_INSERTS),
              u"Unable to open log file '%1' due to error '%2'.\r\n");
}

TEST(FormatMessage, EmptyTextFormatsToNothing)
{
    // An empty result returns 0 like a failure does, so a caller can tell the two apart only by
    // the last error, which the call must set to 0.
    EXPECT_EQ(FormatString(u""), u"<error 0>");
    EXPECT_EQ(FormatString(u"%0"), u"<error 0>");
}

TEST(FormatMessage, CallerBufferMustHoldTheTerminator)
{
    WCHAR buffer[4] = {u'#', u'#', u'#', u'#'};
    // Four characters need room for five with the terminator, so a size of 4 fails, while "abc"
    // below just fits.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"abcd", 0, 0, buffer, 4, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"abc", 0, 0, buffer, 4, nullptr), 3u);
    EXPECT_EQ(std::u16string(buffer), u"abc");

    char narrow[3];
    // The narrow size counts bytes, not characters: this one letter takes two bytes of UTF-8 plus
    // the terminator, so 2 is too small and 3 is enough.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "\xc3\xa9", 0, 0, narrow, 2, nullptr), 0u);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "\xc3\xa9", 0, 0, narrow, 3, nullptr), 2u);
}

TEST(FormatMessage, AllocatedBufferHoldsAtLeastTheAskedSize)
{
    WCHAR* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, u"abc", 0, 0,
                                   reinterpret_cast<LPWSTR>(&buffer), 100, nullptr);
    ASSERT_EQ(n, 3u);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    // When the function allocates, the size is a minimum, so the last of the 100 characters must
    // be writable although the text uses just four with its terminator.
    buffer[99] = u'x';
    EXPECT_EQ(LocalFree(buffer), nullptr);
}

TEST(FormatMessage, MaxWidthTurnsTheTextsLineBreaksIntoSpaces)
{
    const std::vector<DWORD_PTR> args{Arg(u"x\r\ny")};
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_TEST_TWO_LINES, args),
              u"First line x\r\ny\r\nsecond line.\r\n");
    // An insert keeps its own line breaks, and so does "%n".
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, MSG_TEST_TWO_LINES, args),
              u"First line x\r\ny second line. ");
    // Both "\r\n" and a lone "\n" in the text become one space, while the break written by "%n"
    // survives.
    EXPECT_EQ(FormatString(u"a\r\nb%nc\nd", {}, FORMAT_MESSAGE_MAX_WIDTH_MASK), u"a b\r\nc d");
}

TEST(FormatMessage, CompiledTextsKeepTheirCharactersAndEndings)
{
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_TEST_SPECIAL),
              u"Quote \" backslash \\ question ?? and non-ASCII: \u00e9\u20ac\U0001F600\r\n");
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_TEST_NO_BREAK, {7}), u"Session 00007 ends here");
}

TEST(FormatMessage, SystemTableHoldsTheErrorTextsTheSystemRelieson)
{
    for (DWORD code : {0u, 2u, 5u, 87u, 317u, 1332u, 1813u, 10054u, 11001u})
    {
        // Ignoring inserts lets a text be fetched without arguments, even if it contains an
        // insert.
        const std::u16string text = Format(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code);
        EXPECT_EQ(text.find(u"<error"), std::u16string::npos) << code;
        EXPECT_EQ(text.substr(text.size() - 2), u"\r\n") << code;
    }
    // 317 is ERROR_MR_MID_NOT_FOUND: the table exists but has no such id.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x20001234), u"<error 317>");
    // A system text with an insert formats it like any other.
    EXPECT_NE(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_BAD_EXE_FORMAT, {Arg(u"prog.exe")}).find(u"prog.exe"),
              std::u16string::npos);
    const std::u16string oneLine =
        Format(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, ERROR_ACCESS_DENIED);
    // The line break that closes the text is turned into a space as well, which is why the result
    // ends in one.
    EXPECT_EQ(oneLine.find(u'\n'), std::u16string::npos);
    EXPECT_EQ(oneLine.back(), u' ');

    char narrow[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, narrow, 256, nullptr);
    EXPECT_EQ(Utf8ToUtf16(std::string(narrow, n)), Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED));
}

TEST(FormatMessage, ModuleTablesAreSearchedByHandle)
{
    const HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    const std::vector<DWORD_PTR> args{Arg(u"a.log"), Arg(u"5")};
    const std::u16string expected = u"Unable to open log file 'a.log' due to error '5'.\r\n";
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_TEST_TWO_INSERTS, args), expected);
    // A null source and the program's own handle must reach the same table.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, program, MSG_TEST_TWO_INSERTS, args), expected);
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, MSG_TEST_TWO_INSERTS, args), u"<error 317>");
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, program, ERROR_ACCESS_DENIED), u"<error 317>");
    // With both flags set, an id that the module's table lacks is looked up in the system table.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, program, ERROR_ACCESS_DENIED),
              Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED));

    // The NTSTATUS texts belong to NTDLL, not to the system table.
    const HMODULE ntdll = GetModuleHandleW(u"NTDLL.DLL");
    ASSERT_NE(ntdll, nullptr);
    // Module names match without regard to case, and the ".dll" ending may be left out.
    EXPECT_EQ(GetModuleHandleW(u"ntdll"), ntdll);
    EXPECT_NE(Format(FORMAT_MESSAGE_FROM_HMODULE, ntdll, static_cast<DWORD>(STATUS_ACCESS_DENIED)).find(u"access"),
              std::u16string::npos);
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(STATUS_ACCESS_DENIED)), u"<error 317>");

    // A loaded image without messages has no message table at all.
    const HMODULE libc = GetModuleHandleW(u"libc.so.6");
    ASSERT_NE(libc, nullptr);
    // 1813 is ERROR_RESOURCE_TYPE_NOT_FOUND, which sets a module with no table apart from a table
    // without the id (317).
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, libc, 1), u"<error 1813>");

    // Cleared first so that the error checked below must come from the failed lookup.
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(u"NoSuchModule.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(FormatMessage, LibraryTablesBelongToTheProgramThatUsesTheirIds)
{
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_LIBRARY_ONLY), u"A library's message.\r\n");
}

TEST(FormatMessage, PluginTableBelongsToThePluginWhileItIsLoaded)
{
    // The table has to become reachable through loading alone, and RTLD_LOCAL keeps the plug-in's
    // symbols out of the lookup for libraries loaded later.
    void* plugin = dlopen(DRAVIK_MESSAGE_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    auto pluginOnly = reinterpret_cast<DWORD (*)()>(dlsym(plugin, "PluginOnlyMessageId"));
    ASSERT_NE(pluginOnly, nullptr);
    const DWORD id = pluginOnly();

    const HMODULE module = GetModuleHandleW(u"MessageTestPlugin.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_NE(module, GetModuleHandleW(nullptr));
    EXPECT_EQ(GetModuleHandleW(u"messagetestplugin"), module);
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, module, id, {Arg(u"x")}), u"Only the plug-in knows this message: x.\r\n");
    // The tables stay separate in both directions: the program doesn't see the plug-in's id, and
    // the plug-in's handle doesn't see the program's.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, id, {Arg(u"x")}), u"<error 317>");
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, module, MSG_TEST_TWO_INSERTS, {Arg(u"a"), Arg(u"b")}),
              u"<error 317>");

    auto ownModule = reinterpret_cast<HMODULE (*)()>(dlsym(plugin, "PluginOwnModule"));
    ASSERT_NE(ownModule, nullptr);
    EXPECT_EQ(ownModule(), module);
    HMODULE programFromAddress = nullptr;
    // With this flag the name parameter is taken as an address inside the module. FormatString is
    // compiled into the test program, so the program's handle must come back.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&FormatString),
                                   &programFromAddress));
    EXPECT_EQ(programFromAddress, GetModuleHandleW(nullptr));

    ASSERT_EQ(dlclose(plugin), 0);
    EXPECT_EQ(GetModuleHandleW(u"MessageTestPlugin.dll"), nullptr);
    // The old handle is kept on purpose: after unloading it must give an error, not reach the
    // table that went away with the plug-in.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, module, id, {Arg(u"x")}), u"<error 1813>");
}

struct BadSourceCase
{
    const char* name;
    const char* source;
};

void PrintTo(const BadSourceCase& c, std::ostream* os)
{
    *os << c.name;
}

class MessageCompiler : public ::testing::TestWithParam<BadSourceCase>
{
};

TEST_P(MessageCompiler, RefusesMalformedSources)
{
    // The process id and the case name keep runs going on at the same time out of each other's
    // files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("dravik-mc-" + std::to_string(getpid()) + "-" + GetParam().name);
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the compiler reads it.
    std::ofstream(dir / "Bad.mc") << GetParam().source;
    const std::string command = std::string(DRAVIK_MESSAGE_COMPILER) + " " + (dir / "Bad.mc").string() + " " +
                                (dir / "Bad.cpp").string() + " " + (dir / "Bad.h").string() + " Bad 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
    // A refused source must leave no generated file behind, or a build could pick up a partial
    // table.
    EXPECT_FALSE(std::filesystem::exists(dir / "Bad.cpp"));
    std::filesystem::remove_all(dir);
}

// The top two bits of 0xE1040001 are 11, which means error, so Severity=Warning contradicts the
// id. 1 and 0x1 are the same id in two spellings, and 0x100000000 is one more than 32 bits can
// hold. "Unterminated" lacks the line with a single dot that ends a text. The names become test
// names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    FormatMessage, MessageCompiler,
    ::testing::Values(BadSourceCase{"SeverityMismatch", "MessageId=0xE1040001 Severity=Warning\nText\n.\n"},
                      BadSourceCase{"DuplicateId", "MessageId=1\nA\n.\nMessageId=0x1\nB\n.\n"},
                      BadSourceCase{"DuplicateName",
                                    "MessageId=1 SymbolicName=A\nA\n.\nMessageId=2 SymbolicName=A\nB\n.\n"},
                      BadSourceCase{"Unterminated", "MessageId=1\nText\n"},
                      BadSourceCase{"UnknownKeyword", "MessageId=1 Facility=Io\nText\n.\n"},
                      BadSourceCase{"IdTooLarge", "MessageId=0x100000000\nText\n.\n"},
                      BadSourceCase{"NoId", "Severity=Error\nText\n.\n"}),
    [](const ::testing::TestParamInfo<BadSourceCase>& info) { return std::string(info.param.name); });
}
