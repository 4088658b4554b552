#include "Config/VProfile.h"
#include "Config/VProfileBlowfishString.h"
#include "ConfigTestStore.h"
#include "ConfigTestText.h"

#include <gtest/gtest.h>

TEST(VProfile, NumbersAndSwitchesAreDwords)
{
    TestConfigurationKey key;
    key.Get()->SetDword(u"Port", 70000);
    key.Get()->SetDword(u"Flag", 2);
    key.Get()->SetString(u"Text", u"5");

    VProfile<unsigned short> port;
    port.SetName(u"Port");
    ASSERT_TRUE(port.Load(key.Get()));
    EXPECT_EQ(port.GetValue(), 4464);
    key.Get()->SetDword(u"Port", 1);
    port.Save(key.Get(), false);
    DWORD stored = 0;
    ASSERT_TRUE(key.Get()->GetDword(u"Port", stored));
    EXPECT_EQ(stored, 1u);
    port.Save(key.Get(), true);
    ASSERT_TRUE(key.Get()->GetDword(u"Port", stored));
    EXPECT_EQ(stored, 4464u);

    VProfile<bool> flag;
    flag.SetName(u"Flag");
    ASSERT_TRUE(flag.Load(key.Get()));
    EXPECT_TRUE(flag.GetValue());
    flag.Save(key.Get(), true);
    ASSERT_TRUE(key.Get()->GetDword(u"Flag", stored));
    EXPECT_EQ(stored, 1u);

    // A value of another type counts as absent.
    VProfile<int> text;
    text.SetName(u"Text");
    text.Set(7);
    EXPECT_FALSE(text.Load(key.Get()));
    EXPECT_EQ(text.GetValue(), 7);
}

TEST(VProfile, ChangesCommitsAndReverts)
{
    TestConfigurationKey key;
    VProfile<int> number;
    number.SetName(u"Number");
    number.Set(3);
    EXPECT_TRUE(number.IsChanged());
    number.Commit();
    EXPECT_FALSE(number.IsChanged());
    EXPECT_TRUE(number.IsModified());
    number.Save(key.Get(), false);
    DWORD stored = 0;
    ASSERT_TRUE(key.Get()->GetDword(u"Number", stored));
    EXPECT_EQ(stored, 3u);
    EXPECT_FALSE(number.IsModified());

    number.Set(-1);
    number.Revert();
    EXPECT_EQ(number.GetValue(), 3);
    number.Set(-1);
    number.Save(key.Get(), false);
    ASSERT_TRUE(key.Get()->GetDword(u"Number", stored));
    EXPECT_EQ(stored, 0xFFFFFFFFu);
    EXPECT_FALSE(number.IsChanged());
}

TEST(VProfile, ARefusedWriteKeepsTheChangeForTheNextSave)
{
    TestConfigurationKey key;
    key.Restrict(KEY_READ);
    const std::unique_ptr<VProfileKey> refusing = key.Reopen();

    VProfile<int> number;
    number.SetName(u"Number");
    number.Set(7);
    VProfile2<VUnicodeString, VProfileSz> text;
    text.SetName(u"Text");
    text.Set(VUnicodeString(u"new"));
    VProfile2<VStringArray, VProfileMultiSz> list;
    list.SetName(u"List");
    VStringArray lines;
    lines.Add(VUnicodeString(u"a"));
    list.Set(lines);
    VProfileBlowfishString secret;
    secret.SetName(u"Secret");
    secret.Set(u"s3cret");

    // Changed, then committed: each refused save answers false and leaves the change to the next save.
    for (VProfileData* setting : std::initializer_list<VProfileData*> {&number, &text, &list, &secret})
    {
        SCOPED_TRACE(Utf8(setting->GetName()));
        EXPECT_FALSE(setting->Save(refusing.get(), false));
        EXPECT_TRUE(setting->IsChanged());
        setting->Commit();
        EXPECT_FALSE(setting->Save(refusing.get(), false));
        EXPECT_TRUE(setting->IsModified());
        EXPECT_TRUE(setting->Save(key.Get(), false));
        EXPECT_FALSE(setting->IsModified());
        EXPECT_FALSE(setting->IsChanged());
    }
    DWORD stored = 0;
    ASSERT_TRUE(key.Get()->GetDword(u"Number", stored));
    EXPECT_EQ(stored, 7u);
    VUnicodeString storedText;
    ASSERT_TRUE(key.Get()->GetString(u"Text", storedText));
    EXPECT_EQ(Utf8(storedText), "new");
    VStringArray storedList;
    ASSERT_TRUE(key.Get()->GetMultiString(u"List", storedList));
    ASSERT_EQ(storedList.GetCount(), 1u);
    VProfileBlowfishString again;
    again.SetName(u"Secret");
    ASSERT_TRUE(again.Load(key.Get()));
    EXPECT_EQ(Utf8(again.GetValue()), "s3cret");
}

TEST(VProfile2, StringsAndListsLoadOrTakeTheirDefault)
{
    TestConfigurationKey key;
    VProfile2<VUnicodeString, VProfileSz> text;
    EXPECT_TRUE(text.LoadOrDefault(key.Get(), u"Text", VUnicodeString(u"default")));
    EXPECT_FALSE(text.IsChanged());
    EXPECT_TRUE(text.IsModified());
    text.Save(key.Get(), false);
    VUnicodeString stored;
    ASSERT_TRUE(key.Get()->GetString(u"Text", stored));
    EXPECT_EQ(Utf8(stored), "default");

    key.Get()->SetString(u"Text", u"other");
    text.Save(key.Get(), false);
    ASSERT_TRUE(key.Get()->GetString(u"Text", stored));
    EXPECT_EQ(Utf8(stored), "other");
    ASSERT_TRUE(text.Load(key.Get()));
    EXPECT_EQ(Utf8(text.GetValue()), "other");

    VProfile2<VStringArray, VProfileMultiSz> list;
    list.SetName(u"List");
    EXPECT_FALSE(list.Load(key.Get()));
    VStringArray value;
    value.Add(VUnicodeString(u"a"));
    value.Add(VUnicodeString(u""));
    value.Add(VUnicodeString(u"c"));
    list.Set(value);
    EXPECT_TRUE(list.IsChanged());
    list.Save(key.Get(), false);
    VProfile2<VStringArray, VProfileMultiSz> again;
    again.SetName(u"List");
    ASSERT_TRUE(again.Load(key.Get()));
    ASSERT_EQ(again.GetValue().GetCount(), 3u);
    EXPECT_EQ(Utf8(again.GetValue()[2]), "c");
}

TEST(ProfileCredential, AClearPersistSwitchWritesNothing)
{
    TestConfigurationKey key;
    ProfileCredential<VProfile2<VUnicodeString, VProfileSz>> name;
    name.SetName(u"User");
    name.Set(VUnicodeString(u"svc"));
    name.SetPersist(false);
    name.Save(key.Get(), true);
    VUnicodeString stored;
    EXPECT_FALSE(key.Get()->GetString(u"User", stored));
    name.SetPersist(true);
    name.Save(key.Get(), false);
    ASSERT_TRUE(key.Get()->GetString(u"User", stored));
    EXPECT_EQ(Utf8(stored), "svc");
}
