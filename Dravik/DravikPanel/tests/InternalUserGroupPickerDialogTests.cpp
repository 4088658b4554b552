/*
 * Drives the real picker dialog over a small user database and checks both what it lists and what
 * it returns. Each test hands the database's file to a picker and gives RunModal a lambda that
 * acts on the widgets while the dialog is up. The selection is read from the picker once RunModal
 * has returned. Results are compared as pointers with entities looked up in the same file, so they
 * must be the database's own objects and not copies.
 */
#include "InternalUserGroupPickerDialog.h"

#include "PanelTestDialog.h"

#include "Config/UserDatabaseFile.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <vector>

namespace
{
// A database in memory: users "zoe" (full name "Zoe Z") and "adam", groups "staff" ("Office") and "Admins".
struct Database
{
    Database()
    {
        // The names go in out of alphabetical order ("zoe" before "adam", "staff" before
        // "Admins"), so a picker that merely kept the file's order would fail the tests.
        for (const auto& [name, fullName] : {std::pair {u"zoe", u"Zoe Z"}, std::pair {u"adam", u""}})
        {
            auto* user = new UserDatabaseUser;
            user->SetName(name, nullptr);
            user->SetFullName(fullName, nullptr);
            user->SetPassword(u"pw", nullptr);
            file->AddUser(user);
        }
        for (const auto& [name, description] : {std::pair {u"staff", u"Office"}, std::pair {u"Admins", u""}})
        {
            auto* group = new UserDatabaseGroup;
            group->SetName(name, nullptr);
            group->SetDescription(description, nullptr);
            file->AddGroup(group);
        }
    }
    // A test declares its Database before its picker, so the picker is destroyed first and the
    // file is released after it.
    ~Database() { file->Release(); }

    UserDatabaseEntity* Find(const WCHAR* name)
    {
        // The result of FindEntity is not looked at; starting from null gives a defined pointer
        // even when the call sets nothing.
        UserDatabaseEntity* entity = nullptr;
        file->FindEntity(name, &entity);
        return entity;
    }

