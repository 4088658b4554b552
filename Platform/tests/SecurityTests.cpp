/*
 * Checks a Windows-style security API on Linux, from single SIDs up to the identity a thread uses
 * to open files. The tests build on each other: SIDs go into access control entries, entries into
 * ACLs, ACLs into descriptors, and descriptors are weighed against tokens by AccessCheck.
 * Descriptor supplies the objects to be judged, NobodyToken the unprivileged caller, and Check
 * gathers everything one access check returns. Failure cases read GetLastError right after the
 * failing call, since a later call may replace the code. The process token and impersonation tests
 * rely on running as root.
 */
#include "Accounts.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <future>
#include <thread>
#include <algorithm>
#include <unistd.h>
#include <vector>

using Platform::MakeSid;
using Platform::SidBytes;
using Platform::SidPtr;

namespace
{
// The usual uid of the unprivileged "nobody" user on Linux. The impersonation test needs an
// identity that is neither root nor the owner of the folder it creates.
constexpr uid_t kNobody = 65534;

// Copies the text into a string before LocalFree releases the converter's buffer. A failed
// conversion gives "<invalid>", which equals no expected SID, so the comparison in the calling
// test fails visibly.
std::u16string SidString(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return u"<invalid>";
    std::u16string result(text);
    LocalFree(text);
    return result;
}

// An absolute descriptor over buffers the test owns.
struct Descriptor
{
    // Holds pointers to the acl, owner and group buffers below rather than copies of them. A
    // copied Descriptor would therefore still point into the object it was copied from.
    SECURITY_DESCRIPTOR sd {};
    BYTE acl[256] {};
    SidBytes owner = MakeSid(5, {32, 544});
    SidBytes group = MakeSid(5, {18});

    // Passing false leaves the owner and group unset, which DaclRules uses to get a descriptor
    // that AccessCheck refuses to judge.
    explicit Descriptor(bool withOwner = true)
    {
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        InitializeAcl(Acl(), sizeof acl, ACL_REVISION);
        if (withOwner)
        {
            SetSecurityDescriptorOwner(&sd, SidPtr(owner), FALSE);
            SetSecurityDescriptorGroup(&sd, SidPtr(group), FALSE);
        }
        // The DACL is marked present but has no entries yet, so it grants nothing until a test
        // adds some. That differs from having no DACL, which grants everything asked for.
        SetSecurityDescriptorDacl(&sd, TRUE, Acl(), FALSE);
    }
    PACL Acl() { return reinterpret_cast<PACL>(acl); }
};

// Callers pass a token fresh from new and later close the handle; none of them deletes the pointer
// itself.
HANDLE TokenHandle(Platform::Token* token)
{
    return Platform::KernelObject::MakeHandle(token);
}

// Uses 65534 as the user, the group and the only supplementary group. The caller must close the
// handle.
HANDLE NobodyToken()
{
    return TokenHandle(new Platform::Token(kNobody, kNobody, {kNobody}));
}

// Keeps two kinds of failure apart. If called is false the check could not be made at all; if
// called is true and status is false, the check was made and access was refused. The error code
// has meaning only in those two cases.
struct CheckResult
{
    BOOL called;
    BOOL status;
    DWORD granted;
    DWORD error;
};

CheckResult Check(PSECURITY_DESCRIPTOR sd, HANDLE token, DWORD desired)
{
    // An all-zero mapping gives generic rights no specific bits to turn into, so tests ask for
    // specific bits. DaclRules passes GENERIC_READ on purpose to see it refused.
    GENERIC_MAPPING mapping {};
    BYTE privileges[1044];
    DWORD length = sizeof privileges;
    // Zeroed so that granted and status read as nothing granted if the call fails before writing
    // them.
    CheckResult r {};
    r.called = AccessCheck(sd, token, desired, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges), &length,
                           &r.granted, &r.status);
    r.error = GetLastError();
    return r;
}
}

