/*
 * Drives the registry key wrapper and the profile store above it against real keys under
 * HKEY_LOCAL_MACHINE. Small helpers bypass the wrapper with plain Win32 calls, so a test can plant
 * data the wrapper would not write itself and see the type that was really stored. A store finds
 * its root through a factory, either one passed to its constructor or the default one supplied
 * here. Nothing resets the registry between tests, so each test works in a subtree of its own, and
 * several expect to find that subtree empty.
 */
#include "Core/VAcl.h"
#include "Core/VRegistryKey.h"
#include "Core/VRegistryStore.h"
#include "Core/VSid.h"

#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace
{
VRegistryStoreFactory g_defaultFactory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Default");

// The length counts bytes and covers a terminator only if the caller includes it. An ASSERT that
// fails here leaves this helper, not the test that called it.
void SetRaw(const char16_t* path, const char16_t* name, DWORD type, const void* data, DWORD length)
{
    HKEY key = nullptr;
    // RegCreateKeyExW also makes missing parent keys and opens a key that already exists, so a
    // test can plant several values in turn without preparing the path.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), length), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Reads the type alone: the data and size pointers are null. REG_NONE also stands for a key that
// cannot be opened.
DWORD RawType(const char16_t* path, const char16_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REG_NONE;
    DWORD type = REG_NONE;
    RegQueryValueExW(key, name, nullptr, &type, nullptr, nullptr);
    RegCloseKey(key);
    return type;
}

// Copies the list into a vector so that one comparison covers count, order and content.
std::vector<VUnicodeString> Items(const VStringArray& list)
{
    std::vector<VUnicodeString> items;
    for (size_t i = 0; i < list.GetCount(); ++i)
        items.push_back(list[i]);
    return items;
}

}

// Sits outside the unnamed namespace so that the library can link to it. A VProfileStore built
// without a factory ends up at this factory's path, which the raw open of Default\\Child confirms.
VProfileStoreFactory* GetProfileStoreFactory()
{
    return &g_defaultFactory;
}

TEST(ProfileStore, DefaultFactoryAndKeysThatOutliveTheirStore)
{
    // Held by pointer so that the key can outlive the block in which its store is destroyed. The
    // read after the block works only if the child does not depend on the store object.
    VProfileKey* child = nullptr;
    {
        VProfileStore store;
        child = new VProfileKey(store.GetRootKey(), u"Child");
        EXPECT_TRUE(child->SetDword(u"Kept", 7));
    }
    DWORD value = 0;
    EXPECT_TRUE(child->GetDword(u"Kept", value));
    EXPECT_EQ(value, 7u);
    delete child;
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Default\\Child", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);

    // An absent value leaves the caller's variable; a key without subkeys iterates nothing.
    VProfileStore store;
    value = 42;
    EXPECT_FALSE(store.GetRootKey().GetDword(u"Absent", value));
    EXPECT_EQ(value, 42u);
    VProfileKey empty(store.GetRootKey(), u"Empty");
    // The second argument picks what is iterated: false for subkeys, true for values.
    VProfileKeyIterator it(empty, false);
    VUnicodeString name;
    int type = 0;
    EXPECT_FALSE(it.GetNext(name, type));
}

TEST(RegistryKey, StringsFollowTheWindowsReadRules)
{
    // Must be set before the first GetString: the stored text keeps its percent signs and the
    // variable is replaced on reading.
    setenv("DRAVIK_STORE_TEST", "expanded", 1);
    const std::u16string text = u"%DRAVIK_STORE_TEST%";
    // 19 characters and a terminator at two bytes each make 40 bytes.
    SetRaw(u"SOFTWARE\\Tests\\Strings", u"Expand", REG_EXPAND_SZ, text.c_str(), (text.size() + 1) * 2);
    SetRaw(u"SOFTWARE\\Tests\\Strings", u"Plain", REG_SZ, text.c_str(), (text.size() + 1) * 2);
    // Six bytes are exactly three UTF-16 units with no terminator, so the reader has to supply the
    // end of the text itself.
    SetRaw(u"SOFTWARE\\Tests\\Strings", u"Unterminated", REG_SZ, u"abc", 6);
    const DWORD number = 5;
    SetRaw(u"SOFTWARE\\Tests\\Strings", u"Number", REG_DWORD, &number, 4);

    VRegistryKey key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Strings", KEY_READ | KEY_WRITE, 0, nullptr, false);
    VUnicodeString value;
    ASSERT_TRUE(key.GetString(u"Expand", value));
    EXPECT_EQ(value, VUnicodeString(u"expanded"));
    ASSERT_TRUE(key.GetString(u"Plain", value));
    EXPECT_EQ(value, VUnicodeString(u"%DRAVIK_STORE_TEST%"));
    ASSERT_TRUE(key.GetString(u"Unterminated", value));
    EXPECT_EQ(value, VUnicodeString(u"abc"));

    // No conversion between types: the caller keeps its value and learns 1629.
    value = u"kept";
    EXPECT_FALSE(key.GetString(u"Number", value));
    EXPECT_EQ(value, VUnicodeString(u"kept"));
    EXPECT_EQ(key.GetError()->GetMessageId(), static_cast<DWORD>(ERROR_DATATYPE_MISMATCH));
    // 9 is a marker: both failing reads below must leave it alone, whether the value has the wrong
    // type or does not exist.
    DWORD dword = 9;
    EXPECT_FALSE(key.GetDword(u"Plain", dword));
    EXPECT_EQ(dword, 9u);
    EXPECT_FALSE(key.GetDword(u"Absent", dword));
    EXPECT_EQ(key.GetError()->GetMessageId(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Writing either string back stores REG_SZ.
    ASSERT_TRUE(key.SetString(u"Expand", u"%X%"));
    EXPECT_EQ(RawType(u"SOFTWARE\\Tests\\Strings", u"Expand"), REG_SZ);

    // The value iterator reports REG_EXPAND_SZ as "other".
    SetRaw(u"SOFTWARE\\Tests\\Strings", u"Expand", REG_EXPAND_SZ, text.c_str(), (text.size() + 1) * 2);
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Strings");
    VProfileStore store(&factory);
    VProfileKeyIterator values(store.GetRootKey(), true);
    VUnicodeString name;
    int type = 0;
    std::vector<std::pair<VUnicodeString, int>> seen;
    while (values.GetNext(name, type))
        seen.emplace_back(name, type);
    // The expected order is that of first creation. Expand was rewritten last, yet it keeps its
    // first place. The numbers are the iterator's type codes: 0 for a DWORD, 1 for REG_SZ, -1 for
    // the rest.
    EXPECT_EQ(seen, (std::vector<std::pair<VUnicodeString, int>> {{VUnicodeString(u"Expand"), -1},
                                                                   {VUnicodeString(u"Plain"), 1},
                                                                   {VUnicodeString(u"Unterminated"), 1},
                                                                   {VUnicodeString(u"Number"), 0}}));
}

TEST(RegistryKey, MultiStringsKeepEmptyEntries)
{
    VRegistryKey key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Lists", KEY_READ | KEY_WRITE, 0, nullptr, true);
    // The literal's own terminator closes the list, giving 12 units or 24 bytes. The two zeros
    // after "one" are an empty entry, so a reader that stops at the first empty string would lose
    // "three".
    const char16_t three[] = u"one\0\0three\0";
    SetRaw(u"SOFTWARE\\Tests\\Lists", u"Three", REG_MULTI_SZ, three, sizeof three);
    VStringArray list;
    ASSERT_TRUE(key.GetMultiString(u"Three", list));
    EXPECT_EQ(Items(list), (std::vector<VUnicodeString> {VUnicodeString(u"one"), VUnicodeString(u""),
                                                         VUnicodeString(u"three")}));
    ASSERT_TRUE(key.SetMultiString(u"Empty", VStringArray()));
    DWORD size = 0;
    HKEY raw = key.GetHandle();
    // With a null data pointer the call reports only the size. An empty list is stored as a lone
    // terminator, hence 2 bytes and not 0.
    ASSERT_EQ(RegQueryValueExW(raw, u"Empty", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);
    // A leftover entry shows that GetMultiString replaces the list's content and does not append
    // to it.
    list.Add(VUnicodeString(u"stale"));
    ASSERT_TRUE(key.GetMultiString(u"Empty", list));
    EXPECT_EQ(list.GetCount(), 0u);
    ASSERT_TRUE(key.SetMultiString(u"Round", list));
    // The second write replaces the empty list already stored under this name. Its last entry is
    // empty, which in the stored form looks much like the end of the list, so this is the hard
    // case for a round trip.
    list.Add(VUnicodeString(u"a"));
    list.Add(VUnicodeString(u""));
    ASSERT_TRUE(key.SetMultiString(u"Round", list));
    VStringArray back;
    ASSERT_TRUE(key.GetMultiString(u"Round", back));
    EXPECT_EQ(Items(back), Items(list));
}

TEST(RegistryKey, SecurityValuesInBothForms)
{
    VRegistryKey key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Security", KEY_READ | KEY_WRITE, 0, nullptr, true);
    // Maps bits to the names used in text lines; the entry with a null name ends the table.
    const VSecurityRight rights[] = {{0x1, u"use"}, {0, nullptr}};
    VSecurityDescriptor written(rights);
    VReportMessageParams error;
    VStringArray lines;
    lines.Add(VUnicodeString(u"Everyone,allow,use"));
    written.FromText(lines, error);
    ASSERT_TRUE(key.SetSecurity(u"Binary", written));
    VSecurityDescriptor read(rights);
    ASSERT_TRUE(key.GetSecurity(u"Binary", read));
    EXPECT_TRUE(read == written);
    // The same lines stored as REG_MULTI_SZ must read back equal to the binary form, so
    // GetSecurity has to choose its decoder by the value's type.
    ASSERT_TRUE(key.SetMultiString(u"Text", lines));
    VSecurityDescriptor fromText(rights);
    ASSERT_TRUE(key.GetSecurity(u"Text", fromText));
    EXPECT_TRUE(fromText == written);
    // Bytes that are no descriptor are refused.
    const BYTE junk[] = {1, 0, 4, 0x80, 0xFF, 0xFF, 0, 0};
    // Eight bytes are fewer than the 20 of a self-relative descriptor's header, so the length has
    // to be checked before any field is used.
    ASSERT_TRUE(key.SetBinary(u"Junk", junk, sizeof junk));
    EXPECT_FALSE(key.GetSecurity(u"Junk", read));
}

TEST(RegistryKey, RecursiveDeleteStopsAtTheFirstFailure)
{
    VRegistryKey root(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Tree", KEY_ALL_ACCESS, 0, nullptr, true);
    // Each temporary creates its key and closes it at once. The parents A and A2 come into being
    // on the way.
    for (const char16_t* path : {u"SOFTWARE\\Tests\\Tree\\A\\A1", u"SOFTWARE\\Tests\\Tree\\A\\A2\\Deep",
                                 u"SOFTWARE\\Tests\\Tree\\B"})
        VRegistryKey(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, 0, nullptr, true);
    // Windows refuses to delete a key that still has subkeys, so Deep must go before A2, and A1
    // and A2 before A.
    EXPECT_TRUE(root.DeleteSubkey(u"A"));
    EXPECT_FALSE(root.SubkeyExists(u"A"));
    EXPECT_TRUE(root.SubkeyExists(u"B"));
    EXPECT_FALSE(root.DeleteSubkey(u"A"));
    EXPECT_EQ(root.GetError()->GetMessageId(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A subkey that the caller may not delete keeps its parent.
    VRegistryKey locked(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Tree\\B\\Locked", KEY_ALL_ACCESS, 0, nullptr, true);
    VSecurityDescriptor noDelete;
    VAcl acl;
    // Authority 1 with the single sub-authority 0 is S-1-1-0, Everyone. KEY_READ does not include
    // DELETE, so Locked can no longer be opened for deletion.
    acl.GrantSid(VSid(SID_IDENTIFIER_AUTHORITY {{0, 0, 0, 0, 0, 1}}, 1, 0), KEY_READ, 0);
    noDelete.SetDacl(acl.Get());
    ASSERT_TRUE(locked.SetKeySecurity(&noDelete));
    // Locked survives, so B still has a subkey and must survive with it; the failure has to reach
    // the caller.
    EXPECT_FALSE(root.DeleteSubkey(u"B"));
    EXPECT_TRUE(root.SubkeyExists(u"B"));
}

TEST(RegistryProfileKey, ReadableButNotWritableKeysAndMissingOnes)
{
    {
        VRegistryKey product(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\ReadOnly", KEY_ALL_ACCESS, 0, nullptr, true);
        // Written before the DACL is replaced, because afterwards no new handle gets write access.
        // The block then closes this handle, which still has full access.
        product.SetDword(u"Setting", 3);
        VSecurityDescriptor readOnly;
        VAcl acl;
        // The inherit flag passes the read-only entry on to subkeys created later.
        acl.GrantSid(VSid(SID_IDENTIFIER_AUTHORITY {{0, 0, 0, 0, 0, 1}}, 1, 0), KEY_READ, CONTAINER_INHERIT_ACE);
        readOnly.SetDacl(acl.Get());
        ASSERT_TRUE(product.SetKeySecurity(&readOnly));
    }
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\ReadOnly");
    VProfileStore store(&factory);
    VProfileKey& root = store.GetRootKey();
    // The store was not asked to be read-only: the key opens for reading although write access is
    // refused, and IsWritable tells the two apart.
    EXPECT_FALSE(root.IsWritable());
    DWORD value = 0;
    EXPECT_TRUE(root.GetDword(u"Setting", value));
    EXPECT_EQ(value, 3u);
    EXPECT_FALSE(root.SetDword(u"Setting", 4));
    EXPECT_EQ(root.GetError()->GetMessageId(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A read-only store: subkeys are read-only too, and a missing one gives 2.
    VProfileStore readOnlyStore(true, &factory);
    // Construction does not report the missing key; the first read does. The SubkeyExists check
    // below makes sure that merely naming the key did not create it.
    VProfileKey missing(readOnlyStore.GetRootKey(), u"Missing");
    EXPECT_FALSE(missing.IsWritable());
    EXPECT_FALSE(missing.GetDword(u"Setting", value));
    EXPECT_EQ(missing.GetError()->GetMessageId(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(readOnlyStore.GetRootKey().SubkeyExists(u"Missing"));
}
