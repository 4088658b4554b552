// Public-key logons of a real throwaway account through the service: a query answered with PK_OK and the signed
// request logged on without a password, unknown and unlisted keys, and the autosave of a new key once the
// password has proved the user.

#include "LogonTestSupport.h"

#include "Server/Logon/PublicKeyFolders.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"

#include "Config/CorvaneConfig.h"
#include "SSH2/KeyFile.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/PublicKey.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>

namespace
{
namespace fs = std::filesystem;

class LogonPublicKey : public LogonServiceTest
{
protected:
    void SetUp() override
    {
        if (!TestAccount::Available())
            GTEST_SKIP() << "needs root and the account tools";
        LogonServiceTest::SetUp();
        CorvaneConfig::ApplyPublicKeyAlgorithms();
        m_pam = std::make_unique<TestPamService>();
        m_account = std::make_unique<TestAccount>();
        ASSERT_TRUE(m_account->Made());
        // The account creates its own key folder when a key is autosaved.
        fs::permissions(TestSystemRoot(), fs::perms(0711));
        fs::create_directories(fs::path(TestSystemRoot()) / "userkeys");
        fs::permissions(fs::path(TestSystemRoot()) / "userkeys", fs::perms(01777));
        m_folder = fs::path(TestSystemRoot()) / "userkeys" / m_account->Name();
        m_server.Config().m_publicKeyFolder.Set(VUnicodeString((TestSystemRoot() + "/userkeys/%USER%").c_str()));
    }

    // A key is asked for before the password, and a new key is saved once the password has proved the user.
    void RequireKeyAndAutosave()
    {
        VStringArray required;
        required.Add(VUnicodeString(u"publickey"));
        m_server.Config().m_authenticationsRequired.Set(required);
        m_server.Config().m_allowAutomaticPublicKeySaving.Set(true);
    }

    static std::unique_ptr<SSH2::PrivateKey> NewKey(const char* algorithm, unsigned bits)
    {
        std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create(algorithm));
        EXPECT_TRUE(key->Generate(bits, nullptr));
        return key;
    }

    void Authorize(const SSH2::PrivateKey& key)
    {
        fs::create_directories(m_folder);
        std::unique_ptr<SSH2::PublicKey> pub(key.GetPublicKey());
        std::ofstream(m_folder / "authorized.pub") << SSH2::KeyFile::WriteRfc4716(*pub);
    }

    SSH2::SSHPacket* KeyRequest(const SSH2::PrivateKey& key, const char* algorithm, bool sign)
    {
        return PublicKeyRequest(m_account->Name(), key, algorithm, sign, m_pump->GetSessionIdentifier());
    }

    const Sent& Last() const { return m_pump->m_sent.back(); }

    std::unique_ptr<TestPamService> m_pam;
    std::unique_ptr<TestAccount> m_account;
    fs::path m_folder;
};

TEST_F(LogonPublicKey, AKeyFromTheFolderLogsOnForEachListedAlgorithm)
{
    struct KeyKind
    {
        const char* type;
        unsigned bits;
        const char* algorithm;
    };
    for (const KeyKind kind : {KeyKind{"ecdsa-sha2-nistp256", 256, "ecdsa-sha2-nistp256"},
                               KeyKind{"ecdsa-sha2-nistp521", 521, "ecdsa-sha2-nistp521"},
                               KeyKind{"ssh-rsa", 2048, "rsa-sha2-512"}, KeyKind{"ssh-rsa", 2048, "ssh-rsa"}})
    {
        SCOPED_TRACE(kind.algorithm);
        std::unique_ptr<SSH2::PrivateKey> key = NewKey(kind.type, kind.bits);
        Authorize(*key);
        StartService();
        Deliver(KeyRequest(*key, kind.algorithm, false));
        ASSERT_FALSE(m_pump->m_sent.empty());
        EXPECT_EQ(Last().type, 60);
        Deliver(KeyRequest(*key, kind.algorithm, true));
        EXPECT_EQ(Last().type, 52);
        EXPECT_EQ(m_session->m_failures, 0);
        StopService();
    }
}

TEST_F(LogonPublicKey, AnUnknownKeysQueryIsNotCountedButItsSignedRequestIs)
{
    Authorize(*NewKey("ecdsa-sha2-nistp256", 256));
    std::unique_ptr<SSH2::PrivateKey> stranger = NewKey("ecdsa-sha2-nistp384", 384);
    StartService();
    Deliver(KeyRequest(*stranger, "ecdsa-sha2-nistp384", false));
    EXPECT_EQ(Last().type, 51);
    EXPECT_EQ(m_session->m_failures, 0);
    Deliver(KeyRequest(*stranger, "ecdsa-sha2-nistp384", true));
    EXPECT_EQ(Last().type, 51);
    EXPECT_EQ(m_session->m_failures, 1);
}

TEST_F(LogonPublicKey, AnEd25519KeyIsRefusedAsUnlisted)
{
    std::unique_ptr<SSH2::PrivateKey> key = NewKey("ssh-ed25519", 256);
    Authorize(*key);
    StartService();
    Deliver(KeyRequest(*key, "ssh-ed25519", false));
    EXPECT_EQ(Last().type, 51);
    EXPECT_EQ(m_session->m_failures, 1);
}

TEST_F(LogonPublicKey, AnAutosavedKeyIsStoredOnlyAfterThePassword)
{
    RequireKeyAndAutosave();
    std::unique_ptr<SSH2::PrivateKey> key = NewKey("ecdsa-sha2-nistp256", 256);
    StartService();
    Deliver(KeyRequest(*key, "ecdsa-sha2-nistp256", false));
    EXPECT_EQ(Last().type, 60);
    Deliver(KeyRequest(*key, "ecdsa-sha2-nistp256", true));
    {
        const auto [methods, partial] = ReadFailure(Last());
        EXPECT_TRUE(partial);
        EXPECT_EQ(methods, "password");
    }
    EXPECT_FALSE(fs::exists(m_folder));

    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    EXPECT_EQ(Last().type, 52);
    std::unique_ptr<SSH2::PublicKey> pub(key->GetPublicKey());
    const fs::path saved = m_folder / VString(GetPublicKeyFileName(*pub)).operator const char*();
    ASSERT_TRUE(fs::exists(saved));
    struct stat info {};
    ASSERT_EQ(stat(saved.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, m_account->Uid());
}

// Where the account may not make its key folder (beneath a folder only the service writes), the service makes it
// for the account: the account's own, open to it alone, and the key goes in.
TEST_F(LogonPublicKey, AnAutosavedKeyGetsAFolderTheServiceMakesForTheUser)
{
    fs::permissions(fs::path(TestSystemRoot()) / "userkeys", fs::perms(0755));
    RequireKeyAndAutosave();
    std::unique_ptr<SSH2::PrivateKey> key = NewKey("ecdsa-sha2-nistp256", 256);
    StartService();
    Deliver(KeyRequest(*key, "ecdsa-sha2-nistp256", true));
    Deliver(PasswordRequest(m_account->Name(), m_account->Password()));
    EXPECT_EQ(Last().type, 52);
    struct stat folder {};
    ASSERT_EQ(stat(m_folder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, m_account->Uid());
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    std::unique_ptr<SSH2::PublicKey> pub(key->GetPublicKey());
    EXPECT_TRUE(fs::exists(m_folder / VString(GetPublicKeyFileName(*pub)).operator const char*()));
}
}
