// File-transfer attributes: the layouts of versions 3 to 6 byte for byte, refusal of malformed blocks, and stat
// and set on a real file of the test's system root.

#include "IO/VPacket.h"
#include "SSH2/SSHBuffer.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/SftpAttrib.h"
#include "TestSystemRoot.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using SSH2::SftpAttrib;
using Bytes = std::string;

Bytes BytesOf(const SSH2::SSHBuffer& buffer)
{
    return Bytes(reinterpret_cast<const char*>(buffer.GetDataPointer()), buffer.GetDataLength());
}

Bytes Encode(const SftpAttrib& attrib)
{
    auto* out = new VPacket();
    attrib.PutPacket(out, 0xFFFFFFFF, 0xFFFFFFFF);
    out->Rewind();
    Bytes bytes;
    out->GetStdString(&bytes, PacketRaw, out->GetLength());
    out->Release();
    return bytes;
}

bool Decode(SftpAttrib& attrib, const Bytes& bytes)
{
    auto* packet = new SSH2::SSHPacket(bytes.size(), true);
    packet->AppendBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    packet->Seal();
    const bool ok = attrib.GetPacket(packet);
    packet->Release();
    return ok;
}

std::string UserName()
{
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "";
}

// One block of each version with every field that version has, written out field by field as its published
// layout orders them.
struct Layout
{
    DWORD version;
    Bytes bytes;
};

std::vector<Layout> Layouts()
{
    std::vector<Layout> layouts;
    {
        SSH2::SSHBuffer b;  // flags, size, uid gid, permissions, atime mtime (uint32), extended pairs
        b.AppendUint32(0x8000000F);
        b.AppendUint64(0x123456789);
        b.AppendUint32(1000);
        b.AppendUint32(100);
        b.AppendUint32(0100644);
        b.AppendUint32(1700000000);
        b.AppendUint32(1700000001);
        b.AppendUint32(1);
        b.AppendString(std::string_view("receipt@example.com"));
        b.AppendString(std::string_view("\x01\x02"));
        layouts.push_back({3, BytesOf(b)});
    }
    for (DWORD version : {4u, 5u})
    {
        SSH2::SSHBuffer b;  // flags, type, size, owner group, permissions, times with nanoseconds, ACL, [bits]
        b.AppendUint32(0x800001FD | (version == 5 ? 0x200 : 0));
        b.AppendByte(1);
        b.AppendUint64(42);
        b.AppendString(std::string_view("alice"));
        b.AppendString(std::string_view("staff"));
        b.AppendUint32(0640);
        for (std::uint64_t seconds : {1700000000ull, 1600000000ull, 1700000002ull})
        {
            b.AppendUint64(seconds);
            b.AppendUint32(123456789);
        }
        SSH2::SSHBuffer acl;
        acl.AppendUint32(1);
        acl.AppendUint32(0);
        acl.AppendUint32(0);
        acl.AppendUint32(0x1);
        acl.AppendString(std::string_view("EVERYONE@"));
        b.AppendString(acl.View());
        if (version == 5)
            b.AppendUint32(0x5);
        b.AppendUint32(0);
        layouts.push_back({version, BytesOf(b)});
    }
    {
        SSH2::SSHBuffer b;  // version 6 adds allocation size, change time, bits-valid, text hint, MIME type,
                            // link count and untranslated name, and ACL flags
        b.AppendUint32(0x0000FFFD);
        b.AppendByte(2);
        b.AppendUint64(4096);
        b.AppendUint64(8192);
        b.AppendString(std::string_view("alice"));
        b.AppendString(std::string_view("staff"));
        b.AppendUint32(0755);
        for (std::uint64_t seconds : {1ull, 2ull, 3ull, 4ull})
        {
            b.AppendUint64(seconds);
            b.AppendUint32(999999999);
        }
        SSH2::SSHBuffer acl;
        acl.AppendUint32(0);
        acl.AppendUint32(0);
        b.AppendString(acl.View());
        b.AppendUint32(0x4);
        b.AppendUint32(0x1F);
        b.AppendByte(1);
        b.AppendString(std::string_view("text/plain"));
        b.AppendUint32(3);
        b.AppendString(std::string_view("raw\xff"));
        layouts.push_back({6, BytesOf(b)});
    }
    return layouts;
}

TEST(SftpAttrib, EachVersionReadsAndWritesItsPublishedLayout)
{
    for (const Layout& layout : Layouts())
    {
        SCOPED_TRACE(layout.version);
        SftpAttrib attrib(layout.version);
        ASSERT_TRUE(Decode(attrib, layout.bytes));
        EXPECT_EQ(Encode(attrib), layout.bytes);
    }
}

