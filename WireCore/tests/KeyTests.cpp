// Keys against ssh-keygen: reading its private key files (OpenSSH and PEM), fingerprints, signatures, our own key
// files read back by ssh-keygen, and key generation.

#include "IO/VReportMessageParams.h"
#include "SSH2/HostKeys.h"
#include "Win32/Text.h"
#include "SSH2/KeyFile.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PrivateKey.h"
#include "TestTools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <csignal>
#include <memory>
#include <tuple>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using SSH2::KeyFile::Result;

// Returns null unless the file can be read without a pass phrase and holds exactly one key, so
// callers check the pointer first.
std::unique_ptr<SSH2::PrivateKey> LoadPrivate(const std::string& path)
{
    std::string text;
    std::vector<std::unique_ptr<SSH2::PrivateKey>> keys;
    if (!SSH2::KeyFile::ReadFile(path, text) || SSH2::KeyFile::ReadPrivateKeys(text, keys) != Result::Ok ||
        keys.size() != 1)
        return nullptr;
    return std::move(keys.front());
}

// Removes line ends only, so spaces at the end of a key's comment still count in comparisons.
std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// One row of the key table: what MakeKey is asked for, and what the key read back must report and
// sign with.
struct KeyCase
{
    const char* type;
    int bits;
    const char* format;
    const char* keyType;
    // Differs from keyType for RSA, where one "ssh-rsa" key can sign with several hashes.
    const char* signatureAlgorithm;
};