TEST(Sids, StringFormRoundTripsAndRejectsMalformedText)
{
    // The edge values are an authority above 32 bits, which is written in hexadecimal, and
    // 4294967295, the largest subauthority.
    for (const char16_t* text : {u"S-1-5-18", u"S-1-1-0", u"S-1-5-21-1-2-3-500", u"S-1-5-32-544",
                                 u"S-1-0x123456789ABC-7", u"S-1-5-21-4294967295-0-1"})
    {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(text, &sid)) << std::string(text, text + 3);
        EXPECT_EQ(SidString(sid), std::u16string(text));
        LocalFree(sid);
    }
    // In order: no authority, a wrong revision, a wrong prefix, a missing number after the dash, a
    // subauthority one past the 32-bit limit, a negative one, and 16 subauthorities where a SID
    // may have at most 15.
    for (const char16_t* text : {u"S-1", u"S-2-5-18", u"X-1-5", u"S-1-5-", u"S-1-5-4294967296", u"S-1-5--3",
                                 u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"})
    {
        PSID sid = nullptr;
        EXPECT_FALSE(ConvertStringSidToSidW(text, &sid));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    }
}

TEST(Sids, WindowsLayoutAndEquality)
{
    const SidBytes admins = MakeSid(5, {32, 544});
    // Revision 1, two subauthorities, then the authority 5 as six bytes with the highest first.
    // The subauthorities are stored lowest byte first: 0x20 is 32, and 0x20, 2 is 0x220, or 544.
    // The size is 8 + 2 * 4 = 16 bytes.
    const std::vector<BYTE> expected = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
    EXPECT_EQ(admins, expected);
    EXPECT_EQ(GetLengthSid(SidPtr(admins)), 16u);

    PSID allocated = nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // The count of 2 means only 32 and 544 are used; the six zeros just fill the fixed parameter
    // list.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &allocated));
    EXPECT_TRUE(EqualSid(allocated, SidPtr(admins)));
    *GetSidSubAuthority(allocated, 1) = 545;
    EXPECT_FALSE(EqualSid(allocated, SidPtr(admins)));
    BYTE small[8];
    // Eight bytes hold only the fixed part of a SID, while this one needs 16.
    EXPECT_FALSE(CopySid(sizeof small, small, allocated));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    FreeSid(allocated);
}

TEST(Acls, EntriesKeepTheWindowsLayoutAndOrder)
{
    BYTE buffer[80];
    auto* acl = reinterpret_cast<PACL>(buffer);
    // 28 bytes fit exactly one entry: 8 for the ACL header, then 4 for the entry header, 4 for the
    // mask and 12 for a SID with one subauthority.
    ASSERT_TRUE(InitializeAcl(acl, 28, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 1, SidPtr(MakeSid(1, {0}))));
    // The ACL header reads revision 2, size 28, one entry. The entry follows with type 0
    // (allowed), no flags, size 20 and mask 1, and then the SID S-1-1-0.
    const std::vector<BYTE> expected = {2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, 1, 0, 0, 0,
                                        1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 28), expected);
    // The ACL is full.
    EXPECT_FALSE(AddAccessDeniedAce(acl, ACL_REVISION, 2, SidPtr(MakeSid(1, {0}))));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // Initializing again drops the earlier entry and lets the ACL use the whole buffer.
    ASSERT_TRUE(InitializeAcl(acl, 80, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 1, SidPtr(MakeSid(5, {18}))));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 3, SidPtr(MakeSid(5, {11}))));
    // A denied entry put in front of both.
    BYTE denied[8 + 12] = {ACCESS_DENIED_ACE_TYPE, 0, 20, 0, 4, 0, 0, 0};
    const SidBytes everyone = MakeSid(1, {0});
    // The SID starts after the 4-byte entry header and the 4-byte mask. In the initializer, 20 is
    // the entry's size and 4 its mask.
    std::memcpy(denied + 8, everyone.data(), everyone.size());
    // Index 0 inserts before the existing entries, and the last argument is the length in bytes of
    // the entries passed in.
    ASSERT_TRUE(AddAce(acl, ACL_REVISION, 0, denied, 20));
    ACL_SIZE_INFORMATION info {};
    ASSERT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(info.AceCount, 3u);
    EXPECT_EQ(info.AclBytesInUse, 8u + 20u + 20u + 20u);
    // 68 of the 80 bytes are in use, leaving 12, too few for another entry of 20.
    EXPECT_EQ(info.AclBytesFree, sizeof buffer - info.AclBytesInUse);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, 0, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_DENIED_ACE_TYPE);
    // Removing the entry with mask 1 moves the one with mask 3 from index 2 to index 1, so index 2
    // no longer exists.
    ASSERT_TRUE(DeleteAce(acl, 1));
    ASSERT_TRUE(GetAce(acl, 1, &ace));
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 3u);
    EXPECT_FALSE(GetAce(acl, 2, &ace));
    EXPECT_TRUE(IsValidAcl(acl));
}

