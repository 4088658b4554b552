// Action definitions as the settings store them: each kind's values, the line ends of a mail body, the port of a
// transfer, the transfer destination text, the credentials switch, comparison and copies; and the numbered names
// of the trigger definitions.

#include "Config/ProfileTriggers.h"
#include "Config/SubkeyArray.h"
#include "ConfigTestStore.h"
#include "ConfigTestText.h"

#include "Core/VBlowfishString.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// Returns null when the definition cannot be read. Each call starts its own sequence at 0, so one
// read does not influence the next.
std::unique_ptr<ActionInfo> ReadBack(VProfileKey& key, bool credentials = true)
{
    LONG sequence = 0;
    return std::unique_ptr<ActionInfo>(ActionInfo::Read(key, u"Action [0]", credentials, sequence));
}

// Stores a complete transfer definition with empty texts and zero switches, so that a test only
// has to set the values it is about.
void WriteTransfer(VProfileKey& key, DWORD port)
{
    key.SetString(u"Type", u"Transfer");
    key.SetDword(u"Wait", 0);
    for (const WCHAR* name : {u"Hostname", u"Destination Folder", u"Destination Filename", u"Log File Name",
                              u"Authentication Methods", u"Publickey Filename"})
        key.SetString(name, u"");
    for (const WCHAR* name : {u"Automatically Accept Hostkey", u"Delete Source File on Successful Transfer",
                              u"Log File Transfer Output to a File", u"Publickey is Passphrase Protected"})
        key.SetDword(name, 0);
    key.SetDword(u"Port", port);
}
}

// Covers the command, mail and transfer kinds, along with commands that lack a required value.
TEST(ActionDefinitions, EachKindReadsItsValues)
{
    TestConfigurationKey store;
    VProfileKey command(*store.Get(), u"command");
    command.SetString(u"Type", u"command");
    command.SetString(u"Action", u"notify.exe %P");
    command.SetDword(u"Wait", 5);
    // One command lacks its action and the other its wait time. Each leaves out a single value, so
    // a null result can be put down to that value.
    VProfileKey noLine(*store.Get(), u"no line");
    noLine.SetString(u"Type", u"Command");
    noLine.SetDword(u"Wait", 5);
    VProfileKey noWait(*store.Get(), u"no wait");
    noWait.SetString(u"Type", u"Command");
    noWait.SetString(u"Action", u"x");
    VProfileKey mail(*store.Get(), u"mail");
    mail.SetString(u"Type", u"Email");
    mail.SetDword(u"Wait", 0);
    for (const WCHAR* name : {u"From", u"To", u"Subject"})
        mail.SetString(name, u"x");
    // Mixes all the line ends: a bare \n is to become \r\n, while an existing \r\n and a lone \r
    // stay as they are.
    mail.SetString(u"Body", u"one\ntwo\r\nthree\rfour\n\n");
    VProfileKey transfer(*store.Get(), u"transfer");
    // 65558 is 65536 + 22, more than a 16-bit port can hold, and is expected back as 22.
    WriteTransfer(transfer, 65558);

    const auto readCommand = ReadBack(command);
    ASSERT_NE(readCommand, nullptr);
    // The stored spelling of the type stays; the kind is chosen without regard to case.
    EXPECT_EQ(Utf8(readCommand->m_type), "command");
    EXPECT_EQ(Utf8(readCommand->GetDescription()), "notify.exe %P");
    EXPECT_EQ(readCommand->m_wait, 5u);
    EXPECT_EQ(ReadBack(noLine), nullptr);
    EXPECT_EQ(ReadBack(noWait), nullptr);

    const auto readMail = ReadBack(mail);
    ASSERT_NE(readMail, nullptr);
    EXPECT_EQ(Utf8(static_cast<ActionInfoEmail&>(*readMail).m_body), "one\r\ntwo\r\nthree\rfour\r\n\r\n");
    // Writing the converted body back must not expand its line ends again, so the stored text
    // equals the one in memory.
    readMail->Write(mail, 0, nullptr, true);
    VUnicodeString stored;
    mail.GetString(u"Body", stored);
    EXPECT_EQ(Utf8(stored), "one\r\ntwo\r\nthree\rfour\r\n\r\n");

    const auto readTransfer = ReadBack(transfer);
    ASSERT_NE(readTransfer, nullptr);
    EXPECT_EQ(static_cast<ActionInfoTransfer&>(*readTransfer).m_port, 22);
    // A new transfer takes an unknown host key only when told to.
    EXPECT_FALSE(ActionInfoTransfer().m_acceptHostKey);
}