// The two RSA rows differ in file format and also in signature hash, so both SHA-2 variants are
// covered.
const KeyCase kKeyCases[] = {
    {"ed25519", 0, "", "ssh-ed25519", "ssh-ed25519"},
    {"ecdsa", 256, "", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
    {"ecdsa", 384, "PEM", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
    {"ecdsa", 521, "", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
    {"rsa", 2048, "", "ssh-rsa", "rsa-sha2-512"},
    {"rsa", 2048, "PEM", "ssh-rsa", "rsa-sha2-256"},
    {"dsa", 1024, "", "ssh-dss", "ssh-dss"},
};

// Every key family read from ssh-keygen's files: the same public key and fingerprint as ssh-keygen reports, a
// signature that verifies, and one that fails once the data changes.
TEST(Keys, ReadsSshKeygenKeysOfEveryFamily)
{
    for (const KeyCase& test : kKeyCases)
    {
        // The format is part of the name, so the two 2048-bit RSA rows get files of their own:
        // k_rsa2048 and k_rsa2048PEM.
        std::string name = std::string("k_") + test.type + std::to_string(test.bits) + test.format;
        SCOPED_TRACE(name);
        std::string path = MakeKey(name, test.type, test.bits, test.format);
        std::unique_ptr<SSH2::PrivateKey> key = LoadPrivate(path);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->GetKeyType(), test.keyType);

        std::string md5 = RunCommand("ssh-keygen -l -E md5 -f " + path + ".pub").output;
        // ssh-keygen prints the size, comment and type around the fingerprint, so it is searched
        // for and not compared whole.
        EXPECT_NE(md5.find("MD5:" + key->GetFingerprint(SSH2::FingerprintMd5Text)), std::string::npos) << md5;
        // The same fingerprint reached two ways: from the file's path and from the loaded key.
        EXPECT_EQ(SSH2::GetPublicKeyFingerprint(path, SSH2::FingerprintSha1), key->GetFingerprint(SSH2::FingerprintSha1));

        // PEM files carry no comment; the key type and blob must match ssh-keygen's one-line form either way.
        std::string oneLine = Trimmed(SSH2::KeyFile::WriteOneLine(*key));
        std::string theirs;
        SSH2::KeyFile::ReadFile(path + ".pub", theirs);
        // Cuts ssh-keygen's line to the length of ours, which leaves its comment out. If the file
        // could not be read, theirs is empty and the comparison fails.
        EXPECT_EQ(oneLine, Trimmed(theirs).substr(0, oneLine.size()));

        std::unique_ptr<SSH2::PublicKey> publicKey(key->GetPublicKey());
        ASSERT_TRUE(publicKey);
        // Created by signature algorithm, not by key type: for RSA the name selects the hash,
        // while the blob loaded into it still says "ssh-rsa".
        std::unique_ptr<SSH2::PublicKey> verifier(SSH2::PublicKey::Create(test.signatureAlgorithm));
        ASSERT_TRUE(verifier && verifier->LoadBlob(publicKey->GetBlob().View()));
        const std::string data = "exchange hash";
        SSH2::SSHBuffer signature;
        ASSERT_TRUE(key->Sign(test.signatureAlgorithm, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()},
                              signature));
        // Each check is a full round of BeginVerify, UpdateBytes and VerifySignature. The second
        // round must start anew, or it would not be a check of the changed data alone.
        verifier->BeginVerify();
        verifier->UpdateBytes(data.data(), data.size());
        EXPECT_TRUE(verifier->VerifySignature(signature.View()));
        verifier->BeginVerify();
        // The same 13 bytes except for the last letter, so nothing but the content can make the
        // signature fail.
        verifier->UpdateBytes("exchange hasH", 13);
        EXPECT_FALSE(verifier->VerifySignature(signature.View()));
        // The id tells a signature that does not match from any other error.
        EXPECT_EQ(verifier->GetLastError().GetMessageId(), SSH2::PublicKey::kSignatureInvalidId);
    }
}

// Our private key files are read by ssh-keygen, which derives the same public key.
TEST(Keys, WritesPrivateKeysThatSshKeygenReads)
{
    for (const char* algorithm : {"ssh-ed25519", "ecdsa-sha2-nistp384", "ssh-rsa"})
    {
        SCOPED_TRACE(algorithm);
        std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create(algorithm));
        ASSERT_TRUE(key);
        // One size is passed for all three types: Ed25519 and the ECDSA curve have fixed sizes,
        // and Generate must succeed for them with 2048 all the same.
        ASSERT_TRUE(key->Generate(2048, nullptr));
        key->SetAttribute("Comment", "made here");
        std::string path = TestFolder() + "/ours_" + algorithm;
        std::ofstream(path) << SSH2::KeyFile::WritePrivateKey(*key);
        // ssh-keygen refuses a private key file that others can read.
        RunCommand("chmod 600 " + path);
        CommandResult derived = RunCommand("ssh-keygen -y -f " + path);
        EXPECT_EQ(derived.status, 0) << derived.output;
        // Ours is cut to the length of what ssh-keygen derived, so the comparison holds whether or
        // not it prints the comment.
        EXPECT_EQ(Trimmed(derived.output), Trimmed(SSH2::KeyFile::WriteOneLine(*key)).substr(0, Trimmed(derived.output).size()));
        std::unique_ptr<SSH2::PrivateKey> again = LoadPrivate(path);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->GetFingerprint(0), key->GetFingerprint(0));
        // Set as "Comment" and asked for as "comment": the name must be found in either case after
        // a trip through the file.
        EXPECT_EQ(again->GetAttribute("comment").value_or(""), "made here");
    }
}

// Pass-phrase protected keys (bcrypt_pbkdf with aes256-ctr) in both directions.
TEST(Keys, ReadsAndWritesPassphraseProtectedKeys)
{
    std::string path = MakeKey("k_protected", "ed25519", 0, "", "open sesame");
    std::string text;
    ASSERT_TRUE(SSH2::KeyFile::ReadFile(path, text));
    std::vector<std::unique_ptr<SSH2::PrivateKey>> keys;
    // All three calls share one vector, so a refused call must add nothing to it, or the size
    // check below fails.
    EXPECT_EQ(SSH2::KeyFile::ReadPrivateKeys(text, keys), Result::NeedsPassphrase);
    // A missing and a wrong pass phrase are separate results, which lets a caller tell when to ask
    // and when to ask again.
    EXPECT_EQ(SSH2::KeyFile::ReadPrivateKeys(text, keys, "wrong"), Result::WrongPassphrase);
    ASSERT_EQ(SSH2::KeyFile::ReadPrivateKeys(text, keys, "open sesame"), Result::Ok);
    ASSERT_EQ(keys.size(), 1u);
    std::string md5 = RunCommand("ssh-keygen -l -E md5 -f " + path + ".pub").output;
    EXPECT_NE(md5.find("MD5:" + keys[0]->GetFingerprint(SSH2::FingerprintMd5Text)), std::string::npos) << md5;

    std::string ours = TestFolder() + "/ours_protected";
    // Writes the decrypted key under a different phrase, so ssh-keygen can open the file only if
    // our own encryption is right.
    std::ofstream(ours) << SSH2::KeyFile::WritePrivateKey(*keys[0], "another phrase");
    RunCommand("chmod 600 " + ours);
    CommandResult derived = RunCommand("ssh-keygen -y -P \"another phrase\" -f " + ours);
    EXPECT_EQ(derived.status, 0) << derived.output;
    EXPECT_EQ(derived.output.substr(0, 20), SSH2::KeyFile::WriteOneLine(*keys[0]).substr(0, 20));
    // Shows that the file really is encrypted: with a wrong phrase ssh-keygen must fail.
    EXPECT_NE(RunCommand("ssh-keygen -y -P wrong -f " + ours).status, 0);
}

