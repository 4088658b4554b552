#include "Core/VStringArray.h"
#include "IO/VBasicBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// Serialising into the library's buffer writes each element's bytes once, not its byte count in characters.
TEST(VStringArraySerialize, IntoABasicBufferWritesExactlyTheElementBytes)
{
    VStringArray array;
    array.Add(VUnicodeString(u"ab"));
    array.Add(VUnicodeString(u""));
    auto* buffer = new VBasicBuffer(4, false);
    ASSERT_TRUE(array.Serialize(buffer));
    const std::vector<BYTE> expected = {0, 0, 0, 12, 0, 0, 0, 4, 'a', 0, 'b', 0, 0, 0, 0, 0};
    ASSERT_EQ(buffer->GetLength(), expected.size());
    EXPECT_EQ(std::vector<BYTE>(buffer->GetData(), buffer->GetData() + buffer->GetLength()), expected);
    buffer->Release();
}
}
