#include "Config/CorvaneConfig.h"
#include "ConfigTestStore.h"
#include "ConfigSettingsMessages.h"
#include "ConfigTestText.h"

#include "Core/VAcl.h"
#include "Core/VStringI.h"
#include "Core/VUnicodeStringI.h"
#include "TestSystemRoot.h"
#include "SSH2/WireCore.h"
#include "WaitUntil.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// A record over the test's own configuration key, released at the end of the scope.
CorvaneConfigRef Build(TestConfigurationKey& key, bool readOnly = false)
{
    return CorvaneConfigRef(new CorvaneConfig(key.Get(), readOnly));
}

VStringArray Strings(std::initializer_list<const WCHAR*> items)
{
    VStringArray list;
    for (const WCHAR* item : items)
        list.Add(VUnicodeString(item));
    return list;
}
} // namespace

TEST(CorvaneConfig, AnEmptyKeyGetsEveryDefaultWrittenOnce)
{
    TestConfigurationKey key;
    {
        CorvaneConfigRef config = Build(key);
        EXPECT_EQ(config->GetInitError().GetMessageId(), 0u);
        EXPECT_EQ(config->m_authenticationTimeout.GetValue(), 600);
        EXPECT_EQ(config->m_smtpPort.GetValue(), 25);
        EXPECT_EQ(Utf8(config->m_httpsRealmName.GetValue()), "Dravik");
        EXPECT_EQ(Utf8(config->m_listenAddresses.GetValue()[0]), "0.0.0.0:22");
        EXPECT_EQ(config->m_effectiveAuthentications.GetValue().GetCount(), 4u);
        // The one-time rewrite of the access rights is a change the next save makes.
        EXPECT_TRUE(config->m_execMigrationDone.GetValue());
        EXPECT_TRUE(config->IsChanged());
        VStringArray listen;
        ASSERT_TRUE(key.Get()->GetMultiString(u"Listen Addresses", listen));
        // Saved before the load gave the addresses their port.
        EXPECT_EQ(Utf8(listen[0]), "0.0.0.0");
        config->Save(key.Get(), false);
    }
    {
        CorvaneConfigRef again = Build(key);
        for (const VProfileStructEntry<CorvaneConfig>* entry = CorvaneConfig::GetValueNameTable();
             entry->member != nullptr; ++entry)
            EXPECT_FALSE(entry->member(*again.Get()).IsChanged()) << Utf8(entry->name);
    }
    DWORD number = 0;
    ASSERT_TRUE(key.Get()->GetDword(u"Security Fixup Done", number));
    EXPECT_EQ(number, 1u);
    ASSERT_TRUE(key.Get()->GetDword(u"Authentication Timeout", number));
    EXPECT_EQ(number, 600u);
    VUnicodeString text;
    EXPECT_TRUE(key.Get()->GetString(u"Key Exchange Methods", text));
    EXPECT_TRUE(key.Get()->SubkeyExists(u"Virtual Roots"));
    // WireCore's list of the hashes it can compute.
    ASSERT_TRUE(key.Get()->GetString(u"Sftp Hash Algorithms", text));
    EXPECT_EQ(Utf8(text), "sha256,sha384,sha512,sha224,sha1,md5");
}

TEST(CorvaneConfig, AKeyWhoseSecurityCannotBeSetIsNotMarkedAsFixed)
{
    // Every value may be written, but the key's own security may not be changed.
    TestConfigurationKey key;
    key.Restrict(KEY_READ | KEY_WRITE);
    const std::unique_ptr<VProfileKey> restricted = key.Reopen();
    LoggedEvents logged;
    for (int load = 0; load < 2; ++load)
    {
        CorvaneConfigRef config(new CorvaneConfig(restricted.get(), false));
        DWORD number = 0;
        EXPECT_TRUE(key.Get()->GetDword(u"Idle Timeout", number));
        // The mark is left out, so the next load tries again and reports again.
        EXPECT_FALSE(key.Get()->GetDword(u"Security Fixup Done", number));
        const auto failures = logged.Find(MSG_CONFIG_KEY_SECURITY_FAILED);
        ASSERT_EQ(failures.size(), static_cast<size_t>(load + 1));
        EXPECT_EQ(failures.back().topic, 0);
    }
}

