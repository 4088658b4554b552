/*
 * Checks SIDs, access lists and security descriptors as they move between binary form, text lines
 * and Win32 access checks. A test typically fills a VAcl, hands it to a descriptor with SetDacl,
 * and reads it back as type and mask pairs or as lines of the form account,allow or deny,rights.
 * The right names come from a table given to the descriptor, and account names come from the
 * system or from a resolver object. The expected texts assume a machine named localhost whose
 * administrator account is called root.
 */
#include "Core/VAcl.h"
#include "Core/VLsaLookup.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "Core/VUnicodeStringI.h"

#include "StoresMessages.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// Printing follows the order of this table, not that of the bits: scp (0x40) stands before
// portforward (0x8) and is printed before it. The null name ends the table.
const VSecurityRight kAccessControl[] = {
    {0x1, u"login"},        {0x2, u"shell"},         {0x4, u"sftp"}, {0x40, u"scp"},  {0x8, u"portforward"},
    {0x10, u"remoteforward"}, {0x20, u"exec"},       {0x80, u"ftps"}, {0x100, u"https"}, {0, nullptr},
};

// Gives a default-constructed VSid when the text is not a valid SID. The buffer comes from the
// system and must go back through LocalFree, so the result has to be set before that.
VSid Sid(const char16_t* text)
{
    PSID sid = nullptr;
    VSid result;
    if (ConvertStringSidToSidW(text, &sid))
    {
        result.Set(sid);
        LocalFree(sid);
    }
    return result;
}

std::vector<VUnicodeString> Lines(const VStringArray& lines)
{
    std::vector<VUnicodeString> out;
    for (size_t i = 0; i < lines.GetCount(); ++i)
        out.push_back(lines[i]);
    return out;
}

VStringArray Array(std::initializer_list<const char16_t*> lines)
{
    VStringArray array;
    for (const char16_t* line : lines)
        array.Add(VUnicodeString(line));
    return array;
}

// Keeps the order of the entries but drops their SIDs and flags, so the tests choose masks that
// tell the entries apart.
std::vector<std::pair<BYTE, DWORD>> Entries(PACL acl)
{
    std::vector<std::pair<BYTE, DWORD>> entries;
    VAclIterator it(acl);
    BYTE type;
    PSID sid;
    ACCESS_MASK mask;
    while (it.Next(type, sid, mask))
        entries.emplace_back(type, mask);
    return entries;
}

// The internal user database's resolver as the settings record answers.
class Resolver : public ILookupEntity
{
public:
    // Has three outcomes: the database's own domain SID is to be left out of the text, the one
    // known user gets a name, and everything else is unknown. The name is written only in the
    // second case.
    int LookupSid(PSID sid, IString* name) override
    {
        if (Sid(u"S-1-5-21-7-7-7").IsEqual(sid))
            return SidOmitted;
        if (Sid(u"S-1-5-21-7-7-7-1001").IsEqual(sid))
        {
            name->Set(u"alice@db", Str::NotSensitive);
            return SidNamed;
        }
        return SidUnknown;
    }
    // Returns 0 when the name is known and 1 otherwise; in that case *sid is not touched.
    int LookupName(const WCHAR* name, PSID* sid) override
    {
        if (VUnicodeString(name) != VUnicodeString(u"alice@db"))
            return 1;
        const VSid known = Sid(u"S-1-5-21-7-7-7-1001");
        // The local VSid dies on return, so the bytes go into an array from new[] that passes to
        // the receiver through *sid.
        BYTE* copy = new BYTE[GetLengthSid(known)];
        CopySid(GetLengthSid(known), copy, known);
        *sid = copy;
        return 0;
    }
};
}