TEST(SftpAttrib, FieldsReadFromEachVersion)
{
    const std::vector<Layout> layouts = Layouts();
    SftpAttrib v3(3);
    ASSERT_TRUE(Decode(v3, layouts[0].bytes));
    EXPECT_EQ(v3.GetSize(), 0x123456789u);
    EXPECT_EQ(v3.GetOwner().GetId(), 1000u);
    EXPECT_TRUE(v3.IsOwnerGroupValid());
    EXPECT_EQ(v3.GetModifyTime(), 1700000001u);
    ASSERT_TRUE(v3.HasExtensionData());
    EXPECT_EQ(v3.GetExtensions()[0].first, "receipt@example.com");

    SftpAttrib v5(5);
    ASSERT_TRUE(Decode(v5, layouts[2].bytes));
    EXPECT_EQ(v5.GetOwner().SmartGet(), u"alice");
    EXPECT_EQ(v5.GetModifyTimeExact().Nanoseconds, 123456789u);
    ASSERT_EQ(v5.GetAcl().size(), 1u);
    EXPECT_EQ(v5.GetAcl()[0].who, u"EVERYONE@");
    EXPECT_TRUE(v5.IsAttribBitsValid());
    EXPECT_EQ(v5.GetFileAttributesW(0), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);

    SftpAttrib v6(6);
    ASSERT_TRUE(Decode(v6, layouts[3].bytes));
    EXPECT_EQ(v6.GetType(), 2);
    EXPECT_EQ(v6.GetFileAttributesW(0), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(v6.IsLinkCountValid());
    EXPECT_EQ(v6.GetLinkCount(), 3u);
}

// Version 3 has no type field, so a known type always travels in the permission bits (clients tell folders
// from files by them).
TEST(SftpAttrib, VersionThreeCarriesTheTypeInThePermissions)
{
    WIN32_FIND_DATAW folder {};
    folder.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    SftpAttrib v3(3);
    v3 = folder;
    SSH2::SSHBuffer expected;
    expected.AppendUint32(0x0000000D);
    expected.AppendUint64(0);
    expected.AppendUint32(0040000);
    expected.AppendUint32(static_cast<DWORD>(-11644473600LL));
    expected.AppendUint32(static_cast<DWORD>(-11644473600LL));
    EXPECT_EQ(Encode(v3), BytesOf(expected));

    v3.SetPermissions(0100755);  // a stale type in the bits gives way to the record's type
    SftpAttrib decoded(3);
    ASSERT_TRUE(Decode(decoded, Encode(v3)));
    EXPECT_EQ(decoded.GetPermissions(), 0040755u);
}

TEST(SftpAttrib, MalformedBlocksAreRefused)
{
    // Every cut of every layout is short somewhere.
    for (const Layout& layout : Layouts())
        for (std::size_t length = 0; length < layout.bytes.size(); ++length)
        {
            SftpAttrib attrib(layout.version);
            EXPECT_FALSE(Decode(attrib, layout.bytes.substr(0, length))) << layout.version << " cut at " << length;
        }

    auto block = [](DWORD flags, std::initializer_list<DWORD> words, Bytes tail = {}) {
        SSH2::SSHBuffer b;
        b.AppendUint32(flags);
        for (DWORD word : words)
            b.AppendUint32(word);
        return BytesOf(b) + tail;
    };
    struct Case
    {
        const char* what;
        DWORD version;
        Bytes bytes;
    };
    const Case cases[] = {
        {"huge extension count", 3, block(0x80000000, {0xFFFFFFFF})},
        {"extension name longer than the block", 3, block(0x80000000, {1, 0x7FFFFFFF})},
        {"flag a version 3 block does not have", 3, block(0x10, {0, 0})},
        {"attribute bits before version 5", 4, block(0x200, {0x01000000})},
        {"huge ACE count", 4, block(0x40, {}, Bytes("\x01\x00\x00\x00\x08\x00\x00\x00\x01\x00\x00\x00\xFF\xFF\xFF\xFF", 16))},
        {"ACL string with bytes left over", 4,
         block(0x40, {}, Bytes("\x01\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00", 13))},
        {"owner that is not UTF-8", 4,
         block(0x80, {}, Bytes("\x01\x00\x00\x00\x01\xC3\x00\x00\x00\x00", 10))},
        {"nanoseconds of a second or more", 4,
         block(0x108, {}, Bytes("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x3B\x9A\xCA\x00", 13))},
    };
    for (const Case& c : cases)
    {
        SftpAttrib attrib(c.version);
        EXPECT_FALSE(Decode(attrib, c.bytes)) << c.what;
    }
}

class SftpAttribFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_path = u"C:\\" + Utf8ToUtf16(name);
        m_linux = TestSystemRoot() + "/drive_c/" + name;
        m_file = CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(m_file, INVALID_HANDLE_VALUE);
    }
    void TearDown() override { CloseHandle(m_file); }

    std::u16string m_path;
    std::string m_linux;
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

