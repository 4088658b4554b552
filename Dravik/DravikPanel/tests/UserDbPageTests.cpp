// The User Database page in the panel's dialog with the user, group and group-manager dialogs it opens: what the
// rows show, the checks of the dialogs, what reaches the database and its file, and who is told of changes.
#include "InternalAddEditGroupDialog.h"
#include "InternalAddEditUserDialog.h"
#include "InternalGroupsDialog.h"
#include "InternalUserGroupPickerDialog.h"
#include "PanelTestDialog.h"
#include "UserDbPage.h"

#include "TestSystemRoot.h"

#include "PanelKit/VPropertyTreeDialog.h"

#include <QLabel>

#include <filesystem>
#include <fstream>

namespace
{
const std::string kPasswordEmpty = "The password must not be empty.\r\n";
const std::string kPasswordsDiffer = "The passwords do not match.\r\n";

// jane ("Jane Doe", in staff, then admins) and joe (only in the built-in group); groups staff ("Office") and admins.
std::string WriteTeamDatabase(const char* name)
{
    const std::string path = TestSystemRoot() + "/" + name;
    auto* database = new UserDatabaseFile;
    database->SetFilename(VUnicodeString(path.c_str()));
    for (const auto& [user, fullName] : {std::pair {u"jane", u"Jane Doe"}, std::pair {u"joe", u""}})
    {
        // The record is handed to the database below and not released here, unlike the database
        // itself.
        auto* record = new UserDatabaseUser;
        record->SetName(user, nullptr);
        record->SetFullName(fullName, nullptr);
        record->SetPassword(u"pw", nullptr);
        database->AddUser(record);
    }
    for (const auto& [group, description] : {std::pair {u"staff", u"Office"}, std::pair {u"admins", u""}})
    {
        auto* record = new UserDatabaseGroup;
        record->SetName(group, nullptr);
        record->SetDescription(description, nullptr);
        database->AddGroup(record);
    }
    // Memberships name a user and a group, so they follow once both exist. Their order counts:
    // staff before admins is what makes jane's row read "staff,admins", which is not alphabetical.
    database->AddGroupMember(u"staff", u"jane");
    database->AddGroupMember(u"admins", u"jane");
    VReportMessageParams message;
    // A failed write marks the test as failed but does not stop it, so the path is returned either
    // way.
    EXPECT_TRUE(database->Write(message));
    database->Release();
    return path;
}

// Has to run before the panel is built on the configuration, which UserDbPanel's constructor
// arranges.
void UseDatabase(PanelConfiguration& configuration, const std::string& path)
{
    configuration.Key()->SetDword(u"Enable User Database", 1);
    configuration.Key()->SetString(u"User Database File", VUnicodeString(path.c_str()));
}

// The file as the service reads it after a save.
UserDatabaseFile* Reread(const std::string& path)
{
    // A separate object filled from disk, so the checks see what was saved and not what the panel
    // holds in memory. The caller must release it.
    auto* database = new UserDatabaseFile;
    database->SetFilename(VUnicodeString(path.c_str()));
    VReportMessageParams message;
    EXPECT_TRUE(database->Read(message));
    return database;
}

// Sinks made with the same vector append to one log, so the sequence of ids shows both how often
// they were told and in which order. The vector is held by reference and must outlive the sink.
struct RecordingSink : IUserDatabaseDisplaySink
{
    RecordingSink(std::vector<int>& calls, int id) : calls(calls), id(id) {}
    void OnUserDatabaseChanged() override { calls.push_back(id); }
    std::vector<int>& calls;
    int id;
};

QTreeWidget* List(QWidget* window, int id)
{
    return Control<QTreeWidget>(window, id);
}

// Reads the rows from top to bottom as they are displayed, so the expected lists also check the
// sorting.
QStringList Column(QWidget* window, int id, int column)
{
    QStringList texts;
    for (int row = 0; row < List(window, id)->topLevelItemCount(); ++row)
        texts << List(window, id)->topLevelItem(row)->text(column);
    return texts;
}

// Clears the old selection first, so exactly the given rows end up selected. Each row must exist,
// because topLevelItem gives null past the end and the result is used unchecked.
void Select(QWidget* window, int id, std::initializer_list<int> rows)
{
    QTreeWidget* list = List(window, id);
    list->clearSelection();
    for (int row : rows)
        list->topLevelItem(row)->setSelected(true);
}

bool Enabled(QWidget* window, int id)
{
    return FindDlgItem(window, id)->isEnabled();
}

// QPushButton's click does nothing on a disabled button, so a step that relies on this also needs
// the button to be enabled.
void Click(QWidget* window, int id)
{
    Control<QPushButton>(window, id)->click();
}

// Sends key events instead of setting the text, so the field's focus and key handling run as they
// do for a user. Selecting everything first makes the typing replace the old text.
void TypeInto(QWidget* window, int id, const char* text)
{
    auto* edit = Control<QLineEdit>(window, id);
    edit->setFocus();
    edit->selectAll();
    // An empty string would send no keys and leave the old text in place, so the selection is
    // deleted instead.
    if (*text == 0)
        QTest::keyClick(edit, Qt::Key_Delete);
    else
        QTest::keyClicks(edit, QString::fromUtf8(text));
}

// Bundles what a page test needs: the file's path, a configuration that points to it and the panel
// built on that configuration. The panel is only constructed here; a test runs it with DoModal.
struct UserDbPanel
{
    // The comma expression writes the database settings into the configuration before the panel's
    // constructor receives it. Members are initialized in the order of their declaration, so
    // configuration must stay declared ahead of panel.
    explicit UserDbPanel(const std::string& path) : path(path), panel((UseDatabase(configuration, path), configuration))
    {
    }

