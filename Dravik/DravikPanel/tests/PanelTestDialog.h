#pragma once
// The panel's dialog as the page tests drive it: over a configuration named after the test in the registry of
// the test's own system root, loaded as the panel loads it, with its message boxes answered and kept.

#include "ControlPanelDialog.h"
#include "InternalUserGroupPickerDialog.h"
#include "ServerControlPanelApp.h"

#include "GuiTest.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "ConfigTestStore.h"
#include "Core/VAcl.h"
#include "Core/VLsaLookup.h"
#include "Core/VProfileStore.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "Mfc/MessageBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <functional>
#include <cstdio>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

inline std::string Utf8(const VUnicodeString& text)
{
    return QString::fromUtf16(static_cast<const WCHAR*>(text), static_cast<int>(text.GetLength())).toStdString();
}

// The SID of an account name as the system looks it up; empty when the name does not resolve.
inline VSid SidOf(const std::string& name)
{
    VLsaNameLookup lookup;
    PSID sid = nullptr;
    SID_NAME_USE use = SidTypeUnknown;
    VSid copy;
    if (lookup.LookupName(VUnicodeString(name.c_str()), sid, use))
        copy.Set(sid);
    return copy;
}

// The DACL entry by entry: "allow" or "deny", the SID's text and the mask; "no DACL" when there is none.
inline std::vector<std::string> DaclEntries(const VSecurityDescriptor& descriptor)
{
    if (descriptor.GetDacl() == nullptr)
        return {"no DACL"};
    std::vector<std::string> lines;
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
    {
        char text[16];
        std::snprintf(text, sizeof text, " 0x%X", static_cast<unsigned>(mask));
        lines.push_back((type == ACCESS_ALLOWED_ACE_TYPE ? "allow " : "deny ") + Utf8(VSidToString(sid)) + text);
    }
    return lines;
}

// A user database file of users (each with the password "pw") and groups, as another tool would leave it.
inline bool WriteUserDatabase(const std::string& path, std::initializer_list<const WCHAR*> users,
                              std::initializer_list<const WCHAR*> groups = {})
{
    auto* database = new UserDatabaseFile;
    database->SetFilename(VUnicodeString(path.c_str()));
    for (const WCHAR* name : users)
    {
        auto* user = new UserDatabaseUser;
        user->SetName(name, nullptr);
        user->SetPassword(u"pw", nullptr);
        database->AddUser(user);
    }
    for (const WCHAR* name : groups)
    {
        auto* group = new UserDatabaseGroup;
        group->SetName(name, nullptr);
        database->AddGroup(group);
    }
    VReportMessageParams message;
    const bool written = database->Write(message);
    database->Release();
    return written;
}

// Replaces the edit's text by typing, as the user does, with the focus in the edit.
inline void TypeInto(QLineEdit* edit, const char* text)
{
    edit->setFocus();
    edit->selectAll();
    if (*text == 0)
        QTest::keyClick(edit, Qt::Key_Delete);
    else
        QTest::keyClicks(edit, QString::fromUtf8(text));
}

// Runs the steps in the modal dialog that the caller's next action opens, once it is the active window.
inline void ActInNextModal(std::function<void(QWidget*)> steps)
{
    WhenRunning([steps = std::move(steps)] {
        QWidget* window = QApplication::activeModalWidget();
        ASSERT_NE(window, nullptr);
        QApplication::setActiveWindow(window);
        steps(window);
    });
}

// Runs the dialog modally with the steps acting inside it; the dialog's result.
inline INT_PTR RunModal(CDialog& dialog, std::function<void(QWidget*)> steps)
{
    ActInNextModal(std::move(steps));
    return dialog.DoModal();
}