TEST(Descriptors, SelfRelativeFormRoundTrips)
{
    Descriptor d;
    AddAccessAllowedAceEx(d.Acl(), ACL_REVISION, CONTAINER_INHERIT_ACE, 0x20019, SidPtr(MakeSid(1, {0})));
    AddAccessDeniedAce(d.Acl(), ACL_REVISION, 2, SidPtr(MakeSid(5, {11})));
    DWORD length = 0;
    // The first call has no buffer and fails, but it stores the needed size in length for the
    // second call.
    EXPECT_FALSE(MakeSelfRelativeSD(&d.sd, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> blob(length);
    ASSERT_TRUE(MakeSelfRelativeSD(&d.sd, blob.data(), &length));
    EXPECT_EQ(length, GetSecurityDescriptorLength(blob.data()));
    // Header, then the DACL, the owner and the group.
    SECURITY_DESCRIPTOR_RELATIVE header;
    std::memcpy(&header, blob.data(), sizeof header);
    EXPECT_EQ(header.Control, SE_SELF_RELATIVE | SE_DACL_PRESENT);
    EXPECT_EQ(header.Sacl, 0u);
    EXPECT_EQ(header.Dacl, 20u);
    // Offsets count from the start of the blob. The DACL takes its full AclSize of 256 bytes, not
    // just the part in use, so the owner is at 20 + 256 = 276. The owner S-1-5-32-544 takes 16
    // bytes, which puts the group at 292.
    EXPECT_EQ(header.Owner, 20u + d.Acl()->AclSize);
    EXPECT_EQ(header.Group, header.Owner + 16u);
    EXPECT_TRUE(IsValidSecurityDescriptor(blob.data()));
    EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(blob.data(), length, OWNER_SECURITY_INFORMATION));
    // The group comes last, so a length 4 bytes short cuts off its only subauthority.
    EXPECT_FALSE(RtlValidRelativeSecurityDescriptor(blob.data(), length - 4, 0));

    // The sizes stand for the descriptor, DACL, SACL, owner and group, in that order. The failing
    // call fills them in for the buffers allocated below.
    DWORD sizes[5] = {};
    EXPECT_FALSE(MakeAbsoluteSD(blob.data(), nullptr, &sizes[0], nullptr, &sizes[1], nullptr, &sizes[2], nullptr,
                                &sizes[3], nullptr, &sizes[4]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(sizes[2], 0u);
    SECURITY_DESCRIPTOR absolute;
    std::vector<BYTE> dacl(sizes[1]), owner(sizes[3]), group(sizes[4]);
    ASSERT_TRUE(MakeAbsoluteSD(blob.data(), &absolute, &sizes[0], reinterpret_cast<PACL>(dacl.data()), &sizes[1],
                               nullptr, &sizes[2], owner.data(), &sizes[3], group.data(), &sizes[4]));
    std::vector<BYTE> again(length);
    ASSERT_TRUE(MakeSelfRelativeSD(&absolute, again.data(), &length));
    // Equal bytes after going to absolute form and back show that no entry, flag or SID was lost
    // on the way.
    EXPECT_EQ(again, blob);
}

TEST(Descriptors, SettersRefuseASelfRelativeDescriptor)
{
    Descriptor d;
    DWORD length = 0;
    MakeSelfRelativeSD(&d.sd, nullptr, &length);
    std::vector<BYTE> blob(length);
    ASSERT_TRUE(MakeSelfRelativeSD(&d.sd, blob.data(), &length));
    // A self-relative descriptor stores offsets where the absolute form stores pointers, so a
    // setter cannot put a caller's pointer into it.
    EXPECT_FALSE(SetSecurityDescriptorOwner(blob.data(), nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

TEST(AccessCheck, DaclRules)
{
    HANDLE nobody = NobodyToken();
    // The same SID that stands for the user of the nobody token, so entries made with it match
    // that token.
    const SidBytes nobodySid = Platform::Accounts::UserSid(kNobody);
    const SidBytes everyone = MakeSid(1, {0});

    Descriptor nullDacl;
    SetSecurityDescriptorDacl(&nullDacl.sd, FALSE, nullptr, FALSE);
    CheckResult r = Check(&nullDacl.sd, nobody, 0x7);
    EXPECT_TRUE(r.called && r.status);
    EXPECT_EQ(r.granted, 0x7u);

    Descriptor empty;
    // The call itself succeeds here; the refusal shows only in status and the error code.
    r = Check(&empty.sd, nobody, 0x1);
    EXPECT_TRUE(r.called);
    EXPECT_FALSE(r.status);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A denial ahead of the grant wins; a grant ahead of the denial keeps its bits.
    Descriptor denyFirst;
    AddAccessDeniedAce(denyFirst.Acl(), ACL_REVISION, 0x2, SidPtr(nobodySid));
    AddAccessAllowedAce(denyFirst.Acl(), ACL_REVISION, 0x3, SidPtr(everyone));
    EXPECT_FALSE(Check(&denyFirst.sd, nobody, 0x3).status);
    r = Check(&denyFirst.sd, nobody, 0x1);
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.granted, 0x1u);
    // MAXIMUM_ALLOWED asks for whatever the DACL permits: 0x3 is allowed, 0x2 was denied before
    // it, and 0x1 remains.
    r = Check(&denyFirst.sd, nobody, MAXIMUM_ALLOWED);
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.granted, 0x1u);

    Descriptor allowFirst;
    AddAccessAllowedAce(allowFirst.Acl(), ACL_REVISION, 0x3, SidPtr(everyone));
    AddAccessDeniedAce(allowFirst.Acl(), ACL_REVISION, 0x2, SidPtr(nobodySid));
    EXPECT_TRUE(Check(&allowFirst.sd, nobody, 0x3).status);

    // Entries for other accounts and inherit-only entries do not count.
    Descriptor others;
    AddAccessAllowedAce(others.Acl(), ACL_REVISION, 0x1, SidPtr(MakeSid(5, {32, 544})));
    AddAccessAllowedAceEx(others.Acl(), ACL_REVISION, INHERIT_ONLY_ACE | CONTAINER_INHERIT_ACE, 0x1, SidPtr(everyone));
    EXPECT_FALSE(Check(&others.sd, nobody, 0x1).status);

    // No owner or group: the check cannot be made.
    Descriptor unowned(false);
    AddAccessAllowedAce(unowned.Acl(), ACL_REVISION, 0x1, SidPtr(everyone));
    r = Check(&unowned.sd, nobody, 0x1);
    EXPECT_FALSE(r.called);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));

    // Generic bits need a mapping.
    r = Check(&allowFirst.sd, nobody, GENERIC_READ);
    EXPECT_FALSE(r.called);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_GENERIC_NOT_MAPPED));
    CloseHandle(nobody);
}

