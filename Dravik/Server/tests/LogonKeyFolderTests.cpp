// Finding a user's authorised key in real key folders: the direct look-up by fingerprint name, the scan, the
// usage attribute, the autosave mark, folders others could change, the common folder; and the password-only
// counter with its limits.

#include "LogonTestSupport.h"

#include "Server/Logon/PasswordAttemptsFile.h"
#include "Server/Logon/PublicKeyFolders.h"
#include "Server/Logon/VUserWin32.h"

#include "TestSystemRoot.h"

#include "Core/VCriticalSection.h"
#include "Core/VPath.h"
#include "Core/VSid.h"
#include "SSH2/KeyFile.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/PublicKey.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace
{
namespace fs = std::filesystem;

class LogonKeyFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = fs::path(TestSystemRoot()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_root / "keys" / "root");
        fs::permissions(m_root / "keys" / "root", fs::perms(0755));
        m_server.Config().m_publicKeyFolder.Set(VUnicodeString((m_root.string() + "/keys/%USER%").c_str()));
        m_server.Config().m_commonPublicKeyFolder.Set(VUnicodeString());
        m_lock = new VCriticalSection();
        m_user = new VUserWin32(7, m_lock);
        ASSERT_TRUE(m_user->ResolveUserName(u"root", nullptr));
        ASSERT_TRUE(m_user->HasTokenUserSid());
        m_session = new LogonTestSession(m_server, m_user);
        m_offered.reset(NewKey("ecdsa-sha2-nistp256", 256));
    }

    void TearDown() override
    {
        m_session->Release();
        m_user->Release();
        m_lock->Release();
    }

    static SSH2::PublicKey* NewKey(const char* algorithm, unsigned bits)
    {
        std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create(algorithm));
        EXPECT_TRUE(key->Generate(bits, nullptr));
        return key->GetPublicKey();
    }

    // Writes the key as a one-line public key file, with any attribute lines before it.
    fs::path Store(const fs::path& folder, const std::string& name, const SSH2::PublicKey& key,
                   const std::string& usage = {})
    {
        std::unique_ptr<SSH2::PublicKey> copy(key.Copy());
        if (!usage.empty())
            copy->SetAttribute("x-key-usage", usage.c_str());
        const fs::path path = folder / name;
        std::ofstream(path) << SSH2::KeyFile::WriteRfc4716(*copy);
        fs::permissions(path, fs::perms(0644));
        return path;
    }

    std::string FileName(const SSH2::PublicKey& key)
    {
        return VString(GetPublicKeyFileName(key)).operator const char*();
    }

    bool Find(VReportMessageParams& reason)
    {
        return FindAuthorizedKey(m_session, *m_offered, reason);
    }

    fs::path UserFolder() const { return m_root / "keys" / "root"; }

    LogonTestServer m_server;
    fs::path m_root;
    ISynchObject* m_lock = nullptr;
    VUserWin32* m_user = nullptr;
    LogonTestSession* m_session = nullptr;
    std::unique_ptr<SSH2::PublicKey> m_offered;
};

TEST_F(LogonKeyFolders, FindsTheKeyByItsFingerprintNameOrByScanning)
{
    std::unique_ptr<SSH2::PublicKey> other(NewKey("ecdsa-sha2-nistp384", 384));
    Store(UserFolder(), FileName(*other), *other);
    Store(UserFolder(), "laptop.pub", *m_offered, "signing, authentication");
    VReportMessageParams reason;
    EXPECT_TRUE(Find(reason));
    EXPECT_EQ(m_offered->GetAttribute("x-key-usage").value_or(""), "signing, authentication");

    fs::remove(UserFolder() / "laptop.pub");
    Store(UserFolder(), FileName(*m_offered), *m_offered);
    EXPECT_TRUE(Find(reason));
}

TEST_F(LogonKeyFolders, AUsageWithoutAuthenticationRefusesEvenWhenTheCommonFolderAllows)
{
    const fs::path common = m_root / "common";
    fs::create_directories(common);
    fs::permissions(common, fs::perms(0755));
    m_server.Config().m_commonPublicKeyFolder.Set(VUnicodeString(common.string().c_str()));
    Store(UserFolder(), "signing.pub", *m_offered, "signing");
    Store(common, FileName(*m_offered), *m_offered);
    VReportMessageParams reason;
    EXPECT_FALSE(Find(reason));
    EXPECT_NE(std::u16string(reason.GetTextOneLine()).find(u"can not be used for authentication"), std::u16string::npos);

    fs::remove(UserFolder() / "signing.pub");
    EXPECT_TRUE(Find(reason));
    EXPECT_TRUE(CommonFolderHasPublicKeys(7));
}

