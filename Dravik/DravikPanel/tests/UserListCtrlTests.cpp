// The account access list: grants, allow/deny flips and removals as they change the DACL and the rows, system and
// user-database accounts in one list sorted by name, the list's columns, and a descriptor without a DACL.
#include "UserListCtrl.h"
#include "PanelTestDialog.h"

#include "TestSystemRoot.h"

#include "Core/VAcl.h"
#include "Core/VLsaLookup.h"
#include "Mfc/CImageList.h"
#include "Mfc/Ddx.h"

#include <algorithm>
#include <cstdio>

namespace
{
// The template macro below repeats this number as a literal, so the two must change together.
constexpr UINT kListTemplate = 9401;
constexpr int kList = 9402;

// The single-selection style is what lets Selected() take the first selected row as the whole
// selection.
void BuildListDialog(QWidget* window)
{
    CreateListView(window, kList, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS);
}
DRAVIK_DIALOG_TEMPLATE(9401, u"Accounts", WS_CAPTION, BuildListDialog);

// Gives the control a real window to live in. Creating the dialog runs the data exchange that
// binds the list member to the kList child, and the columns are added after that. The destructor
// body destroys the window while the list member still exists, since members go only after the
// body has run.
class ListHost : public CDialog
{
public:
    // The final 1 is the access mask the control uses for its own grants, which is why granted
    // accounts show up below with 0x1.
    ListHost(CorvaneConfig* config, bool showAccess) : CDialog(kListTemplate), list(config, showAccess, 1)
    {
        // Qt needs its application object before a widget is constructed, so this has to come
        // before Create.
        TestApplication();
        EXPECT_TRUE(Create(kListTemplate));
        // List() is usable from here on because the exchange run by Create has attached the
        // control.
        list.List()->resize(400, 300);
        list.InitColumns(nullptr);
    }
    ~ListHost() override { DestroyWindow(); }

    void DoDataExchange(CDataExchange* exchange) override { DDX_Control(exchange, kList, list); }

    // Reads the texts from the top row down, so comparing the result also checks the row order. A
    // column the list does not have yields an empty text per row.
    QStringList Column(int column)
    {
        QStringList texts;
        for (int row = 0; row < list.GetItemCount(); ++row)
            texts << list.GetItemText(row, column).ToQString();
        return texts;
    }
    // Finds the first row whose name matches exactly, including case, or gives -1. Tests look rows
    // up by name because the machine name, and with it the sort order, differs between machines.
    int RowOf(const std::string& name) { return static_cast<int>(Column(0).indexOf(QString::fromStdString(name))); }
    // An empty string means that no row is selected.
    std::string Selected()
    {
        const int row = list.GetNextItem(-1, LVNI_SELECTED);
        return row < 0 ? std::string() : list.GetItemText(row, 0).ToQString().toStdString();
    }

    UserListCtrl list;
};

// Stores the SID in a VSid before the lookup object goes out of scope. A name that cannot be
// resolved returns the VSid as constructed and reports no failure here, so a wrong name shows up
// in the later comparisons.
VSid SidOf(const char* name)
{
    VLsaNameLookup lookup;
    PSID sid = nullptr;
    SID_NAME_USE use = SidTypeUnknown;
    VSid copy;
    if (lookup.LookupName(VUnicodeString(name), sid, use))
        copy.Set(sid);
    return copy;
}

// The DACL entry by entry: "allow" or "deny", the SID's text and the mask.
std::vector<std::string> Entries(const VSecurityDescriptor& descriptor)
{
    std::vector<std::string> lines;
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
    {
        // The longest text is " 0xFFFFFFFF", 11 characters and the terminator, so 16 bytes are
        // enough for a 32-bit mask.
        char text[16];
        std::snprintf(text, sizeof text, " 0x%X", static_cast<unsigned>(mask));
        // Anything that is not a plain allow entry is written as "deny".
        lines.push_back((type == ACCESS_ALLOWED_ACE_TYPE ? "allow " : "deny ") + Utf8(VSidToString(sid)) + text);
    }
    return lines;
}

// Local accounts are listed with their domain in front, so on a machine called HOST the account
// root becomes HOST\root. The prefix is asked for at run time to keep the tests independent of the
// machine.
std::string MachineName(const char* account)
{
    return Utf8(VGetAccountDomainName()) + "\\" + account;
}
} // namespace