TEST_F(SftpAttribFile, SetStatAppliesSizePermissionsAndNanosecondTimes)
{
    SSH2::SSHBuffer b;
    b.AppendUint32(0x12D);  // size, permissions, access and modify time with nanoseconds
    b.AppendByte(1);
    b.AppendUint64(1000);
    b.AppendUint32(0600);
    b.AppendUint64(1600000000);
    b.AppendUint32(111);
    b.AppendUint64(1700000000);
    b.AppendUint32(987654321);
    SftpAttrib request(6);
    ASSERT_TRUE(Decode(request, BytesOf(b)));
    ASSERT_TRUE(request.SetStat(m_file, m_path.c_str())) << GetLastError();

    struct stat st;
    ASSERT_EQ(stat(m_linux.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_nsec, 111);

    SftpAttrib stat6(6);
    ASSERT_TRUE(stat6.GetStat(m_file, 0xFFFFFFFF, false));
    EXPECT_EQ(stat6.GetType(), 1);
    EXPECT_EQ(stat6.GetSize(), 1000u);
    EXPECT_EQ(stat6.GetPermissions() & 07777, 0600u);
    EXPECT_EQ(stat6.GetModifyTimeExact().Nanoseconds, 987654321u);
    EXPECT_EQ(stat6.GetLinkCount(), 1u);
    EXPECT_EQ(Utf16ToUtf8(stat6.GetOwner().SmartGet()), UserName());
    // The ACL made from the bits: the owner reads and writes, the group and everyone else get no data access.
    ASSERT_EQ(stat6.GetAcl().size(), 3u);
    EXPECT_EQ(stat6.GetAcl()[0].mask & 0x3, 0x3u);
    EXPECT_EQ(stat6.GetAcl()[2].mask & 0x3, 0u);

    SftpAttrib stat3(3);
    ASSERT_TRUE(stat3.GetStat(m_file, 0x8000000F, false));
    EXPECT_EQ(stat3.GetOwner().GetId(), getuid());
    EXPECT_EQ(stat3.GetModifyTime(), 1700000000u);
}

TEST_F(SftpAttribFile, ReadOnlyAttributeBitClearsAndRestoresWriting)
{
    SftpAttrib readOnly(5);
    readOnly.SetAttribBits(SSH2::SftpAttribBit::ReadOnly, SSH2::SftpAttribBit::ReadOnly);
    ASSERT_TRUE(readOnly.SetStat(m_file, m_path.c_str()));
    struct stat st;
    ASSERT_EQ(stat(m_linux.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);

    SftpAttrib writable(5);
    writable.SetAttribBits(0, SSH2::SftpAttribBit::ReadOnly);
    ASSERT_TRUE(writable.SetStat(m_file, m_path.c_str()));
    ASSERT_EQ(stat(m_linux.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);
}

TEST(SftpAttribSecurity, NamesWithoutAnAccountAreListedInOrder)
{
    const std::string user = UserName();
    SSH2::SSHBuffer b;
    b.AppendUint32(0xC0);
    b.AppendByte(1);
    b.AppendString(std::string_view("no-such-owner-x1"));
    b.AppendString(std::string_view(user));
    SSH2::SSHBuffer acl;
    acl.AppendUint32(2);
    for (const std::string& who : {std::string("OWNER@"), std::string("no-such-account-x2")})
    {
        acl.AppendUint32(0);
        acl.AppendUint32(0);
        acl.AppendUint32(0x3);
        acl.AppendString(std::string_view(who));
    }
    b.AppendString(acl.View());
    SftpAttrib attrib(5);
    ASSERT_TRUE(Decode(attrib, BytesOf(b)));
    SSH2::TranslationHelper helper;
    EXPECT_FALSE(attrib.SetupSecurityDescriptor(helper));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
    EXPECT_EQ(helper.GetUntranslated(), (std::vector<std::u16string> {u"no-such-owner-x1", u"no-such-account-x2"}));
    EXPECT_FALSE(attrib.HasSecurityDescriptor());
}

TEST(SftpAttribSecurity, KnownOwnerAndAclBecomeADescriptor)
{
    const std::string user = UserName();
    SSH2::SSHBuffer b;
    b.AppendUint32(0xC0);
    b.AppendByte(1);
    b.AppendString(std::string_view(user));
    b.AppendString(std::string_view(user));
    SSH2::SSHBuffer acl;
    acl.AppendUint32(1);
    acl.AppendUint32(0);
    acl.AppendUint32(0);
    acl.AppendUint32(0x3);
    acl.AppendString(std::string_view("OWNER@"));
    b.AppendString(acl.View());
    SftpAttrib attrib(4);
    ASSERT_TRUE(Decode(attrib, BytesOf(b)));
    SSH2::TranslationHelper helper;
    ASSERT_TRUE(attrib.SetupSecurityDescriptor(helper)) << GetLastError();
    ASSERT_TRUE(attrib.HasSecurityDescriptor());
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(attrib.GetSecurityDescriptor(), &owner, &defaulted));
    SSH2::SftpSecurityIdentifier id;
    id.Set(owner);
    EXPECT_EQ(Utf16ToUtf8(id.SmartGet()), user);
}
}
