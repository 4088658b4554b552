/*
 * Checks how VBasicBuffer grows and which bytes VPacket writes and reads across a chain of such
 * buffers. Tests either write fields with the Put methods and compare the raw result through
 * Contents, or lay out received bytes with AppendBytes and read them with the Get methods. A
 * packet carries a read position, a read limit and a separate write position from call to call, so
 * the order of calls matters within a test. Many checks look at GetRemaining after a failure,
 * because a refused read must leave the position where it was.
 */
#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "IO/VBasicBuffer.h"
#include "IO/VPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<BYTE>;

// Releases the record at scope exit.
struct Packet
{
    // Holds the packet's first reference. Like any plain owner it must not be copied, or the
    // packet would be released twice.
    VPacket* p = new VPacket;
    ~Packet() { p->Release(); }
    VPacket* operator->() const { return p; }
};

// Reads everything from the start, whatever has been consumed or limited so far, then puts
// position and limit back. Tests can therefore call it between a write and the reads that follow.
// SaveState hands out a reference that has to be released.
Bytes Contents(VPacket* packet)
{
    IPacketState* state = packet->SaveState();
    packet->Rewind();
    packet->SetReadLimit(VPacket::kNoLimit);
    std::string all;
    packet->GetStdString(&all, PacketRaw, packet->GetRemaining());
    packet->RestoreState(state);
    state->Release();
    return Bytes(all.begin(), all.end());
}

// The caller owns the returned reference. Capacity is the byte count plus extra, so with extra at
// 0 the chunk is exactly full.
IBuffer* BufferOf(const Bytes& bytes, DWORD extra = 0)
{
    auto* buffer = new VBasicBuffer(static_cast<DWORD>(bytes.size()) + extra, false);
    buffer->Append(bytes.data(), static_cast<DWORD>(bytes.size()), 0);
    return buffer;
}

// Each call adds a chunk of its own, which is how the tests place a chunk boundary inside a field.
// The packet keeps the buffer alive after the local reference is released.
void AppendBytes(VPacket* packet, const Bytes& bytes)
{
    IBuffer* buffer = BufferOf(bytes);
    packet->AppendBuffer(buffer);
    buffer->Release();
}
}

TEST(BasicBuffer, AppendGrowsOnceForTheWholeFieldAndSetLengthChecksCapacity)
{
    VBasicBuffer buffer(4, true);
    buffer.Append("ab");
    EXPECT_EQ(2u, buffer.GetLength());
    // Two bytes fit; with more the block is replaced by length + count + extra.
    buffer.Append("cd", 2, 100);
    EXPECT_EQ(4u, buffer.GetCapacity());
    // The block is full at 4 bytes, so the new capacity is 4 + 2 + 10 = 16. The returned pointer
    // is where the added bytes start in the new block; pointers into the old one no longer count.
    BYTE* at = buffer.Append("ef", 2, 10);
    EXPECT_EQ(16u, buffer.GetCapacity());
    EXPECT_EQ(buffer.GetData() + 4, at);
    EXPECT_EQ(0, std::memcmp(buffer.GetData(), "abcdef", 6));
    // The count is in UTF-16 units: one unit adds two bytes, taking the length from 6 to 8.
    buffer.Append(u"x", 1, 0);
    EXPECT_EQ(8u, buffer.GetLength());
    // SetLength does not grow the block. 17 exceeds the capacity of 16 and throws; 16 is the
    // largest length accepted.
    EXPECT_THROW(buffer.SetLength(17), std::overflow_error);
    EXPECT_EQ(16u, buffer.SetLength(16));
}