TEST(CorvaneConfig, AReadOnlyRecordWritesNothing)
{
    TestConfigurationKey key;
    CorvaneConfigRef config = Build(key, true);
    EXPECT_EQ(config->m_idleTimeout.GetValue(), 1800);
    DWORD number = 0;
    EXPECT_FALSE(key.Get()->GetDword(u"Security Fixup Done", number));
    EXPECT_FALSE(key.Get()->GetDword(u"Idle Timeout", number));
}

TEST(CorvaneConfig, SavedAndLoadedAgainIsEqual)
{
    TestConfigurationKey key;
    {
        CorvaneConfigRef config = Build(key);
        config->m_idleTimeout.Set(120);
        config->m_smtpPassword.Set(u"s3cret");
        config->m_subsystemList.Set(Strings({u"sftp=sftp-server"}));
        config->Save(key.Get(), false);
    }
    CorvaneConfigRef again = Build(key);
    EXPECT_EQ(again->m_idleTimeout.GetValue(), 120);
    EXPECT_EQ(Utf8(again->m_smtpPassword.GetValue()), "s3cret");
    EXPECT_EQ(Utf8(again->m_subsystemList.GetValue()[0]), "sftp=sftp-server");
    VUnicodeString stored;
    ASSERT_TRUE(key.Get()->GetString(u"SMTP Password", stored));
    EXPECT_NE(Utf8(stored), "s3cret");
    EXPECT_FALSE(again->IsChanged());
}

TEST(CorvaneConfig, ASaveUnderTheWriteLockWritesEverySetting)
{
    TestConfigurationKey key;
    key.Get()->SetMultiString(u"Listen Addresses", VStringArray());
    CorvaneConfigRef config = Build(key, true);
    EXPECT_TRUE(SaveConfigLocked(*config.Get(), key.Get(), true));
    DWORD number = 0;
    ASSERT_TRUE(key.Get()->GetDword(u"Idle Timeout", number));
    EXPECT_EQ(number, 1800u);
    // A key that refuses the writes: the save says so, and the changed setting stays changed.
    key.Restrict(KEY_READ);
    config->m_idleTimeout.Set(120);
    EXPECT_FALSE(SaveConfigLocked(*config.Get(), key.Reopen().get(), true));
    EXPECT_TRUE(config->IsChanged());
    ASSERT_TRUE(key.Get()->GetDword(u"Idle Timeout", number));
    EXPECT_EQ(number, 1800u);
    // The lock is free again for the next writer.
    const HANDLE lock = CreateConfigWriteMutex();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    ReleaseMutex(lock);
    CloseHandle(lock);
}

TEST(CorvaneConfig, WithoutTheWriteLockNothingIsSavedAndTheReasonIsKept)
{
    TestConfigurationKey key;
    CorvaneConfigRef config = Build(key);
    ASSERT_TRUE(SaveConfigLocked(*config.Get(), key.Get(), true));
    // The named locks live in the system root's "mutex" folder: a file in its place leaves the lock unmakeable.
    const std::string folder = TestSystemRoot() + "/mutex";
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    config->m_idleTimeout.Set(120);
    SetLastError(0);
    EXPECT_FALSE(SaveConfigLocked(*config.Get(), key.Get(), true));
    EXPECT_NE(GetLastError(), 0u);
    DWORD number = 0;
    ASSERT_TRUE(key.Get()->GetDword(u"Idle Timeout", number));
    EXPECT_EQ(number, 1800u);
    EXPECT_TRUE(config->IsChanged());
    std::filesystem::remove(folder);
    EXPECT_TRUE(SaveConfigLocked(*config.Get(), key.Get(), false));
    ASSERT_TRUE(key.Get()->GetDword(u"Idle Timeout", number));
    EXPECT_EQ(number, 120u);
}