TEST(UserListCtrl, TheDefaultDescriptorAllowsNoOne)
{
    VSecurityDescriptor descriptor;
    InitDefaultSecurityDescriptor(descriptor);
    EXPECT_TRUE(VGetAdministratorSid().IsEqual(descriptor.GetOwner()));
    // This is the well-known SID of the built-in Administrators group, so owner and group are the
    // same account.
    EXPECT_EQ(Utf8(VSidToString(descriptor.GetGroup())), "S-1-5-32-544");
    // Both checks are needed: a DACL that is present but empty allows no one, while a missing DACL
    // allows everyone.
    ASSERT_NE(descriptor.GetDacl(), nullptr);
    EXPECT_TRUE(Entries(descriptor).empty());
}

TEST(UserListCtrl, GrantsFlipsAndRemovalsRewriteTheDaclAndTheRows)
{
    PanelConfiguration configuration;
    CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
    ListHost host(config.Get(), true);
    UserListCtrl& list = host.list;
    EXPECT_EQ(host.Column(0), QStringList());
    EXPECT_EQ(list.GetColumnCount(), 2);
    EXPECT_EQ(list.List()->headerItem()->text(0), QStringLiteral("User/Group"));
    EXPECT_EQ(list.List()->headerItem()->text(1), QStringLiteral("Access"));
    // With no row selected there is nothing to act on, and both calls report that by returning
    // false.
    EXPECT_FALSE(list.ToggleSelectedAccess());
    EXPECT_FALSE(list.RemoveSelected());

    const VSid everyone = SidOf("Everyone");
    const VSid root = SidOf("root");
    const std::string everyoneText = Utf8(VSidToString(everyone));
    const std::string rootText = Utf8(VSidToString(root));
    const std::string rootName = MachineName("root");
    VSecurityDescriptor descriptor;
    InitDefaultSecurityDescriptor(descriptor);
    VAcl dacl;
    // Root gets 0x2 rather than the control's own 0x1, so the steps can tell a flip, which carries
    // the entry's mask along, from a grant, which adds 0x1 to it.
    dacl.GrantSid(root, 0x2, 0);
    // Added after the allow entry but expected in front of it below, since deny entries precede
    // allow entries.
    dacl.DenySid(everyone, 0x1);
    descriptor.SetDacl(dacl.Get());
    // The second argument names the account whose row is selected after loading; null leaves the
    // selection empty.
    list.LoadSecurityDescriptor(descriptor, nullptr);
    ASSERT_EQ(Entries(list.GetSecurityDescriptor()),
              (std::vector<std::string> {"deny " + everyoneText + " 0x1", "allow " + rootText + " 0x2"}));
    EXPECT_EQ(host.Selected(), "");
    EXPECT_EQ(list.GetItemText(host.RowOf("Everyone"), 1).ToQString(), QStringLiteral("Deny"));
    EXPECT_EQ(list.GetItemText(host.RowOf(rootName), 1).ToQString(), QStringLiteral("Allow"));

    // Each step acts on the named row (selecting it first) and leaves the DACL, that row's access text and the
    // selection on it.
    enum Action
    {
        Toggle,
        Grant
    };
    const struct
    {
        Action action;
        // Null: root's row.
        const char* row;
        // The complete DACL expected after the step. The steps run on one list and build on each
        // other, so inserting or reordering one changes what the later ones must expect. Root, for
        // example, starts with 0x2, becomes 0x3 through the first grant (0x2 | 0x1), stays there
        // on the second, and carries 0x3 into its deny entry.
        std::vector<std::string> dacl;
        const char* access;
    } steps[] = {
        // A deny flipped becomes an allow at the end; flipped back, a deny before the other allows.
        {Toggle, "Everyone", {"allow " + rootText + " 0x2", "allow " + everyoneText + " 0x1"}, "Allow"},
        {Toggle, "Everyone", {"deny " + everyoneText + " 0x1", "allow " + rootText + " 0x2"}, "Deny"},
        // A grant of the denied rights removes the emptied deny entry and appends an allow.
        {Grant, "Everyone", {"allow " + rootText + " 0x2", "allow " + everyoneText + " 0x1"}, "Allow"},
        // Granting an allowed account merges the mask, however often.
        {Grant, nullptr, {"allow " + rootText + " 0x3", "allow " + everyoneText + " 0x1"}, "Allow"},
        {Grant, nullptr, {"allow " + rootText + " 0x3", "allow " + everyoneText + " 0x1"}, "Allow"},
        {Toggle, nullptr, {"deny " + rootText + " 0x3", "allow " + everyoneText + " 0x1"}, "Deny"},
    };
    for (const auto& step : steps)
    {
        const std::string name = step.row != nullptr ? step.row : rootName;
        // Selected before a grant, so that finding the selection on the granted row afterwards
        // shows that the grant moved it.
        const std::string other = step.row != nullptr ? rootName : "Everyone";
        if (step.action == Toggle)
        {
            list.SelectItem(host.RowOf(name));
            EXPECT_TRUE(list.ToggleSelectedAccess());
        }
        else
        {
            // The granted account's row takes the selection.
            list.SelectItem(host.RowOf(other));
            list.GrantAccount(step.row != nullptr ? everyone : root);
        }
        EXPECT_EQ(Entries(list.GetSecurityDescriptor()), step.dacl) << name;
        EXPECT_EQ(host.Selected(), name);
        EXPECT_EQ(list.GetItemText(host.RowOf(name), 1).ToQString().toStdString(), step.access) << name;
        EXPECT_EQ(list.GetItemState(host.RowOf(name), LVIS_FOCUSED), LVIS_FOCUSED) << name;
        // An account that is already listed keeps its one row, whether it is flipped or granted
        // again.
        EXPECT_EQ(list.GetItemCount(), 2);
    }

    // Removing a row selects the one that took its place, or the last; the only row leaves nothing selected and an
    // empty DACL, which is not the same as none.
    const VSid administrators = SidOf("BUILTIN\\Administrators");
    list.GrantAccount(administrators);
    ASSERT_EQ(list.GetItemCount(), 3);
    // Starting with the middle of three rows covers both cases: the row below moves up to index 1
    // and is selected, and when that one is removed in turn, it was the last, so the selection
    // falls back to index 0.
    list.SelectItem(1);
    // The names are read before the removal because the accounts behind rows 1 and 2 depend on how
    // the machine name sorts.
    const std::string second = host.Selected();
    const std::string third = host.Column(0)[2].toStdString();
    EXPECT_TRUE(list.RemoveSelected());
    EXPECT_EQ(host.RowOf(second), -1);
    EXPECT_EQ(host.Selected(), third);
    EXPECT_EQ(list.GetItemState(1, LVIS_FOCUSED), LVIS_FOCUSED);
    EXPECT_TRUE(list.RemoveSelected());
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 0);
    EXPECT_TRUE(list.RemoveSelected());
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), -1);
    EXPECT_NE(list.GetSecurityDescriptor().GetDacl(), nullptr);
    EXPECT_TRUE(Entries(list.GetSecurityDescriptor()).empty());
    EXPECT_FALSE(list.RemoveSelected());
}

