/*
 * A profile store kept as XML files is driven through its public keys and compared with the text
 * on disk. Each test takes its own folder, builds a factory on it, opens a store from the factory
 * and then a key per file under the root key. Some tests write through keys and read the file
 * afterwards; others place XML by hand and check how it loads. Keys and stores sit in inner scopes
 * where the disk is examined later, so that they are destroyed first. Problems with access lists
 * arrive through a global router that the tests supply.
 */
#include "Core/VAcl.h"
#include "Core/VXmlFileStore.h"

#include "Win32/Memory.h"

#include "StoresMessages.h"

#include "IO/VReportMessageRouter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
// DRAVIK_SYSTEM_ROOT must be set, since a std::string cannot be built from null. The result of
// mkdir is ignored, so a folder that exists is used again together with the files in it.
std::string Folder(const char* name)
{
    const std::string folder = std::string(std::getenv("DRAVIK_SYSTEM_ROOT")) + "/" + name;
    mkdir(folder.c_str(), 0755);
    return folder;
}

VUnicodeString Wide(const std::string& text)
{
    return VUnicodeString(text.c_str());
}

// Binary mode keeps the \r\n line ends that the layout test compares. A file that cannot be opened
// gives an empty string.
std::string Read(const std::string& path)
{
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // store opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// Lists a key's values or its subkeys in the iterator's order. The types the tests expect are 0
// for dword, 1 for string, 2 for binary, 3 for array and 4 for subkey.
std::vector<std::pair<VUnicodeString, int>> Names(const VProfileKey& key, bool values)
{
    std::vector<std::pair<VUnicodeString, int>> names;
    VProfileKeyIterator it(key, values);
    VUnicodeString name;
    int type = 0;
    while (it.GetNext(name, type))
        names.emplace_back(name, type);
    return names;
}

using Pair = std::pair<VUnicodeString, int>;

// Keeps the messages routed to it with their topics.
class RecordingRouter : public VReportMessageRouter
{
public:
    void ReportMessage(IReportMessageParams* message) override
    {
        // Copies just the two numbers, so nothing here depends on how long the message lives.
        routed.emplace_back(message->GetTopic(), message->GetMessageId());
    }
    void LogEvent(ILogEvent*) override {}
    std::vector<std::pair<int, DWORD>> routed;
};

// Null except while the access list test runs; that test must reset it before its local router
// goes away.
RecordingRouter* g_router = nullptr;
}

VReportMessageRouter* GetReportMessageRouter()
{
    return g_router;
}

TEST(XmlFileStore, AccessListsAreTextAndTheirProblemsAreRouted)
{
    RecordingRouter router;
    g_router = &router;
    const std::string folder = Folder("security");
    const VSecurityRight rights[] = {{0x1, u"use"}, {0, nullptr}};
    {
        // The scope destroys the key, store and factory while g_router still points at a live
        // router.
        VXmlFileStoreFactoryObsolete factory(Wide(folder), u"Dravik", u"4.1");
        VProfileStore store(&factory);
        VProfileKey file(store.GetRootKey(), u"Access");
        VSecurityDescriptor descriptor(rights);
        VReportMessageParams error;
        VStringArray lines;
        lines.Add(VUnicodeString(u"Everyone,allow,use"));
        descriptor.FromText(lines, error);
        EXPECT_TRUE(file.SetSecurity(u"Users", descriptor));
        VAcl acl(descriptor.GetDacl());
        PSID unknown = nullptr;
        ConvertStringSidToSidW(u"S-1-5-21-9-9-9-1234", &unknown);
        acl.GrantSid(unknown, 1, 0);
        // ConvertStringSidToSidW allocates the SID and leaves it to the caller to free with
        // LocalFree.
        LocalFree(unknown);
        descriptor.SetDacl(acl.Get());
        EXPECT_TRUE(file.SetSecurity(u"Unknown", descriptor));
        VStringArray stored;
        ASSERT_TRUE(file.GetMultiString(u"Users", stored));
        ASSERT_EQ(stored.GetCount(), 1u);
        EXPECT_EQ(stored[0], VUnicodeString(u"Everyone,allow,use"));
        VSecurityDescriptor read(rights);
        EXPECT_TRUE(file.GetSecurity(u"Unknown", read));
    }
    g_router = nullptr;
    // SetSecurity and GetSecurity both return true for the unknown account, so the trouble shows
    // only in these two routed messages.
    EXPECT_EQ(router.routed, (std::vector<std::pair<int, DWORD>> {{1, MSG_INVALID_SECURITY_TEXT},
                                                                 {1, MSG_INVALID_SECURITY_TEXT}}));
}