    // Also used to come back to the page after another one was shown. The result is null if the
    // current page is of another type.
    UserDbPage* Open()
    {
        panel.Show("User Database");
        return dynamic_cast<UserDbPage*>(panel.dialog.GetCurrentPage());
    }
    QWidget* Page() { return panel.Page(); }
    // The pointer is borrowed and must not be released. Ask for it again after the group manager
    // was accepted, since the panel then holds another object.
    IUserDatabase* Database() { return panel.config->m_userDatabaseFile.GetUserDatabaseNoAddRef(); }
    QStringList Users(int column = 0) { return Column(Page(), IDC_USER_DATABASE_USERS, column); }

    std::string path;
    PanelConfiguration configuration;
    PanelDialog panel;
};
} // namespace

TEST(UserDbPage, RowsShowTheUsersGroupsAndDeletingAsksFirst)
{
    UserDbPanel test(WriteTeamDatabase("rows-userdb.txt"));
    std::vector<int> calls;
    RecordingSink first(calls, 1);
    RecordingSink second(calls, 2);
    // The steps are registered here and run inside DoModal below, which does not return until they
    // close the panel.
    WhenRunning([&] {
        UserDbPage* page = test.Open();
        // A failed ASSERT leaves only this lambda, not the test, so the lines after DoModal would
        // still run.
        ASSERT_NE(page, nullptr);
        page->AddDisplaySink(&first);
        page->AddDisplaySink(&second);
        QWidget* window = test.Page();
        QTreeWidget* list = List(window, IDC_USER_DATABASE_USERS);
        EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("Groups"));
        EXPECT_EQ(test.Users(0), (QStringList {"jane", "joe"}));
        EXPECT_EQ(test.Users(1), (QStringList {"Jane Doe", ""}));
        // The groups in the user's order, without the group of every user.
        EXPECT_EQ(test.Users(2), (QStringList {"staff,admins", ""}));
        EXPECT_FALSE(FindDlgItem(window, IDC_USER_DATABASE_NOT_WRITABLE)->isVisible());
        EXPECT_TRUE(list->topLevelItem(0)->isSelected());
        EXPECT_TRUE(Enabled(window, IDC_USER_DATABASE_EDIT_USER));

        // Ctrl+A selects both: one can be edited at a time, both deleted.
        list->setFocus();
        QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
        EXPECT_EQ(list->selectedItems().size(), 2);
        EXPECT_FALSE(Enabled(window, IDC_USER_DATABASE_EDIT_USER));
        EXPECT_TRUE(Enabled(window, IDC_USER_DATABASE_DELETE_USERS));
        // The answer is set before the key press because the question is asked and answered while
        // the key is being handled.
        test.panel.answer = IDNO;
        QTest::keyClick(list, Qt::Key_Delete);
        ASSERT_EQ(test.panel.messages.size(), 1u);
        // Several users are counted in the question, while a single one is named, as the deletion
        // of joe shows further down.
        EXPECT_EQ(test.panel.messages[0], "Are you sure you want to delete these 2 users?\r\n");
        EXPECT_EQ(test.Users(), (QStringList {"jane", "joe"}));
        // A refused deletion must not be reported to the sinks.
        EXPECT_TRUE(calls.empty());

        // Deleting the last row leaves the new last row selected.
        Select(window, IDC_USER_DATABASE_USERS, {1});
        test.panel.answer = IDYES;
        Click(window, IDC_USER_DATABASE_DELETE_USERS);
        EXPECT_EQ(test.panel.messages.back(), "Are you sure you want to delete the user 'joe'?\r\n");
        EXPECT_EQ(test.Users(), (QStringList {"jane"}));
        EXPECT_TRUE(list->topLevelItem(0)->isSelected());
        // The deletion reaches the database in memory at once. The file is read only after OK has
        // closed the panel.
        EXPECT_FALSE(test.Database()->UserExists(u"joe"));
        // One deletion tells each sink once, in the order in which they were added.
        EXPECT_EQ(calls, (std::vector<int> {1, 2}));
        test.panel.Click(IDOK);
    });
    EXPECT_EQ(test.panel.dialog.DoModal(), IDOK);
    UserDatabaseFile* saved = Reread(test.path);
    EXPECT_TRUE(saved->UserExists(u"jane"));
    EXPECT_FALSE(saved->UserExists(u"joe"));
    saved->Release();
}