TEST(UserListCtrl, SystemAndDatabaseAccountsShareOneSortedList)
{
    const std::string path = TestSystemRoot() + "/acl-userdb.txt";
    // The first list holds users and the second groups, so zed is a user and alpha a group.
    ASSERT_TRUE(WriteUserDatabase(path, {u"zed"}, {u"alpha"}));
    PanelConfiguration configuration;
    configuration.Key()->SetDword(u"Enable User Database", 1);
    configuration.Key()->SetString(u"User Database File", VUnicodeString(path.c_str()));
    CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
    // The pointer is borrowed without a reference of its own and is therefore not released here;
    // config stays in scope for the whole test.
    IUserDatabase* database = config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    UserDatabaseUser* zed = nullptr;
    UserDatabaseGroup* alpha = nullptr;
    // The assertion ends the test before a null user or group could be used for its SID.
    ASSERT_TRUE(database->FindUser(u"zed", &zed) && database->FindGroup(u"alpha", &alpha));

    // Database and system accounts alternate in the DACL.
    VSecurityDescriptor descriptor;
    InitDefaultSecurityDescriptor(descriptor);
    VAcl dacl;
    dacl.DenySid(zed->GetSid(), 0x1);
    dacl.GrantSid(SidOf("root"), 0x1, 0);
    dacl.GrantSid(alpha->GetSid(), 0x1, 0);
    dacl.GrantSid(SidOf("Everyone"), 0x1, 0);
    descriptor.SetDacl(dacl.Get());

    ListHost host(config.Get(), false);
    host.list.LoadSecurityDescriptor(descriptor, alpha->GetSid());
    const struct
    {
        std::string name;
        // Position of the account's entry in the DACL, kept as the row's item data. Sorting moves
        // rows but not entries, so this number is the link from a row back to its entry.
        int entryIndex;
        // Users have image 1 and groups image 0, regardless of whether the account comes from the
        // system or the database.
        int image;
    } rows[] = {
        {"<internal>\\zed", 0, 1},
        {MachineName("root"), 1, 1},
        {"<internal>\\alpha", 2, 0},
        {"Everyone", 3, 0},
    };
    QStringList sorted;
    for (const auto& row : rows)
        sorted << QString::fromStdString(row.name);
    // The expected order ignores case and is computed because the machine name is part of it. On a
    // machine called HOST the rows would be alpha, zed, Everyone and HOST\root, with the entry
    // indexes 2, 0, 3 and 1.
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.toUpper() < b.toUpper(); });
    EXPECT_EQ(host.Column(0), sorted);
    for (const auto& row : rows)
    {
        const int at = host.RowOf(row.name);
        ASSERT_GE(at, 0) << row.name;
        EXPECT_EQ(host.list.GetItemData(at), static_cast<DWORD_PTR>(row.entryIndex)) << row.name;
        EXPECT_EQ(host.list.GetItemImage(at, 0), row.image) << row.name;
    }
    // Loading was given alpha's SID, and the selection has to land on that row wherever sorting
    // put it.
    EXPECT_EQ(host.Selected(), "<internal>\\alpha");
    EXPECT_EQ(host.list.GetImageList(LVSIL_SMALL)->GetImageCount(), 3);

    // Without the access column there is one column and no row has a second text.
    EXPECT_EQ(host.list.GetColumnCount(), 1);
    // Setting an access text must do nothing here, as the control was built without the access
    // column.
    host.list.SetRowAccess(0, ACCESS_DENIED_ACE_TYPE, 1);
    EXPECT_EQ(host.Column(1), (QStringList {"", "", "", ""}));

    // A descriptor without a DACL empties the list and stays without one, until a grant makes one.
    VSecurityDescriptor open;
    InitDefaultSecurityDescriptor(open);
    open.SetDacl(nullptr);
    host.list.LoadSecurityDescriptor(open, nullptr);
    EXPECT_EQ(host.list.GetItemCount(), 0);
    EXPECT_EQ(host.list.GetSecurityDescriptor().GetDacl(), nullptr);
    EXPECT_TRUE(host.list.GetSecurityDescriptor() == open);
    // The new DACL holds this single entry, so the descriptor goes from letting everyone in to
    // letting in zed alone.
    host.list.GrantAccount(zed->GetSid());
    EXPECT_EQ(Entries(host.list.GetSecurityDescriptor()),
              (std::vector<std::string> {"allow " + Utf8(VSidToString(zed->GetSid())) + " 0x1"}));
    EXPECT_EQ(host.Column(0), QStringList {QStringLiteral("<internal>\\zed")});
}

