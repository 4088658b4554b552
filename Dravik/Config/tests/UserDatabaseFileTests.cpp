#include "Config/UserDatabaseFile.h"
#include "ConfigSettingsMessages.h"
#include "ConfigTestText.h"
#include "TestSystemRoot.h"

#include "IO/VReportMessageParams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A database file of its own under the test's system root.
class UserDatabaseFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = std::filesystem::path(TestSystemRoot()) / "userdb" / info->name();
        std::filesystem::create_directories(m_folder);
        m_path = (m_folder / "userdb.txt").string();
    }

    VUnicodeString Path() const
    {
        return VUnicodeString(m_path.c_str());
    }

    void WriteFile(const std::string& text) const
    {
        std::ofstream(m_path, std::ios::binary) << text;
    }

    std::string ReadFile() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A new database on the file, read once.
    UserDatabaseFile* Open(bool expectRead = true)
    {
        auto* database = new UserDatabaseFile;
        database->SetFilename(Path());
        VReportMessageParams message;
        EXPECT_EQ(database->Read(message), expectRead);
        return database;
    }

    std::filesystem::path m_folder;
    std::string m_path;
};

constexpr char kUserSid[] = "S-1-1146246731-1-2-3-4";
constexpr char kOtherUserSid[] = "S-1-1146246731-1-2-3-5";
constexpr char kGroupSid[] = "S-1-1146246731-9-8-7-6";
} // namespace