TEST(VSecurityDescriptor, EqualityFollowsTheBytes)
{
    VAcl acl;
    acl.GrantSid(Sid(u"S-1-1-0"), 1, 0);
    acl.GrantSid(Sid(u"S-1-5-18"), 2, 0);
    VSecurityDescriptor source;
    source.SetOwner(Sid(u"S-1-5-32-544"));
    source.SetGroup(Sid(u"S-1-5-18"));
    source.SetDacl(acl.Get());
    // The block is released with LocalFree before the comparisons below, so both descriptors need
    // their own copy of the bytes by then.
    PSECURITY_DESCRIPTOR blob = source.MakeSelfRelative();
    ASSERT_NE(blob, nullptr);
    VSecurityDescriptor a;
    VSecurityDescriptor b;
    a = blob;
    b = blob;
    LocalFree(blob);
    EXPECT_TRUE(a == b);
    // The source was put together from separate parts, while a came from one block; equality must
    // not depend on that layout.
    EXPECT_TRUE(a == source);

    // One mask changed.
    VAcl changed(a.GetDacl());
    BYTE type;
    PSID sid;
    ACCESS_MASK* mask;
    VAclIterator it(changed);
    // Hands out a pointer into the list itself. The first entry is the one for S-1-1-0, so its
    // mask goes from 1 to 3 while the size and the SIDs stay the same.
    ASSERT_TRUE(it.NextMutable(type, sid, mask));
    *mask = 3;
    b.SetDacl(changed.Get());
    EXPECT_TRUE(a != b);

    // The same entries in another order.
    VAcl reordered;
    // Both lists grant the same rights, but equality compares the stored sequence and not the
    // effect.
    reordered.GrantSid(Sid(u"S-1-5-18"), 2, 0);
    reordered.GrantSid(Sid(u"S-1-1-0"), 1, 0);
    b.SetDacl(reordered.Get());
    EXPECT_TRUE(a != b);

    // No DACL at all against an empty one; neither with a SACL: the control words decide.
    VSecurityDescriptor none;
    VSecurityDescriptor alsoNone;
    EXPECT_TRUE(none == alsoNone);
    VAcl empty;
    alsoNone.SetDacl(empty.Get());
    EXPECT_TRUE(none != alsoNone);
    // Null removes the DACL altogether, including its mark in the control word, so the descriptor
    // equals an untouched one again.
    alsoNone.SetDacl(nullptr);
    EXPECT_TRUE(none == alsoNone);
}

TEST(VAcl, GrantsAndDenialsMerge)
{
    const VSid a = Sid(u"S-1-5-21-1-2-3-1000");
    const VSid b = Sid(u"S-1-5-21-1-2-3-1002");
    VAcl acl;
    // The mask 0x6 is denied and then granted in full: one allow entry is left, not a deny and an
    // allow side by side.
    acl.DenySid(a, 0x6);
    // Granting exactly the denied bits takes the denial away.
    acl.GrantSid(a, 0x6, 0);
    EXPECT_EQ(Entries(acl.Get()), (std::vector<std::pair<BYTE, DWORD>> {{ACCESS_ALLOWED_ACE_TYPE, 0x6}}));
    // Repeating a grant merges into the existing entry, so the count stays at one.
    acl.GrantSid(a, 0x6, 0);
    EXPECT_EQ(Entries(acl.Get()).size(), 1u);
    // Other flags make another entry.
    acl.GrantSid(a, 0x1, CONTAINER_INHERIT_ACE);
    EXPECT_EQ(Entries(acl.Get()).size(), 2u);

    // [deny A, allow B] + deny B: the new denial stands second.
    VAcl ordered;
    // Windows reads entries from the top, so denials have to stand before grants. A denial added
    // last therefore goes after the existing denials and before the first grant.
    ordered.DenySid(a, 0x1);
    ordered.GrantSid(b, 0x2, 0);
    ordered.DenySid(b, 0x4);
    EXPECT_EQ(Entries(ordered.Get()), (std::vector<std::pair<BYTE, DWORD>> {{ACCESS_DENIED_ACE_TYPE, 0x1},
                                                                            {ACCESS_DENIED_ACE_TYPE, 0x4},
                                                                            {ACCESS_ALLOWED_ACE_TYPE, 0x2}}));
    // A denial of some granted bits trims the grant; of all of them removes it.
    ordered.DenySid(b, 0x2);
    // B had deny 0x4 and allow 0x2. Denying 0x2 joins the denial to 0x6 and leaves no granted bit,
    // so the allow entry disappears.
    EXPECT_EQ(Entries(ordered.Get()), (std::vector<std::pair<BYTE, DWORD>> {{ACCESS_DENIED_ACE_TYPE, 0x1},
                                                                            {ACCESS_DENIED_ACE_TYPE, 0x6}}));
    // Grant by name needs the account to resolve: an unknown name gives false, while nobody has to
    // exist on the test machine.
    EXPECT_FALSE(ordered.Grant(u"no-such-account-x", 1));
    EXPECT_TRUE(ordered.Grant(u"nobody", 1));
}