TEST(UserListCtrl, TheDatabaseIsOfferedOnlyWhenSwitchedOnAndWritable)
{
    const std::string path = TestSystemRoot() + "/acl-available.txt";
    ASSERT_TRUE(WriteUserDatabase(path, {u"jane"}));
    // The first case points at a good file, so the switch alone makes the database unavailable; in
    // the last the switch is on but the file does not exist.
    const struct
    {
        DWORD enabled;
        std::string file;
        bool available;
    } cases[] = {
        {0, path, false},
        {1, path, true},
        {1, TestSystemRoot() + "/no-such-userdb.txt", false},
    };
    for (const auto& test : cases)
    {
        PanelConfiguration configuration;
        configuration.Key()->SetDword(u"Enable User Database", test.enabled);
        configuration.Key()->SetString(u"User Database File", VUnicodeString(test.file.c_str()));
        CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
        // No window is created: the answer depends on the configuration alone.
        UserListCtrl list(config.Get(), false, 1);
        EXPECT_EQ(list.IsUserDatabaseAvailable(), test.available) << test.enabled << " " << test.file;
    }
}

TEST(UserListCtrl, TheAccountChosenInThePickerIsGrantedAndACancelChangesNothing)
{
    PanelConfiguration configuration;
    CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
    ListHost host(config.Get(), true);
    // The answer has to be in place before the call that opens the picker; the flag says whether
    // the choice is confirmed or cancelled.
    AnswerAccountPicker("Everyone", true);
    EXPECT_TRUE(host.list.AddWindowsAccounts());
    // The mask 0x1 is the one ListHost passes to the control.
    const std::vector<std::string> granted {"allow " + Utf8(VSidToString(SidOf("Everyone"))) + " 0x1"};
    EXPECT_EQ(Entries(host.list.GetSecurityDescriptor()), granted);
    EXPECT_EQ(host.Selected(), "Everyone");

    AnswerAccountPicker("Everyone", false);
    EXPECT_FALSE(host.list.AddWindowsAccounts());
    EXPECT_EQ(Entries(host.list.GetSecurityDescriptor()), granted);
}

