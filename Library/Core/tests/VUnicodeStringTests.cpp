#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "FreedBlocks.h"
#include "StringCore.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Core = Str::StringCore<WCHAR>;

Str::StringData* BlockOf(const VUnicodeString& s)
{
    return Core::Block(s);
}

LONG References(const VUnicodeString& s)
{
    return BlockOf(s)->references;
}

std::u16string Text(const VUnicodeString& s)
{
    return std::u16string(static_cast<const WCHAR*>(s), s.GetLength());
}
}

TEST(VUnicodeString, EmptyStringsShareTheStaticBlockUntilTheFirstWrite)
{
    VUnicodeString a;
    VUnicodeString b(static_cast<const WCHAR*>(nullptr));
    VUnicodeString c(u"abc", 0);
    EXPECT_EQ(BlockOf(a), BlockOf(b));
    EXPECT_EQ(BlockOf(a), BlockOf(c));
    EXPECT_EQ(BlockOf(a)->capacity, 0u);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a[0], 0);

    VUnicodeString sensitive(nullptr, Str::Sensitive);
    EXPECT_NE(BlockOf(sensitive), BlockOf(a));
    EXPECT_TRUE(sensitive.IsSensitive());

    c += u'x';
    EXPECT_NE(BlockOf(c), BlockOf(a));
    EXPECT_EQ(Text(c), u"x");
    EXPECT_TRUE(b.IsEmpty());
}

TEST(VUnicodeString, CopiesShareTheBlockAndWritesCopyIt)
{
    VUnicodeString a(u"hello");
    EXPECT_EQ(BlockOf(a)->capacity, 12u);
    EXPECT_EQ(BlockOf(a)->length, 10u);
    {
        VUnicodeString b(a);
        EXPECT_EQ(BlockOf(a), BlockOf(b));
        EXPECT_EQ(References(a), 2);
        b[0] = u'j';
        EXPECT_NE(BlockOf(a), BlockOf(b));
        EXPECT_EQ(Text(a), u"hello");
        EXPECT_EQ(Text(b), u"jello");
        VUnicodeString c;
        c = a;
        EXPECT_EQ(References(a), 2);
    }
    EXPECT_EQ(References(a), 1);
    a = a;
    EXPECT_EQ(References(a), 1);
}

TEST(VUnicodeString, AppendsGrowGeometrically)
{
    VUnicodeString s(u"ab");
    s += VUnicodeString(u"cd");
    EXPECT_EQ(BlockOf(s)->capacity, 14u);
    s += "é";
    EXPECT_EQ(Text(s), u"abcdé");
    EXPECT_EQ(Text(VUnicodeString(u"x") + VUnicodeString(u"y")), u"xy");

    s.Reserve(20);
    EXPECT_EQ(BlockOf(s)->capacity, 42u);
    const Str::StringData* reserved = BlockOf(s);
    s += VUnicodeString(u"fgh");
    EXPECT_EQ(BlockOf(s), reserved);
    EXPECT_EQ(Text(s), u"abcdéfgh");
}

// A log batch or a message built piece by piece: each piece that does not fit must not copy the whole text again.
TEST(VUnicodeString, TextAppendedPieceByPieceIsReallocatedLogarithmicallyOften)
{
    const VUnicodeString line(std::u16string(100, u'x').c_str());
    const std::string narrow(100, 'y');
    for (const bool wide : {true, false})
    {
        VUnicodeString text;
        const Str::StringData* block = BlockOf(text);
        int moves = 0;
        for (int i = 0; i < 20000; ++i)
        {
            if (wide)
                text += line;
            else
                text += narrow.c_str();
            moves += BlockOf(text) != block;
            block = BlockOf(text);
        }
        EXPECT_EQ(text.GetLength(), 2000000u);
        EXPECT_LE(moves, 20) << (wide ? "wide" : "narrow");
    }
    VString bytes;
    int moves = 0;
    for (int i = 0; i < 20000; ++i)
    {
        const void* before = static_cast<const char*>(bytes);
        bytes += line;
        moves += static_cast<const char*>(bytes) != before;
    }
    EXPECT_EQ(bytes.GetLength(), 2000000u);
    EXPECT_LE(moves, 20);
}