struct PanelConfiguration
{
    static VUnicodeString Name()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return VUnicodeString((std::string(info->test_suite_name()) + "." + info->name()).c_str());
    }
    // The settings as a fresh start of the panel reads them.
    CorvaneConfigRef Reload()
    {
        return CorvaneConfigRef(new CorvaneConfig(key.Reopen(true).get(), true));
    }
    DWORD Dword(const WCHAR* name)
    {
        DWORD value = 0xFFFFFFFF;
        key.Reopen(true)->GetDword(name, value);
        return value;
    }
    VProfileKey* Key() { return key.Get(); }
    // The user database switched on, in that file.
    void UseUserDatabase(const std::string& path)
    {
        key.Get()->SetDword(u"Enable User Database", 1);
        key.Get()->SetString(u"User Database File", VUnicodeString(path.c_str()));
    }

    TestConfigurationKey key;
};

struct PanelDialog
{
    explicit PanelDialog(PanelConfiguration& configuration)
        : config(LoadPanelConfiguration(*configuration.Key())),
          dialog(config.Get(), nullptr, u"Dravik", PanelConfiguration::Name())
    {
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            messages.push_back(QString::fromStdU16String(request.text).toStdString());
            return answer;
        });
    }
    ~PanelDialog() { SetMessageBoxAnswerer(nullptr); }

    QWidget* Window() { return dialog.GetWidget(); }
    QTreeWidget* Tree() { return dialog.GetTree().Tree(); }
    QStringList Labels()
    {
        QStringList labels;
        for (QTreeWidgetItem* item = Tree()->topLevelItem(0); item != nullptr; item = Tree()->itemBelow(item))
            labels << item->text(0);
        return labels;
    }
    // Selects the first page of the label in the tree, as a click on it does, in the active window, where the
    // focus moves as the user moves it.
    void Show(const char* label)
    {
        QApplication::setActiveWindow(Window());
        for (QTreeWidgetItem* item = Tree()->topLevelItem(0); item != nullptr; item = Tree()->itemBelow(item))
            if (item->text(0) == QString::fromUtf8(label))
            {
                Tree()->setCurrentItem(item);
                return;
            }
        ADD_FAILURE() << "no page " << label;
    }
    QWidget* Page() { return dialog.GetCurrentPage()->GetWidget(); }
    QPushButton* Button(int id) { return Control<QPushButton>(Window(), id); }
    void Click(int id) { QTest::mouseClick(Button(id), Qt::LeftButton); }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(Page(), id); }
    QCheckBox* Check(int id) { return Control<QCheckBox>(Page(), id); }
    void Type(int id, const char* text) { TypeInto(Edit(id), text); }

    CorvaneConfigRef config;
    ControlPanelDialog dialog;
    std::vector<std::string> messages;
    int answer = IDOK;
};

// A modal dialog run with the test's steps acting inside it; the message boxes it showed are kept and answered.
struct ModalRun
{
    explicit ModalRun(int boxAnswer = IDOK)
    {
        SetMessageBoxAnswerer([this, boxAnswer](const MessageBoxRequest& request) {
            boxes.push_back(QString::fromStdU16String(request.text).toStdString());
            return boxAnswer;
        });
    }
    ~ModalRun() { SetMessageBoxAnswerer(nullptr); }

    // The steps end the dialog (OK or Cancel); a dialog still open after them is cancelled.
    INT_PTR Run(CDialog& dialog, std::function<void(QWidget*)> steps)
    {
        WhenRunning([&] {
            QWidget* window = QApplication::activeModalWidget();
            ASSERT_NE(window, nullptr);
            QApplication::setActiveWindow(window);
            steps(window);
            if (dialog.GetWidget() != nullptr && dialog.GetWidget()->isVisible())
                Click(window, IDCANCEL);
        });
        return dialog.DoModal();
    }

    static void Click(QWidget* window, int id) { Control<QPushButton>(window, id)->click(); }
    static QLineEdit* Edit(QWidget* window, int id) { return Control<QLineEdit>(window, id); }
    static void Type(QWidget* window, int id, const char* text)
    {
        QLineEdit* edit = Edit(window, id);
        edit->setFocus();
        QTest::keyClicks(edit, QString::fromUtf8(text));
    }

