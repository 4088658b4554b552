/*
 * Checks where toolbar and menu customisation is kept and how older forms of it are taken over.
 * VSettingsStore writes the values of all bars into one key named after the application, and its
 * name, versions and open key are static, so the fixture resets them around each test.
 * VRecentFileList keeps its paths in the same kind of store. VXtXmlMigrator instead reads an XML
 * file and rebuilds a menu bar and a toolbar from it. Stored names are checked through a separate
 * VProfileKey, independent of the class that wrote them.
 */
#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "GuiTest.h"
#include "Mfc/CArchive.h"
#include "Mfc/CMFCToolBar.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/VRecentFileList.h"
#include "PanelKit/VSettingsStore.h"
#include "PanelKit/VXtXmlMigrator.h"
#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace
{
const WCHAR* const kStorePath = u"SOFTWARE\\PanelKit Settings";

VProfileStoreFactory* StoreFactory()
{
    // One factory serves both the library and the fixture's own root, so the two look at the same
    // keys.
    static VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, kStorePath);
    return &factory;
}

// The library's configuration store is a real registry key of the test's system root; each test starts with
// the shared key closed and the store empty.
class SettingsStore : public ::testing::Test
{
protected:
    SettingsStore()
    {
        // The factory is registered first because the library opens its store through it.
        PanelKitInit(nullptr, &StoreFactory);
        // Closes the shared key left by an earlier test before that key is deleted.
        VSettingsStore::CleanUp();
        // These are the keys the tests write. The results are ignored, as a key may not exist yet.
        m_root.GetRootKey().DeleteSubkey(u"TestAppMenuToolbarV2");
        m_root.GetRootKey().DeleteSubkey(u"Recent");
        m_root.GetRootKey().DeleteSubkey(u"Saved");
        VSettingsStore::SetAppName(u"TestApp");
        VSettingsStore::SetMenuBarVersion(0);
        VSettingsStore::SetToolBarVersion(0);
    }
    ~SettingsStore() override
    {
        // The shared key is closed while the factory is still registered.
        VSettingsStore::CleanUp();
        PanelKitInit(nullptr, nullptr);
    }

    VProfileKey& Root() { return m_root.GetRootKey(); }

    // Initialised before the constructor body runs, which uses it to delete the old keys.
    VProfileStore m_root {StoreFactory()};
};

VUnicodeString Text(const fs::path& path)
{
    return VUnicodeString(path.u16string().c_str());
}

// An object that keeps a number and a text in its archive.
class Sample : public CObject
{
public:
    void Serialize(CArchive& archive) override
    {
        // Reading must take the fields in the order in which they were written, since the archive
        // stores no names.
        if (archive.IsStoring())
            archive << number << text;
        else
            archive >> number >> text;
    }
    int number = 0;
    CStringW text;
};

TEST_F(SettingsStore, NamesFollowTheApplicationAndTheConfigurationFolder)
{
    struct Case
    {
        const WCHAR* app;
        const WCHAR* folder;
        const WCHAR* ini;
        const WCHAR* deprecated;
        const WCHAR* other;
        const WCHAR* xml;
    };
    // TLMK and TLE name each other's file as the other one, and any different application names
    // TLMK. The comparison heeds case, so "tlmk" counts as a different application. A backslash is
    // added to the folder only where it lacks one: "D:" becomes "D:\", while "C:\Conf\" stays as
    // it is.
    const Case cases[] = {
        {u"TLMK", u"C:\\Conf", u"TLMKMenuToolbarV2", u"TLMKMenuToolbar", u"TLEMenuToolbarV2",
         u"C:\\Conf\\TLMKMenuToolbar.xml"},
        {u"Tool", u"C:\\Conf\\", u"ToolMenuToolbarV2", u"ToolMenuToolbar", u"TLMKMenuToolbarV2",
         u"C:\\Conf\\ToolMenuToolbar.xml"},
        {u"tlmk", u"D:", u"tlmkMenuToolbarV2", u"tlmkMenuToolbar", u"TLMKMenuToolbarV2", u"D:\\tlmkMenuToolbar.xml"},
    };
    for (const Case& c : cases)
    {
        VSettingsStore::SetAppName(c.app);
        VSettingsStore::SetAppConfigPath(c.folder);
        EXPECT_EQ(VSettingsStore::GetIniFilename(), VUnicodeString(c.ini));
        EXPECT_EQ(VSettingsStore::GetDeprecatedIniFilename(), VUnicodeString(c.deprecated));
        EXPECT_EQ(VSettingsStore::GetOtherIniFilename(), VUnicodeString(c.other));
        EXPECT_EQ(VSettingsStore::GetXmlFilePath(), VUnicodeString(c.xml));
    }
    // CreateObject returns a new object that the caller owns.
    std::unique_ptr<CObject> made(VSettingsStore::classVSettingsStore.CreateObject());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetRuntimeClass(), VSettingsStore::GetThisClass());
    EXPECT_TRUE(made->IsKindOf(CSettingsStore::GetThisClass()));
    EXPECT_EQ(VSettingsStore::_GetBaseClass(), CSettingsStore::GetThisClass());
}