TEST(UserDbPage, ANewUserPassesTheChecksBeforeItIsAddedAndCancelAddsNothing)
{
    UserDbPanel test(WriteTeamDatabase("add-userdb.txt"));
    std::vector<int> calls;
    RecordingSink sink(calls, 1);
    WhenRunning([&] {
        test.Open()->AddDisplaySink(&sink);
        QWidget* page = test.Page();
        // Has to be set up before the click that opens the dialog, because that click returns only
        // when the modal dialog has closed.
        ActInNextModal([](QWidget* dialog) {
            TypeInto(dialog, IDC_USER_DATABASE_USER_NAME, "temp");
            Click(dialog, IDCANCEL);
        });
        Click(page, IDC_USER_DATABASE_ADD_USER);
        EXPECT_EQ(test.Users(), (QStringList {"jane", "joe"}));
        // Looks past the rows: the cancelled user must not have been left in the built-in group
        // either, which still counts jane and joe.
        EXPECT_EQ(test.Database()->GetAllUsersGroup()->GetUserCount(), 2u);
        // Apply stays disabled, so a cancelled dialog does not count as a change of the page.
        EXPECT_FALSE(test.panel.Button(IDC_PROPERTY_APPLY)->isEnabled());

        ActInNextModal([&](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add User"));
            // The group of every user is listed and stays.
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_USER_GROUPS, 0), (QStringList {"ALL_USERS"}));
            EXPECT_FALSE(Enabled(dialog, IDC_USER_DATABASE_USER_DELETE_GROUPS));
            // Each entry breaks one rule and names the single message it must cause. An empty
            // confirmation counts as an empty password and not as a mismatch, and "pw" against
            // "PW" shows that the comparison respects letter case.
            const struct
            {
                const char* name;
                const char* fullName;
                const char* password;
                const char* confirmation;
                std::string message;
            } refused[] = {
                {"", "", "pw", "pw", "The user name cannot be empty.\r\n"},
                {"   ", "", "pw", "pw", "Invalid user name, a user name cannot consist entirely of spaces.\r\n"},
                {"a/b", "", "pw", "pw", "The user name contains an illegal character.\r\n"},
                // A group's name is taken as well, whatever its case.
                {"STAFF", "", "pw", "pw",
                 "'STAFF' already exists in the internal database. Please enter a unique user/group name.\r\n"},
                {"bob", "", "", "", kPasswordEmpty},
                {"bob", "", "pw1", "", kPasswordEmpty},
                {"bob", "", "   ", "   ", "Invalid password, a password cannot consist entirely of spaces.\r\n"},
                {"bob", "", "pw1", "pw2", kPasswordsDiffer},
                {"bob", "", "pw", "PW", kPasswordsDiffer},
                {"bob", "Bob: the builder", "pw", "pw", "The full name contains an illegal character.\r\n"},
            };
            // All entries go through the same open dialog, so all four fields are typed anew each
            // time. The last entry leaves the name "bob" and the password "pw" behind, which the
            // accepted user below builds on.
            for (const auto& entry : refused)
            {
                TypeInto(dialog, IDC_USER_DATABASE_USER_NAME, entry.name);
                TypeInto(dialog, IDC_USER_DATABASE_USER_FULL_NAME, entry.fullName);
                TypeInto(dialog, IDC_USER_DATABASE_USER_PASSWORD, entry.password);
                TypeInto(dialog, IDC_USER_DATABASE_USER_CONFIRM, entry.confirmation);
                // Emptied for each entry, so the comparison also fails if a second message
                // appears.
                test.panel.messages.clear();
                Click(dialog, IDOK);
                EXPECT_EQ(test.panel.messages, std::vector<std::string> {entry.message}) << entry.name;
                EXPECT_TRUE(dialog->isVisible());
            }
            // The picker of groups offers the others; a group already listed is only selected.
            ActInNextModal([](QWidget* picker) {
                EXPECT_EQ(Column(picker, IDC_USER_DATABASE_PICKER_LIST, 0), (QStringList {"admins", "staff"}));
                // Row 1 is staff in the sorted list checked above.
                Select(picker, IDC_USER_DATABASE_PICKER_LIST, {1});
                Click(picker, IDOK);
            });
            Click(dialog, IDC_USER_DATABASE_USER_ADD_GROUPS);
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_USER_GROUPS, 0), (QStringList {"ALL_USERS", "staff"}));
            // Only the full name has to be corrected, because the name and both passwords are
            // still valid from the last refused entry.
            TypeInto(dialog, IDC_USER_DATABASE_USER_FULL_NAME, "Bob Builder");
            test.panel.messages.clear();
            Click(dialog, IDOK);
        });
        Click(page, IDC_USER_DATABASE_ADD_USER);
        EXPECT_TRUE(test.panel.messages.empty());
        // The new user is sorted in by name and not appended, so bob takes row 0, and that row is
        // the one selected.
        EXPECT_EQ(test.Users(), (QStringList {"bob", "jane", "joe"}));
        EXPECT_EQ(test.Users(2), (QStringList {"staff", "staff,admins", ""}));
        EXPECT_TRUE(List(page, IDC_USER_DATABASE_USERS)->topLevelItem(0)->isSelected());
        EXPECT_TRUE(test.panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // Apply saves while the panel stays open. Cancel then closes it, and bob must still be in
        // the file, so Cancel does not undo what was applied.
        test.panel.Click(IDC_PROPERTY_APPLY);
        test.panel.Click(IDCANCEL);
    });
    test.panel.dialog.DoModal();
    // Adding a user tells no sink, unlike deleting or editing one.
    EXPECT_TRUE(calls.empty());
    UserDatabaseFile* saved = Reread(test.path);
    UserDatabaseUser bob;
    ASSERT_TRUE(saved->GetUser(u"bob", bob));
    // The full name typed in the dialog is read back through GetDescription.
    EXPECT_EQ(Utf8(bob.GetDescription()), "Bob Builder");
    EXPECT_TRUE(saved->VerifyPassword(u"bob", u"pw"));
    EXPECT_FALSE(bob.GetSid().IsNull());
    UserDatabaseGroup staff;
    ASSERT_TRUE(saved->GetGroup(u"staff", staff));
    // The two are jane, who was there before, and bob, added through the picker.
    EXPECT_EQ(staff.GetUserCount(), 2u);
    saved->Release();
}

