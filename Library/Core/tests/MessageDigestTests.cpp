/*
 * Tests a SHA-1 digest behind a C-style handle: create, update any number of times, final, free. A
 * successful final also resets the handle, so one fixture handle serves several messages in a row.
 * Errors inside the context are remembered during updates and reported only by final, and the
 * tests reach into the context to bring about states that ordinary input would hardly produce.
 */
#include "Core/MessageDigest.h"

#include "MessageDigestContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
std::string Hex(const unsigned char* bytes, unsigned int count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < count; ++i)
    {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

const char* const kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const char* const kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";

class MessageDigest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can use the
        // handle without checking it.
        ASSERT_EQ(MessageDigestCreate(&m_handle), 0);
        ASSERT_EQ(m_handle->type, MessageDigestSha1);
        EXPECT_EQ(MessageDigestReset(m_handle), 0);
    }

    void TearDown() override
    {
        MessageDigestFree(m_handle);
    }

    void Feed(const std::string& text)
    {
        EXPECT_EQ(MessageDigestUpdate(m_handle, text.data(), static_cast<unsigned int>(text.size())), 0);
    }

    // The digest as hex, or "failed".
    std::string Final()
    {
        unsigned char digest[24];
        // The length goes in as the size of the buffer and comes back as the bytes written: 24 in,
        // 20 out.
        unsigned int length = sizeof digest;
        if (MessageDigestFinal(m_handle, digest, &length) != 0)
            return "failed";
        EXPECT_EQ(length, 20u);
        return Hex(digest, length);
    }

    MessageDigestHandle* m_handle = nullptr;
};
}

TEST_F(MessageDigest, KnownDigests)
{
    Feed("abc");
    EXPECT_EQ(Final(), kAbcSha1);
    // Final reset the handle: the next result without input is the empty message's.
    EXPECT_EQ(Final(), kEmptySha1);

    // Input split anywhere, across block boundaries, gives the digest of the whole.
    const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Feed(message.substr(0, 7));
    // The message has 56 bytes. With one padding byte and the 8-byte length it needs 65, one more
    // than a block, so the padding runs into a second block.
    Feed(message.substr(7));
    EXPECT_EQ(Final(), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // One million letters in pieces of 1000 bytes. As 1000 is 15 * 64 + 40, the pieces keep
    // starting at different places within a block.
    for (int i = 0; i < 1000; ++i)
        Feed(std::string(1000, 'a'));
    EXPECT_EQ(Final(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_F(MessageDigest, ShortOrMissingBufferWritesNothingAndKeepsTheInput)
{
    Feed("ab");
    unsigned char digest[20];
    std::memset(digest, 0xAA, sizeof digest);
    // One byte too few: the call fails, leaves length and buffer alone and does not reset, so "ab"
    // is still there when "c" completes "abc".
    unsigned int length = 19;
    EXPECT_EQ(MessageDigestFinal(m_handle, digest, &length), -1);
    EXPECT_EQ(length, 19u);
    EXPECT_EQ(digest[0], 0xAA);
    EXPECT_EQ(MessageDigestFinal(m_handle, nullptr, &length), -1);
    EXPECT_EQ(MessageDigestFinal(m_handle, digest, nullptr), -1);
    Feed("c");
    EXPECT_EQ(Final(), kAbcSha1);
    EXPECT_EQ(MessageDigestCreate(nullptr), -1);
}

TEST_F(MessageDigest, CorruptedContextReportsFailureAndIsUsableAfterwards)
{
    // The pointer is used again after Final, which relies on the reset keeping the same context
    // instead of allocating another.
    auto* context = static_cast<Sha1Context*>(m_handle->context);
    // The bit length is two bytes short of 2^64 bits: the second byte overflows it.
    context->lengthHigh = 0xFFFFFFFF;
    context->lengthLow = 0xFFFFFFF0;
    // The first byte brings the low word to 0xFFFFFFF8, and the second wraps both words to 0. Feed
    // still expects success from the update that overflows and from the one after it.
    Feed("a");
    EXPECT_EQ(context->corrupted, static_cast<DWORD>(Sha1Context::Usable));
    Feed("b");
    EXPECT_EQ(context->corrupted, static_cast<DWORD>(Sha1Context::LengthOverflow));
    Feed("c");

    unsigned char digest[20];
    std::memset(digest, 0xAA, sizeof digest);
    unsigned int length = sizeof digest;
    EXPECT_EQ(MessageDigestFinal(m_handle, digest, &length), -1);
    EXPECT_EQ(digest[0], 0xAA);

    // The failed Final has reset the context, unlike one refused for a bad buffer, so a new
    // message starts clean.
    Feed("abc");
    EXPECT_EQ(Final(), kAbcSha1);

    // Input after the result was computed corrupts the context the same way.
    context->computed = 1;
    Feed("x");
    EXPECT_EQ(context->corrupted, static_cast<DWORD>(Sha1Context::InputAfterResult));
    EXPECT_EQ(Final(), "failed");
}

TEST_F(MessageDigest, EmptyInputChangesNothing)
{
    // A null pointer is accepted with a count of 0, both before any input and in the middle of a
    // message.
    EXPECT_EQ(MessageDigestUpdate(m_handle, nullptr, 0), 0);
    Feed("abc");
    EXPECT_EQ(MessageDigestUpdate(m_handle, nullptr, 0), 0);
    EXPECT_EQ(Final(), kAbcSha1);
}