TEST(Packet, IntegersInBothByteOrders)
{
    struct Case
    {
        bool little;
        ULONG64 value;
        int size;
        Bytes expected;
    };
    // 258 is 1 * 256 + 2, which gives the bytes 1 and 2 in big-endian order. The 64-bit value has
    // a different number in each half, so swapped halves would show up as well.
    const Case cases[] = {
        {false, 258, 4, {0, 0, 1, 2}},
        {true, 258, 4, {2, 1, 0, 0}},
        {false, (1ull << 32) + 2, 8, {0, 0, 0, 1, 0, 0, 0, 2}},
        {true, (1ull << 32) + 2, 8, {2, 0, 0, 0, 1, 0, 0, 0}},
        {false, 0xA1B2, 2, {0xA1, 0xB2}},
        {true, 0xA1B2, 2, {0xB2, 0xA1}},
    };
    for (const Case& c : cases)
    {
        Packet packet;
        // Big-endian is the default. The switch has to come before the first Put, and it governs
        // the reads below too.
        if (c.little)
            packet->SetLittleEndian();
        if (c.size == 2)
            packet->PutUInt16(static_cast<USHORT>(c.value));
        else if (c.size == 4)
            packet->PutUInt32(static_cast<ULONG>(c.value));
        else
            packet->PutUInt64(c.value);
        // Contents restores the read position, so the reads below still start at the first byte.
        EXPECT_EQ(c.expected, Contents(packet.p)) << c.value;
        ULONG64 back = 0;
        if (c.size == 2)
        {
            USHORT v;
            ASSERT_TRUE(packet->GetUInt16(&v));
            back = v;
        }
        else if (c.size == 4)
        {
            ULONG v;
            ASSERT_TRUE(packet->GetUInt32(&v));
            back = v;
        }
        else
            ASSERT_TRUE(packet->GetUInt64(&back));
        EXPECT_EQ(c.value, back);
    }
}

TEST(Packet, LengthFormatsWriteAndReadBack)
{
    struct Case
    {
        DWORD format;
        Bytes expected;
    };
    // The same three characters under each framing. The last row uses a format number beyond
    // PacketRaw, which is written like raw bytes, with no length or terminator.
    const Case cases[] = {
        {PacketLength32, {0, 0, 0, 3, 'a', 'b', 'c'}},
        {PacketLength16, {0, 3, 'a', 'b', 'c'}},
        {PacketLength8, {3, 'a', 'b', 'c'}},
        {PacketZeroTerminated, {'a', 'b', 'c', 0}},
        {PacketCrLfTerminated, {'a', 'b', 'c', 0x0D, 0x0A}},
        {PacketRaw, {'a', 'b', 'c'}},
        {9, {'a', 'b', 'c'}},
    };
    for (const Case& c : cases)
    {
        Packet packet;
        packet->PutBytes("abc", 3, c.format);
        // A marker behind the field: reading it back as the next byte shows that the field read
        // took its terminator and nothing more.
        packet->PutByte(static_cast<BYTE>('z'));
        Bytes expected = c.expected;
        expected.push_back('z');
        EXPECT_EQ(expected, Contents(packet.p)) << c.format;
        std::string field;
        // A format unknown to the reader is refused even though the writer accepted it, and all
        // four bytes, abc and the marker, remain.
        if (c.format > PacketRaw)
        {
            EXPECT_FALSE(packet->GetStdString(&field, c.format, 3));
            EXPECT_EQ(expected.size(), packet->GetRemaining());
            continue;
        }
        // The 3 is needed by PacketRaw, which has no length of its own on the wire.
        ASSERT_TRUE(packet->GetStdString(&field, c.format, 3)) << c.format;
        EXPECT_EQ("abc", field);
        BYTE next = 0;
        ASSERT_TRUE(packet->GetByte(&next));
        EXPECT_EQ('z', next);
    }
}

TEST(Packet, TextIsUtf8OnTheWire)
{
    Packet packet;
    // One UTF-16 unit becomes the two UTF-8 bytes C3 A9, so the length prefix counts bytes, 2, and
    // not characters.
    packet->PutString(u"\u00e9", 1, PacketLength32);
    EXPECT_EQ((Bytes {0, 0, 0, 2, 0xC3, 0xA9}), Contents(packet.p));
    VUnicodeString text;
    ASSERT_TRUE(packet->GetString(&text, PacketLength32, 0));
    EXPECT_TRUE(text == u"\u00e9");

    // A multi-byte character split between two received chunks decodes as one.
    Packet split;
    // The length of 3 covers x and C3 here and A9 in the next chunk. Decoding chunk by chunk would
    // break the character in two.
    AppendBytes(split.p, {0, 0, 0, 3, 'x', 0xC3});
    AppendBytes(split.p, {0xA9});
    ASSERT_TRUE(split->GetString(&text, PacketLength32, 0));
    EXPECT_TRUE(text == u"x\u00e9");
}