TEST(UserDbPage, EditingKeepsTheStoredPasswordUnlessOneIsTypedAndTellsTheSinksInOrder)
{
    UserDbPanel test(WriteTeamDatabase("edit-userdb.txt"));
    std::vector<int> calls;
    RecordingSink first(calls, 1);
    RecordingSink second(calls, 2);
    RecordingSink third(calls, 3);
    WhenRunning([&] {
        UserDbPage* page = test.Open();
        for (RecordingSink* sink : {&first, &second, &third})
            page->AddDisplaySink(sink);
        QWidget* window = test.Page();
        UserDatabaseUser* jane = nullptr;
        // Points to the database's own record and not to a copy. It is read again after the edit,
        // so the edit has to change this record in place.
        ASSERT_TRUE(test.Database()->FindUser(u"jane", &jane));
        const VUnicodeString storedHash = jane->GetPasswordHash();

        ActInNextModal([&](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Edit User"));
            auto* password = Control<QLineEdit>(dialog, IDC_USER_DATABASE_USER_PASSWORD);
            auto* confirmation = Control<QLineEdit>(dialog, IDC_USER_DATABASE_USER_CONFIRM);
            // The stored hash never reaches a field; passing through the fields leaves the placeholder.
            EXPECT_EQ(password->text(), QStringLiteral("********"));
            EXPECT_EQ(confirmation->text(), QStringLiteral("********"));
            // Taking the focus empties the field so that typing starts fresh. Leaving it without
            // typing brings the placeholder back, which is how an untouched password is told from
            // a new one.
            password->setFocus();
            EXPECT_EQ(password->text(), QString());
            Control<QLineEdit>(dialog, IDC_USER_DATABASE_USER_NAME)->setFocus();
            EXPECT_EQ(password->text(), QStringLiteral("********"));

            QTreeWidget* groups = List(dialog, IDC_USER_DATABASE_USER_GROUPS);
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_USER_GROUPS, 0),
                      (QStringList {"admins", "ALL_USERS", "staff"}));
            // The group of every user is never removed: alone it cannot be deleted, with others it stays.
            Select(dialog, IDC_USER_DATABASE_USER_GROUPS, {1});
            EXPECT_FALSE(Enabled(dialog, IDC_USER_DATABASE_USER_DELETE_GROUPS));
            // The sorting ignores letter case, so ALL_USERS is row 1 between admins and staff.
            // With staff in row 2 also selected the button is enabled, but only staff goes.
            Select(dialog, IDC_USER_DATABASE_USER_GROUPS, {1, 2});
            EXPECT_TRUE(Enabled(dialog, IDC_USER_DATABASE_USER_DELETE_GROUPS));
            groups->setFocus();
            QTest::keyClick(groups, Qt::Key_Delete);
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_USER_GROUPS, 0), (QStringList {"admins", "ALL_USERS"}));
            // Only the letter case changes: the name is still the user's own.
            TypeInto(dialog, IDC_USER_DATABASE_USER_NAME, "Jane");
            Click(dialog, IDOK);
        });
        // Edits jane without selecting her first, because the page opens with its first row
        // selected.
        Click(window, IDC_USER_DATABASE_EDIT_USER);
        EXPECT_TRUE(test.panel.messages.empty());
        EXPECT_EQ(test.Users(0), (QStringList {"Jane", "joe"}));
        EXPECT_EQ(test.Users(2), (QStringList {"admins", ""}));
        // Name and groups changed together, yet each sink is told once for the whole edit.
        EXPECT_EQ(calls, (std::vector<int> {1, 2, 3}));
        // The password fields were left alone, so the stored hash must be the same and not one
        // made from the placeholder.
        EXPECT_TRUE(jane->GetPasswordHash() == storedHash);

        // A new password typed twice replaces the stored one; a double click opens the row.
        ActInNextModal([&](QWidget* dialog) {
            TypeInto(dialog, IDC_USER_DATABASE_USER_PASSWORD, "new pw");
            TypeInto(dialog, IDC_USER_DATABASE_USER_CONFIRM, "new pw");
            Click(dialog, IDOK);
        });
        QTreeWidget* list = List(window, IDC_USER_DATABASE_USERS);
        // The rectangle is in the coordinates of the viewport, so the mouse events below go to the
        // viewport and not to the list.
        const QRect row = list->visualItemRect(list->topLevelItem(0));
        // The single click comes first so that the view has registered a press on this row before
        // the double click arrives there.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
        // Three sinks told of two edits make six calls.
        EXPECT_EQ(calls.size(), 6u);
        EXPECT_TRUE(test.Database()->VerifyPassword(u"Jane", u"new pw"));
        test.panel.Click(IDOK);
    });
    EXPECT_EQ(test.panel.dialog.DoModal(), IDOK);
    UserDatabaseFile* saved = Reread(test.path);
    // The stored name is now "Jane", so finding it as "jane" shows that the lookup ignores letter
    // case.
    EXPECT_TRUE(saved->VerifyPassword(u"jane", u"new pw"));
    UserDatabaseUser jane;
    ASSERT_TRUE(saved->GetUser(u"jane", jane));
    EXPECT_EQ(Utf8(jane.GetName()), "Jane");
    // The built-in group is passed in to be left out of the text, and staff was removed in the
    // first edit, which leaves admins.
    EXPECT_EQ(Utf8(jane.FormatGroupList(saved->GetAllUsersGroup())), "admins");
    saved->Release();
}