// Every value lands in the one key, named after the last part of the path the bar opened; each kind comes back.
TEST_F(SettingsStore, ValuesOfEveryKindRoundTripUnderTheLastPathPart)
{
    VSettingsStore store;
    // Only "Bar" is kept from this path, and it becomes the prefix of the value names: Buttons is
    // stored as Bar-Buttons.
    ASSERT_TRUE(store.CreateKey(u"Workspace\\Section\\Bar"));
    // An object that already has a key refuses another and keeps the first.
    EXPECT_FALSE(store.Open(u"Other"));
    Sample sample;
    sample.number = -7;
    sample.text = CStringW(u"toolbar state");
    // The zero in the middle shows that the length is stored and the data does not end at a null.
    const BYTE bytes[] = {1, 2, 3, 0, 255};
    EXPECT_TRUE(store.Write(u"Buttons", 12));
    // The largest DWORD shows that no bit is lost on the way.
    EXPECT_TRUE(store.Write(u"Flags", DWORD {0xFFFFFFFF}));
    EXPECT_TRUE(store.Write(u"Name", u"Standard"));
    EXPECT_TRUE(store.Write(u"Place", CRect(10, 20, 300, 400)));
    EXPECT_TRUE(store.Write(u"Raw", bytes, sizeof bytes));
    EXPECT_TRUE(store.Write(u"Object", sample));

    // The stored names, seen through an independent key.
    VProfileKey key(Root(), u"TestAppMenuToolbarV2");
    DWORD number = 0;
    EXPECT_TRUE(key.GetDword(u"Bar-Buttons", number));
    EXPECT_EQ(number, 12u);
    VUnicodeString text;
    EXPECT_TRUE(key.GetString(u"Bar-Place", text));
    // The rectangle is stored from the last member to the first: bottom, right, top, left.
    EXPECT_EQ(text, VUnicodeString(u"400, 300, 20, 10"));
    EXPECT_FALSE(key.GetDword(u"Other-Buttons", number));

    // A second store object with its own key name reads its own values.
    VSettingsStore reader;
    // The short path finds what was written under the long one, since both end in Bar. Two bars
    // with the same last part therefore share their values.
    ASSERT_TRUE(reader.Open(u"Bar"));
    int buttons = 0;
    DWORD flags = 0;
    CStringW name;
    CRect place;
    EXPECT_TRUE(reader.Read(u"Buttons", buttons));
    EXPECT_EQ(buttons, 12);
    EXPECT_TRUE(reader.Read(u"Flags", flags));
    EXPECT_EQ(flags, 0xFFFFFFFFu);
    EXPECT_TRUE(reader.Read(u"Name", name));
    EXPECT_EQ(name, u"Standard");
    EXPECT_TRUE(reader.Read(u"Place", place));
    EXPECT_EQ(place, CRect(10, 20, 300, 400));
    BYTE* read = nullptr;
    UINT size = 0;
    // Read allocates the buffer and hands it to the caller, who frees it with delete[].
    ASSERT_TRUE(reader.Read(u"Raw", &read, &size));
    EXPECT_EQ(std::vector<BYTE>(read, read + size), std::vector<BYTE>(bytes, bytes + sizeof bytes));
    delete[] read;
    Sample loaded;
    // This overload takes a reference to a CObject pointer, so a variable of exactly that type is
    // needed. The object it points to is filled in place.
    CObject* target = &loaded;
    EXPECT_TRUE(reader.Read(u"Object", target));
    EXPECT_EQ(loaded.number, -7);
    EXPECT_EQ(loaded.text, u"toolbar state");

    // Missing values leave the caller's variables alone.
    DWORD untouched = 5;
    int untouchedInt = 6;
    EXPECT_FALSE(reader.Read(u"Missing", untouched));
    EXPECT_FALSE(reader.Read(u"Missing", untouchedInt));
    EXPECT_EQ(untouched, 5u);
    EXPECT_EQ(untouchedInt, 6);
    EXPECT_FALSE(reader.Read(u"Missing", &read, &size));
    // With a null pointer the read fails although the value exists; no object is created for the
    // caller.
    CObject* none = nullptr;
    EXPECT_FALSE(reader.Read(u"Object", none));
}

