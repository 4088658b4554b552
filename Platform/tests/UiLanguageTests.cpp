#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// The list as one text, names joined by "|"; "" for an empty list. Fails the test when the list is not
// double-zero-terminated in exactly the characters the call reported.
std::u16string ReadList(ULONG* languages = nullptr)
{
    ULONG count = 99;
    ULONG size = 0;
    EXPECT_TRUE(GetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size));
    std::u16string buffer(size + 4, u'#');
    ULONG given = static_cast<ULONG>(buffer.size());
    EXPECT_TRUE(GetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &given));
    EXPECT_EQ(given, size);
    EXPECT_GE(size, 2u);
    EXPECT_EQ(buffer.substr(size - 2, 3), std::u16string(u"\0\0#", 3));
    if (languages != nullptr)
        *languages = count;
    std::u16string joined;
    for (const WCHAR* name = buffer.c_str(); *name != 0; name += std::u16string(name).size() + 1)
        joined += (joined.empty() ? u"" : u"|") + std::u16string(name);
    return joined;
}

struct Clear
{
    ~Clear() { SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, nullptr); }
};
}

TEST(UiLanguage, ProcessListIsSetReadBackAndCleared)
{
    const Clear clear;
    struct Case
    {
        std::u16string list;  // as handed to the call, double-zero-terminated
        std::u16string expected;
        ULONG count;
    };
    const Case cases[] = {
        {std::u16string(u"fr-CA\0en-US\0\0", 14), u"fr-CA|en-US", 2},
        {std::u16string(u"en-US\0\0", 7), u"en-US", 1},
        // A name given twice stays where it first stood.
        {std::u16string(u"de-DE\0en-US\0DE-de\0\0", 20), u"de-DE|en-US", 2},
        {std::u16string(u"zh-Hant-TW\0\0", 12), u"zh-Hant-TW", 1},
        {std::u16string(u"\0\0", 2), u"", 0},
    };
    for (const Case& c : cases)
    {
        ULONG set = 99;
        ASSERT_TRUE(SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, c.list.c_str(), &set));
        EXPECT_EQ(set, c.count);
        ULONG count = 99;
        EXPECT_EQ(ReadList(&count), c.expected);
        EXPECT_EQ(count, c.count);
    }
    ASSERT_TRUE(SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, u"fr-CA\0", nullptr));
    ASSERT_TRUE(SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, nullptr));
    EXPECT_EQ(ReadList(), u"");
}

TEST(UiLanguage, RefusalsLeaveTheListAsItWas)
{
    const Clear clear;
    ASSERT_TRUE(SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, u"en-US\0", nullptr));
    const std::u16string refused[] = {
        std::u16string(u"fr-CA\0en US\0\0", 14), std::u16string(u"-fr\0\0", 5), std::u16string(u"fr-\0\0", 5),
        std::u16string(u"fr--CA\0\0", 8), std::u16string(u"1fr\0\0", 5)};
    for (const std::u16string& list : refused)
    {
        EXPECT_FALSE(SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, list.c_str(), nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(SetProcessPreferredUILanguages(MUI_LANGUAGE_ID, u"0409\0", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ReadList(), u"en-US");

    // "en-US\0\0" takes 7 characters: 6 are too few, and the size needed comes back.
    WCHAR buffer[6];
    ULONG size = 6;
    ULONG count = 0;
    EXPECT_FALSE(GetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 7u);
    size = 6;
    EXPECT_FALSE(GetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