TEST(UserDbPage, TheGroupManagerEditsACopyThatOnlyOkPutsInPlace)
{
    UserDbPanel test(WriteTeamDatabase("groups-userdb.txt"));
    std::vector<int> calls;
    RecordingSink sink(calls, 1);
    WhenRunning([&] {
        test.Open()->AddDisplaySink(&sink);
        QWidget* page = test.Page();
        // Kept to tell whether the panel still holds the same object. Once the manager has been
        // accepted it is only compared and no longer dereferenced.
        IUserDatabase* before = test.Database();

        // Cancel throws the copy's changes away.
        ActInNextModal([&](QWidget* dialog) {
            // This answer stays set for the rest of the test, and the later deletion of admins
            // relies on it.
            test.panel.answer = IDYES;
            Select(dialog, IDC_USER_DATABASE_GROUPS_LIST, {1});
            Click(dialog, IDC_USER_DATABASE_GROUPS_DELETE);
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_GROUPS_LIST, 0), (QStringList {"admins"}));
            Click(dialog, IDCANCEL);
        });
        Click(page, IDC_USER_DATABASE_MANAGE_GROUPS);
        // After Cancel the object is the same one and still has staff, so the deletion above
        // touched only the copy.
        EXPECT_EQ(test.Database(), before);
        EXPECT_TRUE(before->GroupExists(u"staff"));
        EXPECT_TRUE(calls.empty());

        ActInNextModal([&](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Dravik User Database Groups"));
            // The group of every user is never listed.
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_GROUPS_LIST, 0), (QStringList {"admins", "staff"}));
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_GROUPS_LIST, 1), (QStringList {"", "Office"}));
            // Dialogs nest three deep here: manager, group and picker. Each handler is set up just
            // before the click that opens its dialog.
            ActInNextModal([&](QWidget* group) {
                EXPECT_EQ(group->windowTitle(), QStringLiteral("Add Group"));
                // jane is a user, so the refusal shows that users and groups share one set of
                // names.
                TypeInto(group, IDC_USER_DATABASE_GROUP_NAME, "jane");
                Click(group, IDOK);
                EXPECT_EQ(test.panel.messages.back(),
                          "'jane' already exists in the internal database. Please enter a unique user/group name.\r\n");
                TypeInto(group, IDC_USER_DATABASE_GROUP_NAME, "ops");
                TypeInto(group, IDC_USER_DATABASE_GROUP_DESCRIPTION, "a:b");
                Click(group, IDOK);
                EXPECT_EQ(test.panel.messages.back(), "The description contains an illegal character.\r\n");
                TypeInto(group, IDC_USER_DATABASE_GROUP_DESCRIPTION, "Operations");
                ActInNextModal([](QWidget* picker) {
                    EXPECT_EQ(picker->windowTitle(), QStringLiteral("Add User"));
                    EXPECT_EQ(Column(picker, IDC_USER_DATABASE_PICKER_LIST, 0), (QStringList {"jane", "joe"}));
                    Select(picker, IDC_USER_DATABASE_PICKER_LIST, {0, 1});
                    Click(picker, IDOK);
                });
                Click(group, IDC_USER_DATABASE_GROUP_ADD_MEMBERS);
                EXPECT_EQ(Column(group, IDC_USER_DATABASE_GROUP_MEMBERS, 0), (QStringList {"jane", "joe"}));
                Click(group, IDOK);
            });
            Click(dialog, IDC_USER_DATABASE_GROUPS_ADD);
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_GROUPS_LIST, 0), (QStringList {"admins", "ops", "staff"}));

            // Renaming staff and taking jane out of it.
            ActInNextModal([](QWidget* group) {
                EXPECT_EQ(group->windowTitle(), QStringLiteral("Edit Group"));
                EXPECT_EQ(Column(group, IDC_USER_DATABASE_GROUP_MEMBERS, 0), (QStringList {"jane"}));
                // The member is removed and the group renamed before a single OK, so both changes
                // must be taken over together.
                Select(group, IDC_USER_DATABASE_GROUP_MEMBERS, {0});
                Click(group, IDC_USER_DATABASE_GROUP_DELETE_MEMBERS);
                TypeInto(group, IDC_USER_DATABASE_GROUP_NAME, "crew");
                Click(group, IDOK);
            });
            // Adding ops moved staff from row 1 to row 2. After the rename it is sorted in as
            // crew, back at row 1.
            Select(dialog, IDC_USER_DATABASE_GROUPS_LIST, {2});
            Click(dialog, IDC_USER_DATABASE_GROUPS_EDIT);
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_GROUPS_LIST, 0), (QStringList {"admins", "crew", "ops"}));
            Select(dialog, IDC_USER_DATABASE_GROUPS_LIST, {0});
            // Clears the two refusals of the group dialog, so that the question about admins is
            // the only message compared.
            test.panel.messages.clear();
            QTest::keyClick(List(dialog, IDC_USER_DATABASE_GROUPS_LIST), Qt::Key_Delete);
            EXPECT_EQ(test.panel.messages, std::vector<std::string> {"Are you sure you want to delete the group 'admins'?\r\n"});
            Click(dialog, IDOK);
        });
        Click(page, IDC_USER_DATABASE_MANAGE_GROUPS);
        // OK puts the edited copy in place of the old object, so pointers taken earlier no longer
        // belong to the panel's database.
        EXPECT_NE(test.Database(), before);
        // The rows now show the copy's users.
        EXPECT_EQ(test.Users(2), (QStringList {"ops", "ops"}));
        // One call covers the added, the renamed and the deleted group, since the sinks hear of
        // the accepted copy and not of each step in the manager.
        EXPECT_EQ(calls, (std::vector<int> {1}));
        EXPECT_TRUE(test.panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // The rows' users are the ones the new database holds.
        ActInNextModal([](QWidget* dialog) {
            EXPECT_EQ(Column(dialog, IDC_USER_DATABASE_USER_GROUPS, 0), (QStringList {"ALL_USERS", "ops"}));
            Click(dialog, IDOK);
        });
        // Row 0 is jane, and her groups in the dialog must already come from the new database.
        Select(page, IDC_USER_DATABASE_USERS, {0});
        Click(page, IDC_USER_DATABASE_EDIT_USER);
        test.panel.Click(IDOK);
    });
    EXPECT_EQ(test.panel.dialog.DoModal(), IDOK);
    UserDatabaseFile* saved = Reread(test.path);
    EXPECT_FALSE(saved->GroupExists(u"admins"));
    EXPECT_FALSE(saved->GroupExists(u"staff"));
    UserDatabaseGroup crew;
    ASSERT_TRUE(saved->GetGroup(u"crew", crew));
    // jane was the only member of staff, so the renamed group is empty. An empty group is still
    // written to the file.
    EXPECT_EQ(crew.GetUserCount(), 0u);
    EXPECT_EQ(Utf8(crew.GetDescription()), "Office");
    UserDatabaseGroup ops;
    ASSERT_TRUE(saved->GetGroup(u"ops", ops));
    EXPECT_EQ(ops.GetUserCount(), 2u);
    saved->Release();
}

