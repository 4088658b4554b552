#include "Accounts.h"
#include "TestSystemRoot.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

using Platform::SidBytes;
using Platform::SidPtr;
namespace Accounts = Platform::Accounts;

namespace
{
constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

std::string NewFile(const char* name, mode_t mode)
{
    const std::string path = TestSystemRoot() + "/" + name;
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0);
    close(fd);
    chmod(path.c_str(), mode);
    return path;
}

// The DACL of a file as (SID, rights) pairs, in order.
std::vector<std::pair<SidBytes, ACCESS_MASK>> Entries(const std::string& path)
{
    const std::u16string wide = Utf8ToUtf16(path);
    DWORD needed = 0;
    GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    std::vector<std::pair<SidBytes, ACCESS_MASK>> entries;
    if (!GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed))
        return entries;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted);
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i)
    {
        LPVOID entry = nullptr;
        GetAce(dacl, i, &entry);
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        entries.emplace_back(SidBytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid)),
                             ace->Mask);
    }
    return entries;
}

bool Grants(const std::vector<std::pair<SidBytes, ACCESS_MASK>>& entries, const SidBytes& sid, ACCESS_MASK rights)
{
    for (const auto& [who, mask] : entries)
        if (who == sid)
            return (mask & rights) == rights;
    return false;
}

bool HasEntryFor(const std::vector<std::pair<SidBytes, ACCESS_MASK>>& entries, const SidBytes& sid)
{
    for (const auto& entry : entries)
        if (entry.first == sid)
            return true;
    return false;
}

// An ACL of allowed (and, with a negative mask, denied) entries.
struct Dacl
{
    BYTE buffer[512] {};
    explicit Dacl(std::initializer_list<std::pair<SidBytes, long long>> entries)
    {
        InitializeAcl(Acl(), sizeof buffer, ACL_REVISION);
        for (const auto& [sid, mask] : entries)
            if (mask < 0)
                AddAccessDeniedAce(Acl(), ACL_REVISION, static_cast<DWORD>(-mask), SidPtr(sid));
            else
                AddAccessAllowedAce(Acl(), ACL_REVISION, static_cast<DWORD>(mask), SidPtr(sid));
    }
    PACL Acl() { return reinterpret_cast<PACL>(buffer); }
};

DWORD Protect(const std::string& path, Dacl& dacl, SECURITY_INFORMATION extra = 0, PSID owner = nullptr,
              PSID group = nullptr)
{
    std::u16string wide = Utf8ToUtf16(path);
    return SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | extra, owner, group,
                                 dacl.Acl(), nullptr);
}

bool HasAccessAcl(const std::string& path)
{
    return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}
}

TEST(FileSecurity, PosixAclEntriesAppearUnderTheirMask)
{
    const std::string path = NewFile("acl-read", 0640);
    const SidBytes nobody = Accounts::UserSid(kNobody);
    const SidBytes daemonGroup = Accounts::GroupSid(kDaemon);
    EXPECT_FALSE(HasEntryFor(Entries(path), nobody));

    ASSERT_EQ(std::system(("setfacl -m u:nobody:rw,g:daemon:r '" + path + "'").c_str()), 0);
    auto entries = Entries(path);
    EXPECT_TRUE(Grants(entries, nobody, FILE_GENERIC_READ | FILE_GENERIC_WRITE));
    EXPECT_TRUE(Grants(entries, daemonGroup, FILE_GENERIC_READ));
    EXPECT_TRUE(Grants(entries, Accounts::UserSid(getuid()), FILE_GENERIC_READ | WRITE_DAC));

    // The mask limits the named entries: read only, then nothing at all.
    ASSERT_EQ(std::system(("setfacl -m m::r '" + path + "'").c_str()), 0);
    entries = Entries(path);
    EXPECT_TRUE(Grants(entries, nobody, FILE_GENERIC_READ));
    EXPECT_FALSE(Grants(entries, nobody, FILE_GENERIC_WRITE));
    ASSERT_EQ(std::system(("setfacl -m m::- '" + path + "'").c_str()), 0);
    entries = Entries(path);
    EXPECT_FALSE(HasEntryFor(entries, nobody));
    EXPECT_FALSE(HasEntryFor(entries, daemonGroup));
}

TEST(FileSecurity, ProtectedFilesBelongToRootOrTheOneAccountGranted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    const SidBytes system = Accounts::LocalSystemSid();
    const SidBytes admins = Accounts::AdministratorsSid();
    const SidBytes nobody = Accounts::UserSid(kNobody);
    struct Case
    {
        const char* name;
        Dacl dacl;
        uid_t owner;
        mode_t mode;
    };
    Case cases[] = {
        {"system-only", Dacl {{system, FILE_ALL_ACCESS}, {admins, FILE_ALL_ACCESS}}, 0, 0600},
        {"service-account", Dacl {{system, FILE_ALL_ACCESS}, {admins, FILE_ALL_ACCESS}, {nobody, FILE_ALL_ACCESS}},
         kNobody, 0600},
        {"world-readable", Dacl {{system, FILE_ALL_ACCESS}, {Accounts::EveryoneSid(), FILE_GENERIC_READ}}, 0, 0644},
        // SYSTEM is one of Everyone: a denied write takes the write from root's bits too.
        {"denied-everyone", Dacl {{Accounts::EveryoneSid(), -static_cast<long long>(FILE_GENERIC_WRITE)},
                                  {system, FILE_ALL_ACCESS}},
         0, 0400},
    };
    for (Case& c : cases)
    {
        // Made by another account, open to everybody, with an ACL entry of its own.
        const std::string path = NewFile(c.name, 0666);
        ASSERT_EQ(chown(path.c_str(), kDaemon, kDaemon), 0);
        ASSERT_EQ(std::system(("setfacl -m u:nobody:rw '" + path + "'").c_str()), 0);
        ASSERT_EQ(Protect(path, c.dacl), static_cast<DWORD>(ERROR_SUCCESS)) << c.name;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.owner) << c.name;
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
        EXPECT_FALSE(HasAccessAcl(path)) << c.name;
    }
    // A file protected for root reads back with the administrator's entry only.
    const auto entries = Entries(TestSystemRoot() + "/system-only");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, Accounts::UserSid(0));
}

TEST(FileSecurity, WhatTheBitsCannotHoldIsRefusedAndLinksAreNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    const SidBytes system = Accounts::LocalSystemSid();
    const std::string path = NewFile("two-accounts", 0644);
    Dacl twoAccounts {{system, FILE_ALL_ACCESS}, {Accounts::UserSid(kNobody), FILE_ALL_ACCESS},
                      {Accounts::UserSid(kDaemon), FILE_GENERIC_READ}};
    EXPECT_EQ(Protect(path, twoAccounts), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // An explicit owner and group of Administrators make the file root's.
    const std::string owned = NewFile("explicit-owner", 0644);
    ASSERT_EQ(chown(owned.c_str(), kNobody, kNobody), 0);
    SidBytes admins = Accounts::AdministratorsSid();
    Dacl adminsOnly {{system, FILE_ALL_ACCESS}, {admins, FILE_ALL_ACCESS}};
    EXPECT_EQ(Protect(owned, adminsOnly, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, SidPtr(admins),
                      SidPtr(admins)),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(stat(owned.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(Protect(owned, adminsOnly, OWNER_SECURITY_INFORMATION, SidPtr(Accounts::EveryoneSid())),
              static_cast<DWORD>(ERROR_INVALID_OWNER));

    const std::string link = TestSystemRoot() + "/link-to-protected";
    unlink(link.c_str());
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_NE(Protect(link, adminsOnly), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}