// Values that a bar cannot use are refused, not thrown at it: a rectangle of fewer than four numbers, an empty
// one, an archive cut short.
TEST_F(SettingsStore, DamagedValuesReadAsMissing)
{
    VSettingsStore store;
    ASSERT_TRUE(store.CreateKey(u"Bar"));
    // Sample starts with an int, which needs four bytes, so two bytes end the archive inside its
    // first field.
    const BYTE shortArchive[] = {1, 0};
    store.Write(u"Half", u"1, 2");
    store.Write(u"Empty", u"");
    store.Write(u"Cut", shortArchive, sizeof shortArchive);
    // Distinct start values would reveal a partial read, such as the two numbers of "1, 2" being
    // copied before the failure.
    CRect place(1, 2, 3, 4);
    EXPECT_FALSE(store.Read(u"Half", place));
    EXPECT_FALSE(store.Read(u"Empty", place));
    EXPECT_EQ(place, CRect(1, 2, 3, 4));
    Sample sample;
    EXPECT_FALSE(store.Read(u"Cut", sample));
}

// The first CreateKey compares the stored versions with the program's and decides what may be loaded.
TEST_F(SettingsStore, StoredVersionsDecideWhatMayBeLoaded)
{
    struct Case
    {
        DWORD storedToolBar;
        DWORD storedMenuBar;
        DWORD custom;
        int toLoad;
        bool customizedOlder;
        DWORD customAfter;
    };
    // The program has toolbar version 4 and menu version 5. With both stored versions older and a
    // customised toolbar, nothing is loaded, the flag is cleared and the older customisation is
    // reported. An old menu alone gives 2 and keeps the flag. A current menu gives 4, even beside
    // an older toolbar that was not customised.
    const Case cases[] = {
        {3, 2, 1, 0, true, 0},
        {4, 2, 1, 2, false, 1},
        {4, 5, 0, 4, false, 0},
        {3, 5, 0, 4, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.storedToolBar << " " << c.storedMenuBar << " " << c.custom);
        // With the shared key closed, the next CreateKey is a first one again and compares the
        // versions anew.
        VSettingsStore::CleanUp();
        {
            VProfileKey key(Root(), u"TestAppMenuToolbarV2");
            key.SetDword(u"ToolBar-Version", c.storedToolBar);
            key.SetDword(u"MenuBar-Version", c.storedMenuBar);
            key.SetDword(u"ToolBar-IsCustom", c.custom);
        }
        // The program's versions have to be set before CreateKey, which compares them.
        VSettingsStore::SetToolBarVersion(4);
        VSettingsStore::SetMenuBarVersion(5);
        VSettingsStore store;
        ASSERT_TRUE(store.CreateKey(u"Bar"));
        EXPECT_EQ(VSettingsStore::FindToolBarsToLoad(), c.toLoad);
        EXPECT_EQ(VSettingsStore::IsCurrentToolbarCustomized(), c.customizedOlder);
        EXPECT_EQ(VSettingsStore::IsToolBarCustomized(), c.customAfter != 0);
        EXPECT_EQ(VSettingsStore::ToolBarReleaseVersionGreaterThanLoadedVersion(), c.storedToolBar < 4);
        EXPECT_EQ(VSettingsStore::MenuReleaseVersionGreaterThanLoadedVersion(), c.storedMenuBar < 5);
    }
    // The program's versions and the customised flag are written on request.
    VSettingsStore::StoreToolBarVersion();
    VSettingsStore::StoreMenuBarVersion();
    VSettingsStore::SetToolBarCustomized(true);
    VProfileKey key(Root(), u"TestAppMenuToolbarV2");
    DWORD value = 0;
    EXPECT_TRUE(key.GetDword(u"ToolBar-Version", value));
    EXPECT_EQ(value, 4u);
    EXPECT_TRUE(key.GetDword(u"MenuBar-Version", value));
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(VSettingsStore::IsToolBarCustomized());
}