TEST(UserDbPage, ActivationReloadsAFileChangedOnDiskUnlessThePageHasUnsavedChanges)
{
    UserDbPanel test(WriteTeamDatabase("reload-userdb.txt"));
    // Plays another program that changes the file: it reads it into an object of its own, adds one
    // user and writes it back. The panel's database in memory is not touched.
    const auto rewrite = [&](const WCHAR* user) {
        auto* database = new UserDatabaseFile;
        database->SetFilename(VUnicodeString(test.path.c_str()));
        VReportMessageParams message;
        EXPECT_TRUE(database->Read(message));
        auto* record = new UserDatabaseUser;
        record->SetName(user, nullptr);
        record->SetPassword(u"pw", nullptr);
        database->AddUser(record);
        EXPECT_TRUE(database->Write(message));
        database->Release();
    };
    WhenRunning([&] {
        test.Open();
        // Another page has to be shown in between, because the file is checked again when the page
        // is activated.
        test.panel.Show("Logging");
        rewrite(u"ann");
        test.Open();
        EXPECT_EQ(test.Users(), (QStringList {"ann", "jane", "joe"}));

        // An unsaved edit of the page's own is not thrown away by the next change on disk.
        test.panel.answer = IDYES;
        // With ann loaded from the file, row 2 is joe.
        Select(test.Page(), IDC_USER_DATABASE_USERS, {2});
        Click(test.Page(), IDC_USER_DATABASE_DELETE_USERS);
        test.panel.Show("Logging");
        rewrite(u"max");
        test.Open();
        // max is in the file but not in the rows, and joe stays deleted, so the page kept its own
        // state.
        EXPECT_EQ(test.Users(), (QStringList {"ann", "jane"}));
        // Saving asks before it overwrites the other change.
        test.panel.messages.clear();
        // The earlier answer of Yes was for the deletion. The question at saving is answered with
        // OK, which lets the save and the closing of the panel go on.
        test.panel.answer = IDOK;
        test.panel.Click(IDOK);
        ASSERT_EQ(test.panel.messages.size(), 1u);
        EXPECT_NE(test.panel.messages[0].find("modified outside"), std::string::npos);
    });
    EXPECT_EQ(test.panel.dialog.DoModal(), IDOK);
}

