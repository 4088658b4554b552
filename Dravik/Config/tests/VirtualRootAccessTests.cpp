// The rights of virtual-root entries as access masks (the file-transfer services read these bits), finding a root
// by the names the editors accept, and the index that keeps each account's home in one root.
#include "Config/VirtualRootAccess.h"

#include "Core/VAcl.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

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

namespace
{
// Accounts by their relative id in a domain of their own.
VSid Account(DWORD rid)
{
    return VSid(SID_IDENTIFIER_AUTHORITY {{0, 0, 0, 0, 0, 5}}, 5, 21, 11, 22, 33, rid);
}

// Each entry: the account, the mask and whether it is a denied one; denied entries go first, as the editors write.
VSecurityDescriptor Users(std::initializer_list<std::tuple<DWORD, ACCESS_MASK, bool>> entries)
{
    VAcl acl;
    for (const auto& [rid, mask, denied] : entries)
    {
        if (denied)
            acl.DenySid(Account(rid), mask);
        else
            acl.GrantSid(Account(rid), mask, 0);
    }
    VSecurityDescriptor users;
    users.SetDacl(acl.Get());
    return users;
}

ACCESS_MASK MaskOf(const VSecurityDescriptor& users, DWORD rid)
{
    int index = 0;
    VirtualRootRights rights;
    bool denied = false;
    return FindAceBySid(users, Account(rid), index, rights, denied) ? EncodeVirtualRootAccessMask(rights) : 0xFFFFFFFF;
}

struct AskingSink : IVirtualRootHomesSink
{
    bool OnHomeConflict(PSID, const WCHAR* oldRoot, const WCHAR* newRoot) override
    {
        asked.push_back(std::u16string(oldRoot) + u">" + newRoot);
        return answer;
    }
    bool answer = true;
    std::vector<std::u16string> asked;
};

VirtualRootArray Roots(std::initializer_list<std::pair<const char16_t*, VSecurityDescriptor>> roots)
{
    VirtualRootArray array;
    for (const auto& [alias, users] : roots)
    {
        VirtualRoot root;
        root.m_alias = alias;
        root.m_users.GetValue() = users;
        array.push_back(root);
    }
    return array;
}

constexpr ACCESS_MASK kRead = 0x5812;
constexpr ACCESS_MASK kHome = 0x10000;
} // namespace

TEST(VirtualRootAccess, EntriesByIndexStoreTheUseBitBeside)
{
    VSecurityDescriptor users = Users({{7, 0x2, true}, {5, 0x1, false}});
    EXPECT_TRUE(GetAceSid(users, 1).IsEqual(Account(5)));
    EXPECT_TRUE(GetAceSid(users, 2).IsNull());
    const struct
    {
        VirtualRootRights rights;
        ACCESS_MASK stored;
    } cases[] = {{{.read = true}, 0x5813}, {{.home = true}, 0x10001}, {{}, 0x1}};
    for (const auto& test : cases)
    {
        ASSERT_TRUE(SetAceAccessMask(users, 1, test.rights));
        VAclIterator entries(users.GetDacl());
        BYTE type = 0;
        PSID sid = nullptr;
        ACCESS_MASK mask = 0;
        entries.Next(type, sid, mask);
        entries.Next(type, sid, mask);
        EXPECT_EQ(mask, test.stored);
    }
    VirtualRootRights rights;
    bool denied = false;
    ASSERT_TRUE(GetAceAccessMask(users, 0, rights, denied));
    EXPECT_TRUE(denied);
    // 0x5811: the common bits and the use bit alone are no right.
    ASSERT_TRUE(SetAceAccessMask(users, 0, DecodeVirtualRootAccessMask(0x5811)));
    ASSERT_TRUE(GetAceAccessMask(users, 0, rights, denied));
    EXPECT_EQ(EncodeVirtualRootAccessMask(rights), 0u);
    EXPECT_FALSE(GetAceAccessMask(users, 2, rights, denied));
    EXPECT_FALSE(SetAceAccessMask(users, -1, rights));
}

TEST(VirtualRootAccess, AHomeMovesBetweenRootsOnlyWhenTheSinkAgrees)
{
    for (const bool accept : {true, false})
    {
        VirtualRootArray roots = Roots({{u"A", Users({{5, kRead | kHome, false}})},
                                        {u"B", Users({{5, kRead, false}, {6, kRead, false}})}});
        AskingSink sink;
        sink.answer = accept;
        VirtualRootHomeIndex homes(sink, roots);
        VUnicodeString home;
        ASSERT_TRUE(homes.HasHome(Account(5), home));
        EXPECT_EQ(std::u16string(home), u"A");
        // The editor's own copy of B's list.
        VSecurityDescriptor edited = roots[1].m_users.GetValue();
        EXPECT_EQ(homes.SetHome(Account(5), u"b", edited), accept);
        EXPECT_EQ(sink.asked, std::vector<std::u16string> {u"A>b"});
        EXPECT_EQ(MaskOf(roots[0].m_users.GetValue(), 5), accept ? kRead : kRead | kHome);
        EXPECT_EQ(MaskOf(edited, 5), accept ? kRead | kHome : kRead);
        EXPECT_EQ(std::u16string(homes.GetHome(Account(5))), accept ? u"B" : u"A");
    }
}

TEST(VirtualRootAccess, HomesOnlyForAllowedEntriesOfKnownRoots)
{
    VirtualRootArray roots = Roots({{u"A", Users({{5, 0x2, true}, {6, kRead, false}})}});
    AskingSink sink;
    VirtualRootHomeIndex homes(sink, roots);
    VSecurityDescriptor& users = roots[0].m_users.GetValue();
    // A denied entry cannot be made home, nor can an account without an entry.
    EXPECT_FALSE(homes.SetHome(Account(5), u"A", users));
    EXPECT_FALSE(homes.SetHome(Account(9), u"A", users));
    // A root not yet in the array is nobody's home.
    VSecurityDescriptor fresh = Users({{6, kRead, false}});
    EXPECT_FALSE(homes.SetHome(Account(6), u"New", fresh));
    EXPECT_EQ(MaskOf(fresh, 6), kRead);
    // A second click on the home mark takes it away; clearing a root that is not the home changes nothing.
    EXPECT_TRUE(homes.SetHome(Account(6), u"A", users));
    EXPECT_EQ(MaskOf(users, 6), kRead | kHome);
    EXPECT_FALSE(homes.ClearHome(Account(6), u"Other", users));
    EXPECT_EQ(MaskOf(users, 6), kRead | kHome);
    EXPECT_TRUE(homes.SetHome(Account(6), u"a", users));
    EXPECT_EQ(MaskOf(users, 6), kRead);
    VUnicodeString home;
    EXPECT_FALSE(homes.HasHome(Account(6), home));
    EXPECT_TRUE(sink.asked.empty());

    // Reset takes new roots and reads their homes.
    homes.Reset(Roots({{u"", Users({{6, kRead | kHome, false}})}}));
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_TRUE(homes.HasHome(Account(6), home));
    EXPECT_TRUE(home.IsEmpty());
    EXPECT_TRUE(homes.MoveHome(Account(6), u"*"));
    EXPECT_EQ(MaskOf(roots[0].m_users.GetValue(), 6), kRead);
}
