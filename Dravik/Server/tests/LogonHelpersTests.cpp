// The small rules of logon that whole logons cannot show one by one: the method registry's order and names and
// the key-usage attribute.

#include "Server/Logon/IAuthenticator.h"
#include "Server/Logon/PublicKeyFolders.h"

#include "SSH2/PublicKey.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace
{
IAuthenticator* FirstFactory(IAuthenticationService*, const char*)
{
    return nullptr;
}

IAuthenticator* SecondFactory(IAuthenticationService*, const char*)
{
    return nullptr;
}

TEST(LogonMethodRegistry, ReplacingAFactoryKeepsItsPlaceAndNamesAreExact)
{
    const int before = GetAuthenticatorProviderCount();
    EXPECT_EQ(RegisterAuthenticatorProvider("test-first", FirstFactory), nullptr);
    EXPECT_EQ(RegisterAuthenticatorProvider("test-second", SecondFactory), nullptr);
    // A second registration answers the factory it replaces and keeps the name's position.
    EXPECT_EQ(RegisterAuthenticatorProvider("test-first", SecondFactory), FirstFactory);
    ASSERT_EQ(GetAuthenticatorProviderCount(), before + 2);
    EXPECT_STREQ(GetAuthenticatorProviderName(before), "test-first");
    EXPECT_STREQ(GetAuthenticatorProviderName(before + 1), "test-second");

    AuthenticatorFactory factory = FirstFactory;
    EXPECT_EQ(FindAuthenticatorProvider("test-first", &factory), before);
    EXPECT_EQ(factory, SecondFactory);
    // Case and length matter.
    EXPECT_EQ(FindAuthenticatorProvider("Test-first", &factory), -1);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(FindAuthenticatorProvider("test-firs", &factory), -1);
}

struct UsageCase
{
    std::optional<const char*> usage;
    bool usable;
};

class LogonKeyUsage : public ::testing::TestWithParam<UsageCase>
{
};

TEST_P(LogonKeyUsage, OnlyAnAuthenticationItemAllowsLogon)
{
    std::unique_ptr<SSH2::PublicKey> key(SSH2::PublicKey::Create("ssh-rsa"));
    ASSERT_NE(key, nullptr);
    if (GetParam().usage.has_value())
        key->SetAttribute("x-key-usage", *GetParam().usage);
    EXPECT_EQ(IsKeyUsableForAuthentication(*key), GetParam().usable);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogonKeyUsage,
                         ::testing::Values(UsageCase{std::nullopt, true}, UsageCase{" signing , Authentication ", true},
                                           UsageCase{"signing", false}, UsageCase{"", false},
                                           UsageCase{"authentication-extra", false},
                                           UsageCase{"signing,,authentication", true}));

}
