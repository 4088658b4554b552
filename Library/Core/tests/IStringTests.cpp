/*
 * Exercises strings that are filled and copied through an interface, in a wide and a narrow form,
 * with text of either width. A sensitivity flag travels with the text: Set gives the string the
 * flag it is passed, and CopyTo hands it to the target. The last test watches the freed blocks to
 * see which of them were wiped.
 */
#include "Core/VStringI.h"
#include "Core/VUnicodeStringI.h"
#include "FreedBlocks.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// What a callee in another module does: it knows only the interface.
void Fill(IString* target)
{
    // A count limits how much of the literal is taken: "user", "@", "ho", "x" and "!" give
    // "user@hox!" in either width.
    target->Set(u"user", 4, Str::NotSensitive);
    target->Append("@");
    target->Append(u"host", 2);
    target->Append("xyz", 1);
    target->Append(u"!");
}
}

TEST(IString, CalleesFillTheCallersStrings)
{
    VUnicodeStringI wide;
    EXPECT_TRUE(wide.IsEmpty());
    Fill(&wide);
    EXPECT_TRUE(static_cast<const VUnicodeString&>(wide) == u"user@hox!");

    VStringI narrow;
    Fill(&narrow);
    EXPECT_TRUE(static_cast<const VString&>(narrow) == "user@hox!");

    wide.Set("grüß", Str::NotSensitive);
    EXPECT_TRUE(static_cast<const VUnicodeString&>(wide) == u"grüß");
    narrow.Set(u"grüß", Str::NotSensitive);
    EXPECT_TRUE(static_cast<const VString&>(narrow) == "grüß");
    narrow.Set("abc", 2, Str::NotSensitive);
    EXPECT_TRUE(static_cast<const VString&>(narrow) == "ab");
}

TEST(IString, SetAndCopyToCarryTheSensitivity)
{
    VUnicodeStringI secret;
    secret.Set(u"pass", Str::Sensitive);
    EXPECT_TRUE(secret.IsSensitive());

    VStringI narrow;
    secret.CopyTo(&narrow);
    EXPECT_TRUE(narrow.IsSensitive());
    EXPECT_TRUE(static_cast<const VString&>(narrow) == "pass");

    VUnicodeStringI wide;
    narrow.CopyTo(&wide);
    EXPECT_TRUE(wide.IsSensitive());
    EXPECT_TRUE(static_cast<const VUnicodeString&>(wide) == u"pass");

    // A shared block is never changed by Set: the other holder keeps its text and flag.
    VUnicodeStringI shared;
    shared.Set(u"plain", Str::NotSensitive);
    VUnicodeString holder(shared);
    shared.Set(u"other", Str::Sensitive);
    EXPECT_FALSE(holder.IsSensitive());
    EXPECT_TRUE(holder == u"plain");
    // Setting empty text replaces the flag too, so the string does not stay sensitive from its
    // previous value.
    shared.Set(u"", Str::NotSensitive);
    EXPECT_FALSE(shared.IsSensitive());
    EXPECT_TRUE(shared.IsEmpty());
}

TEST(IString, SettingOrdinaryTextNeverRelabelsASensitiveBlock)
{
    // Declared outside the inner scope so that the recording deallocator is still in place when
    // both strings are destroyed.
    FreedBlocks freed;
    {
        VUnicodeStringI s;
        s.Set(u"long secret text", Str::Sensitive);
        // The short text could fit in the old block, but reusing it would clear the flag while
        // secret bytes remain behind the new text. A new block is taken and the old one freed at
        // once, so the two sensitive blocks come first in the list.
        s.Set(u"ab", Str::NotSensitive);
        EXPECT_FALSE(s.IsSensitive());
        VStringI n;
        n.Set("long secret text", Str::Sensitive);
        n.Set("ab", Str::NotSensitive);
    }
    // Each sensitive block is wiped; the ordinary ones that replaced them are not.
    EXPECT_EQ(freed.wiped, (std::vector<bool>{true, true, false, false}));
}
