// The shared page helpers on real controls: algorithm check lists, the e-mail check, the secure-file check of real
// files (modes, owners and ACL entries made with setfacl) and the up and down buttons.

#include "PageHelpers.h"

#include "GuiTest.h"

#include "Mfc/Ddx.h"
#include "Mfc/MessageBox.h"
#include "TestSystemRoot.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
constexpr int kList = 100;
constexpr int kEdit = 101;
constexpr int kUp = 102;
constexpr int kDown = 103;
// Must equal the number in the DRAVIK_DIALOG_TEMPLATE line below, which spells out 990; the dialog
// is created by it.
constexpr UINT kHelperTemplate = 990;

// The widgets belong to the window, which deletes them with itself. The control IDs are what
// GetDlgItem, DDX_Control and the checks find them by.
void BuildHelperDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* list = new QListWidget(window);
    SetDlgCtrlID(list, kList);
    layout->addWidget(list);
    auto* edit = new QLineEdit(window);
    SetDlgCtrlID(edit, kEdit);
    layout->addWidget(edit);
    for (int id : {kUp, kDown})
    {
        auto* button = new QPushButton(window);
        SetDlgCtrlID(button, id);
        layout->addWidget(button);
    }
}
DRAVIK_DIALOG_TEMPLATE(990, u"Helpers", WS_CAPTION, BuildHelperDialog);

// Three algorithms in the library's order, as WireCore's tables give them.
const char* const kNames[] = {"alpha", "beta", "gamma"};
// Runs parallel to kNames: an index must mean the same algorithm in both.
const WCHAR* const kDisplays[] = {u"Alpha", u"Beta", u"Gamma"};
// Null outside 0 to 2 marks the end: FillAlgorithmList is handed only the two functions and no
// count.
const char* NameAt(int i)
{
    return i >= 0 && i < 3 ? kNames[i] : nullptr;
}
const WCHAR* DisplayAt(int i)
{
    return i >= 0 && i < 3 ? kDisplays[i] : nullptr;
}

// A dialog whose exchange runs one check; the messages it shows are kept.
class HelperDialog : public CDialog
{
public:
    // The order matters: Create makes the widgets, DDX_ControlList then ties the list member to
    // its control, and only after that can the list be filled.
    HelperDialog() : CDialog(kHelperTemplate)
    {
        TestApplication();
        Create(kHelperTemplate);
        GetWidget()->show();
        DDX_ControlList();
        FillAlgorithmList(list, NameAt, DisplayAt);
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            messages.push_back(QString::fromStdU16String(request.text).toStdString());
            return answer;
        });
    }
    // The answerer holds a pointer to this dialog, so it must not outlive it.
    ~HelperDialog() override { SetMessageBoxAnswerer(nullptr); }

    // Hands every exchange to the current check; Save swaps in the one to test.
    void DoDataExchange(CDataExchange* exchange) override { check(exchange); }
    // Runs the check in the saving direction; true when it passed.
    bool Save(std::function<void(CDataExchange*)> run)
    {
        // Stays in place after the call, so whatever it captures by reference must remain alive
        // for as long as another exchange can run.
        check = std::move(run);
        return UpdateData(TRUE) != FALSE;
    }
    // One text per row in list order, "+" for checked and "-" for unchecked, followed by the name:
    // a checked gamma reads "+gamma". The item data holds a pointer to the algorithm's name, not
    // the displayed text.
    std::vector<std::string> Rows()
    {
        std::vector<std::string> rows;
        for (int i = 0; i < list.GetCount(); ++i)
            rows.push_back(std::string(list.GetCheck(i) == BST_CHECKED ? "+" : "-") +
                           reinterpret_cast<const char*>(list.GetItemData(i)));
        return rows;
    }

    CCheckListBox list;
    // Does nothing at first, so that an exchange before the first Save finds something to call; an
    // empty std::function would throw.
    std::function<void(CDataExchange*)> check = [](CDataExchange*) {};
    std::vector<std::string> messages;
    int answer = IDOK;

private:
    // Uses an exchange of its own because DoDataExchange here runs just the check and ties no
    // controls.
    void DDX_ControlList()
    {
        CDataExchange exchange(this, FALSE);
        DDX_Control(&exchange, kList, list);
    }
};

// The setting that a save would write: the names of the checked rows, in list order.
std::string Setting(CCheckListBox& list)
{
    VUnicodeString text;
    ReadAlgorithmList(list, text);
    return QString::fromStdU16String(static_cast<const WCHAR*>(text)).toStdString();
}
} // namespace