TEST(VSecurityDescriptor, AccessChecks)
{
    // An access check needs an owner and a group in the descriptor, so one without them fails with
    // an error and not with a plain denial.
    VSecurityDescriptor unowned;
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD granted = 0;
    EXPECT_FALSE(unowned.CheckTokenAccess(token, 1, granted));
    EXPECT_EQ(unowned.GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));

    VSecurityDescriptor open;
    open.SetOwner(Sid(u"S-1-5-32-544"));
    open.SetGroup(Sid(u"S-1-5-18"));
    // Owner and group are set but there is no DACL, which grants everyone everything. The empty
    // DACL set next does the opposite and grants nothing.
    EXPECT_TRUE(open.CheckTokenAccess(token, 0x40, granted));
    VAcl empty;
    open.SetDacl(empty.Get());
    EXPECT_FALSE(open.CheckTokenAccess(token, 0x40, granted));
    VAcl admins;
    // 0x41 holds the requested bit 0x40 plus 0x1. The check passes only if the process token
    // carries the Administrators group.
    admins.GrantSid(Sid(u"S-1-5-32-544"), 0x41, 0);
    open.SetDacl(admins.Get());
    EXPECT_TRUE(open.CheckTokenAccess(token, 0x40, granted));
    CloseHandle(token);

    // A thread that does not impersonate has no token to check.
    EXPECT_FALSE(open.CheckThreadAccess(1, granted));
    EXPECT_EQ(open.GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST(VSecurityDescriptorText, PrintsRightsAndAccountsOfThisComputer)
{
    VSecurityDescriptor d(kAccessControl);
    VAcl acl;
    // 0x1FF is the sum of the nine bits in the table, so every name is printed. The zero mask for
    // Everyone prints as an empty rights field and still keeps its line.
    acl.GrantSid(VGetAdministratorSid(), 0x1FF, 0);
    acl.GrantSid(Sid(u"S-1-1-0"), 0, 0);
    acl.DenySid(Sid(u"S-1-5-32-545"), 0x4);
    d.SetDacl(acl.Get());
    VStringArray lines;
    // Starts with a message number other than 0, so the check for 0 proves that ToText resets it
    // on success.
    VReportMessageParams error(1);
    d.ToText(lines, error);
    EXPECT_EQ(error.GetMessageId(), 0u);
    EXPECT_EQ(Lines(lines), (std::vector<VUnicodeString> {
                                VUnicodeString(u"BUILTIN\\Users,deny,sftp"),
                                VUnicodeString(u"localhost\\root,allow,login shell sftp scp portforward remoteforward "
                                               u"exec ftps https"),
                                VUnicodeString(u"Everyone,allow,"),
                            }));

    // Parsed back: this computer's accounts, denials first, owner and group completed.
    VSecurityDescriptor parsed(kAccessControl);
    // Keywords and right names ignore case, and both spellings of root mean one account: login and
    // shell (0x3) plus exec (0x20) end up in a single entry of 0x23.
    parsed.FromText(Array({u"Everyone,allow,", u"localhost\\root,ALLOW,Login Shell", u"root@localhost,allow,exec",
                           u"BUILTIN\\Users,deny,sftp", u"nobody,allow,scp"}),
                    error);
    EXPECT_EQ(error.GetMessageId(), 0u);
    // The lines name neither owner nor group. FromText fills in the administrator and the
    // Administrators group, without which an access check would fail.
    EXPECT_TRUE(VGetAdministratorSid().IsEqual(parsed.GetOwner()));
    EXPECT_TRUE(Sid(u"S-1-5-32-544").IsEqual(parsed.GetGroup()));
    parsed.ToText(lines, error);
    // The denial moves to the front although it was given fourth; the grants keep the order in
    // which their accounts first appeared.
    EXPECT_EQ(Lines(lines), (std::vector<VUnicodeString> {
                                VUnicodeString(u"BUILTIN\\Users,deny,sftp"),
                                VUnicodeString(u"Everyone,allow,"),
                                VUnicodeString(u"localhost\\root,allow,login shell exec"),
                                VUnicodeString(u"localhost\\nobody,allow,scp"),
                            }));
}

TEST(VSecurityDescriptorText, RejectsAndListsWhatItCannotResolve)
{
    VSecurityDescriptor d(kAccessControl);
    VReportMessageParams error;
    // Only the first line is valid. The others fail on a double space between two rights, a
    // missing field, an unknown keyword, an unknown account and an unknown right.
    d.FromText(Array({u"root,allow,login", u"root,ALLOW,Login  Shell", u"root,allow", u"root,permit,login",
                      u"no-such-account-x,allow,login", u"root,allow,fly"}),
               error);
    EXPECT_EQ(error.GetMessageId(), static_cast<DWORD>(MSG_INVALID_SECURITY_TEXT));
    // All rejected lines share one message parameter, each in quotes and separated by commas, in
    // their original spelling and order.
    ASSERT_EQ(error.GetStrings().GetCount(), 1u);
    EXPECT_EQ(error.GetStrings()[0], VUnicodeString(u"\"root,ALLOW,Login  Shell\",\"root,allow\",\"root,permit,login\","
                                                    u"\"no-such-account-x,allow,login\",\"root,allow,fly\""));
    // A rejected line does not cancel the rest: the valid one has still become an entry.
    EXPECT_EQ(Entries(d.GetDacl()).size(), 1u);

    // An empty text gives a present, empty DACL: not the same as no DACL.
    VSecurityDescriptor emptyText(kAccessControl);
    // The error object still holds the message from the call above, so the 0 that follows shows
    // that a successful parse clears it.
    emptyText.FromText(VStringArray(), error);
    EXPECT_EQ(error.GetMessageId(), 0u);
    ASSERT_NE(emptyText.GetDacl(), nullptr);
    EXPECT_EQ(Entries(emptyText.GetDacl()).size(), 0u);
    VSecurityDescriptor noDacl(kAccessControl);
    VStringArray lines;
    noDacl.ToText(lines, error);
    EXPECT_EQ(lines.GetCount(), 0u);

    // A SID nobody can name prints as its string form and is listed.
    VSecurityDescriptor unknown(kAccessControl);
    VAcl acl;
    acl.GrantSid(Sid(u"S-1-5-21-9-9-9-1234"), 1, 0);
    unknown.SetDacl(acl.Get());
    unknown.ToText(lines, error);
    EXPECT_EQ(Lines(lines), std::vector<VUnicodeString> {VUnicodeString(u"S-1-5-21-9-9-9-1234,allow,login")});
    // The line is printed all the same, so no entry is lost. The message lists just the SID, not
    // the whole line.
    EXPECT_EQ(error.GetMessageId(), static_cast<DWORD>(MSG_INVALID_SECURITY_TEXT));
    EXPECT_EQ(error.GetStrings()[0], VUnicodeString(u"\"S-1-5-21-9-9-9-1234\""));
}

TEST(VSecurityDescriptorText, ResolverNamesTheUserDatabasesAccounts)
{
    // The descriptor receives only the address, so the resolver is declared first and is destroyed
    // after it.
    Resolver resolver;
    VSecurityDescriptor d(kAccessControl, &resolver);
    VReportMessageParams error;
    d.FromText(Array({u"alice@db,allow,shell"}), error);
    EXPECT_EQ(error.GetMessageId(), 0u);
    VAcl acl(d.GetDacl());
    // The resolver answers SidOmitted for this SID, so its entry vanishes from the text without an
    // error, unlike a SID that is unknown. The entry itself stays in the DACL.
    acl.GrantSid(Sid(u"S-1-5-21-7-7-7"), 1, 0);
    d.SetDacl(acl.Get());
    VStringArray lines;
    d.ToText(lines, error);
    EXPECT_EQ(error.GetMessageId(), 0u);
    EXPECT_EQ(Lines(lines), std::vector<VUnicodeString> {VUnicodeString(u"alice@db,allow,shell")});
}

// Two digits make a byte: revision, number of sub-authorities, six bytes of authority, then four
// bytes for each sub-authority with the lowest first. So 12000000 reads as 0x12, which is 18, and
// 20020000 as 0x220, which is 544. The digits' total must be 16 plus 8 for each sub-authority.
TEST(VSid, FromItsStoredBytesInHexadecimal)
{
    const struct
    {
        const char16_t* text;
        const char16_t* sid;
    } cases[] = {
        {u"010100000000000512000000", u"S-1-5-18"},
        {u"01020000000000052000000020020000", u"S-1-5-32-544"},
        {u"0101000000000005fF000000", u"S-1-5-255"},
        // Too few digits, a count that does not match the length, a digit that is none, white space.
        {u"0101000000000005120000", nullptr},
        {u"01010000000000051200000000", nullptr},
        {u"010200000000000512000000", nullptr},
        {u"01010000000000051200000g", nullptr},
        {u"01010000000000051200000 0", nullptr},
        {u"", nullptr},
    };
    for (const auto& test : cases)
    {
        VSid sid;
        // Starts with a valid SID, so the empty text expected after a failure proves that the old
        // value is cleared and not kept.
        sid.Set(Sid(u"S-1-1-0"));
        const std::u16string text(test.text);
        // The text's length is printed on failure to show which case it was.
        EXPECT_EQ(sid.SetFromHexText(text.c_str(), text.size()), test.sid != nullptr) << text.size();
        EXPECT_EQ(std::u16string(VSidToString(sid)), std::u16string(test.sid != nullptr ? test.sid : u"")) << text.size();
    }
}

TEST(VLsaSidLookup, EachResultGivesItsAccountAndDomainApart)
{
    const VSid root = VGetAdministratorSid();
    const VSid unknown = Sid(u"S-1-5-21-7-8-9-1000");
    const VSid builtin = Sid(u"S-1-5-32-544");
    const VSid everyone = Sid(u"S-1-1-0");
    // The order of calls matters: add all SIDs, call Lookup once, then step with GetNext, which
    // returns the results in the order of adding.
    VLsaSidLookup lookup;
    for (const VSid* sid : {&root, &builtin, &everyone, &unknown})
        lookup.Sids().Add(*sid);
    ASSERT_TRUE(lookup.Lookup());
    const std::u16string machine(VGetAccountDomainName());
    // The table below keeps plain pointers into this string and into machine, so both must stay
    // alive and unchanged while it is used.
    const std::u16string rootName = machine + u"\\root";
    const struct
    {
        const char16_t* display;
        bool named;
        const char16_t* account;
        bool hasDomain;
        const char16_t* domain;
        bool inAccountDomain;
    } expected[] = {
        {rootName.c_str(), true, u"root", true, machine.c_str(), true},
        {u"BUILTIN\\Administrators", true, u"Administrators", true, u"BUILTIN", false},
        {u"Everyone", true, u"Everyone", false, u"", false},
        {u"S-1-5-21-7-8-9-1000", false, u"S-1-5-21-7-8-9-1000", false, u"", false},
    };
    for (const auto& want : expected)
    {
        VUnicodeString display;
        PSID sid = nullptr;
        SID_NAME_USE use = SidTypeUnknown;
        // GetAccountName and GetDomain take no index: they answer for the entry that GetNext has
        // just returned.
        ASSERT_TRUE(lookup.GetNext(display, sid, use));
        EXPECT_EQ(std::u16string(display), want.display);
        VUnicodeString account;
        // For an unknown SID the call returns false but still writes the SID's string form as the
        // account.
        EXPECT_EQ(lookup.GetAccountName(account), want.named) << std::u16string(want.display).size();
        EXPECT_EQ(std::u16string(account), want.account);
        VUnicodeString domain;
        PSID domainSid = nullptr;
        EXPECT_EQ(lookup.GetDomain(domain, domainSid), want.hasDomain) << std::u16string(want.display).size();
        EXPECT_EQ(std::u16string(domain), want.domain);
        // Starts as true so that the three SIDs from outside the account domain show that the
        // function really writes false.
        bool inDomain = true;
        ASSERT_TRUE(VIsSidInAccountDomain(sid, inDomain));
        EXPECT_EQ(inDomain, want.inAccountDomain) << std::u16string(want.display).size();
    }
}
