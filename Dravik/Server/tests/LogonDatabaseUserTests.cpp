// A user of the internal user database logs on by password as the configured local account (a real throwaway
// account behind the private PAM service), with the database user's and groups' SIDs in the token; "Access
// Control" may grant the logon right to the database group alone, and a later name drops the database identity.

#include "LogonTestSupport.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"

#include "Config/UserDatabaseFile.h"
#include "Core/VAcl.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "SSH2/KeyFile.h"

#include "Win32/Security.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
class LogonDatabaseUser : public LogonAccountTest
{
protected:
    void SetUp() override
    {
        LogonAccountTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;

        const std::string path = TestSystemRoot() + "/users.txt";
        auto* database = new UserDatabaseFile;
        database->SetFilename(VUnicodeString(path.c_str()));
        auto* user = new UserDatabaseUser;
        user->SetName(u"dbjane", nullptr);
        user->SetPassword(u"Db-Secret-5", nullptr);
        database->AddUser(user);
        auto* group = new UserDatabaseGroup;
        group->SetName(u"dbstaff", nullptr);
        database->AddGroup(group);
        database->AddGroupMember(u"dbstaff", u"dbjane");
        VReportMessageParams message;
        ASSERT_TRUE(database->Write(message));
        database->Release();

        CorvaneConfig& config = m_server.Config();
        config.m_enableUserDatabase.Set(true);
        config.m_userDatabaseFile.SetFilename(VUnicodeString(path.c_str()));
        config.m_userDatabaseLocalUserName.Set(VUnicodeString(m_account->Name().c_str()));
        config.m_userDatabaseLocalUserPassword.Set(VUnicodeString(m_account->Password().c_str()));
    }

    VSid Sid(const WCHAR* name)
    {
        PSID sid = nullptr;
        EXPECT_EQ(m_server.Config().LookupName(name, &sid), 0);
        VSid held;
        held.Set(sid);
        delete[] static_cast<BYTE*>(sid);
        return held;
    }

    // The logon right for the database group alone.
    void GrantLogonToTheGroupOnly()
    {
        VAcl acl;
        acl.GrantSid(Sid(u"dbstaff").Get(), AccessRightLogon, 0);
        VSecurityDescriptor descriptor(g_accessControlRights, &m_server.Config());
        descriptor.SetOwner(VGetAdministratorSid());
        descriptor.SetGroup(VGetAdministratorSid());
        descriptor.SetDacl(acl.Get());
        m_server.Config().m_accessControl.Set(descriptor);
    }

    static bool TokenHolds(HANDLE token, const VSid& sid)
    {
        DWORD needed = 0;
        GetTokenInformation(token, TokenGroups, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed);
        if (needed == 0 || !GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed))
            return false;
        const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
        for (DWORD i = 0; i < groups->GroupCount; ++i)
            if (sid.IsEqual(groups->Groups[i].Sid))
                return true;
        return false;
    }

    // A key of the account in its key folder; the request then names the account.
    std::unique_ptr<SSH2::PrivateKey> AuthorizeAccountKey()
    {
        namespace fs = std::filesystem;
        CorvaneConfig::ApplyPublicKeyAlgorithms();
        m_server.Config().m_publicKeyFolder.Set(VUnicodeString((TestSystemRoot() + "/userkeys/%USER%").c_str()));
        const fs::path folder = fs::path(TestSystemRoot()) / "userkeys" / m_account->Name();
        fs::create_directories(folder);
        fs::permissions(TestSystemRoot(), fs::perms(0711));
        std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create("ecdsa-sha2-nistp256"));
        EXPECT_TRUE(key->Generate(256, nullptr));
        std::unique_ptr<SSH2::PublicKey> pub(key->GetPublicKey());
        std::ofstream(folder / "authorized.pub") << SSH2::KeyFile::WriteRfc4716(*pub);
        return key;
    }

    // "none" names the database user first, as a client probing the methods does.
    void ProbeAsTheDatabaseUser()
    {
        Deliver(Request("dbjane", "ssh-connection", "none"));
        ASSERT_EQ(Last().type, 51);
    }

    SSH2::SSHPacket* AccountKeyRequest(const SSH2::PrivateKey& key)
    {
        return PublicKeyRequest(m_account->Name(), key, "ecdsa-sha2-nistp256", true, m_pump->GetSessionIdentifier());
    }
};

