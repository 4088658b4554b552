#include "Config/UserDatabaseEntity.h"
#include "ConfigSettingsMessages.h"
#include "ConfigTestText.h"

#include "IO/VReportMessageParams.h"

#include <gtest/gtest.h>

TEST(UserDatabaseEntity, NameRulesReportWhatIsWrong)
{
    struct Case
    {
        const WCHAR* name;
        DWORD id;
        const char* insert;
    };
    const Case cases[] = {
        {u"", MSG_CONFIG_EMPTY_NAME, "user"},
        {u"  ", MSG_CONFIG_BLANK_NAME, "user"},
        {u"\t", MSG_CONFIG_BLANK_NAME, "user"},
        {u"a:b", MSG_CONFIG_ILLEGAL_CHARACTER, "user name"},
        {u"a,b", MSG_CONFIG_ILLEGAL_CHARACTER, "user name"},
        {u"say \"hi\"", MSG_CONFIG_ILLEGAL_CHARACTER, "user name"},
        {u"back\\slash", MSG_CONFIG_ILLEGAL_CHARACTER, "user name"},
    };
    for (const Case& c : cases)
    {
        UserDatabaseUser user;
        user.SetName(u"before", nullptr);
        VReportMessageParams error;
        EXPECT_FALSE(user.SetName(c.name, &error)) << Utf8(c.name);
        EXPECT_EQ(error.GetMessageId(), c.id) << Utf8(c.name);
        ASSERT_EQ(error.GetStrings().GetCount(), 1u);
        EXPECT_EQ(Utf8(error.GetStrings()[0]), c.insert);
        EXPECT_EQ(Utf8(user.GetName()), "before");
    }

    UserDatabaseUser user;
    VReportMessageParams error;
    EXPECT_TRUE(user.SetName(u" padded ", &error));
    EXPECT_EQ(Utf8(user.GetName()), " padded ");

    EXPECT_FALSE(user.SetFullName(u"Jane: Doe", &error));
    EXPECT_EQ(error.GetMessageId(), MSG_CONFIG_ILLEGAL_CHARACTER);
    EXPECT_EQ(Utf8(error.GetStrings()[0]), "full name");
    EXPECT_TRUE(user.SetFullName(u"", &error));

    UserDatabaseGroup group;
    EXPECT_FALSE(group.SetName(u"a|b", &error));
    EXPECT_EQ(Utf8(error.GetStrings()[0]), "group name");
    EXPECT_FALSE(group.SetDescription(u"x:y", &error));
    EXPECT_EQ(Utf8(error.GetStrings()[0]), "description");
}

TEST(UserDatabaseEntity, PasswordHashIsSha1OfTheUtf16Text)
{
    UserDatabaseUser user;
    VReportMessageParams error;
    ASSERT_TRUE(user.SetPassword(u"password", &error));
    EXPECT_EQ(Utf8(user.GetPasswordHash()), "e8f97fba9104d1ea5047948e6dfb67facd9f5b73");
    ASSERT_TRUE(user.SetPassword(u"Password", &error));
    EXPECT_EQ(Utf8(user.GetPasswordHash()), "619b10a91b11aa9a20db7ae35ad272a2124b4f8d");
    // Blanks around a password are part of it.
    ASSERT_TRUE(user.SetPassword(u" pass ", &error));
    EXPECT_EQ(Utf8(user.GetPasswordHash()), "1dfde285f17a307bbd61e1255a9d651c05d9a670");

    EXPECT_FALSE(user.SetPassword(u" ", &error));
    EXPECT_EQ(error.GetMessageId(), MSG_CONFIG_BLANK_PASSWORD);
    EXPECT_FALSE(user.SetPassword(u"", &error));
    EXPECT_EQ(error.GetMessageId(), MSG_CONFIG_EMPTY_PASSWORD);
    EXPECT_EQ(Utf8(user.GetPasswordHash()), "1dfde285f17a307bbd61e1255a9d651c05d9a670");
}

TEST(UserDatabaseEntity, MembershipIsKeptOnBothSides)
{
    UserDatabaseUser user;
    UserDatabaseGroup staff;
    UserDatabaseGroup admins;
    EXPECT_TRUE(user.AddGroup(&staff));
    EXPECT_FALSE(user.AddGroup(&staff));
    EXPECT_TRUE(admins.AddUser(&user));
    ASSERT_EQ(user.GetGroupCount(), 2u);
    EXPECT_EQ(staff.GetUserCount(), 1u);
    EXPECT_EQ(user.GetGroupAt(1), &admins);

    EXPECT_TRUE(staff.RemoveUser(&user));
    EXPECT_EQ(user.GetGroupCount(), 1u);
    EXPECT_FALSE(user.RemoveGroup(&staff));

    // A group that forgot the user still leaves the user's own set empty.
    admins.ForgetUsers();
    user.LeaveAllGroups();
    EXPECT_EQ(user.GetGroupCount(), 0u);
}

TEST(UserDatabaseEntity, SidsParseFromTheirTextForm)
{
    UserDatabaseUser user;
    EXPECT_TRUE(user.SetSidString(u"S-1-5-21-1-2-3-1001"));
    EXPECT_EQ(Utf8(user.GetSidString()), "S-1-5-21-1-2-3-1001");
    EXPECT_FALSE(user.SetSidString(u"S-1-x"));
    EXPECT_EQ(Utf8(user.GetSidString()), "S-1-5-21-1-2-3-1001");

    UserDatabaseUser copy(user);
    EXPECT_TRUE(copy.GetSid().IsEqual(user.GetSid()));
    EXPECT_NE(static_cast<PSID>(copy.GetSid()), static_cast<PSID>(user.GetSid()));
}
