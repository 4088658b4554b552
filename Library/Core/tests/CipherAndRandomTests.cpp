/*
 * Checks a block cipher against fixed ciphertexts, a hex decoder against well-formed and malformed
 * text, and a random source for its output and its sharing. The cipher tests keep one order of
 * calls: mode setters first, then Init with the IV and key, then Encrypt or Decrypt, which return
 * the number of bytes processed. The chained tests decrypt with a freshly initialised object,
 * because the chain state of the encrypting one has already moved on.
 */
#include "Core/VCapiRandomSource.h"
#include "Core/VCipherBlowfish.h"
#include "Core/VDecodeHex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Mode 0 is used, so the text must be hex pairs without spaces. The check is an EXPECT because an
// ASSERT returns without a value and would not compile in a function that returns one.
std::vector<BYTE> Hex(const std::u16string& text)
{
    std::vector<BYTE> bytes(text.size() / 2);
    EXPECT_EQ(VDecodeHex(text.c_str(), static_cast<DWORD>(text.size()), bytes.data(), static_cast<DWORD>(bytes.size()), 0),
              bytes.size());
    return bytes;
}
}

TEST(Blowfish, PublishedVectorsWithoutChaining)
{
    struct Case
    {
        const char16_t* key; // eight bytes, repeated to the 16 of the default key length
        const char16_t* plain;
        const char16_t* cipher;
    };
    const Case cases[] = {
        {u"0000000000000000", u"0000000000000000", u"4EF997456198DD78"},
        {u"FFFFFFFFFFFFFFFF", u"FFFFFFFFFFFFFFFF", u"51866FD5B85ECB8A"},
        {u"3000000000000000", u"1000000000000001", u"7D856F9A613063F2"},
        {u"0123456789ABCDEF", u"1111111111111111", u"61F9C3802281B096"},
    };
    const BYTE iv[8] = {};
    for (const Case& c : cases)
    {
        std::vector<BYTE> key = Hex(c.key);
        // Blowfish repeats the key bytes cyclically while it builds its subkeys, so an eight-byte
        // key written twice gives the same schedule as the eight bytes alone and the vectors still
        // hold.
        key.insert(key.end(), key.begin(), key.end());
        VCipherBlowfish cipher;
        // Without chaining a block's result depends only on key and plaintext, so the IV has no
        // influence and the same object can decrypt right after encrypting.
        cipher.SetNoChaining();
        cipher.Init(iv, key.data());
        const std::vector<BYTE> plain = Hex(c.plain);
        std::vector<BYTE> out(8);
        EXPECT_EQ(cipher.Encrypt(out.data(), 8, plain.data(), 8), 8u);
        EXPECT_EQ(out, Hex(c.cipher));
        std::vector<BYTE> back(8);
        EXPECT_EQ(cipher.Decrypt(back.data(), 8, out.data(), 8), 8u);
        EXPECT_EQ(back, plain);
    }
}

TEST(Blowfish, ChainingCarriesOverBetweenCalls)
{
    const std::vector<BYTE> key = Hex(u"0123456789ABCDEFF0E1D2C3B4A59687");
    const std::vector<BYTE> iv = Hex(u"FEDCBA9876543210");
    // The explicit length keeps the four trailing zeros, which pad 28 characters to four blocks of
    // 8. Without it the string would end at the first zero.
    const std::string text("7654321 Now is the time for \0\0\0\0", 32);
    const std::vector<BYTE> plain(text.begin(), text.end());
    const std::vector<BYTE> expected =
        Hex(u"6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");

    VCipherBlowfish whole;
    whole.Init(iv.data(), key.data());
    std::vector<BYTE> once(32);
    EXPECT_EQ(whole.Encrypt(once.data(), 32, plain.data(), 32), 32u);
    EXPECT_EQ(once, expected);

    VCipherBlowfish pieces;
    pieces.Init(iv.data(), key.data());
    std::vector<BYTE> twice(32);
    // A call has to start from the last ciphertext block of the call before, so four calls of 8
    // bytes equal one of 32. Starting again from the IV would change the blocks after the first.
    for (DWORD offset = 0; offset < 32; offset += 8)
        pieces.Encrypt(twice.data() + offset, 8, plain.data() + offset, 8);
    EXPECT_EQ(twice, expected);

    VCipherBlowfish reverse;
    reverse.Init(iv.data(), key.data());
    std::vector<BYTE> back(32);
    EXPECT_EQ(reverse.Decrypt(back.data(), 32, once.data(), 32), 32u);
    EXPECT_EQ(back, plain);

    // Only whole blocks are processed.
    std::vector<BYTE> out(16);
    // Twelve bytes hold one whole block, so 8 is returned and the last 4 bytes stay unprocessed;
    // seven bytes hold none.
    EXPECT_EQ(whole.Encrypt(out.data(), 16, plain.data(), 12), 8u);
    EXPECT_EQ(whole.Encrypt(out.data(), 16, plain.data(), 7), 0u);
}