TEST(VUnicodeString, AppendingOrAssigningItsOwnTextIsSafe)
{
    VUnicodeString s(u"abc");
    s += s;
    EXPECT_EQ(Text(s), u"abcabc");
    s = static_cast<const WCHAR*>(s) + 3;
    EXPECT_EQ(Text(s), u"abc");
    s.Reserve(10);
    s.Insert(1, static_cast<const WCHAR*>(s), 3);
    EXPECT_EQ(Text(s), u"aabcbc");
}

TEST(VUnicodeString, AssigningRawTextReusesAnUnsharedBlock)
{
    VUnicodeString s(u"longer text");
    const Str::StringData* block = BlockOf(s);
    s = u"short";
    EXPECT_EQ(BlockOf(s), block);
    EXPECT_EQ(Text(s), u"short");
    s = static_cast<const WCHAR*>(nullptr);
    EXPECT_TRUE(s.IsEmpty());
    s = "narrow";
    EXPECT_EQ(Text(s), u"narrow");
}

TEST(VUnicodeString, ConstructsFromNarrowAndCountedText)
{
    EXPECT_EQ(Text(VUnicodeString("grüß")), u"grüß");
    EXPECT_EQ(Text(VUnicodeString("abcdef", 3)), u"abc");
    EXPECT_TRUE(VUnicodeString(static_cast<const char*>(nullptr)).IsEmpty());
    EXPECT_EQ(Text(VUnicodeString(u"a\0b", 3)), std::u16string(u"a\0b", 3));

    VString secret("pw", Str::Sensitive);
    VUnicodeString wide(secret);
    EXPECT_TRUE(wide.IsSensitive());
    EXPECT_EQ(Text(wide), u"pw");
    EXPECT_TRUE(VUnicodeString(VString(nullptr, Str::Sensitive)).IsSensitive());

    WCHAR buffer[] = u"abcd";
    LSA_UNICODE_STRING lsa{4, 8, buffer};
    EXPECT_EQ(Text(VUnicodeString(lsa)), u"ab");
    LSA_UNICODE_STRING none{4, 8, nullptr};
    EXPECT_TRUE(VUnicodeString(none).IsEmpty());
}

TEST(VUnicodeString, SensitivityRules)
{
    VUnicodeString ordinary(u"plain");
    VUnicodeString secret(u"secret", Str::Sensitive);

    VUnicodeString target(u"old", Str::Sensitive);
    target = ordinary;
    EXPECT_TRUE(target.IsSensitive());
    EXPECT_NE(BlockOf(target), BlockOf(ordinary));
    EXPECT_EQ(Text(target), u"plain");
    EXPECT_FALSE(ordinary.IsSensitive());

    target = u"raw";
    target.Empty();
    EXPECT_TRUE(target.IsSensitive());

    VUnicodeString shared(ordinary);
    shared += secret;
    EXPECT_TRUE(shared.IsSensitive());
    EXPECT_FALSE(ordinary.IsSensitive());
    EXPECT_EQ(Text(ordinary), u"plain");

    VUnicodeString copy;
    copy = secret;
    EXPECT_EQ(BlockOf(copy), BlockOf(secret));

    EXPECT_FALSE(secret.Left(2).IsSensitive());
    EXPECT_FALSE(secret.Mid(1, 2).IsSensitive());
    EXPECT_TRUE(secret.Left(6).IsSensitive());
    EXPECT_TRUE(secret.Right(10).IsSensitive());
    EXPECT_TRUE(secret.Mid(0).IsSensitive());
    EXPECT_TRUE(VString(secret).IsSensitive());
}