// A separator is put in only between a folder and a file name, and only if the folder does not
// already end in a slash or backslash. With both empty the colon goes as well.
TEST(ActionDefinitions, TheTransferDestinationText)
{
    struct Case
    {
        const char16_t* folder;
        const char16_t* file;
        const char* text;
    } cases[] = {
        {u"/in/", u"%P", "bob@host#2222:/in/%P"},
        {u"/in", u"%P", "bob@host#2222:/in/%P"},
        {u"C:\\in\\", u"%P", "bob@host#2222:C:\\in\\%P"},
        {u"", u"%P", "bob@host#2222:%P"},
        {u"/in", u"", "bob@host#2222:/in"},
        {u"", u"", "bob@host#2222"},
    };
    for (const Case& c : cases)
    {
        ActionInfoTransfer transfer;
        transfer.m_transferUsername = u"bob";
        transfer.m_hostname = u"host";
        transfer.m_port = 2222;
        transfer.m_destinationFolder = c.folder;
        transfer.m_destinationFilename = c.file;
        // The folder and file are added to the message because the loop would otherwise not show
        // which case failed.
        EXPECT_EQ(Utf8(transfer.GetDestination()), c.text) << Utf8(c.folder) << " " << Utf8(c.file);
    }
}

// The switch works both ways: reading without credentials leaves them empty, and writing without
// them must not store those empty values over the real ones.
TEST(ActionDefinitions, CredentialsAreLeftAloneWhenSwitchedOff)
{
    TestConfigurationKey store;
    VProfileKey key(*store.Get(), u"transfer");
    WriteTransfer(key, 22);
    key.SetString(u"Username", u"runner");
    VBlowfishString secret;
    secret.Set(u"Cellar-Door-3");
    // The enciphered text is kept so that the stored value can later be compared with it exactly.
    const VUnicodeString enciphered = secret.Encrypt();
    key.SetString(u"Password", enciphered);
    key.SetString(u"SFTP Transfer Username", u"bob");

    const auto without = ReadBack(key, false);
    ASSERT_NE(without, nullptr);
    EXPECT_TRUE(without->m_username.IsEmpty());
    EXPECT_TRUE(without->m_password.IsEmpty());
    // The user name for the transfer itself counts as a credential too, not just the account the
    // action runs under.
    EXPECT_TRUE(static_cast<ActionInfoTransfer&>(*without).m_transferUsername.IsEmpty());
    // The definition in memory has no user name or password at this point, so a write that ignored
    // the switch would wipe both.
    ASSERT_TRUE(without->Write(key, 0, nullptr, false));
    VUnicodeString value;
    key.GetString(u"Username", value);
    EXPECT_EQ(Utf8(value), "runner");
    key.GetString(u"Password", value);
    // Comparing the enciphered form also catches a password that was deciphered and enciphered
    // anew, which would still read back correctly.
    EXPECT_EQ(value, enciphered);

    // The same key read with credentials shows that the values were there all along and were only
    // held back.
    const auto with = ReadBack(key, true);
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(Utf8(with->m_username), "runner");
    EXPECT_EQ(Utf8(with->m_password), "Cellar-Door-3");
    EXPECT_EQ(Utf8(static_cast<ActionInfoTransfer&>(*with).m_transferUsername), "bob");
}

// A key that refuses writes fails the write of a protected string, a secret or an empty one, and with it the
// save of a definition that carries credentials; the stored secret stays as it was.
TEST(ActionDefinitions, ARefusedProtectedStringWriteFailsTheSave)
{
    TestConfigurationKey store;
    WriteTransfer(*store.Get(), 22);
    // A plain marker text is enough here, since the test only checks that the stored value does
    // not change.
    store.Get()->SetString(u"Password", u"kept");
    const auto action = ReadBack(*store.Get());
    ASSERT_NE(action, nullptr);
    // The password is set in memory so that the save has a new secret to write over the marker.
    action->m_password = u"Cellar-Door-3";
    // The store is restricted only after the definition has been written and read, because the
    // setup needs write access itself. The refused writes then go through the reopened key.
    store.Restrict(KEY_READ);
    const std::unique_ptr<VProfileKey> key = store.Reopen();
    EXPECT_FALSE(SetProtectedString(*key, u"Password", VUnicodeString(u"Cellar-Door-3"), nullptr));
    // Storing an empty string would remove the secret, so it has to fail just like storing a new
    // one.
    EXPECT_FALSE(SetProtectedString(*key, u"Password", VUnicodeString(), nullptr));
    EXPECT_FALSE(action->Write(*key, 0, nullptr, true));
    VUnicodeString value;
    ASSERT_TRUE(key->GetString(u"Password", value));
    EXPECT_EQ(Utf8(value), "kept");
}

