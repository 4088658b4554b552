// File receipts: the record form round-trips with its signature, tampering breaks the signature, the file's hash
// is checked, and receipts append to a UTF-16 receipt file.

#include "Core/VTextFile.h"
#include "IO/VPacket.h"
#include "SSH2/AlgorithmSupport.h"
#include "SSH2/FileReceipt.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/PublicKey.h"
#include "SSH2/SSHPacket.h"
#include "TestSystemRoot.h"
#include "Win32/File.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace
{
std::string Digest(const char* algorithm, std::string_view data)
{
    SSH2::IHasher* hasher = SSH2::CreateHasher(algorithm, nullptr);
    EXPECT_NE(hasher, nullptr);
    if (hasher == nullptr)
        return {};
    std::string digest(hasher->GetDigestLength(), '\0');
    hasher->Update(data.data(), data.size());
    digest.resize(hasher->Final(reinterpret_cast<BYTE*>(digest.data())));
    hasher->Release();
    return digest;
}

SSH2::FileReceipt Sample()
{
    SSH2::FileReceipt receipt;
    receipt.time = 1700000000;
    receipt.hashAlgorithm = "sha256";
    receipt.hash = Digest("sha256", "file contents");
    receipt.fileName = u"report.txt";
    receipt.owner = u"alice";
    receipt.fileTime = 1699999999;
    receipt.holder.SetName(u"bob");
    receipt.upload = true;
    EXPECT_TRUE(receipt.SetupIssuer(nullptr));
    return receipt;
}

// The record form of a receipt, read back as a new receipt; tamper changes one byte of it first.
bool RoundTrip(const SSH2::FileReceipt& receipt, SSH2::FileReceipt& copy, std::size_t tamper = std::string::npos)
{
    auto* out = new VPacket();
    receipt.Put(out, true);
    out->Rewind();
    std::string bytes;
    out->GetStdString(&bytes, PacketRaw, out->GetLength());
    out->Release();
    if (tamper < bytes.size())
        bytes[tamper] ^= 1;
    auto* packet = new SSH2::SSHPacket(bytes.size(), true);
    packet->AppendBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    packet->Seal();
    const bool ok = copy.Get(packet);
    packet->Release();
    return ok;
}

TEST(FileReceipt, SignedReceiptRoundTripsAndTamperingBreaksIt)
{
    std::unique_ptr<SSH2::PrivateKey> key(SSH2::PrivateKey::Create("ssh-ed25519"));
    ASSERT_TRUE(key->Generate(256, nullptr));
    SSH2::FileReceipt receipt = Sample();
    ASSERT_TRUE(receipt.Sign(key.get(), nullptr));

    SSH2::FileReceipt copy;
    ASSERT_TRUE(RoundTrip(receipt, copy));
    EXPECT_TRUE(copy.isSigned);
    EXPECT_EQ(copy.fileName, u"report.txt");
    EXPECT_EQ(copy.holder.SmartGet(), u"bob");
    std::unique_ptr<SSH2::PublicKey> signer(copy.CreatePublicKey());
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->GetBlob().View().size(), key->GetBlob().View().size());

    // A flipped bit in the last byte of the file time must fail the signature.
    SSH2::FileReceipt tampered;
    ASSERT_TRUE(RoundTrip(receipt, tampered, 16 + 8 + 1 + 4 + 6 + 4 + 32 + 4 + 10 + 4 + 5 + 7));
    EXPECT_NE(tampered.fileTime, receipt.fileTime);
    EXPECT_EQ(std::unique_ptr<SSH2::PublicKey>(tampered.CreatePublicKey()), nullptr);

    SSH2::FileReceipt unsignedReceipt = Sample();
    EXPECT_EQ(std::unique_ptr<SSH2::PublicKey>(unsignedReceipt.CreatePublicKey()), nullptr);
}

TEST(FileReceipt, VerifyComparesTheFilesHash)
{
    const SSH2::FileReceipt receipt = Sample();
    EXPECT_TRUE(receipt.Verify(Digest("sha256", "file contents"), nullptr));
    EXPECT_FALSE(receipt.Verify(Digest("sha256", "other contents"), nullptr));
    EXPECT_FALSE(receipt.Verify({}, nullptr));
}

TEST(FileReceipt, ReceiptsAppendToAUtf16ReceiptFile)
{
    const std::u16string path = u"C:\\report.txt.rcpt";
    for (int round = 0; round < 2; ++round)
    {
        VTextFile file;
        file.SetEncoding(VTextFile::Utf16LittleEndian);
        ASSERT_TRUE(file.Open(path.c_str(), FILE_READ_DATA | FILE_APPEND_DATA, OPEN_ALWAYS));
        ASSERT_TRUE(Sample().Write(file, nullptr));
    }
    std::ifstream in(TestSystemRoot() + "/drive_c/report.txt.rcpt", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::u16string text(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    const std::u16string hashLine = u"Hash: sha256 ";
    const std::size_t first = text.find(hashLine);
    ASSERT_NE(first, std::u16string::npos);
    EXPECT_NE(text.find(hashLine, first + 1), std::u16string::npos);
    EXPECT_NE(text.find(u"File Time: 2023-11-14T22:13:19Z"), std::u16string::npos);
}
}