// Generate must return false and leave the reason in GetStatus. The RSA rows try both ends, too
// small and too large, and expect the same status for each.
TEST(Keys, RefusesBadGenerationSizes)
{
    struct Case
    {
        const char* algorithm;
        unsigned bits;
        std::uint32_t status;
    };
    for (const Case& test : {Case{"ssh-dss", 1000, 0xE1110031}, Case{"ssh-rsa", 256, 0xE1110032},
                             Case{"ssh-rsa", 20000, 0xE1110032}})
    {
        SCOPED_TRACE(test.algorithm);
        std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create(test.algorithm));
        EXPECT_FALSE(key->Generate(test.bits, nullptr));
        EXPECT_EQ(key->GetStatus(), test.status);
    }
    // Create returns null for an algorithm it does not offer, so a name from outside must be
    // checked before the key is used.
    EXPECT_EQ(SSH2::PrivateKey::Create("x509v3-sign-rsa"), nullptr);
}

// RFC 4716 files: ssh-keygen's export is read with its comment; ours is imported by ssh-keygen, and several keys
// of one file are all read.
TEST(Keys, ReadsAndWritesRfc4716PublicKeys)
{
    std::string path = MakeKey("k_rfc", "ecdsa", 256);
    CommandResult exported = RunCommand("ssh-keygen -e -f " + path + ".pub");
    ASSERT_EQ(exported.status, 0);
    std::string oneLine;
    SSH2::KeyFile::ReadFile(path + ".pub", oneLine);
    std::vector<std::unique_ptr<SSH2::PublicKey>> keys;
    // The text holds an RFC 4716 block followed by a one-line key, so the reader must change
    // format within one text and keep the order of the keys.
    ASSERT_EQ(SSH2::KeyFile::ReadPublicKeys(exported.output + oneLine, keys), Result::Ok);
    ASSERT_EQ(keys.size(), 2u);
    // Both forms describe the same key, whatever comments they carry.
    EXPECT_TRUE(keys[0]->Equals(*keys[1]));
    EXPECT_EQ(keys[1]->GetAttribute("Comment").value_or(""), "k_rfc");

    // At 91 characters the comment exceeds the 72 bytes RFC 4716 allows in a line, so the writer
    // has to break it.
    keys[0]->SetAttribute("Comment", "a key with a long comment that has to continue on a second header line, as the format wants");
    keys[0]->SetAttribute("x-key-usage", "file-signing");
    std::string ours = TestFolder() + "/ours_rfc.pub";
    std::ofstream(ours) << SSH2::KeyFile::WriteRfc4716(*keys[0]);
    CommandResult imported = RunCommand("ssh-keygen -i -f " + ours);
    EXPECT_EQ(imported.status, 0) << imported.output;
    // Compared up to the length ssh-keygen printed, since the imported line may lack the comment.
    EXPECT_EQ(Trimmed(imported.output), Trimmed(oneLine).substr(0, Trimmed(imported.output).size()));
    std::vector<std::unique_ptr<SSH2::PublicKey>> again;
    std::string text;
    SSH2::KeyFile::ReadFile(ours, text);
    ASSERT_EQ(SSH2::KeyFile::ReadPublicKeys(text, again), Result::Ok);
    EXPECT_EQ(again[0]->GetAttribute("x-key-usage").value_or(""), "file-signing");
    // The reader must join the continued lines back into exactly the text that was set.
    EXPECT_EQ(again[0]->GetAttribute("Comment"), keys[0]->GetAttribute("Comment"));
}