TEST(UserDbPage, WithoutAWritableFileNothingCanBeEdited)
{
    // A folder where the file should be: it exists but cannot be written.
    const std::string folder = TestSystemRoot() + "/folder-userdb";
    std::filesystem::create_directories(folder);
    // The notice appears only for a path that exists and cannot be written. A file that does not
    // exist gives no notice, although editing is disabled all the same.
    const struct
    {
        std::string path;
        bool notice;
    } cases[] = {{TestSystemRoot() + "/missing-userdb.txt", false}, {folder, true}};
    for (const auto& test : cases)
    {
        // In this test the fixture is called panel and the table row test, so panel.panel below is
        // the dialog wrapper inside the fixture.
        UserDbPanel panel(test.path);
        WhenRunning([&] {
            panel.Open();
            QWidget* page = panel.Page();
            EXPECT_EQ(FindDlgItem(page, IDC_USER_DATABASE_NOT_WRITABLE)->isVisible(), test.notice) << test.path;
            for (int id : {IDC_USER_DATABASE_ADD_USER, IDC_USER_DATABASE_EDIT_USER, IDC_USER_DATABASE_DELETE_USERS})
                EXPECT_FALSE(Enabled(page, id)) << test.path;
            // The button for the groups stays enabled even here, and the restriction is applied
            // inside the manager.
            EXPECT_TRUE(Enabled(page, IDC_USER_DATABASE_MANAGE_GROUPS));
            // The group manager opens, but edits nothing either.
            ActInNextModal([](QWidget* dialog) {
                EXPECT_FALSE(Enabled(dialog, IDC_USER_DATABASE_GROUPS_ADD));
                Click(dialog, IDCANCEL);
            });
            Click(page, IDC_USER_DATABASE_MANAGE_GROUPS);
            // Closes the panel without saving, and DoModal returns so that the next case can start
            // with a panel of its own.
            panel.panel.Click(IDCANCEL);
        });
        panel.panel.dialog.DoModal();
    }
}