    std::vector<std::string> boxes;
};

// Answers the account picker once it shows: types the filter, then chooses the row of that name (or cancels). Every
// row left in sight holds the filter; other accounts of the machine may hold it too ("winbindd_priv" holds "bin").
inline void AnswerAccountPicker(const std::string& filter, bool choose, QStringList* shown = nullptr)
{
    WhenRunning([=] {
        QWidget* picker = QApplication::activeModalWidget();
        ASSERT_NE(picker, nullptr);
        auto* list = picker->findChild<QTreeWidget*>(QStringLiteral("accounts"));
        if (shown != nullptr)
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                *shown << list->topLevelItem(i)->text(0);
        const QString name = QString::fromStdString(filter);
        QTest::keyClicks(picker->findChild<QLineEdit*>(QStringLiteral("filter")), name);
        QTreeWidgetItem* named = nullptr;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
        {
            QTreeWidgetItem* row = list->topLevelItem(i);
            if (row->isHidden())
                continue;
            EXPECT_TRUE(row->text(0).contains(name, Qt::CaseInsensitive)) << row->text(0).toStdString();
            const QString text = row->text(0);
            if (text.compare(name, Qt::CaseInsensitive) == 0 ||
                text.endsWith(QStringLiteral("\\") + name, Qt::CaseInsensitive))
                named = row;
        }
        EXPECT_NE(named, nullptr) << filter;
        if (choose && named != nullptr)
        {
            named->setSelected(true);
            static_cast<QDialog*>(picker)->accept();
        }
        else
            static_cast<QDialog*>(picker)->reject();
    });
}

// The control of that id in the window or in a child dialog placed inside it (a sub-panel), or null.
template <typename T>
T* NestedControl(QWidget* window, int id)
{
    for (QWidget* control : window->findChildren<QWidget*>())
        if (GetDlgCtrlID(control) == id)
            return qobject_cast<T*>(control);
    return nullptr;
}

// Each row of a list as its cells' texts joined with "|".
inline std::vector<std::string> RowTexts(QTreeWidget* list)
{
    std::vector<std::string> rows;
    for (int row = 0; row < list->topLevelItemCount(); ++row)
    {
        QStringList cells;
        for (int column = 0; column < list->columnCount(); ++column)
            cells << list->topLevelItem(row)->text(column);
        rows.push_back(cells.join(QLatin1Char('|')).toStdString());
    }
    return rows;
}

// Chooses the row of that text in the user-database picker and presses OK.
inline void ChooseInDatabasePicker(const char* name)
{
    ActInNextModal([name](QWidget* picker) {
        auto* list = Control<QTreeWidget>(picker, IDC_USER_DATABASE_PICKER_LIST);
        const auto rows = list->findItems(QString::fromUtf8(name), Qt::MatchExactly);
        ASSERT_EQ(rows.size(), 1);
        list->setCurrentItem(rows.first());
        Control<QPushButton>(picker, IDOK)->click();
    });
}

// Starts one disabled test of this program in a child process as the account, with its home as HOME and the
// variables set; the child's process id (-1 when it could not be started).
inline pid_t StartPeerTestAs(uid_t uid, gid_t gid, const std::string& home, const std::string& test,
                             const std::vector<std::pair<std::string, std::string>>& variables)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    for (const auto& [name, value] : variables)
        setenv(name.c_str(), value.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        _exit(90);
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "DravikPanelTests", filter.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    _exit(91);
}

// Runs such a test to its end; the child's wait status (-1 when it could not be started).
inline int RunPeerTestAs(uid_t uid, gid_t gid, const std::string& home, const std::string& test,
                         const std::vector<std::pair<std::string, std::string>>& variables)
{
    const pid_t child = StartPeerTestAs(uid, gid, home, test, variables);
    int status = -1;
    return child > 0 && waitpid(child, &status, 0) == child ? status : -1;
}