TEST(AlgorithmList, TheSettingOrdersAndChecksTheListAndIsWrittenBack)
{
    struct Case
    {
        const WCHAR* setting;
        std::vector<std::string> rows;
        const char* written;
    };
    // Names in the setting move to the top in its order and are checked; the others follow
    // unchecked in the library's order. In "Beta,beta,beta" the first name is unknown because of
    // its capital, and the repeated one adds nothing.
    const Case cases[] = {
        {u"gamma,alpha", {"+gamma", "+alpha", "-beta"}, "gamma,alpha"},
        // Unknown names leave no trace, and the next save drops them; the comparison is exact.
        {u"rot13,beta", {"+beta", "-alpha", "-gamma"}, "beta"},
        {u"Beta,beta,beta", {"+beta", "-alpha", "-gamma"}, "beta"},
        {u"", {"-alpha", "-beta", "-gamma"}, ""},
    };
    for (const Case& testCase : cases)
    {
        // A new dialog for each case, since applying a setting reorders the list.
        HelperDialog dialog;
        ApplyAlgorithmSetting(dialog.list, VUnicodeString(testCase.setting));
        EXPECT_EQ(dialog.Rows(), testCase.rows);
        EXPECT_EQ(Setting(dialog.list), testCase.written);
    }
    HelperDialog dialog;
    // Moving keeps the text and the name, and leaves the item checked and selected.
    MoveCheckListItem(dialog.list, 2, 0);
    EXPECT_EQ(dialog.Rows(), (std::vector<std::string> {"+gamma", "-alpha", "-beta"}));
    EXPECT_EQ(dialog.list.GetText(0), CStringW(u"Gamma"));
    EXPECT_EQ(dialog.list.GetCurSel(), 0);
    // A name that is not in the list moves and checks nothing, so gamma is still the only one
    // written.
    MoveAlgorithmItem(dialog.list, "nothing", 0);
    EXPECT_EQ(Setting(dialog.list), "gamma");
}

TEST(AlgorithmList, AtLeastOneMustBeChecked)
{
    HelperDialog dialog;
    const auto rule = [&dialog](CDataExchange* exchange) {
        // Names the control before the check runs, as in MFC, so that a failure is tied to the
        // list.
        exchange->PrepareCtrl(kList);
        DDV_AtLeastOneChecked(exchange, u"You must select at least one cipher.", dialog.list);
    };
    EXPECT_FALSE(dialog.Save(rule));
    EXPECT_EQ(dialog.messages, std::vector<std::string> {"You must select at least one cipher."});
    dialog.list.SetCheck(1, BST_CHECKED);
    EXPECT_TRUE(dialog.Save(rule));
    // The count has not grown: a passing check shows nothing.
    EXPECT_EQ(dialog.messages.size(), 1u);
}

TEST(EmailAddress, FormAndCount)
{
    const std::string form = "E-mail addresses must be in user@domain form.";
    const std::string single = "Only one e-mail can be specified in the 'To' field.";
    struct Case
    {
        const WCHAR* text;
        // Whether the field may hold more than one address.
        bool several;
        // Empty when the text must pass; otherwise the only message expected.
        std::string message;
    };
    const Case cases[] = {
        {u"", false, ""},
        {u"ann@example.com", false, ""},
        {u"ann@mail.example.c.om", false, ""},
        {u"@example.com", false, ""},
        {u"ann@example.c", false, form},
        {u"ann@example", false, form},
        {u"ann.example.com", false, form},
        {u"ann@example.com; bob@example.org", true, ""},
        {u"ann@example.com,bob@example.org", true, ""},
        {u"ann@example.com;", true, form},
        {u"ann@example.com;;bob@example.org", true, form},
        {u"ann@example.com; bob@example.org", false, single},
        {u"ann@example.com;", false, single},
    };
    for (const Case& testCase : cases)
    {
        HelperDialog dialog;
        const VUnicodeString text(testCase.text);
        const bool passed = dialog.Save([&](CDataExchange* exchange) {
            DDV_EmailAddress(exchange, u"To", text, kEdit, testCase.several);
        });
        const std::string label = QString::fromStdU16String(testCase.text).toStdString();
        EXPECT_EQ(passed, testCase.message.empty()) << label;
        EXPECT_EQ(dialog.messages, testCase.message.empty() ? std::vector<std::string> {}
                                                            : std::vector<std::string> {testCase.message})
            << label;
        // A refusal leads the user back to the field whose ID was passed to the check.
        if (!passed)
        {
            EXPECT_EQ(dialog.GetWidget()->focusWidget(), Control<QLineEdit>(dialog.GetWidget(), kEdit)) << label;
        }
    }
}