TEST_F(LogonDatabaseUser, LogsOnAsTheLocalAccountWithTheDatabaseSids)
{
    GrantLogonToTheGroupOnly();
    StartService();
    Deliver(PasswordRequest("dbjane", "wrong password"));
    EXPECT_EQ(Last().type, 51);
    EXPECT_EQ(m_session->m_failures, 1);
    Deliver(PasswordRequest("dbjane", "Db-Secret-5"));
    ASSERT_EQ(Last().type, 52);

    IUser* user = nullptr;
    ASSERT_TRUE(m_session->GetUser(&user));
    EXPECT_TRUE(user->IsUserDatabaseUser());
    ASSERT_TRUE(user->HasToken());
    DWORD needed = 0;
    GetTokenInformation(user->GetToken(), TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> owner(needed);
    ASSERT_TRUE(GetTokenInformation(user->GetToken(), TokenUser, owner.data(), needed, &needed));
    PSID account = nullptr;
    SID_NAME_USE use {};
    WCHAR domain[256];
    DWORD sidSize = 0;
    DWORD domainSize = 256;
    const VUnicodeString accountName(m_account->Name().c_str());
    LookupAccountNameW(nullptr, accountName, nullptr, &sidSize, domain, &domainSize, &use);
    std::vector<BYTE> accountSid(sidSize);
    domainSize = 256;
    ASSERT_TRUE(LookupAccountNameW(nullptr, accountName, accountSid.data(), &sidSize, domain, &domainSize, &use));
    account = accountSid.data();
    EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(owner.data())->User.Sid, account));
    EXPECT_TRUE(TokenHolds(user->GetToken(), Sid(u"dbjane")));
    EXPECT_TRUE(TokenHolds(user->GetToken(), Sid(u"dbstaff")));
    user->Release();
}

TEST_F(LogonDatabaseUser, TheLocalAccountItselfIsNotAdmittedByTheGroupsRight)
{
    GrantLogonToTheGroupOnly();
    StartService();
    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    const auto [methods, partial] = ReadFailure(Last());
    EXPECT_TRUE(partial);
    EXPECT_EQ(methods, "");
}

TEST_F(LogonDatabaseUser, AKeyOfTheAccountAfterNoneAsTheDatabaseUserKeepsNothingOfIt)
{
    std::unique_ptr<SSH2::PrivateKey> key = AuthorizeAccountKey();
    StartService();
    ProbeAsTheDatabaseUser();
    Deliver(AccountKeyRequest(*key));
    ASSERT_EQ(Last().type, 52);

    IUser* user = nullptr;
    ASSERT_TRUE(m_session->GetUser(&user));
    EXPECT_FALSE(user->IsUserDatabaseUser());
    ASSERT_TRUE(user->HasToken());
    EXPECT_FALSE(TokenHolds(user->GetToken(), Sid(u"dbjane")));
    EXPECT_FALSE(TokenHolds(user->GetToken(), Sid(u"dbstaff")));
    user->Release();
}

// Had the database group stayed with the identity, its logon right would admit the account.
TEST_F(LogonDatabaseUser, TheDatabaseGroupsRightDoesNotFollowToTheAccount)
{
    GrantLogonToTheGroupOnly();
    std::unique_ptr<SSH2::PrivateKey> key = AuthorizeAccountKey();
    StartService();
    ProbeAsTheDatabaseUser();
    Deliver(AccountKeyRequest(*key));
    const auto [methods, partial] = ReadFailure(Last());
    EXPECT_TRUE(partial);
    EXPECT_EQ(methods, "");
}
}
