#include "Config/CorvaneConfig.h"
#include "ConfigTestStore.h"
#include "ConfigTestText.h"

#include "Core/VStringI.h"
#include "SSH2/WireCore.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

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
    // Members without a value name never reach the key.
    EXPECT_FALSE(key.Get()->GetDword(u"", number));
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
    SaveConfigLocked(*config.Get(), key.Get());
    DWORD number = 0;
    ASSERT_TRUE(key.Get()->GetDword(u"Idle Timeout", number));
    EXPECT_EQ(number, 1800u);
    // The lock is free again for the next writer.
    const HANDLE lock = CreateConfigWriteMutex();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    ReleaseMutex(lock);
    CloseHandle(lock);
}

TEST(CorvaneConfig, ThePublicKeyAlgorithmsReachWireCore)
{
    CorvaneConfig::ApplyPublicKeyAlgorithms();
    VStringI accepted;
    SSH2::ValidatePublicKeyAlgorithms("ecdsa-sha2-nistp256", &accepted);
    EXPECT_EQ(std::string(static_cast<const char*>(accepted)), "ecdsa-sha2-nistp256");
}