TEST(VUnicodeString, TheLastReleaseOfASensitiveBlockWipesItFirst)
{
    FreedBlocks freed;
    {
        VUnicodeString secret(u"hunter2", Str::Sensitive);
        VUnicodeString copy(secret);
        VUnicodeString ordinary(u"plain");
    }
    ASSERT_EQ(freed.wiped.size(), 2u);
    EXPECT_FALSE(freed.wiped[0]);
    EXPECT_TRUE(freed.wiped[1]);

    freed.wiped.clear();
    {
        VUnicodeString target(u"old", Str::Sensitive);
        target = VUnicodeString(u"new");
        target += u'!';
    }
    // The first sensitive block, the ordinary temporary, the private copy, the block grown by the append.
    EXPECT_EQ(freed.wiped, (std::vector<bool>{true, false, true, true}));
}

TEST(VUnicodeString, SubstringsAndTheirBounds)
{
    const VUnicodeString s(u"abcdef");
    EXPECT_EQ(BlockOf(s.Left(6)), BlockOf(s));
    EXPECT_EQ(BlockOf(s.Right(7)), BlockOf(s));
    EXPECT_EQ(BlockOf(s.Mid(0, 100)), BlockOf(s));
    EXPECT_EQ(Text(s.Left(2)), u"ab");
    EXPECT_EQ(Text(s.Right(2)), u"ef");
    EXPECT_EQ(Text(s.Mid(2)), u"cdef");
    EXPECT_EQ(Text(s.Mid(2, 2)), u"cd");
    EXPECT_EQ(Text(s.Mid(4, 10)), u"ef");
    EXPECT_TRUE(s.Mid(6).IsEmpty());
    EXPECT_TRUE(s.Mid(9, 1).IsEmpty());
}

TEST(VUnicodeString, FindAndIndexErrors)
{
    VUnicodeString s(u"abcabc");
    EXPECT_EQ(s.Find(u'c'), 2);
    EXPECT_EQ(s.Find(u'c', 3), 5);
    EXPECT_EQ(s.Find(u'x'), -1);
    EXPECT_EQ(s.Find(u'a', 6), -1);
    EXPECT_EQ(s.Find(u"bc", 2), 4);
    EXPECT_EQ(s.Find(u"cb"), -1);
    EXPECT_EQ(s.FindOneOf(u"xc"), 2);
    EXPECT_EQ(s.FindOneOf(u"xyz"), -1);

    auto expectVString = [](auto&& call) {
        try
        {
            call();
            ADD_FAILURE() << "no exception";
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_STREQ(e.what(), "VString");
        }
    };
    expectVString([&] { s.Find(u'a', 7); });
    expectVString([&] { s.Find(u"a", 7); });
    expectVString([&] { s.Delete(6); });
    expectVString([&] { s.Insert(7, u"x", 1); });

    s.Delete(0);
    EXPECT_EQ(Text(s), u"bcabc");
    s.Insert(5, u"!", 1);
    EXPECT_EQ(Text(s), u"bcabc!");
}

TEST(VUnicodeString, InPlaceChanges)
{
    VUnicodeString s(u"Mixed Case ÄÖ");
    s.MakeUpper();
    EXPECT_EQ(Text(s), u"MIXED CASE ÄÖ");
    s.MakeLower();
    EXPECT_EQ(Text(s), u"mixed case äö");

    VUnicodeString t(u"text \t\r\n");
    t.TrimRight();
    EXPECT_EQ(Text(t), u"text");
    EXPECT_EQ(Text(VUnicodeString(u" \t both ends \r\n").Trimmed()), u"both ends");
    EXPECT_TRUE(VUnicodeString(u" \t ").Trimmed().IsEmpty());
    VUnicodeString x(u"axxx");
    x.TrimRight(u'x');
    EXPECT_EQ(Text(x), u"a");

    VUnicodeString blanks(u"   ", Str::Sensitive);
    blanks.TrimRight();
    EXPECT_TRUE(blanks.IsEmpty());
    EXPECT_TRUE(blanks.IsSensitive());
    VUnicodeString only(u"xxx", Str::Sensitive);
    only.TrimRight(u'x');
    EXPECT_TRUE(only.IsEmpty());
    EXPECT_TRUE(only.IsSensitive());

    VUnicodeString r(u"a-b-c");
    EXPECT_EQ(r.Remove(u'-'), 2);
    EXPECT_EQ(Text(r), u"abc");
    EXPECT_EQ(r.Remove(u'-'), 0);
}