// Holds the configuration write lock of the first process's root until the file "release" appears there.
TEST(CorvaneConfigPeer, DISABLED_HoldsTheWriteLock)
{
    const std::string root = std::getenv("DRAVIK_PEER_ROOT");
    setenv("DRAVIK_SYSTEM_ROOT", root.c_str(), 1);
    const HANDLE lock = CreateConfigWriteMutex();
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(WaitForSingleObject(lock, INFINITE), WAIT_OBJECT_0);
    std::ofstream(root + "/held") << "held";
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(root + "/release"); }, 60000));
    ReleaseMutex(lock);
    CloseHandle(lock);
}

TEST(CorvaneConfig, ASaveWaitsWhileAnotherProcessHoldsTheWriteLock)
{
    TestConfigurationKey key;
    CorvaneConfigRef config = Build(key);
    ASSERT_TRUE(SaveConfigLocked(*config.Get(), key.Get(), true));
    const std::string root = TestSystemRoot();
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0)
    {
        setenv("DRAVIK_PEER_ROOT", root.c_str(), 1);
        execl("/proc/self/exe", "ConfigTests", "--gtest_filter=CorvaneConfigPeer.DISABLED_HoldsTheWriteLock",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        _exit(91);
    }
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(root + "/held"); }, 60000));
    config->m_idleTimeout.Set(120);
    std::atomic<bool> saved {false};
    std::thread saver([&] { saved = SaveConfigLocked(*config.Get(), key.Get(), false); });
    // While the other process holds the lock nothing is written; once it lets go the save goes through.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    DWORD number = 0;
    ASSERT_TRUE(key.Reopen()->GetDword(u"Idle Timeout", number));
    EXPECT_EQ(number, 1800u);
    EXPECT_FALSE(saved);
    std::ofstream(root + "/release") << "release";
    saver.join();
    EXPECT_TRUE(saved);
    ASSERT_TRUE(key.Reopen()->GetDword(u"Idle Timeout", number));
    EXPECT_EQ(number, 120u);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(CorvaneConfig, ASaveWithoutForceUnderTheWriteLockWritesOnlyTheChangedSettings)
{
    TestConfigurationKey key;
    CorvaneConfigRef config = Build(key);
    ASSERT_TRUE(SaveConfigLocked(*config.Get(), key.Get(), true));
    ASSERT_TRUE(key.Get()->DeleteValue(u"Bandwidth Limit"));
    config->m_idleTimeout.Set(240);
    EXPECT_TRUE(SaveConfigLocked(*config.Get(), key.Get(), false));
    DWORD number = 0;
    ASSERT_TRUE(key.Get()->GetDword(u"Idle Timeout", number));
    EXPECT_EQ(number, 240u);
    EXPECT_FALSE(key.Get()->GetDword(u"Bandwidth Limit", number));
    // Forced, the unchanged setting is written again.
    EXPECT_TRUE(SaveConfigLocked(*config.Get(), key.Get(), true));
    EXPECT_TRUE(key.Get()->GetDword(u"Bandwidth Limit", number));
}

// The server's own list replaces WireCore's: certificate keys come in and Ed25519 keys, which WireCore allows
// of itself, go out.
TEST(CorvaneConfig, ThePublicKeyAlgorithmsReachWireCore)
{
    CorvaneConfig::ApplyPublicKeyAlgorithms();
    const std::pair<const char*, bool> cases[] = {
        {"ssh-dss", true},          {"ssh-rsa", true},          {"rsa-sha2-256", true},
        {"ecdsa-sha2-nistp256", true}, {"ecdsa-sha2-nistp384", true}, {"ecdsa-sha2-nistp521", true},
        {"x509v3-sign-rsa", true},  {"x509v3-sign-dss", true},  {"ssh-ed25519", false},
    };
    for (const auto& [name, allowed] : cases)
    {
        VStringI accepted;
        SSH2::ValidatePublicKeyAlgorithms(name, &accepted);
        EXPECT_EQ(std::string(static_cast<const char*>(accepted)), allowed ? name : "") << name;
    }
}

