// The account list that the log gives for a condition's users: names of the server's own user database first,
// then the system's, each group in the order of the entries, denied entries named as well.

#include "Config/CorvaneConfig.h"
#include "Config/TriggerInfo.h"

#include "Core/VAcl.h"

#include "Win32/Memory.h"
#include "Win32/Security.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// The user database of the test: it knows one group.
class DatabaseGroup final : public ITriggerHelper
{
public:
    explicit DatabaseGroup(PSID sid) : m_sid(sid) {}

    bool CreateTriggers(const WCHAR*, VArray<Trigger*>&) override { return false; }

    VUnicodeString& FindUserDatabaseEntityBySid(VUnicodeString& out, PSID sid) override
    {
        out = EqualSid(sid, m_sid) ? VUnicodeString(u"<internal>\\Auditors") : VUnicodeString();
        return out;
    }

private:
    PSID m_sid;
};

std::string Utf8(const VUnicodeString& text)
{
    return Utf16ToUtf8(std::u16string_view(static_cast<const WCHAR*>(text), text.GetLength()));
}
}

TEST(TriggerConditions, DatabaseNamesComeBeforeTheSystemsWhateverTheOrderOfEntries)
{
    PSID group = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-21-7-8-9-1500", &group));
    BYTE root[SECURITY_MAX_SID_SIZE];
    DWORD rootLength = sizeof root;
    WCHAR domain[64];
    DWORD domainLength = 64;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"root", root, &rootLength, domain, &domainLength, &use));
    const std::string rootName = Utf16ToUtf8(domain) + "\\root";
    DatabaseGroup database(group);

    struct Case
    {
        const char* what;
        bool groupFirst;
        bool denyRoot;
    } cases[] = {{"group first", true, false}, {"account first", false, false}, {"account denied", true, true}};
    for (const Case& c : cases)
    {
        VAcl acl;
        if (c.groupFirst)
            acl.GrantSid(group, 1, 0);
        if (c.denyRoot)
            acl.DenySid(root, 1);
        else
            acl.GrantSid(root, 1, 0);
        if (!c.groupFirst)
            acl.GrantSid(group, 1, 0);
        TriggerCondition condition(nullptr);
        condition.m_users.SetDacl(acl.Get());
        EXPECT_EQ(Utf8(condition.GetUserListText(&database)), "<internal>\\Auditors," + rootName) << c.what;
    }
    LocalFree(group);
}

TEST(TriggerConditions, ANewConditionAllowsEveryoneAndNeedsAUserWhenItLooksAtOne)
{
    PSID group = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-21-7-8-9-1500", &group));
    DatabaseGroup database(group);
    TriggerCondition condition(nullptr);
    // Owned by the Administrator account, group BUILTIN\Administrators, one entry granting Everyone the right.
    PSID administrators = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-32-544", &administrators));
    EXPECT_TRUE(EqualSid(condition.m_users.GetGroup(), administrators));
    EXPECT_NE(condition.m_users.GetOwner(), nullptr);
    condition.m_fireForAllUsers = false;
    EXPECT_EQ(Utf8(condition.GetUserListText(&database)), "Everyone");
    // The one entry, Everyone's, allows right 1 and no other.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD granted = 0;
    EXPECT_TRUE(condition.m_users.CheckTokenAccess(token, 1, granted));
    EXPECT_FALSE(condition.m_users.CheckTokenAccess(token, 2, granted));
    CloseHandle(token);

    // Without a user, neither a list of users nor a root named after the user can match.
    VReportMessageParams message;
    EXPECT_FALSE(condition.Matches(nullptr, VUnicodeString(), &database, message));
    TriggerCondition byRoot(nullptr);
    byRoot.m_fireForAllVirtualRoots = false;
    byRoot.m_virtualRoot = u"Home-%USER%";
    EXPECT_FALSE(byRoot.Matches(nullptr, VUnicodeString(u"Home-"), &database, message));
    EXPECT_EQ(message.GetStrings().GetCount(), 0u);
    LocalFree(administrators);
    LocalFree(group);
}