// The host key set belongs to the whole process and is emptied first; otherwise a key left by
// another test could make the first same-type question come out true.
TEST(Keys, HostKeySetKeepsOneKeyPerType)
{
    SSH2::RemoveAllHostKeys();
    std::string ed25519 = MakeKey("k_host_a", "ed25519");
    std::string another = MakeKey("k_host_b", "ed25519");
    std::string protectedKey = MakeKey("k_host_protected", "ed25519", 0, "", "secret");
    EXPECT_TRUE(SSH2::IsValidHostKey(ed25519));
    // IsValidHostKey takes no pass phrase, so a protected key does not count as a host key.
    EXPECT_FALSE(SSH2::IsValidHostKey(protectedKey));
    EXPECT_FALSE(SSH2::IsValidHostKey(TestFolder() + "/missing"));
    EXPECT_FALSE(SSH2::DoesSameTypeHostKeyExist(another));
    ASSERT_TRUE(SSH2::LoadHostKey(ed25519));
    // The question is about the type, not the key: the second Ed25519 key was never loaded, yet
    // the answer turns from false to true once the first one is.
    EXPECT_TRUE(SSH2::DoesSameTypeHostKeyExist(another));
    // The fingerprint of a protected key comes from its public part, without the pass phrase.
    EXPECT_FALSE(SSH2::GetPublicKeyFingerprint(protectedKey, SSH2::FingerprintMd5Text).empty());
}

TEST(Keys, RefusesMalformedBlobs)
{
    std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create("ecdsa-sha2-nistp256"));
    ASSERT_TRUE(key->Generate(256, nullptr));
    // A reference into the private key object, which must outlive it. The blob is the public one,
    // as a PublicKey accepts it at the end.
    const SSH2::SSHBuffer& blob = key->GetBlob();
    std::unique_ptr<SSH2::PublicKey> publicKey(SSH2::PublicKey::Create("ecdsa-sha2-nistp256"));
    // Tries lengths 0, 7, 14 and so on, always short of the whole blob, so each one is a truncated
    // key and must be refused.
    for (std::size_t cut = 0; cut < blob.GetDataLength(); cut += 7)
        EXPECT_FALSE(publicKey->LoadBlob({blob.GetDataPointer(), cut}));
    std::unique_ptr<SSH2::PublicKey> wrongType(SSH2::PublicKey::Create("ssh-ed25519"));
    // The blob is well formed but names another type than the object was created for, which must
    // be reported as malformed.
    EXPECT_FALSE(wrongType->LoadBlob(blob.View()));
    EXPECT_EQ(wrongType->GetLastError().GetMessageId(), SSH2::PublicKey::kKeyBlobMalformedId);
    // The object that refused every cut must still accept the whole blob: a failed load may not
    // spoil it.
    EXPECT_TRUE(publicKey->LoadBlob(blob.View()));
}