TEST(Packet, FailedReadsConsumeNothing)
{
    Packet packet;
    // The prefix promises 100 bytes but 10 follow. All 4 + 10 = 14 bytes remain, so the prefix is
    // given back too and the read can be repeated when more data has come.
    AppendBytes(packet.p, {0, 0, 0, 100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    std::string field;
    EXPECT_FALSE(packet->GetStdString(&field, PacketLength32, 0));
    EXPECT_EQ(14u, packet->GetRemaining());

    Packet three;
    AppendBytes(three.p, {1, 2, 3});
    ULONG value;
    EXPECT_FALSE(three->GetUInt32(&value));
    EXPECT_EQ(3u, three->GetRemaining());

    // A read limit of 5: a one-byte format-0 field uses it up; the next byte is refused.
    Packet limited;
    AppendBytes(limited.p, {0, 0, 0, 1, 'q', 'r'});
    // The field takes 4 bytes of prefix and 1 of content. The r is still stored behind it, but
    // GetRemaining counts only up to the limit and gives 0.
    limited->SetReadLimit(5);
    ASSERT_TRUE(limited->GetStdString(&field, PacketLength32, 0));
    EXPECT_EQ(0u, limited->GetRemaining());
    BYTE b;
    EXPECT_FALSE(limited->GetByte(&b));

    // Format 4 finds CR LF after a lone CR.
    Packet crlf;
    // The first CR is followed by another CR and so belongs to the field; the second one, with the
    // LF, ends it. Both terminator bytes are consumed.
    AppendBytes(crlf.p, {'a', 0x0D, 0x0D, 0x0A});
    ASSERT_TRUE(crlf->GetStdString(&field, PacketCrLfTerminated, 0));
    EXPECT_EQ(std::string("a\r"), field);
    EXPECT_EQ(0u, crlf->GetRemaining());

    // A field longer than the caller's room fails.
    Packet room;
    AppendBytes(room.p, {0, 0, 0, 4, 1, 2, 3, 4});
    BYTE out[3];
    // The descriptor carries the room available, 3 bytes. The field holds 4, so nothing is cut
    // short: the read fails and all 8 bytes stay.
    IPacket::DataDescriptor descriptor {3, out};
    EXPECT_FALSE(room->GetBytes(&descriptor, PacketLength32));
    EXPECT_EQ(8u, room->GetRemaining());
}

TEST(Packet, PeekAndPutAtAbsoluteOffsets)
{
    Packet packet;
    // Reserves four bytes for a length not yet known. PutInt32At fills them in later, value first
    // and offset second, without moving the write position, so the next byte still lands at the
    // end.
    packet->PutUInt32(0);
    packet->PutBytes("body", 4, PacketRaw);
    packet->PutInt32At(8, 0);
    packet->PutByte(static_cast<BYTE>('!'));
    EXPECT_EQ((Bytes {0, 0, 0, 8, 'b', 'o', 'd', 'y', '!'}), Contents(packet.p));
    ASSERT_TRUE(packet->SkipBytes(8));
    ULONG peeked;
    // The offset counts from the start of the packet, not from the read position, so the 8 bytes
    // already skipped can still be seen. Offset 50 lies outside the 9 bytes and fails.
    ASSERT_TRUE(packet->PeekUInt32At(&peeked, 0));
    EXPECT_EQ(8u, peeked);
    EXPECT_EQ(1u, packet->GetRemaining());
    EXPECT_FALSE(packet->PeekUInt32At(&peeked, 50));
    EXPECT_EQ(1u, packet->GetRemaining());
}

TEST(Packet, LargeFieldFillsTheChunkBeforeAddingOne)
{
    Packet packet;
    std::vector<BYTE> data(5000, 0x5A);
    // The 4-byte prefix and the first 1020 data bytes fill the 1024-byte chunk. The other 5000 -
    // 1020 = 3980 go into one further chunk.
    packet->PutBytes(data.data(), 5000, PacketLength32);
    IBuffer* first;
    IBuffer* second;
    DWORD offset;
    // Each chunk comes with a reference for the caller, released at the end of the test.
    ASSERT_TRUE(packet->GetNextChunk(&first, &offset));
    ASSERT_TRUE(packet->GetNextChunk(&second, &offset));
    EXPECT_EQ(1024u, first->GetCapacity());
    EXPECT_EQ(1024u, first->GetLength());
    EXPECT_EQ(5004u, second->GetCapacity());
    EXPECT_EQ(3980u, second->GetLength());
    first->Release();
    second->Release();
}

TEST(Packet, SubPacketSharesTheBytesAndStopsAtTheField)
{
    Packet packet;
    // The field abc crosses the chunk boundary, and d follows it in the second chunk. The
    // sub-packet must stop before d, while the parent moves on to it.
    AppendBytes(packet.p, {0, 0, 0, 3, 'a', 'b'});
    AppendBytes(packet.p, {'c', 'd'});
    IPacket* sub = nullptr;
    ASSERT_TRUE(packet->GetSubPacket(&sub, PacketLength32, 0));
    EXPECT_EQ(3u, sub->GetRemaining());
    std::string text;
    ASSERT_TRUE(sub->GetStdString(&text, PacketRaw, 3));
    EXPECT_EQ("abc", text);
    BYTE b;
    EXPECT_FALSE(sub->GetByte(&b));
    sub->Release();
    ASSERT_TRUE(packet->GetByte(&b));
    EXPECT_EQ('d', b);

    Packet shortField;
    AppendBytes(shortField.p, {0, 0, 0, 9, 'a'});
    // sub still holds the pointer released above, so the failing call has to overwrite it with
    // null.
    EXPECT_FALSE(shortField->GetSubPacket(&sub, PacketLength32, 0));
    EXPECT_EQ(nullptr, sub);
}

TEST(Packet, ReceiveSideChunksAreHandedBackOnceRead)
{
    Packet packet;
    // The test keeps its own references to both chunks, so the pointer comparison below stays
    // meaningful after the packet has let go of a.
    IBuffer* a = BufferOf({1, 2});
    IBuffer* b = BufferOf({3, 4});
    packet->AppendBuffer(a);
    packet->AppendBuffer(b);
    EXPECT_EQ(nullptr, packet->DiscardConsumedChunks());
    USHORT value;
    ASSERT_TRUE(packet->GetUInt16(&value));
    // Reading two bytes used up the first chunk, which is now handed back with a reference to
    // release. The second chunk is unread, so asking again gives null, and the next read carries
    // on in it.
    IBuffer* discarded = packet->DiscardConsumedChunks();
    EXPECT_EQ(a, discarded);
    discarded->Release();
    EXPECT_EQ(nullptr, packet->DiscardConsumedChunks());
    ASSERT_TRUE(packet->GetUInt16(&value));
    EXPECT_EQ(0x0304, value);
    a->Release();
    b->Release();

    // A limited run: 2 bytes of a 10-byte chunk, then nothing once the limit is used up.
    Packet limited;
    // Round brackets matter: this makes ten bytes of value 7, while braces would make the two
    // bytes 10 and 7.
    AppendBytes(limited.p, Bytes(10, 7));
    limited->SetReadLimit(2);
    IBuffer* chunk;
    DWORD offset, count;
    ASSERT_TRUE(limited->GetNextChunkLimited(&chunk, &offset, &count));
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(2u, count);
    chunk->Release();
    EXPECT_FALSE(limited->GetNextChunkLimited(&chunk, &offset, &count));
}

TEST(Packet, FindSequenceReportsWholeAndPartialMatches)
{
    struct Case
    {
        Bytes data;
        bool found;
        // How many bytes of the sequence matched. A value below the sequence length means the data
        // ended in the middle of it.
        DWORD matched;
        DWORD offset;
    };
    // A CR as the last byte counts as found with 1 matched, since the LF may come in a later
    // chunk. With no match the offset is 0xFFFFFFFF. In the last row the CR at 0 is not followed
    // by LF, so the search goes on and matches both bytes at 1.
    const Case cases[] = {
        {{'a', 'b', 0x0D}, true, 1, 2},
        {{'a', 'b', 0x0D, 0x0A, 'c', 'd'}, true, 2, 2},
        {{'a', 'b', 'c'}, false, 0, 0xFFFFFFFF},
        {{0x0D, 0x0D, 0x0A}, true, 2, 1},
    };
    for (const Case& c : cases)
    {
        Packet packet;
        AppendBytes(packet.p, c.data);
        DWORD matched, offset;
        EXPECT_EQ(c.found, packet->FindSequence("\r\n", &matched, &offset));
        EXPECT_EQ(c.matched, matched);
        EXPECT_EQ(c.offset, offset);
        // Searching consumes nothing.
        EXPECT_EQ(c.data.size(), packet->GetRemaining());
    }
}

TEST(Packet, NestingCopyingAndComparing)
{
    Packet nested;
    nested->PutBytes("hello", 5, PacketRaw);
    BYTE first;
    // One byte is read first to show that nesting takes the whole packet, all 5 bytes, and not
    // just the 4 unread ones. The nested packet's own read position is unchanged afterwards.
    ASSERT_TRUE(nested->GetByte(&first));
    Packet outer;
    outer->PutPacket(nested.p, PacketLength32);
    outer->PutByte(static_cast<BYTE>('!'));
    EXPECT_EQ((Bytes {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', '!'}), Contents(outer.p));
    EXPECT_EQ(4u, nested->GetRemaining());

    Packet copy;
    copy->PutPacketCopy(nested.p, PacketLength16);
    EXPECT_EQ((Bytes {0, 5, 'h', 'e', 'l', 'l', 'o'}), Contents(copy.p));

    // The same bytes in different chunks are equal; one byte more is not.
    Packet a, b;
    AppendBytes(a.p, {1, 2, 3, 4});
    AppendBytes(b.p, {1});
    AppendBytes(b.p, {2, 3});
    AppendBytes(b.p, {4});
    EXPECT_TRUE(a->Equals(b.p));
    AppendBytes(b.p, {5});
    EXPECT_FALSE(a->Equals(b.p));
}

TEST(Packet, WritePositionMovesAndTruncates)
{
    Packet packet;
    packet->PutBytes("abcdefgh", 8, PacketRaw);
    // Moves the write position from 8 back to 5, so truncating there drops fgh.
    ASSERT_TRUE(packet->MoveWritePosition(-3));
    packet->TruncateAtWrite();
    EXPECT_EQ(5u, packet->GetLength());
    // 5 - 6 would lie before the start, so the move is refused and the position stays at 5.
    EXPECT_FALSE(packet->MoveWritePosition(-6));
    EXPECT_EQ(5u, packet->GetWriteOffset());
    packet->SeekWriteToEnd();
    packet->PutByte(static_cast<BYTE>('z'));
    EXPECT_EQ((Bytes {'a', 'b', 'c', 'd', 'e', 'z'}), Contents(packet.p));
}

TEST(Packet, VariantReads)
{
    Packet packet;
    packet->PutInt32(-7);
    packet->PutUInt32(0xFFFFFFF0u);
    packet->PutStringA("narrow", PacketLength32);
    // The count of 6 is in UTF-16 units; the text takes 7 bytes on the wire because the last
    // character needs two.
    packet->PutString(u"wide \u00e9", 6, PacketLength32);
    VARIANT value;
    // Needed before the first read, since an uninitialized VARIANT has no valid type. The same
    // variable then takes every result in turn.
    VariantInit(&value);
    ASSERT_TRUE(packet->GetVariantInt32(&value));
    EXPECT_EQ(VT_I4, value.vt);
    EXPECT_EQ(-7, value.lVal);
    ASSERT_TRUE(packet->GetVariantUInt32(&value));
    EXPECT_EQ(VT_UI4, value.vt);
    EXPECT_EQ(0xFFFFFFF0u, value.ulVal);
    ASSERT_TRUE(packet->GetVariantStringA(&value));
    EXPECT_EQ(VT_BSTR, value.vt);
    // The string belongs to the VARIANT, so it is copied for the comparison before the next read
    // replaces it.
    EXPECT_EQ(std::u16string(u"narrow"), std::u16string(value.bstrVal));
    ASSERT_TRUE(packet->GetVariantString(&value));
    EXPECT_EQ(std::u16string(u"wide \u00e9"), std::u16string(value.bstrVal));
    EXPECT_FALSE(packet->GetVariantString(&value)); // nothing left; the VARIANT was cleared
    EXPECT_EQ(VT_EMPTY, value.vt);
    VariantClear(&value);
}