// The subkey name says where a definition is stored and is copied by Clone, but it takes no part
// in the comparison.
TEST(ActionDefinitions, CopiesCompareEqualAndEveryFieldCounts)
{
    ActionInfoFileOps original;
    original.m_subkeyName = u"Action [3]";
    original.m_destinationFolder = u"/srv/in";
    std::unique_ptr<ActionInfo> copy(original.Clone());
    EXPECT_EQ(Utf8(copy->m_subkeyName), "Action [3]");
    EXPECT_FALSE(*copy != original);
    copy->m_subkeyName = u"Action [9]";
    EXPECT_FALSE(*copy != original);
    // One changed switch is enough to make the copy differ, which also shows that the clone is
    // separate from the original.
    static_cast<ActionInfoFileOps&>(*copy).m_overwrite = true;
    EXPECT_TRUE(*copy != original);
    // Kinds never compare equal, nor texts that differ only in case.
    ActionInfoCommand first(u"run.exe", 0);
    ActionInfoCommand second(u"RUN.exe", 0);
    EXPECT_TRUE(first != second);
    EXPECT_TRUE(first != original);
    EXPECT_EQ(Utf8(original.GetDescription()), "Copy File");
    EXPECT_EQ(Utf8(ActionInfoTransfer().GetDescription()), "SFTP Transfer");
}

TEST(ActionDefinitions, NewDefinitionsTakeTheNextNumberAndUnnumberedOnesAreRenamed)
{
    TestConfigurationKey key;
    {
        VProfileKey triggers(*key.Get(), u"Triggers");
        // The numbers leave a gap from 1 to 6, and the last name has no number at all.
        for (const WCHAR* name : {u"Upload Trigger [0]", u"Upload Trigger [7]", u"Upload Trigger"})
        {
            VProfileKey definition(triggers, name);
            definition.SetDword(u"Enabled", 1);
            definition.SetDword(u"Fire Trigger For All", 1);
        }
    }
    ProfileTriggers setting;
    setting.SetName(u"Triggers");
    ASSERT_TRUE(setting.Load(key.Get()));
    // The group is found as "upload" although it was stored as "Upload", and the unnumbered
    // definition counts as one of the three.
    ASSERT_EQ(setting.GetValue().Find(u"upload")->GetCountOfDefinitions(), 3u);
    // The new definition has no subkey name yet, so the save has to choose one.
    auto* added = new TriggerInfo(nullptr);
    setting.GetValue().Add(u"Upload", added);
    setting.Save(key.Get(), true);
    VProfileKey stored(*key.Get(), u"Triggers");
    EXPECT_TRUE(stored.SubkeyExists(u"Upload Trigger [0]"));
    EXPECT_TRUE(stored.SubkeyExists(u"Upload Trigger [7]"));
    EXPECT_FALSE(stored.SubkeyExists(u"Upload Trigger"));
    // Numbering goes on after the highest number in use, 7, and does not fill the gap. The renamed
    // and the added definition take 8 and 9; which gets which is left open.
    EXPECT_TRUE(stored.SubkeyExists(u"Upload Trigger [8]"));
    EXPECT_TRUE(stored.SubkeyExists(u"Upload Trigger [9]"));
}

TEST(ActionDefinitions, AGroupRemovesOneDefinitionAndAClearedDefinitionIsNewAgain)
{
    TriggerInfoArray triggers;
    auto* first = new TriggerInfo(nullptr);
    auto* second = new TriggerInfo(nullptr);
    // The two spellings must end up in one group, which the search for a third spelling then
    // finds.
    triggers.Add(u"Login", first);
    triggers.Add(u"login", second);
    TriggerGroup* group = triggers.Find(u"LOGIN");
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->Remove(first));
    // Remove reports whether the definition was in the group, so a second attempt gives false.
    EXPECT_FALSE(group->Remove(first));
    ASSERT_EQ(group->GetCountOfDefinitions(), 1u);
    // The remaining definition moves up to position 0.
    EXPECT_EQ(group->GetAt(0), second);
    // The group stays when its last definition goes.
    EXPECT_TRUE(group->Remove(second));
    EXPECT_EQ(triggers.Find(u"Login"), group);
    EXPECT_EQ(group->GetCountOfDefinitions(), 0u);

    // Fields, an action and a condition are all set first, so that Clear has something of each
    // sort to undo.
    TriggerInfo edited(nullptr);
    edited.m_enabled = 1;
    edited.m_fireForAll = 0;
    edited.m_comment = u"note";
    edited.AddAction(new ActionInfoEmail);
    edited.AddCondition(new TriggerCondition(nullptr));
    edited.Clear();
    EXPECT_FALSE(edited != TriggerInfo(nullptr));
    // The counts are checked on their own, so the test does not depend on the comparison looking
    // at both lists.
    EXPECT_EQ(edited.GetActionCount(), 0u);
    EXPECT_EQ(edited.GetConditionCount(), 0u);
}