TEST(UpDownButtons, EnablingFollowsTheSelection)
{
    struct Case
    {
        bool canMove;
        int selected;
        int count;
        bool up;
        bool down;
    };
    // Up needs a row above the selection and Down one below it: row 2 of 3 can only go up, row 0
    // only down, and a single row neither. With -1, no selection, or with moving not allowed, both
    // are disabled.
    const Case cases[] = {
        {true, 0, 1, false, false}, {true, -1, 3, false, false}, {true, 2, 3, true, false},
        {true, 0, 3, false, true},  {true, 1, 3, true, true},    {false, 1, 3, false, false},
    };
    HelperDialog dialog;
    CWnd& up = *dialog.GetDlgItem(kUp);
    CWnd& down = *dialog.GetDlgItem(kDown);
    SetUpDownButtonImages(up, down);
    EXPECT_FALSE(Control<QPushButton>(dialog.GetWidget(), kUp)->icon().isNull());
    EXPECT_EQ(Control<QPushButton>(dialog.GetWidget(), kDown)->iconSize(), QSize(16, 16));
    for (const Case& c : cases)
    {
        // The same two buttons serve all cases, so each call must also undo the state left by the
        // one before.
        EnableUpDownButtons(up, down, c.canMove, c.selected, c.count);
        EXPECT_EQ(up.IsWindowEnabled() != FALSE, c.up) << c.selected << " of " << c.count;
        EXPECT_EQ(down.IsWindowEnabled() != FALSE, c.down) << c.selected << " of " << c.count;
    }
}

// The server's files are secure while nobody but root, the Administrators and the service's own account has
// access: the check the server makes before it uses a file is the one the panel makes.
TEST(SecureFile, OnlyRootAndTheServiceAccountMayHaveAccess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of other accounts need root";
    const std::string root = TestSystemRoot();
    std::filesystem::create_directories(root + "/units");
    // Points the lookup of the service's account at the unit files this test writes.
    setenv("DRAVIK_SYSTEMD_UNIT_DIR", (root + "/units").c_str(), 1);
    struct Case
    {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* acl;
        // Account for the unit's User= line. Null leaves the line out, and systemd then runs the
        // service as root.
        const char* serviceUser;
        bool secure;
    };
    // Has to be the uid of the account called daemon: the last row gives the file's owner by
    // number and the service's user by name, and the two must match.
    const uid_t daemon = 1;
    // The same ACL entry for daemon is accepted or refused depending on whether the unit names
    // daemon as its user. Access by the file's group or by others is refused even when it is read
    // only.
    const Case cases[] = {
        {"root-only", 0600, 0, nullptr, nullptr, true},
        {"group-bits", 0640, 0, nullptr, nullptr, false},
        {"other-bits", 0604, 0, nullptr, nullptr, false},
        {"another-owner", 0600, daemon, nullptr, nullptr, false},
        {"another-account", 0600, 0, "u:nobody:r", nullptr, false},
        {"service-account", 0600, 0, "u:daemon:rw", "daemon", true},
        {"service-as-local-system", 0600, 0, "u:daemon:rw", nullptr, false},
        {"owned-by-the-service", 0600, daemon, nullptr, "daemon", true},
    };
    for (const Case& c : cases)
    {
        std::ofstream unit(root + "/units/DravikSSH2.service");
        unit << "[Service]\nExecStart=/bin/true\n";
        if (c.serviceUser != nullptr)
            unit << "User=" << c.serviceUser << "\n";
        // Closed before the check, so that the unit's text is in the file and not still in the
        // stream's buffer.
        unit.close();
        const std::string path = root + "/" + c.name;
        std::ofstream(path) << "10.0.0.1\n";
        // Mode first, ACL last: on a file with an ACL, chmod sets the mask through the group bits,
        // so a later 0600 would take away the effect of the named entry.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        if (c.acl != nullptr)
        {
            // Adding a named entry also raises the mask, which stat reports as the group bits:
            // 0600 with "u:daemon:rw" then looks like 0660. A check by mode bits alone would
            // therefore refuse the "service-account" row.
            ASSERT_EQ(std::system(("setfacl -m " + std::string(c.acl) + " '" + path + "'").c_str()), 0);
        }
        EXPECT_EQ(HasSecureFilePermissions(QString::fromStdString(path).toStdU16String().c_str()), c.secure)
            << c.name;
    }
    // A file that does not exist counts as not secure.
    EXPECT_FALSE(HasSecureFilePermissions(QString::fromStdString(root + "/missing").toStdU16String().c_str()));
    unsetenv("DRAVIK_SYSTEMD_UNIT_DIR");
}