TEST(UserListCtrl, TheAccountChosenInTheDatabasePickerIsGranted)
{
    const std::string path = TestSystemRoot() + "/acl-picked.txt";
    ASSERT_TRUE(WriteUserDatabase(path, {u"jane"}, {u"staff"}));
    PanelConfiguration configuration;
    configuration.Key()->SetDword(u"Enable User Database", 1);
    configuration.Key()->SetString(u"User Database File", VUnicodeString(path.c_str()));
    CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
    UserDatabaseGroup* staff = nullptr;
    ASSERT_TRUE(config->m_userDatabaseFile.GetUserDatabaseNoAddRef()->FindGroup(u"staff", &staff));
    ListHost host(config.Get(), true);
    // Arranged beforehand, because the next call does not return until the picker is closed.
    ChooseInDatabasePicker("staff");
    EXPECT_TRUE(host.list.AddDatabaseAccounts());
    EXPECT_EQ(Entries(host.list.GetSecurityDescriptor()),
              std::vector<std::string> {"allow " + Utf8(staff->GetSidString()) + " 0x1"});
    EXPECT_EQ(host.Selected(), "<internal>\\staff");
    // A group chosen in the picker gets the group image, just as one loaded from a descriptor
    // does.
    EXPECT_EQ(host.list.GetItemImage(0, 0), 0);

    // Queued before the call for the same reason; it presses Cancel, after which the list must
    // still hold just the first grant.
    ActInNextModal([](QWidget* picker) { Control<QPushButton>(picker, IDCANCEL)->click(); });
    EXPECT_FALSE(host.list.AddDatabaseAccounts());
    EXPECT_EQ(host.list.GetItemCount(), 1);
}
