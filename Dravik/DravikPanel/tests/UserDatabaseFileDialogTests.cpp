// The file dialog of the internal user database: which names it takes, which it refuses with which message, and
// the empty file it makes for a new name.
#include "PanelTestDialog.h"
#include "UserDatabaseFileDialog.h"

#include "TestSystemRoot.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace
{
// Follows the quoted path in the message, while kNotWritable is a whole message that names no
// path.
const std::string kNotValid = " is not a valid file name.  Please enter a valid file name.\r\n";
const std::string kNotWritable = "The folder specified for the User Database file is not writable.\r\n";

// Binary mode leaves line ends as they are on disk. A file that cannot be opened also gives an
// empty string, so an empty result alone does not prove that the file exists.
std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}
} // namespace

TEST(UserDatabaseFileDialog, TakesFilesAndNewNamesInFoldersAndRefusesTheRest)
{
    const std::string root = TestSystemRoot() + "/file-dialog";
    std::filesystem::create_directories(root + "/folder");
    const std::string readOnly = root + "/read-only.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // chmod takes the write permission away.
    std::ofstream(readOnly) << ":Version 2\r\n";
    chmod(readOnly.c_str(), 0444);
    const struct
    {
        std::string name;
        // The message shown, empty when OK is taken.
        std::string message;
    } cases[] = {
        {"", kNotWritable},
        {root + "/folder", "'" + root + "/folder'" + kNotValid},
        {root + "/missing/users.txt", "'" + root + "/missing/users.txt'" + kNotValid},
        // A folder whose files only the system makes.
        {"/proc/dravik-users.txt", kNotWritable},
        // An existing file is taken as it is, even one that cannot be written.
        {readOnly, ""},
        {root + "/new.txt", ""},
    };
    for (const auto& test : cases)
    {
        // One database object per case, so a name taken in one case cannot affect the next. The
        // reference made here is given back by Release at the end of the case.
        auto* database = new UserDatabaseFile;
        UserDatabaseFileDialog dialog(database, VUnicodeString(test.name.c_str()));
        std::vector<std::string> messages;
        // The answerer holds a reference to this case's messages, so it is removed again before
        // they go out of scope.
        SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
            messages.push_back(QString::fromStdU16String(request.text).toStdString());
            return IDOK;
        });
        const INT_PTR result = RunModal(dialog, [&](QWidget* window) {
            Control<QPushButton>(window, IDOK)->click();
            // Still visible after OK means that the name was refused. The focus must then be back
            // in the name field, and Cancel ends the dialog with the IDCANCEL expected below.
            if (window->isVisible())
            {
                EXPECT_EQ(QApplication::focusWidget(), FindDlgItem(window, IDC_USER_DATABASE_FILE_NAME));
                Control<QPushButton>(window, IDCANCEL)->click();
            }
        });
        SetMessageBoxAnswerer(nullptr);
        // The expected message decides the result too: "/new.txt" has none and must give IDOK,
        // while "/folder" has one and must give IDCANCEL.
        EXPECT_EQ(result, test.message.empty() ? IDOK : IDCANCEL) << test.name;
        EXPECT_EQ(messages, test.message.empty() ? std::vector<std::string> {} : std::vector<std::string> {test.message})
            << test.name;
        database->Release();
    }
    // Taking an existing file must not empty or rewrite it.
    EXPECT_EQ(FileText(readOnly), ":Version 2\r\n");
    // The new file is empty and the service's own.
    EXPECT_EQ(FileText(root + "/new.txt"), "");
    struct stat made {};
    ASSERT_EQ(stat((root + "/new.txt").c_str(), &made), 0);
    // The mask 077 keeps the permission bits of group and others: mode 0600 gives 0, while 0644
    // would give 044 and fail.
    EXPECT_EQ(made.st_mode & 077, 0u);
}

TEST(UserDatabaseFileDialog, ABrowsedNewNameIsMadeAtOnce)
{
    const std::string chosen = TestSystemRoot() + "/browsed-users.txt";
    auto* database = new UserDatabaseFile;
    UserDatabaseFileDialog dialog(database, u"");
    // Stands in for the file chooser and returns a path that does not exist yet, although the
    // request is one for opening a file.
    SetFileDialogAnswerer([&](const FileDialogRequest& request) {
        EXPECT_TRUE(request.open);
        EXPECT_EQ(QString::fromStdU16String(request.filter).toStdString(), "Text Files (*.txt)");
        return QString::fromStdString(chosen).toStdU16String();
    });
    const INT_PTR result = RunModal(dialog, [&](QWidget* window) {
        Control<QPushButton>(window, IDC_USER_DATABASE_FILE_BROWSE)->click();
        // Checked before OK is clicked, so the file must come from browsing and not from accepting
        // the dialog.
        EXPECT_TRUE(std::filesystem::exists(chosen));
        EXPECT_EQ(Control<QLineEdit>(window, IDC_USER_DATABASE_FILE_NAME)->text().toStdString(), chosen);
        Control<QPushButton>(window, IDOK)->click();
    });
    SetFileDialogAnswerer(nullptr);
    EXPECT_EQ(result, IDOK);
    // The accepted name has to arrive in two places, the dialog's own result and the database
    // object it was given.
    EXPECT_EQ(Utf8(dialog.GetFileName()), chosen);
    EXPECT_EQ(Utf8(database->GetFilename()), chosen);
    database->Release();
}
