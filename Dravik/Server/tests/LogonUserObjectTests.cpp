// The user object with real accounts and real logon tokens: name resolution and the identity reset, token
// strength, nested impersonation, and the end of a logon session's processes at the final release.

#include "LogonTestSupport.h"

#include "Server/Logon/LsaAuthPackage.h"

#include "TestAccount.h"

#include "Core/VSid.h"
#include "SSH2/PublicKey.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace
{
class LogonUserObject : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_lock = new VCriticalSection();
        m_user = new VUserWin32(7, m_lock);
    }

    void TearDown() override
    {
        if (m_user != nullptr)
            m_user->Release();
        m_lock->Release();
    }

    // A password logon of the account into the user object (MSV1_0 through PAM).
    bool LogOn(VUserWin32* user, const TestAccount& account)
    {
        LsaMsPasswordPackage package("DravikS", nullptr, user);
        return package.IsValid() &&
               package.LogonUserWithPassword("test", VUnicodeString(account.Password().c_str()));
    }

    LogonTestServer m_server;
    ISynchObject* m_lock = nullptr;
    VUserWin32* m_user = nullptr;
};

TEST_F(LogonUserObject, ANewNameLeavesNothingOfTheOldIdentity)
{
    EXPECT_TRUE(m_user->ResolveUserName(u"root", nullptr));
    EXPECT_FALSE(m_user->ResolveUserName(u"root", nullptr));
    ASSERT_TRUE(m_user->HasTokenUserSid());
    VUnicodeString account;
    m_user->GetAccountName(account);
    EXPECT_EQ(account, VJoinAccountName(VGetAccountDomainName(), VUnicodeString(u"root")));
    m_user->SetPublicKey(SSH2::PublicKey::Create("ssh-rsa"));

    EXPECT_TRUE(m_user->ResolveUserName(u"dvt-nobody-here", nullptr));
    EXPECT_FALSE(m_user->HasTokenUserSid());
    EXPECT_EQ(m_user->GetPublicKey(), nullptr);
    EXPECT_FALSE(m_user->IsUserDatabaseUser());
    EXPECT_EQ(m_user->GetUserDatabaseGroupCount(), 0u);
}

TEST_F(LogonUserObject, KeepsOnlyTheStrongestTokenAndNestsImpersonation)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount first;
    TestAccount second;
    ASSERT_TRUE(first.Made() && second.Made());
    ASSERT_TRUE(m_user->ResolveUserName(VUnicodeString(first.Name().c_str()), nullptr));
    ASSERT_TRUE(LogOn(m_user, first));
    const HANDLE strong = m_user->GetToken();
    ASSERT_NE(strong, nullptr);

    // A weaker token is closed and the held one stays.
    HANDLE weaker = nullptr;
    ASSERT_TRUE(DuplicateToken(strong, SecurityImpersonation, &weaker));
    m_user->SetToken(weaker, TokenStrengthKerberos);
    EXPECT_EQ(m_user->GetToken(), strong);

    ASSERT_TRUE(m_user->Impersonate());
    ASSERT_TRUE(m_user->Impersonate());
    auto* other = new VUserWin32(8, m_lock);
    ASSERT_TRUE(other->ResolveUserName(VUnicodeString(second.Name().c_str()), nullptr));
    ASSERT_TRUE(LogOn(other, second));
    EXPECT_FALSE(other->Impersonate());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
    EXPECT_TRUE(m_user->RevertToSelf());
    // Still the account after the inner revert: what it creates is its own.
    const std::string probe = first.Home() + "/probe";
    std::ofstream(probe) << "x";
    struct stat info {};
    ASSERT_EQ(stat(probe.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, first.Uid());
    EXPECT_TRUE(m_user->RevertToSelf());
    EXPECT_TRUE(other->Impersonate());
    EXPECT_TRUE(other->RevertToSelf());
    other->Release();
}

TEST_F(LogonUserObject, TheFinalReleaseEndsTheLogonsProcessesUnlessTold)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount account;
    ASSERT_TRUE(account.Made());
    for (const bool end : {true, false})
    {
        SCOPED_TRACE(end);
        auto* user = new VUserWin32(9, m_lock);
        ASSERT_TRUE(user->ResolveUserName(VUnicodeString(account.Name().c_str()), nullptr));
        ASSERT_TRUE(LogOn(user, account));
        user->SetEndProcessesAtLogoff(end);
        STARTUPINFOW startup {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process {};
        std::u16string command = u"/bin/sleep 30";
        ASSERT_TRUE(CreateProcessAsUserW(user->GetToken(), nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                         nullptr, nullptr, &startup, &process));
        user->Release();
        EXPECT_EQ(WaitForSingleObject(process.hProcess, end ? 10000 : 300), end ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
}
}
