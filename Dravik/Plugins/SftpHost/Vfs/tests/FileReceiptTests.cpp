// File receipts through the file system: the announced receipt against the policies at open, the receipt the
// server builds for a file accepted back and kept in the file's receipt file, and a promised receipt that never
// came at close.

#include "VfsTestSupport.h"

#include "Vfs/SftpFileHandle.h"

#include <cstdlib>
#include <sstream>

#include "IO/VPacket.h"
#include "SSH2/FileReceipt.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PublicKey.h"
#include "SSH2/SSHPacket.h"

namespace
{
// Follows a receipt from its announcement in an open request to the close of the file. Every test
// first calls ConfigureWith, as the policies must be set before the file system is configured. An
// open either passes the policy for its access or fails without a handle; a handle can then build
// a receipt, accept one back, and at close report one that was promised but never came. The last
// test leaves files aside and checks which stored public keys may sign receipts.
constexpr DWORD kReadData = 0x1;
constexpr DWORD kWriteData = 0x2;
constexpr DWORD kAllRights = 0xFFFF;

// The attributes of an OPEN that announces a receipt.
SSH2::SftpAttrib Announcing(bool wanted, bool signedReceipt)
{
    SSH2::SftpAttrib attributes(6);
    // The two booleans travel as one byte each, so Announcing(true, false) sends the bytes 1 and
    // 0. The braces build the string from a list of characters, which keeps a zero byte that a C
    // string would end at.
    attributes.AddExtension("receipt-intent@dravik.felmora.com",
                            std::string {static_cast<char>(wanted), static_cast<char>(signedReceipt)});
    return attributes;
}
}

class FileReceipts : public VfsTest
{
protected:
    // Stops short of Configure, unlike a fixture with fixed settings, because each test chooses
    // its own policies.
    void SetUp() override
    {
        VfsTest::SetUp();
        MakeFolder("pub");
        WriteText(m_drive + "/pub/data.txt", "the file's contents");
        AddRoot(u"pub", "pub", kAllRights);
        UseProcessAccount();
    }

    void ConfigureWith(ReceiptConfig readPolicy, ReceiptConfig writePolicy)
    {
        m_server.Config().m_readReceiptPolicy.Set(readPolicy);
        m_server.Config().m_writeReceiptPolicy.Set(writePolicy);
        // MD5 is left out on purpose of the offer: the test of the server's own receipt depends on
        // its absence.
        m_server.Config().m_sftpHashAlgorithms.Set(VUnicodeString(u"sha256,sha1"));
        VReportMessageParams error;
        ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    }

    // The attributes are taken by value, so whatever the open writes into them stays out of the
    // caller's object. A refusal gives null, with the reason in the file system's last error.
    SftpFileHandle* Open(const char* path, DWORD disposition, DWORD access, SSH2::SftpAttrib attributes)
    {
        return dynamic_cast<SftpFileHandle*>(
            m_fileSystem->OpenVirtualFile(VString(path), disposition, access, attributes, false));
    }
};

TEST_F(FileReceipts, TheAnnouncedReceiptIsCheckedAgainstThePolicyOfTheAccess)
{
    ConfigureWith(DISALLOW, REQUIRE_EITHER);
    // Reading: receipts are not allowed, so announcing one is refused; not announcing one is fine.
    EXPECT_EQ(Open("/pub/data.txt", SftpOpenExisting, kReadData, Announcing(true, false)), nullptr);
    // The same error serves both directions: a receipt announced where none is allowed, and none
    // announced where one is required.
    EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), 0xE12900D8u);
    SftpFileHandle* reading = Open("/pub/data.txt", SftpOpenExisting, kReadData, SSH2::SftpAttrib(6));
    ASSERT_NE(reading, nullptr);
    reading->Release();
    // Writing: a receipt must be announced.
    EXPECT_EQ(Open("/pub/up.txt", SftpOpenCreateTruncate, kWriteData, SSH2::SftpAttrib(6)), nullptr);
    EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), 0xE12900D8u);
    // The policy is checked before the disk is touched; otherwise the refused open would have left
    // an empty up.txt.
    EXPECT_FALSE(std::filesystem::exists(m_drive + "/pub/up.txt"));
    // An announcement shorter than its two booleans is malformed.
    SSH2::SftpAttrib shortIntent(6);
    shortIntent.AddExtension("receipt-intent@dravik.felmora.com", std::string(1, '\1'));
    EXPECT_EQ(Open("/pub/up.txt", SftpOpenCreateTruncate, kWriteData, shortIntent), nullptr);
    EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), 0xE12900D7u);
}

