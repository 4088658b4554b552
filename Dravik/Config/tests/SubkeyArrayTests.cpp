#include "Config/SubkeyArray.h"
#include "ConfigTestText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
class NameList : public ISubkeyArray
{
public:
    explicit NameList(std::vector<const WCHAR*> names) : m_names(std::move(names))
    {
    }
    std::uint32_t GetCount() const override
    {
        return static_cast<std::uint32_t>(m_names.size());
    }
    VUnicodeString GetSubkeyName(std::uint32_t index) const override
    {
        return VUnicodeString(m_names.at(index));
    }

private:
    std::vector<const WCHAR*> m_names;
};
} // namespace

TEST(SubkeyArray, NamesMatchTheBaseOrItsLegacyFormWithoutBlanks)
{
    struct Case
    {
        const WCHAR* base;
        const WCHAR* name;
        bool matches;
        bool legacy;
    };
    const Case cases[] = {
        {u"Virtual Root", u"Virtual Root [0]", true, false},
        {u"Virtual Root", u"Virtual Rooted [1]", true, false},
        {u"Virtual Root", u"VirtualRoot7", true, true},
        {u"Virtual Root", u"virtual root [0]", false, false},
        {u"Virtual Root", u"Virtual", false, false},
        {u"Entry", u"Entry [3]", true, false},
        {u"Entry", u"Entr", false, false},
        {u"Upload Trigger", u"UploadTrigger2", true, true},
        {u"Upload Trigger", u"Download Trigger [0]", false, false},
    };
    for (const Case& c : cases)
    {
        bool legacy = !c.legacy;
        EXPECT_EQ(MatchSubkeyArrayName(c.base, c.name, legacy), c.matches) << Utf8(c.name);
        EXPECT_EQ(legacy, c.legacy) << Utf8(c.name);
    }
}

TEST(SubkeyArray, LoadingRaisesTheCounterAboveEveryNumberFound)
{
    std::uint64_t counter = 0;
    for (const WCHAR* name : {u"Virtual Root [0]", u"Virtual Root [7]", u"Virtual Root [3]"})
        EXPECT_EQ(ScanSubkeyArrayName(u"Virtual Root", name, counter), SubkeyArrayName::Element);
    EXPECT_EQ(counter, 8u);

    VUnicodeString first;
    NameSubkeyArrayElement(first, u"Virtual Root", counter);
    VUnicodeString second;
    NameSubkeyArrayElement(second, u"Virtual Root", counter);
    EXPECT_EQ(Utf8(first), "Virtual Root [8]");
    EXPECT_EQ(Utf8(second), "Virtual Root [9]");
    EXPECT_EQ(counter, 10u);

    VUnicodeString named(u"Virtual Root [2]");
    NameSubkeyArrayElement(named, u"Virtual Root", counter);
    EXPECT_EQ(Utf8(named), "Virtual Root [2]");
    EXPECT_EQ(counter, 10u);
}

TEST(SubkeyArray, MalformedAndLegacyNamesAreReadAndRenamed)
{
    struct Case
    {
        const WCHAR* name;
        SubkeyArrayName result;
        std::uint64_t counterAfter;
    };
    const Case cases[] = {
        {u"Virtual Root", SubkeyArrayName::ElementToRename, 4},
        {u"Virtual Root[2]", SubkeyArrayName::ElementToRename, 4},
        {u"VirtualRoot2", SubkeyArrayName::ElementToRename, 4},
        {u"Virtual Root [5x]", SubkeyArrayName::Element, 6},
        {u"Virtual Root [x]", SubkeyArrayName::Element, 4},
        {u"Virtual Root [2]", SubkeyArrayName::Element, 4},
        {u"Virtual Root [ 9]", SubkeyArrayName::Element, 4},
        {u"Virtual Root [-9]", SubkeyArrayName::Element, 4},
        {u"Virtual Root [12", SubkeyArrayName::Element, 13},
        {u"Sftp Roots", SubkeyArrayName::NotElement, 4},
    };
    for (const Case& c : cases)
    {
        std::uint64_t counter = 4;
        EXPECT_EQ(ScanSubkeyArrayName(u"Virtual Root", c.name, counter), c.result) << Utf8(c.name);
        EXPECT_EQ(counter, c.counterAfter) << Utf8(c.name);
    }
}