TEST_F(LogonKeyFolders, AnEmptyFolderMarksTheKeyForAutosaveOnlyWhenAllowed)
{
    std::ofstream(UserFolder() / "PasswordAttempts.txt") << "2";
    std::ofstream(UserFolder() / ".hidden") << "not a key";
    VReportMessageParams reason;
    EXPECT_FALSE(Find(reason));
    EXPECT_FALSE(m_offered->GetAttribute("x-zel-autosave-key").has_value());

    m_server.Config().m_allowAutomaticPublicKeySaving.Set(true);
    EXPECT_TRUE(Find(reason));
    EXPECT_EQ(m_offered->GetAttribute("x-zel-autosave-key").value_or(""), "YES");

    // A file that does not load is an entry all the same: no autosave.
    m_offered->SetAttribute("x-zel-autosave-key", nullptr);
    std::ofstream(UserFolder() / "broken.pub") << "not a key at all";
    EXPECT_FALSE(Find(reason));
    EXPECT_FALSE(m_offered->GetAttribute("x-zel-autosave-key").has_value());
    EXPECT_FALSE(FolderHasPublicKeys(7, VUnicodeString(UserFolder().string().c_str()), m_user->GetSid()));
}

TEST_F(LogonKeyFolders, FoldersAndFilesOthersCanChangeAreNotUsed)
{
    const fs::path key = Store(UserFolder(), FileName(*m_offered), *m_offered);
    VReportMessageParams reason;
    ASSERT_TRUE(Find(reason));

    fs::permissions(key, fs::perms(0666));
    EXPECT_FALSE(Find(reason));
    fs::permissions(key, fs::perms(0644));

    fs::permissions(UserFolder(), fs::perms(0777));
    m_server.Config().m_allowAutomaticPublicKeySaving.Set(true);
    EXPECT_FALSE(Find(reason));
    EXPECT_FALSE(m_offered->GetAttribute("x-zel-autosave-key").has_value());
    EXPECT_FALSE(FolderHasPublicKeys(7, VUnicodeString(UserFolder().string().c_str()), m_user->GetSid()));
}

TEST_F(LogonKeyFolders, TheUserCodeNamesTheAccountWithoutItsDomain)
{
    EXPECT_EQ(ExpandPublicKeyFolder(u"C:\\Keys\\%user%\\%USER%", m_user), VUnicodeString(u"C:\\Keys\\root\\%USER%"));
}

class LogonPasswordAttempts : public LogonKeyFolders
{
protected:
    PasswordAttemptsFile Attempts()
    {
        return PasswordAttemptsFile(VUnicodeString(UserFolder().string().c_str()), 7, m_user);
    }

    fs::path CounterPath()
    {
        const std::string sid = VString(VSidToString(m_user->GetSid())).operator const char*();
        return fs::path(TestSystemRoot()) / "drive_c" / "ProgramData" / "Dravik" / "PasswordAttempts" / (sid + ".txt");
    }

    std::string Counter()
    {
        std::ifstream file(CounterPath());
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
};

TEST_F(LogonPasswordAttempts, CountsPasswordOnlyLogonsUpToTheMaximum)
{
    m_server.Config().m_allowPasswordOnly.Set(true);
    m_server.Config().m_maximumPasswordOnlyAttempts.Set(3);
    for (const char* expected : {"1", "2", "3"})
    {
        PasswordAttemptsFile attempts = Attempts();
        EXPECT_TRUE(attempts.IsPasswordOnlyAllowed());
        ASSERT_TRUE(attempts.Increment());
        EXPECT_EQ(Counter(), expected);
    }
    EXPECT_FALSE(Attempts().IsPasswordOnlyAllowed());
    // The counter lives in the service's folder: the user's key folder holds nothing of it.
    EXPECT_FALSE(fs::exists(UserFolder() / "PasswordAttempts.txt"));
}

TEST_F(LogonPasswordAttempts, AKeyInTheFolderEndsTheWaiver)
{
    m_server.Config().m_allowPasswordOnly.Set(true);
    m_server.Config().m_maximumPasswordOnlyAttempts.Set(3);
    Store(UserFolder(), "key.pub", *m_offered);
    EXPECT_FALSE(Attempts().IsPasswordOnlyAllowed());
}

struct CounterCase
{
    const char* content;
    bool exhausted;
};

class LogonPasswordAttemptsContent : public LogonPasswordAttempts, public ::testing::WithParamInterface<CounterCase>
{
};

TEST_P(LogonPasswordAttemptsContent, ReadsTheCountAsStrtolDoes)
{
    m_server.Config().m_maximumPasswordOnlyAttempts.Set(5);
    fs::create_directories(CounterPath().parent_path());
    std::ofstream(CounterPath()) << GetParam().content;
    EXPECT_EQ(Attempts().IsExhausted(), GetParam().exhausted);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogonPasswordAttemptsContent,
                         ::testing::Values(CounterCase{"5", true}, CounterCase{"4", false}, CounterCase{"-1", true},
                                           CounterCase{"", false}, CounterCase{"  3 apples", false},
                                           CounterCase{"99999999999", true}));
}