TEST_F(FileReceipts, AMissingReceiptIsLoggedAtCloseAndTheUploadKept)
{
    ConfigureWith(DISALLOW, REQUIRE_EITHER);
    // Even with this setting on, the upload must still be there after the close.
    m_server.Config().m_deleteUnreceiptedFiles = true;
    // Announcing an unsigned receipt satisfies REQUIRE_EITHER at open. No AcceptReceipt follows,
    // so the promise is still unmet at close.
    SftpFileHandle* upload = Open("/pub/up.txt", SftpOpenCreateTruncate, kWriteData, Announcing(true, false));
    ASSERT_NE(upload, nullptr) << Utf16ToUtf8(m_fileSystem->GetLastError().GetTextOneLine());
    ASSERT_TRUE(upload->Write(0, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    CorvaneConfig* config = m_server.GetConfiguration();
    upload->Close(m_session, config);
    // The caller holds the configuration that GetConfiguration returned and releases it, but only
    // after Close has used it.
    config->Release();
    upload->Release();
    EXPECT_TRUE(std::filesystem::exists(m_drive + "/pub/up.txt"));
    bool logged = false;
    for (const auto& posted : m_owner->PostedEvents())
        logged = logged || (posted.id == 0xE12900D9u && posted.topic == 102 &&
                            posted.text.find("up.txt") != std::string::npos);
    EXPECT_TRUE(logged);
}

TEST_F(FileReceipts, TheServersReceiptOfAFileIsAcceptedBackAndKeptBesideIt)
{
    ConfigureWith(ALLOW_UNSIGNED, ALLOW_UNSIGNED);
    SftpFileHandle* file = Open("/pub/data.txt", SftpOpenExisting, kReadData, Announcing(true, false));
    ASSERT_NE(file, nullptr) << Utf16ToUtf8(m_fileSystem->GetLastError().GetTextOneLine());
    auto* record = new VPacket();
    ASSERT_TRUE(file->CreateReceipt("md5,sha256", record, nullptr))
        << Utf16ToUtf8(file->GetLastError().GetTextOneLine());
    // Reading has to start from the front of what CreateReceipt has just written.
    record->Rewind();
    std::string bytes;
    record->GetStdString(&bytes, PacketRaw, record->GetLength());
    record->Release();
    // FileReceipt::Get reads from an SSHPacket, so the raw bytes are carried over from the
    // VPacket. The packet is sealed once filled, before anything is read from it.
    auto* packet = new SSH2::SSHPacket(bytes.size(), true);
    packet->AppendBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    packet->Seal();
    SSH2::FileReceipt receipt;
    ASSERT_TRUE(receipt.Get(packet));
    packet->Release();
    // The first of the client's algorithms that the server offers.
    EXPECT_EQ(receipt.hashAlgorithm, "sha256");
    EXPECT_EQ(std::string(receipt.fileName.begin(), receipt.fileName.end()), "data.txt");

    ASSERT_TRUE(file->AcceptReceipt(m_session, receipt)) << Utf16ToUtf8(file->GetLastError().GetTextOneLine());
    // Giving the same receipt again is no error.
    ASSERT_TRUE(file->AcceptReceipt(m_session, receipt));
    std::ifstream stream(m_drive + "/pub/data.txt.rcpt", std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // Stops the test here if the receipt file is missing or too short, before the two bytes are
    // indexed.
    ASSERT_GE(kept.size(), 2u);
    // FF FE is the byte order mark of little-endian UTF-16.
    EXPECT_EQ(static_cast<unsigned char>(kept[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(kept[1]), 0xFE);
    // A signed receipt is not what this policy accepts; a changed file no longer matches its receipt.
    receipt.isSigned = true;
    EXPECT_FALSE(file->AcceptReceipt(m_session, receipt));
    EXPECT_EQ(file->GetLastError().GetMessageId(), 0xE12900DDu);
    // Set back so that the next refusal can only come from the changed content.
    receipt.isSigned = false;
    WriteText(m_drive + "/pub/data.txt", " changed");
    EXPECT_FALSE(file->AcceptReceipt(m_session, receipt));

    // At close the receipt counts as given: nothing is reported missing.
    CorvaneConfig* config = m_server.GetConfiguration();
    file->Close(m_session, config);
    config->Release();
    file->Release();
    // The two refusals above do not undo the receipt accepted before them.
    for (const auto& posted : m_owner->PostedEvents())
        EXPECT_NE(posted.id, 0xE12900D9u);
}

namespace
{
// A new key pair's public half in the RFC 4716 form, with an "x-key-usage" header when given.
std::string MakePublicKey(const std::string& folder, const std::string& name, const char* usage)
{
    const std::string key = folder + "/" + name;
    // The first command makes the pair without a passphrase, the second exports the public half in
    // the RFC 4716 form. Because of the "&&", a failure of either gives a non-zero result.
    const std::string make = "ssh-keygen -q -t ed25519 -N '' -f '" + key + "' > /dev/null 2>&1 && ssh-keygen -e -f '" +
                             key + ".pub' > '" + key + ".rfc' 2> /dev/null";
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(std::system(make.c_str()), 0);
    std::ifstream in(key + ".rfc");
    std::string text;
    std::string line;
    while (std::getline(in, line))
    {
        text += line + "\n";
        // The header goes directly below the BEGIN line, ahead of the key data, where RFC 4716 has
        // its headers.
        if (usage != nullptr && line.rfind("---- BEGIN", 0) == 0)
            text += std::string("x-key-usage: ") + usage + "\n";
    }
    std::filesystem::remove(key);
    std::filesystem::remove(key + ".pub");
    std::filesystem::remove(key + ".rfc");
    return text;
}

// The key store reads from a file, so the text passes through a scratch file. Returns the first
// key, which the caller deletes, or null when the text holds none.
SSH2::PublicKey* LoadKey(const std::string& text, const std::string& scratch)
{
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // store opens it.
    std::ofstream(scratch) << text;
    std::unique_ptr<SSH2::KeyStore> store(SSH2::KeyStore::Create(scratch));
    SSH2::PublicKey* key = store->HasMoreKeys() ? store->GetNextPublicKey() : nullptr;
    std::filesystem::remove(scratch);
    return key;
}
}

TEST_F(FileReceipts, ASigningKeyMustBeTheUsersAndMarkedForFileSigning)
{
    ConfigureWith(ALLOW_SIGNED, ALLOW_SIGNED);
    const std::string folder = MakeFolder("keys/root");
    // The keys below are written to keys/root, so %USER% has to become "root" for them to be
    // found.
    m_server.Config().m_publicKeyFolder.Set(VUnicodeString(u"C:\\keys\\%USER%"));
    m_server.Config().m_allowAutomaticPublicKeySaving.Set(true);
    // The odd spacing and mixed case are part of the test: the usage must still be recognised as
    // file signing.
    const std::string signing = MakePublicKey(TestSystemRoot(), "signing", " Authentication , FILE-SIGNING ");
    const std::string login = MakePublicKey(TestSystemRoot(), "login", nullptr);
    const std::string stranger = MakePublicKey(TestSystemRoot(), "stranger", "file-signing");
    std::ofstream(folder + "/signing.pub") << signing;
    std::ofstream(folder + "/login.pub") << login;
    // A file that is no key lies among the keys, so the search has to cope with it.
    std::ofstream(folder + "/PasswordAttempts.txt") << "0";

    struct Case
    {
        const char* name;
        // Refers to the strings above, which outlive the table.
        const std::string& key;
        bool accepted;
        // Compared only when the key is refused; the value in the accepted row is not looked at.
        DWORD error;
    };
    const Case cases[] = {
        {"a file-signing key of the user's folder", signing, true, 0x612900E3},
        {"a key of the folder for logons only", login, false, 0xE12900E1},
        // Never kept for later, whatever the autosave setting says.
        {"a key the user does not have", stranger, false, 0x612900E4},
    };
    for (const Case& c : cases)
    {
        // The client's copy carries no usage; the stored one decides.
        std::string bare;
        std::istringstream lines(c.key);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("x-key-usage", 0) != 0)
                bare += line + "\n";
        SSH2::PublicKey* key = LoadKey(bare, TestSystemRoot() + "/client.pub");
        ASSERT_NE(key, nullptr) << c.name;
        VReportMessageParams error;
        // The key goes in as a pointer and is changed in place, which is why its attributes are
        // examined after the call.
        EXPECT_EQ(SftpFileHandle::FindSigningKey(m_session, key, error), c.accepted) << c.name;
        if (!c.accepted)
        {
            EXPECT_EQ(error.GetMessageId(), c.error) << c.name;
        }
        else
        {
            // The stored key, with its attributes, replaced the client's.
            EXPECT_TRUE(key->GetAttribute("x-key-usage").has_value()) << c.name;
        }
        EXPECT_FALSE(key->GetAttribute("x-zel-autosave-key").has_value()) << c.name;
        delete key;
    }
    // Nothing was saved into the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 3);
}
