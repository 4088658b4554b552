#include "Core/VBlowfishString.h"
#include "Core/VCapiRandomSource.h"
#include "Core/VPolicyValues.h"
#include "Core/VRegistryKey.h"
#include "Core/VSettingText.h"
#include "Core/VLsaLookup.h"
#include "Core/VSid.h"
#include "Core/VTokenPrivileges.h"

#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
void SetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD value)
{
    VRegistryKey key(root, path, KEY_ALL_ACCESS, 0, nullptr, true);
    ASSERT_TRUE(key.SetDword(name, value));
}
}

TEST(BlowfishString, StoredFormRoundTripsWithFreshPadding)
{
    VBlowfishString secret;
    secret.Set(u"abc");
    const VUnicodeString first = secret.Encrypt();
    // Three characters and their terminator are 8 bytes: a whole block of padding follows.
    EXPECT_EQ(first.GetLength(), 49u);
    EXPECT_EQ(first[0], u'u');
    const VUnicodeString second = secret.Encrypt();
    EXPECT_NE(first, second);
    EXPECT_EQ(VDecryptBlowfishString(first), VUnicodeString(u"abc"));
    EXPECT_EQ(VDecryptBlowfishString(second), VUnicodeString(u"abc"));

    for (int mode : {1, 2})
    {
        VBlowfishString other;
        other.SetMode(mode);
        other.Set(u"pässwörd with a longer text than one block");
        const VUnicodeString stored = other.Encrypt();
        VBlowfishString reader;
        reader.SetMode(mode);
        EXPECT_EQ(reader.Decrypt(stored), VUnicodeString(u"pässwörd with a longer text than one block"));
        EXPECT_NE(VDecryptBlowfishString(stored), VUnicodeString(u"pässwörd with a longer text than one block"));
    }
}

TEST(BlowfishString, MalformedStoredTextsGiveTheEmptyText)
{
    EXPECT_EQ(VDecryptBlowfishString(u""), VUnicodeString(u""));
    EXPECT_EQ(VDecryptBlowfishString(u"u00112233445566"), VUnicodeString(u""));
    EXPECT_EQ(VDecryptBlowfishString(u"u0011223344556677zz"), VUnicodeString(u""));
    // Exactly one block: nothing is left once the outer random words are dropped.
    EXPECT_EQ(VDecryptBlowfishString(u"u0011223344556677"), VUnicodeString(u""));
}

TEST(BlowfishString, StoredFormWithoutMarkerIsNarrowText)
{
    // A narrow stored form is what the inner layer holds for 8-bit text: build one with the same ciphers by
    // enciphering UTF-16 text whose bytes spell the narrow text.
    VBlowfishString wide;
    const char16_t packed[] = {u'h' | (u'i' << 8), 0};
    wide.Set(packed);
    const VUnicodeString stored = wide.Encrypt();
    EXPECT_EQ(VDecryptBlowfishString(static_cast<const WCHAR*>(stored) + 1), VUnicodeString(u"hi"));
}

TEST(PolicyValues, LocationsInOrder)
{
    EXPECT_FALSE(IsFipsModeEnabled());
    EXPECT_EQ(GetPolicyValue(u"Create Dump File", u"DravikSSH2", u"Global", 1), 1u);

    SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Global", u"Enable FIPS Mode", 1);
    EXPECT_TRUE(IsFipsModeEnabled());
    SetDword(HKEY_CURRENT_USER, u"Software\\Policies\\Felmora", u"Enable FIPS Mode", 1);
    SetDword(HKEY_LOCAL_MACHINE, u"Software\\Policies\\Felmora", u"Enable FIPS Mode", 0);
    EXPECT_FALSE(IsFipsModeEnabled());

    // A string is no DWORD: the next location is asked.
    VRegistryKey machine(HKEY_LOCAL_MACHINE, u"Software\\Policies\\Felmora", KEY_ALL_ACCESS, 0, nullptr, true);
    ASSERT_TRUE(machine.SetString(u"Enable FIPS Mode", u"0"));
    EXPECT_TRUE(IsFipsModeEnabled());

    SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\DravikSSH2\\Global", u"Create Dump File", 0);
    EXPECT_EQ(GetPolicyValue(u"Create Dump File", u"DravikSSH2", u"Global", 1), 0u);
    SetDword(HKEY_LOCAL_MACHINE, u"Software\\Policies\\Felmora", u"Create Dump File", 1);
    EXPECT_EQ(GetPolicyValue(u"Create Dump File", u"DravikSSH2", u"Global", 1), 1u);
    DWORD value = 0;
    EXPECT_FALSE(ReadProductValue(u"Create Dump File", u"DravikSSH2", nullptr, value));

    SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora Technologies\\TellmarkX 3.0\\Global", u"Old", 5);
    EXPECT_EQ(GetPolicyValue(u"Old", u"Other", u"Global", 1), 1u);
    EXPECT_EQ(GetPolicyValue(u"Old", u"tellmarkx", u"Global", 1), 5u);
    EXPECT_EQ(GetPolicyValue(u"Old", u"TellmarkX", u"Global", 1), 5u);
}

TEST(SettingText, SyslogServerAddress)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {u"logs", u"logs", 514},        {u"logs:1514", u"logs", 1514}, {u"logs:99999", u"logs", 514},
        {u"logs:1514x", u"logs", 1514}, {u":1514", u"", 1514},         {u"fe80::1", u"fe80", 514},
        {u"", u"", 514},                {u"logs:-5", u"logs", 514},
    };
    for (const Case& c : cases)
    {
        VUnicodeString host(u"stale");
        std::uint16_t port = 1;
        VParseSyslogServerAddress(c.text, host, port);
        EXPECT_EQ(host, VUnicodeString(c.host));
        EXPECT_EQ(port, c.port);
    }
}

