#include "Win32/Md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
std::string Hex(const BYTE* bytes)
{
    std::string text;
    char pair[3];
    for (DWORD i = 0; i < MD5_DIGEST_LENGTH_BYTES; ++i)
    {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// The published test vectors: RFC 1321 for the digest, RFC 2202 for HMAC-MD5.
TEST(Md5, DigestAndHmacGiveThePublishedValues)
{
    Md5Digest md5;
    BYTE digest[MD5_DIGEST_LENGTH_BYTES];
    ASSERT_TRUE(md5.Final(digest));
    EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
    // Fed in pieces, and the object is ready for the next digest after each result.
    md5.Update("message ", 8);
    md5.Update("digest", 6);
    ASSERT_TRUE(md5.Final(digest));
    EXPECT_EQ(Hex(digest), "f96b697d7cb7938d525a2f31aaf161d0");

    ASSERT_TRUE(HmacMd5("Jefe", 4, "what do ya want for nothing?", 28, digest));
    EXPECT_EQ(Hex(digest), "750c783e6ab0b503eaa86e310a5db738");
    const std::string longKey(80, '\xaa');
    const std::string data = "Test Using Larger Than Block-Size Key - Hash Key First";
    ASSERT_TRUE(HmacMd5(longKey.data(), longKey.size(), data.data(), data.size(), digest));
    EXPECT_EQ(Hex(digest), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}
}