TEST(SubkeyArray, TheCounterIsSixtyFourBitsButNamesPrintItsLowHalf)
{
    std::uint64_t counter = 0;
    EXPECT_EQ(ScanSubkeyArrayName(u"Entry", u"Entry [4294967296]", counter), SubkeyArrayName::Element);
    EXPECT_EQ(counter, 4294967297u);
    VUnicodeString name;
    NameSubkeyArrayElement(name, u"Entry ", counter);
    EXPECT_EQ(Utf8(name), "Entry [1]");
    EXPECT_EQ(counter, 4294967298u);
}

TEST(SubkeyArray, SurplusSubkeysAreThoseOfTheBaseThatNoElementNames)
{
    const NameList array({u"Virtual Root [0]", u"Virtual Root [3]"});
    std::uint32_t index = 9;
    EXPECT_TRUE(FindSubkeyArrayName(&array, u"Virtual Root [3]", index));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(FindSubkeyArrayName(&array, u"Virtual Root [3] ", index));

    EXPECT_FALSE(IsSurplusSubkey(u"Virtual Root", u"Virtual Root [0]", &array));
    EXPECT_TRUE(IsSurplusSubkey(u"Virtual Root", u"Virtual Root [1]", &array));
    EXPECT_TRUE(IsSurplusSubkey(u"Virtual Root", u"Virtual Root[2]", &array));
    EXPECT_TRUE(IsSurplusSubkey(u"Virtual Root", u"VirtualRoot2", &array));
    EXPECT_FALSE(IsSurplusSubkey(u"Virtual Root", u"Action [0]", &array));

    const NameList empty({});
    EXPECT_TRUE(IsSurplusSubkey(u"Virtual Root", u"Virtual Root [0]", &empty));
}

TEST(SubkeyArray, ElementsComeInTheOrderOfTheirNumbersNotAsTheStoreListsThem)
{
    struct Case
    {
        const char* what;
        std::vector<const WCHAR*> listed;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"twelve elements with gaps, listed by name",
         {u"Virtual Root [0]", u"Virtual Root [1]", u"Virtual Root [10]", u"Virtual Root [11]", u"Virtual Root [13]",
          u"Virtual Root [2]", u"Virtual Root [3]", u"Virtual Root [5]", u"Virtual Root [6]", u"Virtual Root [7]",
          u"Virtual Root [8]", u"Virtual Root [9]"},
         {"Virtual Root [0]", "Virtual Root [1]", "Virtual Root [2]", "Virtual Root [3]", "Virtual Root [5]",
          "Virtual Root [6]", "Virtual Root [7]", "Virtual Root [8]", "Virtual Root [9]", "Virtual Root [10]",
          "Virtual Root [11]", "Virtual Root [13]"}},
        // Names without a number follow in listing order, legacy numbers included: saving renames them above
        // every number. Equal numbers keep the listing order; other bases are left out.
        {"legacy, malformed and foreign names",
         {u"Sort Order", u"Virtual Root", u"Virtual Root [10]", u"Virtual Root [2]", u"Virtual Root [2x]",
          u"Virtual Root [x]", u"Virtual Root[1]", u"VirtualRoot12", u"VirtualRoot3", u"Virtual Root [4294967296]"},
         {"Virtual Root [2]", "Virtual Root [2x]", "Virtual Root [10]", "Virtual Root [4294967296]", "Virtual Root",
          "Virtual Root [x]", "Virtual Root[1]", "VirtualRoot12", "VirtualRoot3"}},
        {"no element", {u"Sort Order", u"Entry [0]"}, {}},
    };
    for (const Case& c : cases)
    {
        VStringArray listed;
        for (const WCHAR* name : c.listed)
            listed.Add(VUnicodeString(name));
        std::vector<std::string> ordered;
        for (const VUnicodeString& name : OrderSubkeyArrayNames(u"Virtual Root", listed))
            ordered.push_back(Utf8(name));
        EXPECT_EQ(ordered, c.expected) << c.what;
    }
}