// An ECDSA key's point must be a point of its curve other than the point at infinity, on each curve.
TEST(Keys, EcdsaKeysHoldAPointOfTheirCurve)
{
    // The curve's short name is listed apart because an ECDSA blob carries it as a second string
    // after the key type.
    for (const auto& [type, curve, bits] : {std::tuple {"ecdsa-sha2-nistp256", "nistp256", 256},
                                            std::tuple {"ecdsa-sha2-nistp384", "nistp384", 384},
                                            std::tuple {"ecdsa-sha2-nistp521", "nistp521", 521}})
    {
        SCOPED_TRACE(type);
        std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create(type));
        ASSERT_TRUE(key->Generate(bits, nullptr));
        const SSH2::SSHBuffer& blob = key->GetBlob();
        std::unique_ptr<SSH2::PublicKey> publicKey(SSH2::PublicKey::Create(type));
        EXPECT_TRUE(publicKey->LoadBlob(blob.View()));
        std::vector<std::uint8_t> offCurve(blob.GetDataPointer(), blob.GetDataPointer() + blob.GetDataLength());
        // The last byte belongs to the point's y. For a given x only y and p - y lie on the curve,
        // so a y that is off by one falls, for practical purposes, always outside it.
        offCurve.back() ^= 1;
        EXPECT_FALSE(publicKey->LoadBlob(offCurve));
        SSH2::SSHBuffer infinity;
        infinity.AppendString(std::string_view(type));
        infinity.AppendString(std::string_view(curve));
        // A single zero byte is the standard encoding of the point at infinity. The type and curve
        // before it are right, so the point alone is the reason to refuse.
        const std::uint8_t pointAtInfinity[] = {0};
        infinity.AppendString(pointAtInfinity, sizeof pointAtInfinity);
        EXPECT_FALSE(publicKey->LoadBlob(infinity.View()));
    }
}
}

