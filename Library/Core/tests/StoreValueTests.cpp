/*
 * Tests the values that settings are made of: enciphered strings, policy numbers gathered from
 * several registry places, address and path texts, account names, token privileges, and setting
 * objects that write to a key or convert to a VARIANT. The pieces are largely independent, but
 * they share the process and the registry. The policy test starts from the absence of any value
 * and adds locations one by one, so its steps cannot be reordered. The cipher keys are loaded
 * once, so a test that replaces them must not follow another use of the cipher in the same
 * process.
 */
#include "Core/VBlowfishString.h"
#include "Core/VCapiRandomSource.h"
#include "Core/VPolicyValues.h"
#include "Core/VProfileData.h"
#include "Core/VRegistryStore.h"
#include "Core/VRegistryKey.h"
#include "Core/VSettingText.h"
#include "Core/VLsaLookup.h"
#include "Core/VSid.h"
#include "Core/VTokenPrivileges.h"

#include "StoresMessages.h"

#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// Creates the key if needed and closes it on return, so the lookup that follows finds the value in
// place.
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
    // The random parts make two encryptions of one text differ, so stored forms cannot be compared
    // to find out whether two secrets are equal.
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
        // The reader must be told the mode, since the stored text does not lead it there: the
        // plain function, which uses the default mode, fails to recover the text.
        reader.SetMode(mode);
        EXPECT_EQ(reader.Decrypt(stored), VUnicodeString(u"pässwörd with a longer text than one block"));
        EXPECT_NE(VDecryptBlowfishString(stored), VUnicodeString(u"pässwörd with a longer text than one block"));
    }
}

// Uses a fixed text on purpose: a round trip would still succeed if keys or layout changed for
// writing and reading alike, while values already stored became unreadable.
TEST(BlowfishString, StoredFormOfTheProgramsOwnKeysStaysReadable)
{
    // Written by an earlier build: the stored form is a file format.
    EXPECT_EQ(VDecryptBlowfishString(u"ue9a1f72fbbc18289eb81aba398dbb9163ee6800616c90339"), VUnicodeString(u"secret"));
}

// Runs in a process of its own (as CTest runs every test): the keys are read once per process.
TEST(BlowfishString, KeysOfTheLayerSettingReplaceTheProgramsOwn)
{
    {
        // The key must hold its values before the first decryption in this process. The block also
        // closes it before the cipher is used.
        VRegistryKey setting(HKEY_LOCAL_MACHINE, u"SYSTEM\\Dravik\\Protected Strings", KEY_ALL_ACCESS, 0, nullptr, true);
        BYTE key[32];
        for (BYTE i = 0; i < 32; ++i)
            key[i] = i;
        ASSERT_TRUE(setting.SetBinary(u"Key 1", key, 32));
        // The chaining value is 8 bytes long, one cipher block, and reuses the start of the
        // 32-byte key: 0 to 7.
        ASSERT_TRUE(setting.SetBinary(u"Chaining Value 2", key, 8));
    }
    // A text stored under the built-in keys no longer yields its content, which proves that the
    // replacement took effect. The round trip after it shows that the new keys serve both
    // directions.
    EXPECT_NE(VDecryptBlowfishString(u"ue9a1f72fbbc18289eb81aba398dbb9163ee6800616c90339"), VUnicodeString(u"secret"));
    VBlowfishString secret;
    secret.Set(u"secret");
    EXPECT_EQ(VDecryptBlowfishString(secret.Encrypt()), VUnicodeString(u"secret"));
}

TEST(BlowfishString, MalformedStoredTextsGiveTheEmptyText)
{
    EXPECT_EQ(VDecryptBlowfishString(u""), VUnicodeString(u""));
    // 14 digits are 7 bytes, less than one 8-byte block. The next case has a full block followed
    // by characters that are no hexadecimal digits.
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
    // The single unit is 0x6968. Stored with the low byte first it gives the bytes 0x68 and 0x69,
    // which are h and i.
    const char16_t packed[] = {u'h' | (u'i' << 8), 0};
    wide.Set(packed);
    const VUnicodeString stored = wide.Encrypt();
    // Skipping the first character removes the marker u, so the same ciphertext is now taken as
    // 8-bit text.
    EXPECT_EQ(VDecryptBlowfishString(static_cast<const WCHAR*>(stored) + 1), VUnicodeString(u"hi"));
}

