/*
 * Pins down the behaviour callers can rely on in the array, string array, list and map containers:
 * growth, index errors, copying, and removal during iteration. The string array is also turned
 * into two flat forms, a block of null-terminated strings and a length-prefixed byte stream
 * written through a sink. Copies are changed after they are made, to show that the source and the
 * copy do not affect each other.
 */
#include "Core/VArray.h"
#include "Core/VList.h"
#include "Core/VMap.h"
#include "Core/VStringArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(VArray, GrowsToTwiceTheLargerOfCapacityAndNeed)
{
    // The new capacity is twice the larger of the current capacity and the count needed. Starting
    // at 3 gives 2 * 3 = 6; the seventh element gives 2 * max(6, 7) = 14. From 0 nothing is
    // reserved, and the first Add gives 2 * max(0, 1) = 2.
    VArray<int> array(3);
    EXPECT_EQ(array.GetCapacity(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(array.Add(i * 10), static_cast<size_t>(i));
    EXPECT_EQ(array.GetCapacity(), 6u);
    array.Add(60);
    EXPECT_EQ(array.GetCapacity(), 14u);
    EXPECT_EQ(array.GetCount(), 7u);
    EXPECT_EQ(array[6], 60);

    VArray<int> lazy(0);
    EXPECT_EQ(lazy.GetCapacity(), 0u);
    lazy.Add(1);
    EXPECT_EQ(lazy.GetCapacity(), 2u);
}

TEST(VArray, IndexErrorsAndRemoval)
{
    VArray<int> array;
    EXPECT_THROW(array.GetAt(0), VArray<int>::OutOfRange);
    array.Add(1);
    array.Add(2);
    array.Add(3);
    EXPECT_EQ(array.GetAt(2), 3);
    // An index equal to the count is already out of range, for reading and for removal.
    EXPECT_THROW(array.GetAt(3), VArray<int>::OutOfRange);
    EXPECT_THROW(array.RemoveAt(3), VArray<int>::OutOfRange);

    // Removing the last element leaves nothing to shift, while removing the first moves the rest
    // down: 1, 2, 3 becomes 1, 2 and then 2.
    array.RemoveAt(2);
    EXPECT_EQ(array.GetCount(), 2u);
    array.RemoveAt(0);
    EXPECT_EQ(array.GetCount(), 1u);
    EXPECT_EQ(array[0], 2);

    // The arguments are index, number of copies and value: 2 becomes 9, 9, 2. The second call uses
    // an index equal to the count, which is allowed here and appends the 4.
    array.InsertAt(0, 2, 9);
    array.InsertAt(3, 1, 4);
    EXPECT_EQ((std::vector<int>{array[0], array[1], array[2], array[3]}), (std::vector<int>{9, 9, 2, 4}));
    // RemoveAll also gives back the storage, so the next Add has to allocate again.
    array.RemoveAll();
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(array.GetCapacity(), 0u);
    array.Add(array.GetCount() == 0 ? 5 : 6);
    EXPECT_EQ(array[0], 5);
}

TEST(VArray, AddingAnElementOfTheSameArrayWhileGrowing)
{
    VStringArray array(1);
    array.Add(u"first");
    array.Add(u"second");
    // The argument lives in the storage this Add has to replace, since an array started at 1 has
    // room for 2. Its value must be taken before the old storage goes away.
    array.Add(array[0]);
    EXPECT_TRUE(array[2] == u"first");
}

TEST(VStringArray, CopyCompareAndFind)
{
    VStringArray a;
    a.Add(u"ab");
    a.Add(u"c");
    VStringArray b(a);
    EXPECT_FALSE(a != b);
    b[1] = u"C";
    EXPECT_TRUE(a != b);
    b = a;
    EXPECT_FALSE(a != b);
    // Self-assignment must not clear the elements before they are copied.
    b = b;
    EXPECT_EQ(b.GetCount(), 2u);
    b.Add(u"d");
    EXPECT_TRUE(a != b);
    // Find answers the index or -1, and compares case-sensitively, as != does.
    EXPECT_EQ(a.Find(u"c"), 1);
    EXPECT_EQ(a.Find(u"C"), -1);
}

TEST(VStringArray, ToMultiSz)
{
    VStringArray a;
    a.Add(u"ab");
    a.Add(u"c");
    WCHAR* block = a.ToMultiSz();
    // Each string keeps its terminator and one more null ends the list, which makes 3 + 2 + 1 = 6
    // units. The caller owns the block and frees it with delete[].
    EXPECT_EQ(std::u16string(block, 6), std::u16string(u"ab\0c\0\0", 6));
    delete[] block;

    block = VStringArray().ToMultiSz();
    EXPECT_EQ(block[0], 0);
    delete[] block;
}

namespace
{
// Stands in for a byte buffer: Append answers where the bytes went, or null once the room is used up.
struct ByteSink
{
    std::string bytes;
    size_t room = 1000;

    void* Append(const void* data, size_t count, size_t)
    {
        if (bytes.size() + count > room)
            return nullptr;
        bytes.append(static_cast<const char*>(data), count);
        // The pointer is good only until the next Append, which may move the string's storage.
        return bytes.data() + bytes.size() - count;
    }
};
}

TEST(VStringArray, SerializeWritesLengthsMostSignificantByteFirst)
{
    VStringArray a;
    a.Add(u"ab");
    ByteSink sink;
    EXPECT_TRUE(a.Serialize(&sink));
    // The first length counts the bytes after itself: 4 for the inner length plus 4 for two UTF-16
    // units, so 8. The text has no terminator. The literal is split after \x04 because the letter
    // a would otherwise be read as another hex digit.
    EXPECT_EQ(sink.bytes, std::string("\0\0\0\x08\0\0\0\x04" "a\0b\0", 12));

    VStringArray two;
    two.Add(u"x");
    two.Add(u"");
    ByteSink second;
    EXPECT_TRUE(two.Serialize(&second));
    // The total is (4 + 2) + (4 + 0) = 10; an empty string still writes its length of 0.
    EXPECT_EQ(second.bytes, std::string("\0\0\0\x0A\0\0\0\x02x\0\0\0\0\0", 14));

    ByteSink small;
    // Six bytes cannot hold the 12 needed, so an Append answers null however the writes are
    // divided, and Serialize must pass that on.
    small.room = 6;
    EXPECT_FALSE(a.Serialize(&small));
}

TEST(VList, IteratesAndRemovesThroughTheIterator)
{
    VList<std::string> list;
    EXPECT_TRUE(list.IsEmpty());
    list.AddTail("a");
    list.AddTail("b");
    list.AddTail("c");
    std::string value;
    EXPECT_TRUE(list.GetHead(value));
    EXPECT_EQ(value, "a");

    VList<std::string>::Iterator it(list);
    std::vector<std::string> seen;
    while (it.Next(value))
    {
        seen.push_back(value);
        if (value == "b")
        {
            // RemoveAt takes out the element Next last returned and leaves the iterator able to go
            // on, so "c" still follows.
            EXPECT_EQ(list.RemoveAt(it), "b");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(list.GetCount(), 2u);

    VList<std::string>::Iterator first(list);
    ASSERT_TRUE(first.Next(value));
    EXPECT_EQ(list.RemoveAt(first), "a");
    ASSERT_TRUE(first.Next(value));
    EXPECT_EQ(value, "c");
    EXPECT_EQ(list.RemoveAt(first), "c");
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(first.HasMore());
    EXPECT_FALSE(VList<std::string>::Iterator(list).HasMore());
}

TEST(VList, HeadAndTailOperations)
{
    VList<int> list;
    list.AddTail(2);
    list.AddHead(1);
    list.AddTail(3);
    EXPECT_EQ(list.RemoveHead(), 1);
    int value = 0;
    EXPECT_TRUE(list.RemoveHead(value));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(list.RemoveHead(), 3);
    // On an empty list this form reports false; the form that returns the element has no way to
    // say so and is called here only while elements remain.
    EXPECT_FALSE(list.RemoveHead(value));
    EXPECT_FALSE(list.GetHead(value));
    list.AddTail(4);
    list.AddTail(5);
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(VMap, CollidingKeysShareAChainNewestFirst)
{
    // "ab" and "ba" have the same sum, so the same bucket.
    VMap<VUnicodeString, int> map;
    EXPECT_FALSE(map.IsPresent(u"ab"));
    map.Set(u"ab", 1);
    map.Set(u"ba", 2);
    EXPECT_EQ(map.GetCount(), 2u);
    // The newer "ba" heads the chain and links to "ab", which ends it. Removing "ba" below
    // therefore has to move the head of the chain without losing "ab".
    EXPECT_TRUE(map.FindEntry(u"ab")->next == nullptr);
    EXPECT_TRUE(map.FindEntry(u"ba")->next == map.FindEntry(u"ab"));

    VMap<VUnicodeString, int> copy(map);
    EXPECT_TRUE(map.RemoveKey(u"ba"));
    int value = 0;
    EXPECT_TRUE(map.Lookup(u"ab", value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(map.RemoveKey(u"ba"));
    EXPECT_TRUE(copy.RemoveKey(u"ab"));
    EXPECT_TRUE(copy.Lookup(u"ba", value));
    EXPECT_EQ(value, 2);
}

TEST(VMap, InsertFindAndWalk)
{
    VMap<VString, unsigned long long> map(7);
    // The index operator inserts a missing key with value 0, so two increments give 2. Set
    // overwrites the 5 with 6 and adds no entry, hence the later sum of 2 + 6 = 8.
    map["10.0.0.1"] += 1;
    map["10.0.0.1"] += 1;
    map["10.0.0.2"] = 5;
    map.Set("10.0.0.2", 6);
    EXPECT_EQ(map.GetCount(), 2u);
    EXPECT_EQ(map["10.0.0.1"], 2u);
    EXPECT_FALSE(map.IsPresent("10.0.0.3"));
    EXPECT_FALSE(map.IsPresent("10.0.0.1 "));

    VMap<VString, unsigned long long> assigned;
    assigned = map;
    VMap<VString, unsigned long long>::Iterator it(assigned);
    VString key;
    unsigned long long value = 0;
    unsigned long long sum = 0;
    size_t entries = 0;
    while (it.Next(key, value))
    {
        sum += value;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(sum, 8u);

    map.RemoveAll();
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_FALSE(map.RemoveKey("10.0.0.1"));
    EXPECT_EQ(assigned.GetCount(), 2u);
}