TEST(XmlFileStore, WritesTheSavedLayout)
{
    const std::string folder = Folder("layout");
    {
        // The file is read back only after this scope has destroyed the keys and the store.
        VXmlFileStoreFactoryObsolete factory(Wide(folder), u"Dravik SSH", u"4.1");
        VProfileStore store(&factory);
        VProfileKey file(store.GetRootKey(), u"User One");
        EXPECT_TRUE(file.SetDword(u"Listen Port", 22));
        EXPECT_TRUE(file.SetString(u"1st Name", u"a<b"));
        const BYTE bytes[] = {0x0A, 0xFF};
        EXPECT_TRUE(file.SetBinary(u"Bytes", bytes, 2));
        VStringArray list;
        list.Add(VUnicodeString(u"x"));
        list.Add(VUnicodeString(u""));
        EXPECT_TRUE(file.SetMultiString(u"Listen Addresses", list));
        VProfileKey sub(file, u"Sub Key");
        EXPECT_TRUE(sub.SetDword(u"Inner", 1));
    }
    const std::string text = Read(folder + "/User One.xml");
    // Element names lose their spaces, and a leading digit gets an underscore: "1st Name" becomes
    // _1stName. The file name keeps its space, as in "User One.xml". An empty list item still gets
    // its own Item element.
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                    "<DravikSSH Version=\"4.1\">\r\n"
                    "  <ListenPort Type=\"dword\">22</ListenPort>\r\n"
                    "  <_1stName Type=\"string\">a&lt;b</_1stName>\r\n"
                    "  <Bytes Type=\"binary\">0a ff</Bytes>\r\n"
                    "  <ListenAddresses Type=\"array\">\r\n"
                    "    <Item Type=\"string\">x</Item>\r\n"
                    "    <Item Type=\"string\"></Item>\r\n"
                    "  </ListenAddresses>\r\n"
                    "  <SubKey Type=\"subkey\">\r\n"
                    "    <Inner Type=\"dword\">1</Inner>\r\n"
                    "  </SubKey>\r\n"
                    "</DravikSSH>\r\n");
    // Needs xmllint on the path; the single quotes protect the space in the file name.
    EXPECT_EQ(std::system(("xmllint --noout '" + folder + "/User One.xml'").c_str()), 0);

    // Read back through a read-only store, with the names the file uses.
    VXmlFileStoreFactoryObsolete factory(Wide(folder), u"Dravik SSH", u"4.1");
    VProfileStore store(true, &factory);
    VProfileKey file(store.GetRootKey(), u"User One");
    EXPECT_EQ(file.GetError()->GetMessageId(), 0u);
    // Enumeration gives the element names from the file, not the names passed when writing, and
    // leaves the subkey out of the values.
    EXPECT_EQ(Names(file, true), (std::vector<Pair> {{VUnicodeString(u"ListenPort"), 0},
                                                     {VUnicodeString(u"_1stName"), 1},
                                                     {VUnicodeString(u"Bytes"), 2},
                                                     {VUnicodeString(u"ListenAddresses"), 3}}));
    EXPECT_EQ(Names(file, false), std::vector<Pair> {Pair(VUnicodeString(u"SubKey"), 4)});
    DWORD port = 0;
    // Found although the file says ListenPort: the space is dropped and case is ignored.
    EXPECT_TRUE(file.GetDword(u"listen port", port));
    EXPECT_EQ(port, 22u);
    VStringArray list;
    ASSERT_TRUE(file.GetMultiString(u"Listen Addresses", list));
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list[1], VUnicodeString(u""));
    BYTE bytes[4] = {};
    // Goes in as the room in the buffer, 4, and comes back as the bytes stored, 2.
    size_t length = sizeof bytes;
    ASSERT_TRUE(file.GetBinary(u"Bytes", bytes, length));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(bytes[1], 0xFF);
    // A value of another kind is not found.
    VUnicodeString text2(u"kept");
    // The failed read must leave the caller's text as it was.
    EXPECT_FALSE(file.GetString(u"Listen Port", text2));
    EXPECT_EQ(text2, VUnicodeString(u"kept"));
    EXPECT_FALSE(file.IsWritable());
}