TEST(PolicyValues, LocationsInOrder)
{
    EXPECT_FALSE(IsFipsModeEnabled());
    // Nothing is stored yet, so the caller's default of 1 comes back.
    EXPECT_EQ(GetPolicyValue(u"Create Dump File", u"DravikSSH2", u"Global", 1), 1u);

    SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Global", u"Enable FIPS Mode", 1);
    EXPECT_TRUE(IsFipsModeEnabled());
    // The user policy says 1 and the machine policy 0. The result is false, so the machine policy
    // is asked before both the user policy and the product's Global key.
    SetDword(HKEY_CURRENT_USER, u"Software\\Policies\\Felmora", u"Enable FIPS Mode", 1);
    SetDword(HKEY_LOCAL_MACHINE, u"Software\\Policies\\Felmora", u"Enable FIPS Mode", 0);
    EXPECT_FALSE(IsFipsModeEnabled());

    // A string is no DWORD: the next location is asked.
    VRegistryKey machine(HKEY_LOCAL_MACHINE, u"Software\\Policies\\Felmora", KEY_ALL_ACCESS, 0, nullptr, true);
    // The string replaces the machine policy's DWORD under the same name. Both remaining locations
    // hold 1, so the answer turns true; the text "0" is not converted.
    ASSERT_TRUE(machine.SetString(u"Enable FIPS Mode", u"0"));
    EXPECT_TRUE(IsFipsModeEnabled());

    // The product's own key overrides the default of 1, and the machine policy set two lines
    // further on overrides the product in turn.
    SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\DravikSSH2\\Global", u"Create Dump File", 0);
    EXPECT_EQ(GetPolicyValue(u"Create Dump File", u"DravikSSH2", u"Global", 1), 0u);
    SetDword(HKEY_LOCAL_MACHINE, u"Software\\Policies\\Felmora", u"Create Dump File", 1);
    EXPECT_EQ(GetPolicyValue(u"Create Dump File", u"DravikSSH2", u"Global", 1), 1u);
    DWORD value = 0;
    // The policy location holds this name at this point, yet the call fails: ReadProductValue asks
    // the product's key alone, and with a null subkey it does not look into Global.
    EXPECT_FALSE(ReadProductValue(u"Create Dump File", u"DravikSSH2", nullptr, value));

    // This older location counts only for the product TellmarkX, whose name is compared without
    // regard to case. For Other the default of 1 remains.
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
    // Without brackets the host ends at the first colon, so fe80::1 gives fe80; an IPv6 address
    // needs brackets. The port is read up to the first character that is no digit, and 514 is used
    // when no digit is found or the number exceeds 65535, as with 99999.
    const Case cases[] = {
        {u"logs", u"logs", 514},        {u"logs:1514", u"logs", 1514}, {u"logs:99999", u"logs", 514},
        {u"logs:1514x", u"logs", 1514}, {u":1514", u"", 1514},         {u"fe80::1", u"fe80", 514},
        {u"", u"", 514},                {u"logs:-5", u"logs", 514},    {u"[fe80::1]:1514", u"fe80::1", 1514},
        {u"[::1]", u"::1", 514},        {u"[::1]:x", u"::1", 514},     {u"logs:1234:more", u"logs", 1234},
    };
    for (const Case& c : cases)
    {
        // Both outputs start with values that no case expects, so each must be written even for an
        // empty text.
        VUnicodeString host(u"stale");
        std::uint16_t port = 1;
        VParseSyslogServerAddress(c.text, host, port);
        EXPECT_EQ(host, VUnicodeString(c.host));
        EXPECT_EQ(port, c.port);
    }
}