// Save copies the whole key under another key; Load brings it back.
TEST_F(SettingsStore, SaveAndLoadCopyTheWholeKey)
{
    VSettingsStore store;
    ASSERT_TRUE(store.CreateKey(u"Bar"));
    store.Write(u"Buttons", 3);
    VProfileKey saved(Root(), u"Saved");
    // The copy goes into a subkey of the target that bears the same name as the original key.
    ASSERT_TRUE(VSettingsStore::Save(saved));
    DWORD value = 0;
    EXPECT_TRUE(VProfileKey(saved, u"TestAppMenuToolbarV2").GetDword(u"Bar-Buttons", value));
    EXPECT_EQ(value, 3u);
    // Changed after saving, so that reading 3 again can only come from the saved copy.
    store.Write(u"Buttons", 9);
    ASSERT_TRUE(VSettingsStore::Load(saved));
    int buttons = 0;
    // The store object opened before Load still works and sees the restored value.
    EXPECT_TRUE(store.Read(u"Buttons", buttons));
    EXPECT_EQ(buttons, 3);
}

// The customisation files are looked for in the configuration folder.
TEST_F(SettingsStore, CustomisationFilesAreFoundInTheConfigurationFolder)
{
    // The folder must not hold these files yet, as the first two checks expect nothing to be
    // found.
    const fs::path folder = fs::path(TestSystemRoot()) / "menu-config";
    fs::create_directories(folder);
    VSettingsStore::SetAppConfigPath(Text(folder));
    EXPECT_FALSE(VSettingsStore::HasRecentCustomizeConfig());
    EXPECT_FALSE(VSettingsStore::HasXmlCustomizeConfig());
    // Each unnamed stream closes its file at the end of the statement. The V2 name counts as
    // recent, and the same name without V2 as deprecated.
    std::ofstream(folder / "TestAppMenuToolbarV2.ini") << "[x]\n";
    std::ofstream(folder / "TestAppMenuToolbar.xml") << "<a/>\n";
    EXPECT_TRUE(VSettingsStore::HasRecentCustomizeConfig());
    EXPECT_FALSE(VSettingsStore::HasDeprecatedCustomizeConfig());
    EXPECT_TRUE(VSettingsStore::HasXmlCustomizeConfig());
    EXPECT_FALSE(VSettingsStore::HasIncompatibleCustomizeConfig());
    std::ofstream(folder / "TestAppMenuToolbar.ini") << "[x]\n";
    EXPECT_TRUE(VSettingsStore::HasDeprecatedCustomizeConfig());
}

std::vector<CStringW> Entries(CRecentFileList& list)
{
    std::vector<CStringW> entries;
    // GetSize is the capacity and not the number of used entries, so free places appear as empty
    // strings.
    for (int i = 0; i < list.GetSize(); ++i)
        entries.push_back(list[i]);
    return entries;
}

std::vector<CStringW> Names(std::initializer_list<const WCHAR*> names)
{
    std::vector<CStringW> entries;
    for (const WCHAR* name : names)
        entries.emplace_back(name);
    return entries;
}

// The most recent path comes first, exactly compared; what the list holds is what the store holds.
TEST_F(SettingsStore, RecentFilesMoveUpAndAreKeptInTheStore)
{
    // The format numbers the value names from one: File1, File2 and so on. 4 is the capacity.
    VRecentFileList list(0, u"Recent", u"File%1!d!", 4, 30);
    list.ReadList();
    EXPECT_EQ(Entries(list), Names({u"", u"", u"", u""}));
    // The newest entry goes to the front, so adding from d to a leaves a first.
    for (const WCHAR* path : {u"d", u"c", u"b", u"a"})
        list.AddToMostRecent(path);
    EXPECT_EQ(Entries(list), Names({u"a", u"b", u"c", u"d"}));
    // A path already in the list moves to the front and is not added twice.
    list.AddToMostRecent(u"c");
    EXPECT_EQ(Entries(list), Names({u"c", u"a", u"b", u"d"}));
    // "C" is not the same as "c", so it is a new entry, and in the full list it pushes d out at
    // the end.
    list.AddToMostRecent(u"C");
    EXPECT_EQ(Entries(list), Names({u"C", u"c", u"a", u"b"}));
    list.RemoveFromList(u"A");
    EXPECT_EQ(Entries(list), Names({u"C", u"c", u"a", u"b"}));
    // Later entries move up, and the freed place at the end becomes empty.
    list.RemoveFromList(u"c");
    EXPECT_EQ(Entries(list), Names({u"C", u"a", u"b", u""}));

    VUnicodeString stored;
    // No write was requested, so the list must have stored itself when it changed. The second
    // entry is under File2.
    EXPECT_TRUE(VProfileKey(Root(), u"Recent").GetString(u"File2", stored));
    EXPECT_EQ(stored, VUnicodeString(u"a"));
    VRecentFileList again(0, u"Recent", u"File%1!d!", 4, 30);
    again.ReadList();
    EXPECT_EQ(Entries(again), Entries(list));
}