namespace
{
TEST(KeyStore, WritesAndReadsKeyFiles)
{
    std::string source = MakeKey("k_store", "ecdsa", 256);
    // Create with a path alone opens an existing file for reading; with a format before the path
    // it makes a store for writing.
    std::unique_ptr<SSH2::KeyStore> store(SSH2::KeyStore::Create(source));
    ASSERT_TRUE(store->IsOpen());
    std::unique_ptr<SSH2::PrivateKey> privateKey(store->LoadPrivateKey());
    ASSERT_TRUE(privateKey);
    // Loading the private key does not use up the public one, which is still waiting to be read.
    // GetNextPublicKey then moves past it.
    ASSERT_TRUE(store->HasMoreKeys());
    std::unique_ptr<SSH2::PublicKey> key(store->GetNextPublicKey());
    EXPECT_FALSE(store->HasMoreKeys());

    // The fingerprint becomes part of a file name, so format 0 must give text without a slash.
    std::string publicPath = TestFolder() + "/" + key->GetFingerprint(0) + ".pub";
    std::unique_ptr<SSH2::KeyStore> writer(SSH2::KeyStore::Create(SSH2::KeyStore::PublicKeyFileFormat, publicPath));
    // Set on the writer and not on the key, yet it must come back as an attribute of the key that
    // is read.
    writer->SetAttribute("Comment", "written by the store");
    ASSERT_TRUE(writer->Write(key.get(), 0));
    std::unique_ptr<SSH2::KeyStore> reader(SSH2::KeyStore::Create(publicPath));
    // Next with GetCurrentKey is the other way through a store. The key returned belongs to the
    // caller.
    ASSERT_TRUE(reader->Next());
    std::unique_ptr<SSH2::PublicKey> back(reader->GetCurrentKey());
    EXPECT_TRUE(back->Equals(*key));
    EXPECT_EQ(back->GetAttribute("Comment").value_or(""), "written by the store");

    // Without a umask to narrow them, the files get their modes from the store alone: a public key readable by
    // everybody, a private key by its owner only, also where a file that others could read stood before.
    std::string privatePath = TestFolder() + "/store_private";
    // Puts a file open to everybody in place, so the mode check below also covers replacing one.
    ASSERT_EQ(RunCommand("echo old > " + privatePath + " && chmod 666 " + privatePath).status, 0);
    const mode_t umaskBefore = umask(0);
    ASSERT_TRUE(writer->Write(key.get(), 0));
    std::unique_ptr<SSH2::KeyStore> privateWriter(
        SSH2::KeyStore::Create(SSH2::KeyStore::PrivateKeyFileFormat, privatePath));
    // The result is kept and tested only after the umask is restored: a failing ASSERT_TRUE leaves
    // the function at once, and the umask applies to the whole process.
    const bool privateWritten = privateWriter->SavePrivate(privateKey.get(), {}, "aes128-cbc", 0);
    umask(umaskBefore);
    ASSERT_TRUE(privateWritten);
    EXPECT_EQ(RunCommand("stat -c %a " + publicPath).output, "644\n");
    EXPECT_EQ(RunCommand("stat -c %a " + privatePath).output, "600\n");
    // A protected key would be refused here, so naming a cipher without a pass phrase must leave
    // the file unencrypted.
    EXPECT_TRUE(SSH2::IsValidHostKey(privatePath));

    // A path that cannot be opened still yields a store, not null; IsOpen tells the difference,
    // and HasMoreKeys must simply answer false.
    std::unique_ptr<SSH2::KeyStore> missing(SSH2::KeyStore::Create(TestFolder() + "/no-such-file"));
    EXPECT_FALSE(missing->IsOpen());
    EXPECT_FALSE(missing->HasMoreKeys());
    // A folder exists, so checking that the path exists is not enough.
    std::unique_ptr<SSH2::KeyStore> folder(SSH2::KeyStore::Create(TestFolder()));
    EXPECT_FALSE(folder->IsOpen());
    std::unique_ptr<SSH2::KeyStore> unwritable(
        SSH2::KeyStore::Create(SSH2::KeyStore::PublicKeyFileFormat, TestFolder() + "/no/such/folder/key.pub"));
    // Creating the writer does not fail for a missing folder; the error shows only on saving and
    // is fetched with GetLastError.
    EXPECT_FALSE(unwritable->SavePublic(key.get()));
    VReportMessageParams error;
    unwritable->GetLastError(&error);
    EXPECT_EQ(error.GetMessageId(), SSH2::KeyStore::kPublicWriteFailedId);
    EXPECT_NE(Utf16ToUtf8(error.GetTextOneLine()).find("The path could not be found."), std::string::npos)
        << Utf16ToUtf8(error.GetTextOneLine());

    // Paths of the system's own form reach the same file; a missing one leaves its message in the record.
    std::u16string widePath = Utf8ToUtf16("Z:" + publicPath);
    VReportMessageParams openError;
    std::unique_ptr<SSH2::KeyStore> wide(SSH2::KeyStore::Create(widePath.c_str(), &openError));
    EXPECT_TRUE(wide->IsOpen());
    // An id of 0 means the record was left without an error. The same record is passed again below
    // and must then hold the failure.
    EXPECT_EQ(openError.GetMessageId(), 0u);
    std::unique_ptr<SSH2::KeyStore> wideMissing(SSH2::KeyStore::Create(u"Z:/no/such/key.pub", &openError));
    EXPECT_EQ(openError.GetMessageId(), SSH2::KeyStore::kOpenFailedId);
}

// A write that fails part way leaves no file: half a key would be read as a key, or stand in the way of the next
// attempt. A file-size limit makes the disk refuse after a few bytes.
TEST(KeyStore, AFailedWriteLeavesNoFile)
{
    std::string source = MakeKey("k_partial", "ecdsa", 256);
    std::unique_ptr<SSH2::KeyStore> store(SSH2::KeyStore::Create(source));
    ASSERT_TRUE(store->HasMoreKeys());
    std::unique_ptr<SSH2::PublicKey> key(store->GetNextPublicKey());
    const std::string path = TestFolder() + "/partial.pub";
    std::unique_ptr<SSH2::KeyStore> writer(SSH2::KeyStore::Create(SSH2::KeyStore::PublicKeyFileFormat, path));

    rlimit before {};
    // The limit applies to the whole process, so it is saved and later put back.
    getrlimit(RLIMIT_FSIZE, &before);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that the store can handle.
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Lowers the soft limit only; a process without privileges could not raise a lowered hard
    // limit again. The key file is longer than 16 bytes, so the write fails after it has begun.
    small.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &small);
    // Only the result is taken while the limit holds. The checks wait until it is lifted, because
    // the test program's own output to a file would hit it too.
    const bool written = writer->Write(key.get(), 0);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    // access returns 0 when the file exists, so any other value means it is gone.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a partial key file was left behind";
    VReportMessageParams error;
    writer->GetLastError(&error);
    EXPECT_EQ(error.GetMessageId(), SSH2::KeyStore::kPublicWriteFailedId);
    // With room again the same store writes the whole file.
    EXPECT_TRUE(writer->Write(key.get(), 0));
    std::unique_ptr<SSH2::KeyStore> reader(SSH2::KeyStore::Create(path));
    EXPECT_TRUE(reader->HasMoreKeys());
}
}