TEST_F(UserDatabaseFileTest, WrittenUsersAndGroupsReadBackAlike)
{
    auto* database = new UserDatabaseFile;
    database->SetFilename(Path());
    VReportMessageParams message;

    auto* staff = new UserDatabaseGroup;
    ASSERT_TRUE(staff->SetName(u"Staff", &message));
    ASSERT_TRUE(staff->SetDescription(u"Everyone at the office", &message));
    ASSERT_TRUE(database->AddGroup(staff));
    auto* jane = new UserDatabaseUser;
    ASSERT_TRUE(jane->SetName(u"jane", &message));
    ASSERT_TRUE(jane->SetFullName(u"Jane Doe", &message));
    ASSERT_TRUE(jane->SetPassword(u"secret", &message));
    ASSERT_TRUE(database->AddUser(jane));
    auto* bob = new UserDatabaseUser;
    ASSERT_TRUE(bob->SetName(u"Bob", &message));
    ASSERT_TRUE(bob->SetPassword(u"hunter2", &message));
    ASSERT_TRUE(database->AddUser(bob));
    ASSERT_TRUE(database->AddGroupMember(u"STAFF", u"Jane"));
    EXPECT_TRUE(database->IsModified());

    ASSERT_TRUE(database->Write(message)) << Utf8(message.GetText());
    EXPECT_FALSE(database->IsModified());
    EXPECT_FALSE(database->HasFileChanged());
    const std::string text = ReadFile();
    EXPECT_EQ(text.substr(0, 15), "\xEF\xBB\xBF:Version 2\r\n");
    EXPECT_EQ(text.find("ALL_USERS"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(m_path).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    UserDatabaseFile* read = Open();
    UserDatabaseUser copy;
    ASSERT_TRUE(read->GetUser(u"JANE", copy));
    EXPECT_EQ(Utf8(copy.GetName()), "jane");
    EXPECT_EQ(Utf8(copy.GetDescription()), "Jane Doe");
    EXPECT_EQ(Utf8(copy.GetPasswordHash()), Utf8(jane->GetPasswordHash()));
    EXPECT_EQ(Utf8(copy.GetSidString()), Utf8(jane->GetSidString()));
    ASSERT_EQ(copy.GetGroupCount(), 2u);
    EXPECT_EQ(copy.GetGroupAt(0), read->GetAllUsersGroup());
    EXPECT_EQ(Utf8(copy.GetGroupAt(1)->GetName()), "Staff");
    EXPECT_EQ(Utf8(copy.GetGroupAt(1)->GetDescription()), "Everyone at the office");
    EXPECT_EQ(read->GetAllUsersGroup()->GetUserCount(), 2u);
    EXPECT_TRUE(read->VerifyPassword(u"bob", u"hunter2"));
    EXPECT_FALSE(read->VerifyPassword(u"bob", u"Hunter2"));
    EXPECT_FALSE(read->VerifyPassword(u"bob", u" "));
    EXPECT_FALSE(read->IsModified());
    read->Release();
    database->Release();
}

TEST_F(UserDatabaseFileTest, ReadingToleratesOldAndBrokenLines)
{
    std::string lines;
    lines += std::string("   alice:abc:") + kUserSid + "::Alice A:" + kGroupSid + "," + kOtherUserSid + ",S-1-5-99:\r\n";
    lines += std::string("carol::") + kOtherUserSid + ":u:no hash::\n";
    lines += std::string("dave:abc:S-1-x:u:bad sid::\r");
    lines += std::string("erin:abc:") + kOtherUserSid + ":u:six fields\r\n";
    lines += std::string("frank:abc:") + kOtherUserSid + ":u:eight:fields::\r\n";
    lines += std::string("ops::") + kGroupSid + ":G:Operators::\r\n";
    lines += std::string("x:abc:") + kOtherUserSid + ":z:unknown type::\r\n";
    WriteFile(lines);

    UserDatabaseFile* database = Open();
    EXPECT_TRUE(database->UserExists(u"alice"));
    EXPECT_TRUE(database->GroupExists(u"OPS"));
    for (const WCHAR* name : {u"carol", u"dave", u"erin", u"frank", u"x"})
        EXPECT_FALSE(database->EntityExists(name)) << Utf8(name);
    UserDatabaseUser alice;
    ASSERT_TRUE(database->GetUser(u"alice", alice));
    ASSERT_EQ(alice.GetGroupCount(), 2u);
    EXPECT_EQ(Utf8(alice.GetGroupAt(1)->GetName()), "ops");
    database->Release();
}

TEST_F(UserDatabaseFileTest, HandEditedNamesSplitBetweenReadBlocksStayWhole)
{
    // A file saved by an editor without a byte-order mark is read as UTF-8, 4096 bytes at a time. Each multi-byte
    // character of a name starts once a byte or more before a block's end, so that its other bytes come with the
    // next block.
    struct Case
    {
        const char* utf8;
        const WCHAR* utf16;
    };
    const Case cases[] = {{"\xC3\xBC", u"\u00FC"}, {"\xE4\xB8\xAD", u"\u4E2D"}, {"\xF0\xA0\x80\x8B", u"\U0002000B"}};
    constexpr size_t kBlock = 4096;
    for (const Case& c : cases)
        for (size_t split = 1; split < std::strlen(c.utf8); ++split)
        {
            // The padding line ends where the name's first character starts split bytes before the block's end.
            const std::string head = std::string("pad:abc:") + kOtherUserSid + ":u:";
            const std::string tail = "::\n";
            const size_t paddingLength = kBlock - split - 1;
            const std::string padding = head + std::string(paddingLength - head.size() - tail.size(), 'x') + tail;
            const std::string name = std::string("a") + c.utf8 + "b";
            WriteFile(padding + name + ":abc:" + kUserSid + ":u:" + c.utf8 + "::\n");
            ASSERT_EQ(padding.size() + 1 + split, kBlock);

            const std::u16string wideName = u"a" + std::u16string(c.utf16) + u"b";
            SCOPED_TRACE(name + " split after " + std::to_string(split));
            UserDatabaseFile* database = Open();
            UserDatabaseUser user;
            ASSERT_TRUE(database->GetUser(wideName.c_str(), user));
            EXPECT_EQ(std::u16string(user.GetName()), wideName);
            EXPECT_EQ(std::u16string(user.GetDescription()), std::u16string(c.utf16));
            EXPECT_TRUE(database->UserExists(u"pad"));
            database->Release();
        }
}

TEST_F(UserDatabaseFileTest, VersionLines)
{
    WriteFile(std::string(":vErSiOn 2\r\nbob:abc:") + kUserSid + ":u:::\r\n");
    UserDatabaseFile* accepted = Open();
    EXPECT_TRUE(accepted->UserExists(u"bob"));
    accepted->Release();

    WriteFile(std::string(":Version 3\r\nbob:abc:") + kUserSid + ":u:::\r\n");
    auto* refused = new UserDatabaseFile;
    refused->SetFilename(Path());
    VReportMessageParams message;
    EXPECT_FALSE(refused->Read(message));
    EXPECT_EQ(message.GetMessageId(), MSG_CONFIG_USER_DATABASE_VERSION);
    EXPECT_EQ(Utf8(message.GetStrings()[0]), "Version 3");
    EXPECT_FALSE(refused->UserExists(u"bob"));
    // Read once: no second attempt until the database is reloaded.
    EXPECT_TRUE(refused->Read(message));
    refused->Release();
}

TEST_F(UserDatabaseFileTest, DuplicateNamesKeepTheLaterLine)
{
    WriteFile(std::string("staff::") + kGroupSid + ":g:first::\r\nbob:abc:" + kUserSid + ":u::" + kGroupSid +
              ":\r\nSTAFF::" + kOtherUserSid + ":g:second::\r\n");
    UserDatabaseFile* database = Open();
    UserDatabaseGroup staff;
    ASSERT_TRUE(database->GetGroup(u"staff", staff));
    EXPECT_EQ(Utf8(staff.GetDescription()), "second");
    // The membership named the earlier group's SID, which is gone.
    UserDatabaseUser bob;
    ASSERT_TRUE(database->GetUser(u"bob", bob));
    EXPECT_EQ(bob.GetGroupCount(), 1u);
    database->Release();
}

TEST_F(UserDatabaseFileTest, EditsKeepTheBuiltInGroupAndNamesUnique)
{
    auto* database = new UserDatabaseFile;
    VReportMessageParams message;
    auto* bob = new UserDatabaseUser;
    bob->SetName(u"bob", &message);
    ASSERT_TRUE(database->AddUser(bob));
    auto* twin = new UserDatabaseUser;
    twin->SetName(u"BOB", &message);
    EXPECT_FALSE(database->AddUser(twin));
    delete twin;
    EXPECT_FALSE(database->RemoveGroup(u"all_users"));
    EXPECT_FALSE(database->RemoveGroup(u"bob"));
    EXPECT_TRUE(database->IsAllUsersGroupName(u"All_Users"));

    UserDatabaseUser renamed;
    ASSERT_TRUE(database->GetUser(u"bob", renamed));
    renamed.SetName(u"robert", &message);
    ASSERT_TRUE(database->UpdateUser(u"bob", renamed, message));
    EXPECT_FALSE(database->UserExists(u"bob"));
    EXPECT_TRUE(database->UserExists(u"Robert"));
    // An editor that renamed the database's own record first: the record is still found by its old name.
    UserDatabaseUser* own = nullptr;
    ASSERT_TRUE(database->FindUser(u"robert", &own));
    own->SetName(u"rob", &message);
    ASSERT_TRUE(database->UpdateUser(u"robert", *own, message));
    EXPECT_FALSE(database->UserExists(u"robert"));
    EXPECT_TRUE(database->UserExists(u"rob"));
    auto* staff = new UserDatabaseGroup;
    staff->SetName(u"staff", &message);
    ASSERT_TRUE(database->AddGroup(staff));
    staff->SetName(u"crew", &message);
    ASSERT_TRUE(database->UpdateGroup(u"staff", *staff, message));
    EXPECT_FALSE(database->GroupExists(u"staff"));
    EXPECT_TRUE(database->GroupExists(u"crew"));

    EXPECT_TRUE(database->RemoveUser(u"rob"));
    EXPECT_EQ(database->GetAllUsersGroup()->GetUserCount(), 0u);
    database->Release();
}

TEST_F(UserDatabaseFileTest, AFailedWriteLeavesTheOldFileWhole)
{
    WriteFile(std::string(":Version 2\r\nbob:abc:") + kUserSid + ":u:::\r\n");
    const std::string before = ReadFile();
    UserDatabaseFile* database = Open();
    database->RemoveUser(u"bob");
    // The new file cannot be made: something else stands under its name.
    std::filesystem::create_directories(m_path + ".new");
    VReportMessageParams message;
    EXPECT_FALSE(database->Write(message));
    EXPECT_EQ(message.GetMessageId(), MSG_CONFIG_FILE_NOT_WRITABLE);
    EXPECT_EQ(ReadFile(), before);
    EXPECT_TRUE(database->IsModified());

    auto* unnamed = new UserDatabaseFile;
    EXPECT_FALSE(unnamed->Write(message));
    EXPECT_EQ(message.GetMessageId(), MSG_CONFIG_USER_DATABASE_NO_NAME);
    unnamed->Release();
    database->Release();
}

// Two programs saving the database at once (the panel and the configuration tool, say): each save is whole and
// lands, and the file is always one of them, never a part of one or the other's half-written copy.
TEST_F(UserDatabaseFileTest, SavesAtOnceEachLandWhole)
{
    constexpr int kUsers = 300;
    constexpr int kSaves = 60;
    const auto numbered = [](const char16_t* prefix, int number) {
        std::u16string name = prefix;
        for (const char digit : std::to_string(number))
            name += static_cast<char16_t>(digit);
        return name;
    };
    const auto make = [&](const char16_t* prefix) {
        auto* database = new UserDatabaseFile;
        database->SetFilename(Path());
        VReportMessageParams message;
        for (int i = 0; i < kUsers; ++i)
        {
            auto* user = new UserDatabaseUser;
            const std::u16string name = numbered(prefix, i);
            EXPECT_TRUE(user->SetName(name.c_str(), &message));
            user->SetPasswordHash(u"abc");
            EXPECT_TRUE(database->AddUser(user));
        }
        return database;
    };
    UserDatabaseFile* writers[] = {make(u"first"), make(u"second")};
    std::vector<std::string> failures[2];
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kSaves; ++i)
            {
                VReportMessageParams message;
                if (!writers[w]->Write(message))
                    failures[w].push_back(Utf8(message.GetText()));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    EXPECT_FALSE(std::filesystem::exists(m_path + ".new"));

    UserDatabaseFile* read = Open();
    UserDatabaseUser* first = nullptr;
    UserDatabaseUser* second = nullptr;
    const bool hasFirst = read->FindUser(u"first0", &first);
    const bool hasSecond = read->FindUser(u"second0", &second);
    EXPECT_NE(hasFirst, hasSecond);
    const std::u16string last = numbered(hasFirst ? u"first" : u"second", kUsers - 1);
    UserDatabaseUser* found = nullptr;
    EXPECT_TRUE(read->FindUser(last.c_str(), &found));
    read->Release();
    for (UserDatabaseFile* writer : writers)
        writer->Release();
}

TEST_F(UserDatabaseFileTest, ACloneSharesNoEntity)
{
    WriteFile(std::string("ops::") + kGroupSid + ":g:Operators::\r\nbob:abc:" + kUserSid + ":u::" + kGroupSid +
              ":\r\n");
    UserDatabaseFile* database = Open();
    auto* clone = static_cast<UserDatabaseFile*>(database->Clone());
    UserDatabaseUser* original = nullptr;
    UserDatabaseUser* copied = nullptr;
    ASSERT_TRUE(database->FindUser(u"bob", &original));
    ASSERT_TRUE(clone->FindUser(u"bob", &copied));
    EXPECT_NE(original, copied);
    ASSERT_EQ(copied->GetGroupCount(), 2u);
    UserDatabaseGroup* ops = nullptr;
    ASSERT_TRUE(clone->FindGroup(u"ops", &ops));
    // The clone's own groups, in whatever order the rebuild linked them.
    ASSERT_EQ(ops->GetUserCount(), 1u);
    EXPECT_EQ(ops->GetUserAt(0), copied);
    EXPECT_EQ(clone->GetAllUsersGroup()->GetUserAt(0), copied);
    for (size_t i = 0; i < copied->GetGroupCount(); ++i)
        EXPECT_TRUE(copied->GetGroupAt(i) == ops || copied->GetGroupAt(i) == clone->GetAllUsersGroup());
    database->Release();
    EXPECT_TRUE(clone->VerifyPassword(u"bob", u"x") == false);
    EXPECT_EQ(Utf8(clone->LookupAccountSid(copied->GetSid())), "<internal>\\bob");
    clone->Release();
}

TEST_F(UserDatabaseFileTest, FileChangesAreNoticed)
{
    auto* database = new UserDatabaseFile;
    database->SetFilename(Path());
    EXPECT_FALSE(database->HasFileChanged());
    EXPECT_FALSE(database->FileExists());
    WriteFile(":Version 2\r\n");
    EXPECT_TRUE(database->HasFileChanged());
    database->Reload();
    EXPECT_FALSE(database->HasFileChanged());
    WriteFile(":Version 2\r\n\r\n");
    EXPECT_TRUE(database->HasFileChanged());
    EXPECT_TRUE(database->FileExists());
    database->Release();
}