TEST_F(SettingsStore, UpdateMRUCountRemakesOrDropsTheList)
{
    CRecentFileList* list = nullptr;
    // The pointer is passed by reference: null at first, it receives a new list here.
    VRecentFileList::UpdateMRUCount(u"Recent", u"Entry %1!d!", list, 3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetSize(), 3);
    static_cast<VRecentFileList*>(list)->AddToMostRecent(u"C:\\one.txt");
    // A different size remakes the list, and the path added before is still there because it is
    // read back from the store.
    VRecentFileList::UpdateMRUCount(u"Recent", u"Entry %1!d!", list, 2);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Entries(*list), Names({u"C:\\one.txt", u""}));
    // A count of zero leaves no list at all, and the caller's pointer becomes null.
    VRecentFileList::UpdateMRUCount(u"Recent", u"Entry %1!d!", list, 0);
    EXPECT_EQ(list, nullptr);
}

// A customisation file with a menu bar, one pop-up filled by a later command bar, the two ready-made pop-ups,
// a command bar nobody asked for, and a toolbar.
const char* const kCustomisation = R"(<?xml version="1.0"?>
<Settings>
  <CommandBar Type="0">
    <Control Type="2" Caption="&amp;File" CommandBarId="100"/>
    <Control Type="2" Caption="&amp;Window" CommandBarId="101"/>
    <Control Type="2" Caption="The&amp;mes" CustomCaption="Looks" CommandBarId="102"/>
    <Control Type="2" Caption="No bar"/>
    <Control Type="2" Caption="Bad bar" CommandBarId="1x"/>
    <Control Type="1" Caption="Help" Id="57600" BeginGroup="1"/>
  </CommandBar>
  <CommandBar Type="1" BarID="100">
    <Controls>
      <Control Caption="&amp;Open" Id="57601"/>
      <Control Caption="Save" CustomCaption="Save &amp;All" Id="57603" BeginGroup="1"/>
      <Control Caption="Broken" Id="57604x"/>
      <Control Id="57605"/>
    </Controls>
  </CommandBar>
  <CommandBar Type="1" BarID="999">
    <Control Caption="Lost" Id="1"/>
  </CommandBar>
  <CommandBar Type="1" Class="cxtptoolbar">
    <Control Id="57601" Caption="Open"/>
    <Control Id="57602" Caption="Print" BeginGroup="1"/>
    <Control Id="57603" Caption="Hidden" HideFlags="1"/>
    <Control Id="57606" HideFlags=""/>
  </CommandBar>
</Settings>
)";

struct MenuItem
{
    UINT id;
    CStringW text;
    // Needed to compare whole vectors of items in EXPECT_EQ.
    bool operator==(const MenuItem& other) const { return id == other.id && text == other.text; }
};

std::vector<MenuItem> Items(HMENU menu)
{
    CMenu view;
    view.Attach(menu);
    std::vector<MenuItem> items;
    for (int i = 0; i < view.GetMenuItemCount(); ++i)
    {
        CStringW text;
        view.GetMenuString(static_cast<UINT>(i), text, MF_BYPOSITION);
        // GetMenuItemID gives -1 for a pop-up and 0 for a separator, which is how the expected
        // lists below tell them apart.
        items.push_back({view.GetMenuItemID(i), text});
    }
    // Without this the destructor of the view would destroy the menu, which belongs to someone
    // else.
    view.Detach();
    return items;
}

