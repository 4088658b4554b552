#include "Kernel32Entries.h"
#include "PanelKit/ShellHelpers.h"
#include "TestSystemRoot.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{
// A double-zero-terminated list as the names joined by "|".
std::u16string Joined(const WCHAR* list)
{
    std::u16string joined;
    for (const WCHAR* name = list; *name != 0; name += std::u16string(name).size() + 1)
        joined += (joined.empty() ? u"" : u"|") + std::u16string(name);
    return joined;
}

// The process's list as the layer keeps it, names joined by "|".
std::u16string ProcessLanguages()
{
    WCHAR buffer[128];
    ULONG size = 128;
    ULONG count = 0;
    EXPECT_TRUE(GetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer, &size));
    return Joined(buffer);
}

// What the language functions were asked, with answers a test chooses; the set is the layer's own unless a test
// refuses it.
struct Recorder
{
    static inline std::vector<std::u16string> asked;
    static inline bool refuseSet = false;
    static inline bool failGet = false;
    static inline std::u16string answer;  // when not empty, what the get reports instead of the layer's list
    static inline int gets = 0;

    Recorder()
    {
        asked.clear();
        refuseSet = failGet = false;
        answer.clear();
        gets = 0;
    }
    ~Recorder() { SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, nullptr); }

    static BOOL Set(DWORD flags, LPCWSTR languages, PULONG count)
    {
        asked.push_back(Joined(languages));
        if (refuseSet)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return SetProcessPreferredUILanguages(flags, languages, count);
    }
    static BOOL Get(DWORD flags, PULONG count, LPWSTR buffer, PULONG size)
    {
        ++gets;
        // What a failed call leaves in the buffer must not count.
        std::fill(buffer, buffer + *size, u'x');
        if (failGet)
        {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        if (answer.empty())
            return GetProcessPreferredUILanguages(flags, count, buffer, size);
        std::copy(answer.begin(), answer.end(), buffer);
        buffer[answer.size()] = 0;
        buffer[answer.size() + 1] = 0;
        return TRUE;
    }

    static Kernel32Entries Entries() { return Kernel32Entries {&Set, &Get}; }
};
}

TEST(UiLanguage, FrenchLocalesAskForCanadianFrenchFirstAndEveryOtherForEnglishOnly)
{
    const Recorder recorder;
    struct Case
    {
        const char* locale;
        std::u16string asked;
        std::string chosen;
    };
    const Case cases[] = {
        {"FR_fr", u"fr-CA|en-US", "fr_CA"},
        {"fr", u"fr-CA|en-US", "fr_CA"},
        {nullptr, u"en-US", "en_US"},
        {"de_DE", u"en-US", "en_US"},
        {"f", u"en-US", "en_US"},
        {"", u"en-US", "en_US"},
    };
    for (const Case& c : cases)
    {
        const std::string name = c.locale != nullptr ? c.locale : "(null)";
        std::string chosen = "unset";
        EXPECT_TRUE(VSetUiLanguage(c.locale, chosen)) << name;
        EXPECT_EQ(chosen, c.chosen) << name;
        EXPECT_EQ(ProcessLanguages(), c.asked) << name;

        Recorder::asked.clear();
        chosen = "unset";
        EXPECT_TRUE(SetUiLanguageThrough(Recorder::Entries(), c.locale, chosen)) << name;
        ASSERT_EQ(Recorder::asked.size(), 1u) << name;
        EXPECT_EQ(Recorder::asked[0], c.asked) << name;
        EXPECT_EQ(chosen, c.chosen) << name;
    }
}

TEST(UiLanguage, AListThatCannotBeReadBackIsTakenAsAskedAndOneThatDiffersIsNot)
{
    const Recorder recorder;
    std::string chosen = "unset";
    Recorder::failGet = true;
    EXPECT_TRUE(SetUiLanguageThrough(Recorder::Entries(), "fr_FR", chosen));
    EXPECT_EQ(chosen, "fr_CA");
    EXPECT_TRUE(SetUiLanguageThrough(Recorder::Entries(), nullptr, chosen));
    EXPECT_EQ(chosen, "en_US");

    // The process keeps another list first: only its first five characters count, without regard to case.
    Recorder::failGet = false;
    chosen = "unset";
    Recorder::answer = u"de-DE";
    EXPECT_FALSE(SetUiLanguageThrough(Recorder::Entries(), "fr", chosen));
    EXPECT_EQ(chosen, "unset");
    Recorder::answer = u"FR-ca-x";
    EXPECT_TRUE(SetUiLanguageThrough(Recorder::Entries(), "fr", chosen));
    EXPECT_EQ(chosen, "fr_CA");
    Recorder::answer = u"en";
    chosen = "unset";
    EXPECT_FALSE(SetUiLanguageThrough(Recorder::Entries(), nullptr, chosen));
    EXPECT_EQ(chosen, "unset");

    // A refused list is not read back.
    Recorder::refuseSet = true;
    Recorder::gets = 0;
    EXPECT_FALSE(SetUiLanguageThrough(Recorder::Entries(), "fr", chosen));
    EXPECT_EQ(Recorder::gets, 0);
    EXPECT_EQ(chosen, "unset");
}

TEST(UiLanguage, EntryTablesNameTheLibraryAndTheSystemsReason)
{
    Kernel32Entries kernel32;
    EXPECT_EQ(LoadKernel32Entries(kernel32).GetMessageId(), 0u);
    EXPECT_EQ(kernel32.setProcessPreferredUILanguages, &SetProcessPreferredUILanguages);
    EXPECT_EQ(kernel32.getProcessPreferredUILanguages, &GetProcessPreferredUILanguages);

    const std::string text = TestSystemRoot() + "/notalibrary.dll";
    std::ofstream(text) << "plain text";
    const std::u16string textLibrary = Utf8ToUtf16(text);
    const std::u16string missingLibrary = Utf8ToUtf16(TestSystemRoot() + "/missing.dll");
    struct Case
    {
        std::u16string library;
        const char* missingEntry;
        DWORD messageId;
        std::u16string message;
    };
    const Case cases[] = {
        {missingLibrary, nullptr, 0xE104003E,
         u"Could not load library '" + missingLibrary + u"': The module could not be found."},
        // Not a library of this machine: the reason says so rather than naming the file as a program.
        {textLibrary, nullptr, 0xE104003E,
         u"Could not load library '" + textLibrary +
             u"': The program or library is built for a different kind of machine."},
        {u"kernel32.dll", "GetUserDefaultUILanguage", 0xE104003F,
         u"Could not load symbol from library 'kernel32.dll': The procedure could not be found."},
    };
    for (const Case& c : cases)
    {
        LibraryEntry entries[] = {{"SetProcessPreferredUILanguages"}, {c.missingEntry}};
        VReportMessageParams result =
            LoadLibraryEntries(c.library.c_str(), std::span<LibraryEntry>(entries, c.missingEntry ? 2 : 1));
        EXPECT_EQ(result.GetMessageId(), c.messageId) << Utf16ToUtf8(c.library);
        EXPECT_EQ(std::u16string(result.GetTextOneLine()), c.message);
        // A table that failed hands out nothing, not even the entries that were found.
        EXPECT_EQ(entries[0].function, nullptr);
    }
}
