// The rights of virtual-root entries as access masks (the file-transfer services read these bits), and finding a
// root by the names the editors accept.
#include "Config/VirtualRootAccess.h"

#include <gtest/gtest.h>

TEST(VirtualRootAccess, MasksOfRights)
{
    const struct
    {
        VirtualRootRights rights;
        ACCESS_MASK mask;
    } cases[] = {
        {{}, 0},
        {{.home = true}, 0x10000},
        {{.read = true}, 0x1812 | 0x5810},
        {{.write = true}, 0x202C | 0x5810},
        {{.deleteFile = true}, 0x400 | 0x5810},
        {{.list = true}, 0x8240 | 0x5810},
        {{.create = true}, 0x80 | 0x5810},
        {{.deleteFolder = true}, 0x100 | 0x5810},
        {{true, true, true, true, true, true, true}, 0xFFFE | 0x10000},
    };
    for (const auto& test : cases)
    {
        EXPECT_EQ(EncodeVirtualRootAccessMask(test.rights), test.mask);
        EXPECT_EQ(EncodeVirtualRootAccessMask(DecodeVirtualRootAccessMask(test.mask)), test.mask);
    }
    // A right is read back only when all of its bits are there.
    const VirtualRootRights partial = DecodeVirtualRootAccessMask(0x1810 | 0x80);
    EXPECT_FALSE(partial.read);
    EXPECT_TRUE(partial.create);
}

TEST(VirtualRootAccess, FindByAliasOrUnrestrictedName)
{
    VirtualRootArray roots;
    for (const char16_t* alias : {u"docs", u"", u"Docs2", u"DOCS"})
    {
        VirtualRoot root;
        root.m_alias = alias;
        roots.push_back(root);
    }
    const struct
    {
        const char16_t* name;
        bool found;
        size_t index;
    } cases[] = {
        {u"docs", true, 0}, {u"DoCs", true, 0}, {u"docs2", true, 2}, {u"doc", false, 0},
        {u"*", true, 1},    {u"<UNRESTRICTED>", true, 1}, {u"**", false, 0},
    };
    for (const auto& test : cases)
    {
        size_t index = 99;
        EXPECT_EQ(roots.Find(test.name, index), test.found);
        if (test.found)
        {
            EXPECT_EQ(index, test.index) << std::u16string(test.name).size();
        }
    }
}