TEST(AccessCheck, OwnerMayAlwaysReadAndChangeTheDacl)
{
    HANDLE nobody = NobodyToken();
    Descriptor d;
    const SidBytes owner = Platform::Accounts::UserSid(kNobody);
    SetSecurityDescriptorOwner(&d.sd, SidPtr(owner), FALSE);
    // The DACL is empty, so these two rights can come only from owning the object. DELETE is not
    // among them and stays refused.
    const CheckResult r = Check(&d.sd, nobody, READ_CONTROL | WRITE_DAC);
    EXPECT_TRUE(r.status);
    EXPECT_FALSE(Check(&d.sd, nobody, DELETE).status);
    CloseHandle(nobody);
}

TEST(Tokens, ProcessTokenOfRootIsLocalSystemWithAdministrators)
{
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD length = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(length);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), length, &length));
    EXPECT_EQ(SidString(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid), u"S-1-5-18");

    // The failing call replaces the old value of length with the size needed for the group list.
    ASSERT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &length));
    buffer.resize(length);
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), length, &length));
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    std::vector<std::u16string> names;
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        names.push_back(SidString(groups->Groups[i].Sid));
    // These are Everyone, Authenticated Users, Administrators and Users. The token may list
    // further groups, and the order does not matter.
    for (const char16_t* expected : {u"S-1-1-0", u"S-1-5-11", u"S-1-5-32-544", u"S-1-5-32-545"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end());
    CloseHandle(token);

    // This thread is not impersonating anyone, so it has no token of its own to open.
    HANDLE thread = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST(Tokens, PrivilegesSwitchAndRestore)
{
    LUID backup {};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &backup));
    EXPECT_EQ(backup.LowPart, 17u);
    LUID unknown {};
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &unknown));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));

    HANDLE token = TokenHandle(new Platform::Token(0, 0, {}, true));
    TOKEN_PRIVILEGES enable {1, {{backup, SE_PRIVILEGE_ENABLED}}};
    TOKEN_PRIVILEGES previous {};
    DWORD length = 0;
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &length));
    // AdjustTokenPrivileges also returns TRUE when the token lacks a privilege, so only the last
    // error tells full success from ERROR_NOT_ALL_ASSIGNED. The nobody token below shows the other
    // outcome.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(previous.PrivilegeCount, 1u);
    EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
    auto* object = Platform::KernelObject::FromHandleAs<Platform::Token>(token);
    EXPECT_TRUE(object->PrivilegeEnabled(17));
    // The saved state lists the backup privilege with attributes 0, so applying it switches the
    // privilege off again.
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr));
    EXPECT_FALSE(object->PrivilegeEnabled(17));
    object->Release();
    CloseHandle(token);

    HANDLE nobody = NobodyToken();
    ASSERT_TRUE(AdjustTokenPrivileges(nobody, FALSE, &enable, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    CloseHandle(nobody);
}

TEST(Tokens, ImpersonationChangesTheThreadsFileIdentityOnly)
{
    const std::string folder = std::string(getenv("DRAVIK_SYSTEM_ROOT")) + "/private";
    // Mode 0700 shuts out every uid but the owner and root. The folder must not exist beforehand,
    // or mkdir fails and the test stops.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/file";
    std::promise<void> started;
    int fromOtherThread = -1;
    // Must start before the impersonation, because a new Linux thread inherits the credentials of
    // the thread that creates it. The promise then holds it back until the impersonation is in
    // force.
    std::thread other([&] {
        started.get_future().wait();
        fromOtherThread = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    });
    HANDLE nobody = NobodyToken();
    ASSERT_TRUE(ImpersonateLoggedOnUser(nobody));
    HANDLE thread = nullptr;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    BYTE buffer[128];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(thread, TokenUser, buffer, sizeof buffer, &length));
    EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid,
                         SidPtr(Platform::Accounts::UserSid(kNobody))));
    CloseHandle(thread);
    EXPECT_EQ(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600), -1);
    EXPECT_EQ(errno, EACCES);
    // A thread that was already running keeps the process identity.
    started.set_value();
    // Joining also makes sure fromOtherThread has been written before it is read.
    other.join();
    EXPECT_GE(fromOtherThread, 0);
    close(fromOtherThread);

    ASSERT_TRUE(RevertToSelf());
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    // Opens without O_CREAT: the file is there because the other thread created it, and root can
    // reach it again.
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    close(fd);
    CloseHandle(nobody);
}