TEST(Sids, DomainsOfAWorkgroupMachine)
{
    // Cleared first so that the error checked below can only come from the call that follows.
    SetLastError(0);
    EXPECT_TRUE(VGetPrimaryDomainName().IsEmpty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    const VUnicodeString domain = VGetAccountDomainName();
    EXPECT_FALSE(domain.IsEmpty());
    const VSid administrator = VGetAdministratorSid();
    const VUnicodeString text = VSidToString(administrator);
    // Windows gives its built-in administrator the relative identifier 500, whatever the account
    // is called; here the name is root.
    EXPECT_EQ(text.Right(4), VUnicodeString(u"-500"));
    EXPECT_EQ(text.Left(9), VUnicodeString(u"S-1-5-21-"));

    VSid current;
    ASSERT_TRUE(current.SetCurrentUser());
    // S-1-5-18 is the local system account, so the test expects to run under it.
    EXPECT_EQ(VSidToString(current), VUnicodeString(u"S-1-5-18"));
    EXPECT_EQ(VSidToDisplayString(nullptr), VUnicodeString(u"Unknown User"));

    VLsaSidLookup lookup;
    VUnicodeString name;
    SID_NAME_USE use;
    ASSERT_TRUE(lookup.LookupSid(administrator, name, use));
    EXPECT_EQ(name, domain + VUnicodeString(u"\\root"));
    ASSERT_TRUE(lookup.LookupSid(current, name, use));
    EXPECT_EQ(name, VUnicodeString(u"SYSTEM"));
    // Authority 5 and a count of 4, followed by that many sub-authorities; the count must match
    // the arguments after it.
    const VSid unknown(SID_IDENTIFIER_AUTHORITY {{0, 0, 0, 0, 0, 5}}, 4, 21, 9, 9, 1234);
    // A lookup of a single SID reports failure for an unknown one, while the batch below succeeds
    // as a whole and marks the entry.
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
    // Two SIDs were added, so the third call reports the end.
    EXPECT_FALSE(lookup.GetNext(name, sid, use));

    VLsaNameLookup names;
    names.AddName(u"root");
    names.AddName(u"no-such-account-x");
    ASSERT_TRUE(names.Lookup());
    ASSERT_TRUE(names.GetNext(name, sid, use));
    EXPECT_TRUE(administrator.IsEqual(sid));
    VUnicodeString domainName;
    PSID domainSid;
    // Must come before the next GetNext, because it answers for the entry returned last.
    EXPECT_TRUE(names.GetDomain(domainName, domainSid));
    EXPECT_EQ(domainName, domain);
    ASSERT_TRUE(names.GetNext(name, sid, use));
    // An unresolved name keeps its place in the results and has a null SID, so callers have to
    // test the pointer before using it.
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
    // A backslash takes precedence over an at sign: CORP\\ann@x keeps ann@x as the user. Without
    // either the domain is empty, and a leading backslash gives the same result.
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
        // An empty list has nothing to switch and counts as success.
        EXPECT_TRUE(none.Enable(true, true));
    }
    LUID backup {};
    // The system assigns the number behind a privilege's name, so it is looked up at run time.
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &backup));
    // Opens the token afresh at each call, so it shows the current state and not one remembered by
    // the class under test. A privilege that the token does not hold counts as not enabled.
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
            // Add returns the index of the new entry, which is then filled through the subscript.
            // All six entries name the same privilege, so the token changes in one place only.
            const DWORD index = privileges.Add();
            privileges[index] = {backup, SE_PRIVILEGE_ENABLED};
        }
        EXPECT_EQ(privileges.GetCount(), 6u);
        EXPECT_FALSE(privileges.Enable(true, true));
        ASSERT_TRUE(privileges.Enable(false, false));
        EXPECT_TRUE(enabled());
    }
    // The block's end has destroyed the object, and that alone must have switched the privilege
    // off again.
    EXPECT_FALSE(enabled());
}

namespace
{
// The least a setting template adds to a storage kind, to drive the kind's writers.
class DwordSetting : public VProfileDword
{
public:
    // The overrides only make the class concrete and touch no state, so whatever the test observes
    // comes from the base class.
    bool Save(VProfileKey*, bool) override { return true; }
    bool IsChanged() const override { return false; }
    void Commit() override {}
    void Revert() override {}
    void CopyFrom(const VProfileData&) override {}
    VProfileData* GetValueObject(void*) override { return this; }
};
}

TEST(ProfileData, AFailedWriteKeepsTheSettingMarked)
{
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Settings");
    VProfileStore writable(&factory);
    DwordSetting setting;
    setting.SetName(u"Value");
    // Marked by hand so that the successful write has something to clear.
    setting.SetModified(true);
    EXPECT_TRUE(setting.WriteKeyValue(&writable.GetRootKey(), setting.GetName(), 5));
    EXPECT_FALSE(setting.IsModified());

    VProfileStore readOnly(true, &factory);
    // The write above cleared the mark, so it is set again; only then does the check after the
    // failed write mean anything.
    setting.SetModified(true);
    EXPECT_FALSE(setting.WriteKeyValue(&readOnly.GetRootKey(), setting.GetName(), 6));
    EXPECT_TRUE(setting.IsModified());
    DWORD value = 0;
    EXPECT_TRUE(setting.ReadKeyValue(&readOnly.GetRootKey(), setting.GetName(), &value));
    // 5 and not 6: the refused write left the first value in the registry, and reading through a
    // read-only store still works.
    EXPECT_EQ(value, 5u);

    // Kinds without a value archive say so with the setting's name.
    VReportMessageParams error;
    EXPECT_FALSE(setting.WriteTo(nullptr, &error));
    EXPECT_EQ(error.GetMessageId(), static_cast<DWORD>(MSG_VALUE_NOT_SUPPORTED));
    EXPECT_EQ(error.GetStrings()[0], VUnicodeString(u"Value"));
}

namespace
{
// Makes VProfileSz concrete so that its VARIANT conversions can be called; the overrides
// themselves do nothing.
class TextSetting : public VProfileSz
{
public:
    bool Save(VProfileKey*, bool) override { return true; }
    bool IsChanged() const override { return false; }
    void Commit() override {}
    void Revert() override {}
    void CopyFrom(const VProfileData&) override {}
    VProfileData* GetValueObject(void*) override { return this; }
};

// The same for VProfileMultiSz, whose VARIANT form is an array.
class ListSetting : public VProfileMultiSz
{
public:
    bool Save(VProfileKey*, bool) override { return true; }
    bool IsChanged() const override { return false; }
    void Commit() override {}
    void Revert() override {}
    void CopyFrom(const VProfileData&) override {}
    VProfileData* GetValueObject(void*) override { return this; }
};
}