TEST(Sids, DomainsOfAWorkgroupMachine)
{
    SetLastError(0);
    EXPECT_TRUE(VGetPrimaryDomainName().IsEmpty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    const VUnicodeString domain = VGetAccountDomainName();
    EXPECT_FALSE(domain.IsEmpty());
    const VSid administrator = VGetAdministratorSid();
    const VUnicodeString text = VSidToString(administrator);
    EXPECT_EQ(text.Right(4), VUnicodeString(u"-500"));
    EXPECT_EQ(text.Left(9), VUnicodeString(u"S-1-5-21-"));

    VSid current;
    ASSERT_TRUE(current.SetCurrentUser());
    EXPECT_EQ(VSidToString(current), VUnicodeString(u"S-1-5-18"));
    EXPECT_EQ(VSidToDisplayString(nullptr), VUnicodeString(u"Unknown User"));

    VLsaSidLookup lookup;
    VUnicodeString name;
    SID_NAME_USE use;
    ASSERT_TRUE(lookup.LookupSid(administrator, name, use));
    EXPECT_EQ(name, domain + VUnicodeString(u"\\root"));
    ASSERT_TRUE(lookup.LookupSid(current, name, use));
    EXPECT_EQ(name, VUnicodeString(u"SYSTEM"));
    const VSid unknown(SID_IDENTIFIER_AUTHORITY {{0, 0, 0, 0, 0, 5}}, 4, 21, 9, 9, 1234);
    EXPECT_FALSE(lookup.LookupSid(unknown, name, use));

    // In a batch an unknown SID comes back by its string form.
    lookup.Clear();
    lookup.Sids().Add(administrator);
    lookup.Sids().Add(unknown);
    ASSERT_TRUE(lookup.Lookup());
    PSID sid;
    ASSERT_TRUE(lookup.GetNext(name, sid, use));
    ASSERT_TRUE(lookup.GetNext(name, sid, use));
    EXPECT_EQ(use, SidTypeUnknown);
    EXPECT_EQ(name, VUnicodeString(u"S-1-5-21-9-9-1234"));
    EXPECT_FALSE(lookup.GetNext(name, sid, use));

    VLsaNameLookup names;
    names.AddName(u"root");
    names.AddName(u"no-such-account-x");
    ASSERT_TRUE(names.Lookup());
    ASSERT_TRUE(names.GetNext(name, sid, use));
    EXPECT_TRUE(administrator.IsEqual(sid));
    VUnicodeString domainName;
    PSID domainSid;
    EXPECT_TRUE(names.GetDomain(domainName, domainSid));
    EXPECT_EQ(domainName, domain);
    ASSERT_TRUE(names.GetNext(name, sid, use));
    EXPECT_EQ(sid, nullptr);
    EXPECT_FALSE(names.LookupName(u"no-such-account-x", sid, use));
}

TEST(Sids, AccountNamesSplitAndJoin)
{
    struct Case
    {
        const char16_t* name;
        const char16_t* domain;
        const char16_t* user;
    };
    const Case cases[] = {
        {u"CORP\\ann@x", u"CORP", u"ann@x"}, {u"ann@corp.example", u"corp.example", u"ann"},
        {u"ann", u"", u"ann"},               {u"\\ann", u"", u"ann"},
    };
    for (const Case& c : cases)
    {
        VUnicodeString domain(u"stale");
        VUnicodeString user;
        VSplitAccountName(VUnicodeString(c.name), domain, user);
        EXPECT_EQ(domain, VUnicodeString(c.domain));
        EXPECT_EQ(user, VUnicodeString(c.user));
    }
    EXPECT_EQ(VJoinAccountName(VUnicodeString(u"CORP"), VUnicodeString(u"ann")), VUnicodeString(u"CORP\\ann"));
    EXPECT_EQ(VJoinAccountName(VUnicodeString(u"corp.example"), VUnicodeString(u"ann")),
              VUnicodeString(u"ann@corp.example"));
    EXPECT_EQ(VJoinAccountName(VUnicodeString(u""), VUnicodeString(u"ann")), VUnicodeString(u"ann"));
}

TEST(TokenPrivileges, ScopedSwitch)
{
    {
        VTokenPrivileges none;
        EXPECT_TRUE(none.Enable(true, true));
    }
    LUID backup {};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &backup));
    auto enabled = [&] {
        HANDLE token = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
        std::vector<BYTE> buffer(4096);
        DWORD length = 0;
        GetTokenInformation(token, TokenPrivileges, buffer.data(), 4096, &length);
        CloseHandle(token);
        const auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
        for (DWORD i = 0; i < list->PrivilegeCount; ++i)
            if (list->Privileges[i].Luid.LowPart == backup.LowPart)
                return (list->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
        return false;
    };
    EXPECT_FALSE(enabled());
    {
        VTokenPrivileges privileges;
        for (int i = 0; i < 6; ++i)
        {
            const DWORD index = privileges.Add();
            privileges[index] = {backup, SE_PRIVILEGE_ENABLED};
        }
        EXPECT_EQ(privileges.GetCount(), 6u);
        EXPECT_FALSE(privileges.Enable(true, true));
        ASSERT_TRUE(privileges.Enable(false, false));
        EXPECT_TRUE(enabled());
    }
    EXPECT_FALSE(enabled());
}
