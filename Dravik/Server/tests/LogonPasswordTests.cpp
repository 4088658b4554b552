// Password logons of a real throwaway account through the service, PAM and the private PAM service: success,
// wrong and blank passwords, a locked account, the change of a password that must change, the password-only
// waiver, partial success when a key is also required, and a user without the logon right.

#include "LogonTestSupport.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"

#include "Core/VSid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{
using LogonPassword = LogonAccountTest;

TEST_F(LogonPassword, TheRightPasswordLogsOnAndOnlyItCounts)
{
    StartService();
    Deliver(PasswordRequest(m_account->Name(), "wrong password"));
    ASSERT_EQ(m_pump->m_sent.size(), 1u);
    EXPECT_EQ(Last().type, 51);
    EXPECT_EQ(m_session->m_failures, 1);

    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    ASSERT_EQ(m_pump->m_sent.size(), 2u);
    EXPECT_EQ(Last().type, 52);
    EXPECT_TRUE(m_pump->m_serviceStarted);
    EXPECT_EQ(m_pump->m_completes, 1);
    IUser* user = nullptr;
    ASSERT_TRUE(m_session->GetUser(&user));
    EXPECT_TRUE(user->HasToken());
    user->Release();
}

// A client that leaves as soon as it reads its success is seen gone while the thread that wrote the success has
// not yet told of it: the logon it was told of still completes (its Login triggers run), once, at the stop.
TEST_F(LogonPassword, ALogonCompletesWhenTheConnectionEndsBeforeItsSuccessIsHeardOf)
{
    StartService();
    m_pump->m_holdCompletions = true;
    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    ASSERT_EQ(Last().type, 52);
    EXPECT_EQ(m_pump->m_completes, 0);
    m_service->Stop();
    EXPECT_EQ(m_pump->m_completes, 1);
    m_pump->CompleteHeld();
    EXPECT_EQ(m_pump->m_completes, 1);
}

TEST_F(LogonPassword, UnknownLockedAndBlankAreRefused)
{
    m_server.Config().m_disallowBlankPasswords.Set(true);
    m_server.Config().m_maximumAuthenticationRetries.Set(10);
    StartService();
    Deliver(PasswordRequest("dvtnosuchaccount", "whatever"));
    EXPECT_EQ(Last().type, 51);
    Deliver(PasswordRequest(m_account->Name(), ""));
    EXPECT_EQ(Last().type, 51);
    ASSERT_TRUE(m_account->Lock());
    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    EXPECT_EQ(Last().type, 51);
    EXPECT_EQ(m_session->m_failures, 3);
    EXPECT_FALSE(m_pump->m_serviceStarted);
}

TEST_F(LogonPassword, APasswordThatMustChangeIsChangedInTheSameRequest)
{
    ASSERT_TRUE(m_account->ForcePasswordChange());
    StartService();
    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    ASSERT_EQ(Last().type, 60);
    EXPECT_FALSE(FirstString(Last()).empty());
    EXPECT_EQ(m_session->m_failures, 0);

    // PAM refuses a new password that is too simple: another request, nothing counted.
    Deliver(PasswordRequest(m_account->Name(), m_account->Password(), "a"));
    EXPECT_EQ(Last().type, 60);
    EXPECT_EQ(m_session->m_failures, 0);

    // A wrong old password is a counted failure.
    Deliver(PasswordRequest(m_account->Name(), "not the old one", "Quartz-Lantern-93"));
    EXPECT_EQ(Last().type, 51);
    EXPECT_EQ(m_session->m_failures, 1);

    Deliver(PasswordRequest(m_account->Name(), m_account->Password(), "Quartz-Lantern-93"));
    EXPECT_EQ(Last().type, 52);
}

TEST_F(LogonPassword, PasswordFirstGivesPartialSuccessWhenAKeyIsAlsoRequired)
{
    VStringArray required;
    required.Add(VUnicodeString(u"publickey"));
    required.Add(VUnicodeString(u"password"));
    m_server.Config().m_authenticationsRequired.Set(required);
    StartService();
    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    const auto [methods, partial] = ReadFailure(Last());
    EXPECT_TRUE(partial);
    EXPECT_EQ(methods, "publickey");
    EXPECT_EQ(m_session->m_failures, 0);
}

TEST_F(LogonPassword, ThePasswordOnlyWaiverLetsThreeLogonsThrough)
{
    VStringArray required;
    required.Add(VUnicodeString(u"publickey"));
    m_server.Config().m_authenticationsRequired.Set(required);
    m_server.Config().m_allowPasswordOnly.Set(true);
    m_server.Config().m_maximumPasswordOnlyAttempts.Set(3);
    const std::string keys = TestSystemRoot() + "/waiver-keys/%USER%";
    m_server.Config().m_publicKeyFolder.Set(VUnicodeString(keys.c_str()));
    for (int logon = 0; logon < 3; ++logon)
    {
        SCOPED_TRACE(logon);
        StartService();
        Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
        EXPECT_EQ(Last().type, 52);
        StopService();
    }
    StartService();
    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    const auto [methods, partial] = ReadFailure(Last());
    EXPECT_TRUE(partial);
    EXPECT_EQ(methods, "publickey");
}

TEST_F(LogonPassword, WithoutTheLogonRightTheRightPasswordGetsNoFurther)
{
    // "Access Control" with an empty list grants nobody the logon right.
    ACL acl {};
    ASSERT_TRUE(InitializeAcl(&acl, sizeof acl, ACL_REVISION));
    VSecurityDescriptor nobody;
    nobody.SetDacl(&acl);
    m_server.Config().m_accessControl.Set(nobody);
    StartService();
    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    const auto [methods, partial] = ReadFailure(Last());
    EXPECT_TRUE(partial);
    EXPECT_EQ(methods, "");
    EXPECT_FALSE(m_pump->m_serviceStarted);
}
}