TEST(Blowfish, LittleEndianWordsAndLongKeys)
{
    std::vector<BYTE> key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<BYTE>(i * 7 + 1);
    const BYTE iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const BYTE plain[16] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    VCipherBlowfish big;
    VCipherBlowfish little;
    little.SetLittleEndian();
    // Init receives the key as a bare pointer, so the size must be chosen before it: 32 bytes
    // here, against the default 16 that the other object takes from the same buffer.
    little.SetLongKey();
    EXPECT_EQ(little.GetKeySize(), 32u);
    big.Init(iv, key.data());
    little.Init(iv, key.data());
    BYTE a[16];
    BYTE b[16];
    big.Encrypt(a, 16, plain, 16);
    little.Encrypt(b, 16, plain, 16);
    EXPECT_NE(std::vector<BYTE>(a, a + 16), std::vector<BYTE>(b, b + 16));
    VCipherBlowfish reverse;
    reverse.SetLittleEndian();
    reverse.SetLongKey();
    reverse.Init(iv, key.data());
    BYTE back[16];
    reverse.Decrypt(back, 16, b, 16);
    EXPECT_EQ(std::vector<BYTE>(back, back + 16), std::vector<BYTE>(plain, plain + 16));
}

TEST(DecodeHex, ModesAndMalformedText)
{
    struct Case
    {
        const char16_t* text;
        int mode;
        DWORD bufferSize;
        DWORD result;
    };
    // Mode 0 takes digits only. Mode 1 also skips whitespace around the pairs but not inside one,
    // so "0a F f" gives 0. An odd digit, a non-digit, a short buffer and empty text give 0 too, so
    // 0 alone does not tell an error from empty input. A buffer size of 0 asks for the size
    // needed: "0aff" answers 2.
    const Case cases[] = {
        {u"0aFf", 0, 8, 2}, {u"0a Ff", 0, 8, 0}, {u"0a Ff", 1, 8, 2}, {u" \t0a\r\n Ff ", 1, 8, 2},
        {u"0a F", 1, 8, 0}, {u"0a F f", 1, 8, 0}, {u"0aff", 0, 1, 0}, {u"0g", 0, 8, 0},
        {u"", 0, 8, 0},     {u"0aff", 0, 0, 2},
    };
    for (const Case& c : cases)
    {
        BYTE out[8] = {};
        const std::u16string text(c.text);
        EXPECT_EQ(VDecodeHex(text.c_str(), static_cast<DWORD>(text.size()), c.bufferSize != 0 ? out : nullptr,
                             c.bufferSize, c.mode),
                  c.result);
    }
    BYTE out[2];
    ASSERT_EQ(VDecodeHex(u"0aFf", 4, out, 2, 0), 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
}

TEST(RandomSource, GivesBytesAndIsSharedByTheProcess)
{
    VCapiRandomSource* source = new VCapiRandomSource;
    EXPECT_EQ(source->GetError(), 0u);
    BYTE a[32] = {};
    BYTE b[32] = {};
    EXPECT_TRUE(source->GetBytes(a, sizeof a));
    source->GenerateBlock(b, sizeof b);
    // Two independent draws of 32 bytes match with a chance of 2^-256, so equal buffers would mean
    // repeated output or two untouched buffers.
    EXPECT_NE(std::vector<BYTE>(a, a + 32), std::vector<BYTE>(b, b + 32));
    EXPECT_FALSE(source->Seed(a, sizeof a));
    source->Release();

    // Both calls answer the same object, yet each result is released on its own to keep the
    // reference count balanced.
    IRandomSource* first = VGetProcessRandomSource();
    IRandomSource* second = VGetProcessRandomSource();
    EXPECT_EQ(first, second);
    first->Release();
    second->Release();
}