TEST(CorvaneConfig, AccountsOfTheUserDatabaseResolveThroughTheRecord)
{
    TestConfigurationKey key;
    const std::string path = TestSystemRoot() + "/lookup-userdb.txt";
    {
        auto* database = new UserDatabaseFile;
        database->SetFilename(VUnicodeString(path.c_str()));
        auto* user = new UserDatabaseUser;
        user->SetName(u"jane", nullptr);
        user->SetPassword(u"pw", nullptr);
        database->AddUser(user);
        VReportMessageParams message;
        ASSERT_TRUE(database->Write(message));
        database->Release();
    }
    key.Get()->SetMultiString(u"Listen Addresses", VStringArray());
    key.Get()->SetDword(u"Enable User Database", 1);
    key.Get()->SetString(u"User Database File", VUnicodeString(path.c_str()));
    CorvaneConfigRef config = Build(key);

    for (const WCHAR* name : {u"jane", u"<internal>\\jane", u"jane@<internal>"})
    {
        PSID sid = nullptr;
        ASSERT_EQ(config->LookupName(name, &sid), 0) << Utf8(name);
        VUnicodeStringI found;
        EXPECT_EQ(config->LookupSid(sid, &found), ILookupEntity::SidNamed);
        EXPECT_EQ(Utf8(found), "<internal>\\jane");
        delete[] static_cast<BYTE*>(sid);
    }
    PSID none = nullptr;
    EXPECT_EQ(config->LookupName(u"nobody", &none), 1);
    VUnicodeStringI name;
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    VSid unknown(nt, 5, 21, 9, 9, 9, 1234);
    EXPECT_EQ(config->LookupSid(unknown, &name), ILookupEntity::SidUnknown);
    EXPECT_TRUE(name.IsEmpty());
    EXPECT_EQ(config->LookupSid(GetUserDatabaseDomainSid(), &name), ILookupEntity::SidOmitted);

    // The access list may name database accounts, but not accounts nobody knows.
    PSID jane = nullptr;
    ASSERT_EQ(config->LookupName(u"jane", &jane), 0);
    VAcl acl;
    acl.GrantSid(jane, 0x1, 0);
    delete[] static_cast<BYTE*>(jane);
    VSecurityDescriptor descriptor(g_accessControlRights, config.Get());
    descriptor.SetDacl(acl.Get());
    config->m_accessControl.Set(descriptor);
    VReportMessageParams report;
    EXPECT_TRUE(config->m_accessControl.Validate(report));
    acl.GrantSid(unknown, 0x1, 0);
    descriptor.SetDacl(acl.Get());
    config->m_accessControl.Set(descriptor);
    EXPECT_FALSE(config->m_accessControl.Validate(report));
    EXPECT_EQ(report.GetMessageId(), 0xA1040057u);
}

TEST(CorvaneConfig, WithoutCredentialsNoSecretIsWritten)
{
    TestConfigurationKey key;
    key.Get()->SetMultiString(u"Listen Addresses", VStringArray());
    CorvaneConfigRef config = Build(key, true);
    config->SetCredentials(false);
    config->m_smtpPassword.Set(u"secret");
    config->m_userDatabaseLocalUserName.Set(VUnicodeString(u"svc"));
    config->Save(key.Get(), true);
    VUnicodeString stored;
    EXPECT_FALSE(key.Get()->GetString(u"SMTP Password", stored));
    EXPECT_FALSE(key.Get()->GetString(u"User Database Local User Name", stored));
    EXPECT_TRUE(key.Get()->GetString(u"SMTP Address", stored));
}