TEST(XtXmlMigrator, RebuildsTheMenuBarAndTheToolbar)
{
    TestApplication();
    const fs::path file = fs::path(TestSystemRoot()) / "customisation.xml";
    std::ofstream(file) << kCustomisation;
    CMenu menuBar;
    menuBar.CreateMenu();
    CMenu themes;
    themes.CreatePopupMenu();
    themes.AppendMenu(MF_STRING, 700, u"Dark");
    CMenu window;
    window.CreatePopupMenu();
    window.AppendMenu(MF_STRING, 800, u"Cascade");
    CMFCToolBar toolBar;
    // A button from before, which has to be gone after the migration.
    toolBar.InsertButton(CMFCToolBarButton(1, 0, u"Old"));
    {
        // The constructor does the whole migration. The last argument maps command IDs to toolbar
        // images, here 57601 to image 4.
        VXtXmlMigrator migrator(Text(file), &menuBar, &toolBar, &themes, &window, {{57601, 4}});
        EXPECT_TRUE(migrator.Loaded());
        EXPECT_EQ(migrator.GetMenu(), &menuBar);
    }
    const UINT popup = static_cast<UINT>(-1);
    // "No bar" has no CommandBarId and "Bad bar" has one that is not a number, so both are
    // dropped. BeginGroup puts the separator in front of Help. The themes pop-up keeps its Caption
    // despite its CustomCaption, whereas in the file menu below "Save &All" replaces "Save". There
    // the control with the ID "57604x" is left out, and the one without a caption stays with an
    // empty text.
    EXPECT_EQ(Items(menuBar.m_hMenu), (std::vector<MenuItem> {{popup, CStringW(u"&File")},
                                                               {popup, CStringW(u"&Window")},
                                                               {popup, CStringW(u"The&mes")},
                                                               {0, CStringW()},
                                                               {57600, CStringW(u"Help")}}));
    // The pop-up made for the file bar outlives the migrator and holds that bar's controls.
    EXPECT_EQ(Items(GetSubMenu(menuBar.m_hMenu, 0)), (std::vector<MenuItem> {{57601, CStringW(u"&Open")},
                                                                              {0, CStringW()},
                                                                              {57603, CStringW(u"Save &All")},
                                                                              {57605, CStringW()}}));
    // No command bar has the ID 101 or 102; these two entries carry the menus passed to the
    // constructor.
    EXPECT_EQ(GetSubMenu(menuBar.m_hMenu, 1), window.m_hMenu);
    EXPECT_EQ(GetSubMenu(menuBar.m_hMenu, 2), themes.m_hMenu);

    // The four are 57601, a separator from BeginGroup, 57602 and 57606. HideFlags="1" leaves 57603
    // out, but an empty HideFlags does not hide 57606.
    ASSERT_EQ(toolBar.GetCount(), 4);
    EXPECT_EQ(toolBar.GetButton(0)->m_nID, 57601u);
    EXPECT_EQ(toolBar.GetButton(0)->GetImage(), 4);
    EXPECT_TRUE(toolBar.GetButton(1)->IsSeparator());
    EXPECT_EQ(toolBar.GetButton(2)->m_nID, 57602u);
    // Commands without an entry in the image map get no image, shown as -1.
    EXPECT_EQ(toolBar.GetButton(2)->GetImage(), -1);
    EXPECT_EQ(toolBar.GetButton(2)->m_strText, u"Print");
    EXPECT_EQ(toolBar.GetButton(3)->m_nID, 57606u);
    // The ready-made pop-ups now belong to the menu bar.
    themes.Detach();
    // Otherwise the two CMenu destructors would destroy menus that are also destroyed along with
    // the bar.
    window.Detach();
}

TEST(XtXmlMigrator, AFileThatCannotBeReadChangesNothing)
{
    TestApplication();
    const fs::path broken = fs::path(TestSystemRoot()) / "broken.xml";
    // Neither element is closed, so this is not well-formed XML.
    std::ofstream(broken) << "<Settings><CommandBar Type=\"0\">";
    // The second path is never created, so a parse failure and an absent file take the same
    // checks.
    for (const fs::path& path : {broken, fs::path(TestSystemRoot()) / "missing.xml"})
    {
        CMenu menuBar;
        menuBar.CreateMenu();
        CMFCToolBar toolBar;
        toolBar.InsertButton(CMFCToolBarButton(1, 0, u"Old"));
        // The two pop-ups may be null and the image map empty.
        VXtXmlMigrator migrator(Text(path), &menuBar, &toolBar, nullptr, nullptr, {});
        EXPECT_FALSE(migrator.Loaded());
        EXPECT_EQ(menuBar.GetMenuItemCount(), 0);
        // The toolbar still has its old button, so it is not cleared before the file has been read
        // successfully.
        EXPECT_EQ(toolBar.GetCount(), 1);
    }
}
}