TEST(VUnicodeString, Replace)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* oldText;
        const char16_t* newText;
        int count;
        const char16_t* result;
    };
    const Case cases[] = {
        {u"a.b.c", u".", u"::", 2, u"a::b::c"},
        {u"aaaa", u"aa", u"b", 2, u"bb"},
        {u"aaa", u"aa", u"b", 1, u"ba"},
        {u"x--y--", u"--", nullptr, 2, u"xy"},
        {u"abc", u"", u"z", 0, u"abc"},
        {u"abc", u"abc", u"", 1, u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(&c - cases);
        VUnicodeString s(c.text);
        EXPECT_EQ(s.Replace(c.oldText, c.newText), c.count);
        EXPECT_EQ(Text(s), c.result);
    }

    VUnicodeString s(u"nothing here");
    VUnicodeString copy(s);
    EXPECT_EQ(s.Replace(u"zz", u"y"), 0);
    EXPECT_EQ(BlockOf(s), BlockOf(copy));

    VUnicodeString secret(u"pass word", Str::Sensitive);
    EXPECT_EQ(secret.Replace(u" ", u"_"), 1);
    EXPECT_TRUE(secret.IsSensitive());
    EXPECT_EQ(Text(secret), u"pass_word");
}

TEST(VUnicodeString, Comparisons)
{
    const VUnicodeString abc(u"abc");
    EXPECT_LT(abc.CompareNoCase(u"ABCD"), 0);
    EXPECT_EQ(abc.CompareNoCase(u"ABC"), 0);
    EXPECT_GT(abc.CompareNoCase(VUnicodeString(u"AB")), 0);
    EXPECT_LT(abc.CompareNoCase(u"abd"), 0);
    EXPECT_FALSE(abc == u"ABC");
    EXPECT_TRUE(abc == u"abc");
    EXPECT_TRUE(u"abc" == abc);
    EXPECT_TRUE(abc != VUnicodeString(u"ab"));
    EXPECT_TRUE(abc == VUnicodeString(u"abc"));
    EXPECT_TRUE(abc > u"abb");
    EXPECT_TRUE(abc > u"ab");
    EXPECT_FALSE(abc > u"abc");
    EXPECT_FALSE(abc > u"abcd");
}

TEST(VUnicodeString, BufferAccess)
{
    VUnicodeString s(u"abc");
    VUnicodeString shared(s);
    WCHAR* buffer = s.GetBuffer(10);
    EXPECT_EQ(s.GetLength(), 3u);
    buffer[3] = u'd';
    buffer[4] = 0;
    s.ReleaseBuffer();
    EXPECT_EQ(Text(s), u"abcd");
    EXPECT_EQ(Text(shared), u"abc");
    s.GetBuffer(4)[1] = 0;
    s.ReleaseBuffer();
    EXPECT_EQ(Text(s), u"a");
}

TEST(VUnicodeString, CopiesOfOneBlockOnManyThreads)
{
    const VUnicodeString shared(u"shared text", Str::Sensitive);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i)
            {
                VUnicodeString copy(shared);
                VUnicodeString other;
                other = copy;
                if (i % 1000 == 0)
                    other += u'!';
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(References(shared), 1);
    EXPECT_EQ(Text(shared), u"shared text");
}