    // This initializer runs before the constructor's body, which already adds users and groups to
    // the file.
    UserDatabaseFile* file = new UserDatabaseFile;
};

QTreeWidget* List(QWidget* window)
{
    return Control<QTreeWidget>(window, IDC_USER_DATABASE_PICKER_LIST);
}

// Reads the rows in the order shown, so one comparison checks the contents and the sorting
// together.
QStringList Column(QWidget* window, int column)
{
    QStringList texts;
    for (int row = 0; row < List(window)->topLevelItemCount(); ++row)
        texts << List(window)->topLevelItem(row)->text(column);
    return texts;
}

QStringList Headers(QWidget* window)
{
    QStringList headers;
    for (int column = 0; column < List(window)->columnCount(); ++column)
        headers << List(window)->headerItem()->text(column);
    return headers;
}

void Tick(QWidget* window, int id)
{
    // The click goes near the left edge, because the middle of a wide check box can lie beyond its
    // label, where a click has no effect.
    QTest::mouseClick(Control<QCheckBox>(window, id), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
}

void Ok(QWidget* window)
{
    Control<QPushButton>(window, IDOK)->click();
}
} // namespace

// Names sort without regard to case: "adam", "Admins", "ALL_USERS". An order by character code
// would put both capitalised names before "adam".
TEST(InternalUserGroupPicker, OneAccountOfBothKindsSortedByNameAndTheBoxesChooseTheKinds)
{
    Database database;
    InternalUserGroupPickerDialog picker(InternalUserGroupPickerDialog::UsersAndGroups, database.file, nullptr);
    const INT_PTR result = RunModal(picker, [](QWidget* window) {
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Dravik User Database Picker"));
        EXPECT_EQ(Headers(window), (QStringList {"Name", "Description"}));
        // The built-in group of every user is an account an access list may name.
        EXPECT_EQ(Column(window, 0), (QStringList {"adam", "Admins", "ALL_USERS", "staff", "zoe"}));
        EXPECT_EQ(Column(window, 1), (QStringList {"", "", "All Dravik database users", "Office", "Zoe Z"}));
        EXPECT_TRUE(Control<QCheckBox>(window, IDC_USER_DATABASE_PICKER_SHOW_GROUPS)->isChecked());
        EXPECT_TRUE(Control<QCheckBox>(window, IDC_USER_DATABASE_PICKER_SHOW_USERS)->isChecked());
        EXPECT_EQ(List(window)->selectionMode(), QAbstractItemView::SingleSelection);
        // The focus is on the list, where the first row is selected.
        EXPECT_EQ(QApplication::focusWidget(), List(window));
        EXPECT_TRUE(List(window)->topLevelItem(0)->isSelected());

        // Both boxes start checked. This click hides the users and leaves three groups, the next
        // empties the list, and the third brings back the users alone, which the sorting steps
        // below rely on.
        Tick(window, IDC_USER_DATABASE_PICKER_SHOW_USERS);
        EXPECT_EQ(Column(window, 0), (QStringList {"Admins", "ALL_USERS", "staff"}));
        Tick(window, IDC_USER_DATABASE_PICKER_SHOW_GROUPS);
        EXPECT_EQ(List(window)->topLevelItemCount(), 0);
        Tick(window, IDC_USER_DATABASE_PICKER_SHOW_USERS);
        EXPECT_EQ(Column(window, 0), (QStringList {"adam", "zoe"}));

        // A click on the header sorts by that column; a double click chooses the row.
        QHeaderView* header = List(window)->header();
        // Mouse events of a header or list arrive at its viewport. The list is already ascending
        // by column 0, so a click on that section reverses it.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(0) + 5, header->height() / 2));
        EXPECT_EQ(Column(window, 0), (QStringList {"zoe", "adam"}));
        // Taken after the sort, when row 0 is "zoe"; the rectangle is in viewport coordinates, as
        // the clicks need.
        const QRect zoe = List(window)->visualItemRect(List(window)->topLevelItem(0));
        QTest::mouseClick(List(window)->viewport(), Qt::LeftButton, Qt::NoModifier, zoe.center());
        // The double click itself ends the dialog with IDOK, so no button is pressed.
        QTest::mouseDClick(List(window)->viewport(), Qt::LeftButton, Qt::NoModifier, zoe.center());
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(picker.GetSelectedEntities(), (std::vector<UserDatabaseEntity*> {database.Find(u"zoe")}));
}

// IDOK does not promise a selection: a caller must also handle an empty result.
TEST(InternalUserGroupPicker, WithNothingListedOkChoosesNothing)
{
    Database database;
    InternalUserGroupPickerDialog picker(InternalUserGroupPickerDialog::UsersAndGroups, database.file, nullptr);
    const INT_PTR result = RunModal(picker, [](QWidget* window) {
        Tick(window, IDC_USER_DATABASE_PICKER_SHOW_USERS);
        Tick(window, IDC_USER_DATABASE_PICKER_SHOW_GROUPS);
        Ok(window);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_TRUE(picker.GetSelectedEntities().empty());
}

TEST(InternalUserGroupPicker, AddingChoosesSeveralOfOneKindLessTheExcludedOne)
{
    Database database;
    // The third argument is the entity to leave out. With null, as in the first test, ALL_USERS is
    // listed.
    InternalUserGroupPickerDialog groups(InternalUserGroupPickerDialog::Groups, database.file,
                                         database.file->GetAllUsersGroup());
    EXPECT_EQ(RunModal(groups,
                  [](QWidget* window) {
                      EXPECT_EQ(window->windowTitle(), QStringLiteral("Add Group"));
                      EXPECT_EQ(Headers(window), (QStringList {"Groups"}));
                      EXPECT_EQ(Column(window, 0), (QStringList {"Admins", "staff"}));
                      EXPECT_EQ(Control<QCheckBox>(window, IDC_USER_DATABASE_PICKER_SHOW_USERS), nullptr);
                      // Ctrl+A selects every row.
                      QTest::keyClick(List(window), Qt::Key_A, Qt::ControlModifier);
                      Ok(window);
                  }),
              IDOK);
    // The chosen entities come in the order of the rows, not in the order they were added to the
    // file.
    EXPECT_EQ(groups.GetSelectedEntities(),
              (std::vector<UserDatabaseEntity*> {database.Find(u"Admins"), database.Find(u"staff")}));

    InternalUserGroupPickerDialog users(InternalUserGroupPickerDialog::Users, database.file, nullptr);
    EXPECT_EQ(RunModal(users,
                  [](QWidget* window) {
                      EXPECT_EQ(window->windowTitle(), QStringLiteral("Add User"));
                      EXPECT_EQ(Headers(window), (QStringList {"Users"}));
                      EXPECT_EQ(Column(window, 0), (QStringList {"adam", "zoe"}));
                      Control<QPushButton>(window, IDCANCEL)->click();
                  }),
              IDCANCEL);
    EXPECT_TRUE(users.GetSelectedEntities().empty());
}