TEST(ProfileData, VariantsOfTextsAndLists)
{
    TextSetting text;
    text.SetName(u"Banner");
    VReportMessageParams error;
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_I4;
    number.lVal = 5;
    VUnicodeString value;
    // A text setting accepts a number and takes its decimal form. The size passed is that of the
    // VUnicodeString object, not the length of its text.
    ASSERT_TRUE(text.VariantToValue(&number, &value, sizeof value, &error));
    EXPECT_EQ(value, VUnicodeString(u"5"));
    VARIANT out;
    // The VARIANT has not been initialised here, so the conversion has to fill it without
    // releasing what it seems to contain.
    ASSERT_TRUE(text.ValueToVariant(&out, &value, sizeof value, &error));
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(VUnicodeString(out.bstrVal), VUnicodeString(u"5"));
    // Frees the string that the conversion allocated; without it the next use of the variable
    // would leak it.
    VariantClear(&out);

    ListSetting list;
    list.SetName(u"Listen Addresses");
    VStringArray items;
    ASSERT_TRUE(list.ArrayToVariant(&out, &items, sizeof items, &error));
    EXPECT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
    LONG high = 0;
    SafeArrayGetUBound(out.parray, 1, &high);
    // An array starting at 0 with an upper bound of -1 has no elements: an empty list becomes an
    // empty array, not an empty VARIANT.
    EXPECT_EQ(high, -1);
    // The leftover item shows that converting an empty array empties the target list.
    items.Add(VUnicodeString(u"stale"));
    ASSERT_TRUE(list.VariantToValue(&out, &items, sizeof items, &error));
    EXPECT_EQ(items.GetCount(), 0u);
    VariantClear(&out);

    items.Add(VUnicodeString(u"0.0.0.0:22"));
    items.Add(VUnicodeString(u""));
    ASSERT_TRUE(list.ArrayToVariant(&out, &items, sizeof items, &error));
    VARIANT reference;
    VariantInit(&reference);
    // A VARIANT may hold a reference to another one, which the conversion must follow. The
    // reference owns nothing, so only the array in out is cleared afterwards.
    reference.vt = VT_BYREF | VT_VARIANT;
    reference.pvarVal = &out;
    VStringArray back;
    ASSERT_TRUE(list.VariantToValue(&reference, &back, sizeof back, &error));
    ASSERT_EQ(back.GetCount(), 2u);
    EXPECT_EQ(back[0], VUnicodeString(u"0.0.0.0:22"));
    VariantClear(&out);

    // A single number is no list.
    EXPECT_FALSE(list.VariantToValue(&number, &back, sizeof back, &error));
    EXPECT_EQ(error.GetMessageId(), static_cast<DWORD>(MSG_VALUE_NOT_VALID));
    EXPECT_EQ(error.GetStrings()[0], VUnicodeString(u"Listen Addresses"));
    // The refused conversion leaves the caller's list as it was, with its two items.
    EXPECT_EQ(back.GetCount(), 2u);
}

TEST(SettingText, LongPathNames)
{
    // The variable must be set and name an existing folder already written in its long form, since
    // the first check expects it back unchanged.
    const std::string root = std::getenv("DRAVIK_SYSTEM_ROOT");
    const VUnicodeString folder = VUnicodeString(root.c_str());
    VUnicodeString existing = folder;
    EXPECT_EQ(VMakeLongPathName(existing), folder);

    // The parts that do not exist yet join a Linux path with its own separator.
    VUnicodeString missing = folder + VUnicodeString(u"/./Missing\\file.txt");
    // The step "." is dropped and the backslash becomes a slash, although neither Missing nor
    // file.txt exists.
    const VUnicodeString expected = folder + VUnicodeString(u"/Missing/file.txt");
    EXPECT_EQ(VMakeLongPathName(missing), expected);
    // The function changes its argument as well as returning the result, so both are compared.
    EXPECT_EQ(missing, expected);

    // A drive the table does not hold cannot be examined: the path stays as it is.
    VUnicodeString unreachable(u"Q:\\nowhere\\file.txt");
    EXPECT_EQ(VMakeLongPathName(unreachable), VUnicodeString(u"Q:\\nowhere\\file.txt"));
    EXPECT_EQ(unreachable, VUnicodeString(u"Q:\\nowhere\\file.txt"));

    VUnicodeString drive(u"c:\\");
    // The drive letter comes back in upper case and the root keeps its backslash.
    EXPECT_EQ(VMakeLongPathName(drive), VUnicodeString(u"C:\\"));
}