TEST(XmlFileStore, ValueTextsThatDoNotRead)
{
    const std::string folder = Folder("malformed");
    Write(folder + "/Values.xml", "<?xml version=\"1.0\"?>\n<Dravik Version=\"9\">"
                                  "<Signed Type=\"dword\">+5</Signed><Letters Type=\"dword\">5a</Letters>"
                                  "<Big Type=\"dword\">4294967296</Big><Spaced Type=\"dword\"> 7 </Spaced>"
                                  "<Odd Type=\"binary\">0a f</Odd><Empty Type=\"binary\"></Empty>"
                                  "<NoText Type=\"string\"/><Empty2 Type=\"array\"/></Dravik>");
    VXmlFileStoreFactoryObsolete factory(Wide(folder), u"Dravik", u"4.1");
    VProfileStore store(true, &factory);
    VProfileKey file(store.GetRootKey(), u"Values");
    DWORD value = 3;
    // A sign, a trailing letter and 4294967296, one more than 32 bits can hold, are each refused,
    // and value keeps its 3.
    for (const char16_t* name : {u"Signed", u"Letters", u"Big"})
        EXPECT_FALSE(file.GetDword(name, value));
    EXPECT_EQ(value, 3u);
    // Blanks around the digits are accepted, unlike the texts above.
    EXPECT_TRUE(file.GetDword(u"Spaced", value));
    EXPECT_EQ(value, 7u);
    BYTE bytes[4];
    size_t length = sizeof bytes;
    // "0a f" ends in half a byte and is refused, while an empty element is a valid value of zero
    // bytes.
    EXPECT_FALSE(file.GetBinary(u"Odd", bytes, length));
    EXPECT_TRUE(file.GetBinary(u"Empty", bytes, length));
    EXPECT_EQ(length, 0u);
    VUnicodeString text(u"x");
    EXPECT_TRUE(file.GetString(u"NoText", text));
    EXPECT_TRUE(text.IsEmpty());
    VStringArray list;
    list.Add(VUnicodeString(u"stale"));
    // An array without items is a success that empties the caller's list, so the stale entry must
    // go.
    EXPECT_TRUE(file.GetMultiString(u"Empty2", list));
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(XmlFileStore, NamesMatchWithoutCaseOnlyWhereTheKeyLearnedThem)
{
    const std::string folder = Folder("case");
    Write(folder + "/Names.xml", "<Dravik Version=\"4.1\"><Port Type=\"dword\">1</Port>"
                                 "<Sub Type=\"subkey\"><Port Type=\"dword\">1</Port></Sub></Dravik>");
    {
        VXmlFileStoreFactoryObsolete factory(Wide(folder), u"Dravik", u"4.1");
        VProfileStore store(&factory);
        VProfileKey file(store.GetRootKey(), u"Names");
        // Port was loaded with the file, so PORT changes that value and the count stays 1.
        EXPECT_TRUE(file.SetDword(u"PORT", 2));
        EXPECT_EQ(Names(file, true).size(), 1u);
        VProfileKey sub(file, u"Sub");
        // Sub has a Port as well, but here PORT does not match it and is added beside it, giving
        // two values.
        EXPECT_TRUE(sub.SetDword(u"PORT", 2));
        EXPECT_EQ(Names(sub, true).size(), 2u);
    }
    const std::string text = Read(folder + "/Names.xml");
    // The file-level value took the 2 under its old spelling; the second text is the element added
    // in Sub.
    EXPECT_NE(text.find("<Port Type=\"dword\">2</Port>"), std::string::npos);
    EXPECT_NE(text.find("<PORT Type=\"dword\">2</PORT>"), std::string::npos);
}

TEST(XmlFileStore, IndexedSubkeys)
{
    const std::string folder = Folder("indexed");
    Write(folder + "/Map.xml", "<Dravik Version=\"4.1\"><Entry Type=\"subkey\"><N Type=\"dword\">0</N></Entry>"
                               "<Entry Type=\"subkey\"><N Type=\"dword\">1</N></Entry>"
                               "<Entry Type=\"subkey\"><N Type=\"dword\">2</N></Entry></Dravik>");
    VXmlFileStoreFactoryObsolete factory(Wide(folder), u"Dravik", u"4.1");
    VProfileStore store(&factory);
    VProfileKey file(store.GetRootKey(), u"Map");
    // Sibling subkeys with the same element name are told apart by an index from 0 in file order.
    EXPECT_EQ(Names(file, false), (std::vector<Pair> {{VUnicodeString(u"Entry[0]"), 4},
                                                      {VUnicodeString(u"Entry[1]"), 4},
                                                      {VUnicodeString(u"Entry[2]"), 4}}));
    VProfileKey second(file, u"Entry[1]");
    DWORD n = 9;
    EXPECT_TRUE(second.GetDword(u"N", n));
    EXPECT_EQ(n, 1u);
    // Opening an index past the end adds one subkey, not enough to reach index 5: the count goes
    // from 3 to 4. The new one has no N.
    VProfileKey fourth(file, u"Entry [5]");
    EXPECT_EQ(Names(file, false).size(), 4u);
    EXPECT_FALSE(fourth.GetDword(u"N", n));
}

TEST(XmlFileStore, LoadErrorsAndFilesOfTheRootKey)
{
    const std::string folder = Folder("errors");
    Write(folder + "/Wrong.xml", "<Other Version=\"4.1\"/>");
    Write(folder + "/Broken.xml", "<Dravik><Open></Dravik>");
    VXmlFileStoreFactoryObsolete factory(Wide(folder), u"Dravik", u"4.1");
    VProfileStore store(&factory);
    VProfileKey wrong(store.GetRootKey(), u"Wrong");
    ASSERT_EQ(wrong.GetError()->GetMessageId(), static_cast<DWORD>(MSG_XML_PARSE_ERROR));
    // The first string of the error is the file's path, the second the reason, which here names
    // both the root element found and the one expected.
    EXPECT_EQ(VUnicodeString(wrong.GetError()->GetStrings()[0]), Wide(folder + "/Wrong.xml"));
    const VUnicodeString reason = wrong.GetError()->GetStrings()[1];
    EXPECT_GE(reason.Find(u"Other"), 0);
    EXPECT_GE(reason.Find(u"Dravik"), 0);
    // A key whose file did not load refuses to be written.
    EXPECT_FALSE(wrong.SetDword(u"Value", 1));

    VProfileKey broken(store.GetRootKey(), u"Broken");
    ASSERT_EQ(broken.GetError()->GetMessageId(), static_cast<DWORD>(MSG_XML_PARSE_ERROR));
    EXPECT_FALSE(VUnicodeString(broken.GetError()->GetStrings()[1]).IsEmpty());
    // Without a document its subkeys are files in a folder named after it.
    EXPECT_FALSE(broken.SubkeyExists(u"Inner"));
    mkdir((folder + "/Broken").c_str(), 0755);
    Write(folder + "/Broken/Inner.xml", "<Dravik/>");
    EXPECT_TRUE(broken.SubkeyExists(u"Inner"));

    // Deleting a subkey that does not exist counts as success.
    EXPECT_TRUE(store.GetRootKey().DeleteSubkey(u"Never There"));
    EXPECT_TRUE(store.GetRootKey().SubkeyExists(u"Wrong"));
    // The root key lists nothing although its folder holds files; a file has to be asked for by
    // name, and it exists even when it cannot be loaded.
    EXPECT_TRUE(Names(store.GetRootKey(), false).empty());
    // An untouched new file is never written.
    {
        VProfileKey fresh(store.GetRootKey(), u"Fresh");
        EXPECT_EQ(fresh.GetError()->GetMessageId(), 0u);
    }
    EXPECT_FALSE(store.GetRootKey().SubkeyExists(u"Fresh"));
}

TEST(XmlFileStore, ReadOnlyStoreNeverWrites)
{
    const std::string folder = Folder("readonly");
    VXmlFileStoreFactoryObsolete factory(Wide(folder), u"Dravik", u"4.1");
    {
        VProfileStore store(true, &factory);
        VProfileKey file(store.GetRootKey(), u"Never");
        // The call succeeds even in a read-only store; what must not happen is that a file
        // appears.
        EXPECT_TRUE(file.SetDword(u"Value", 1));
        VProfileKey sub(file, u"Sub");
    }
    // A second, writable store on the same folder shows that neither the value nor the subkey left
    // a file behind.
    VProfileStore store(&factory);
    EXPECT_FALSE(store.GetRootKey().SubkeyExists(u"Never"));
}
