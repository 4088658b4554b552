// The account picker on a machine joined to the test domain, against its controller: the domain's users and groups
// listed and picked, read as a domain account that the picker asks for since the panel's own may not read the
// directory, and names of the domain typed instead.
#include "AccountPicker.h"
#include "PanelTestDialog.h"

#include "DomainController.h"
#include "DomainMembership.h"
#include "TestSystemRoot.h"

#include "IO/VReportMessageParams.h"
#include "Mfc/MessageBox.h"
#include "Win32/Errors.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>

#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace
{
// Answers the picker's request for a domain account once it shows: types the name and password and presses OK (an
// empty name cancels); then runs next, whose step is the next dialog's.
void AnswerCredentials(const std::string& user, const std::string& password, std::function<void()> next)
{
    WhenRunning([=] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(dialog->objectName(), QStringLiteral("networkCredentials"));
        next();
        if (user.empty())
        {
            static_cast<QDialog*>(dialog)->reject();
            return;
        }
        dialog->findChild<QLineEdit*>(QStringLiteral("user"))->setText(QString::fromStdString(user));
        dialog->findChild<QLineEdit*>(QStringLiteral("password"))->setText(QString::fromStdString(password));
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
}

// Types each name into the picker and presses OK, then cancels unless the last one was taken.
void AnswerTypedNames(const std::vector<std::string>& names)
{
    WhenRunning([=] {
        QWidget* picker = QApplication::activeModalWidget();
        ASSERT_NE(picker, nullptr);
        ASSERT_EQ(picker->objectName(), QStringLiteral("accountPicker"));
        for (const std::string& name : names)
        {
            QLineEdit* filter = picker->findChild<QLineEdit*>(QStringLiteral("filter"));
            filter->clear();
            QTest::keyClicks(filter, QString::fromStdString(name));
            picker->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        }
        if (picker->isVisible())
            static_cast<QDialog*>(picker)->reject();
    });
}

std::string ChosenSid(WindowsObjectPicker& picker)
{
    VSid chosen;
    picker.GetSelectedAccounts(chosen);
    return Utf8(VSidToString(chosen));
}
} // namespace

// The picker of the test below, in a process whose name service knows the domain's accounts.
TEST(AccountPickerDomainPeer, DISABLED_PicksAndTypesTheDomainsAccounts)
{
    const char* root = std::getenv("DRAVIK_PEER_ROOT");
    ASSERT_NE(root, nullptr);
    setenv("DRAVIK_SYSTEM_ROOT", root, 1);
    TestApplication();
    std::string error;
    const std::string domain = DomainController::DomainSid(error);
    ASSERT_FALSE(domain.empty()) << error;
    const std::string alice = domain + "-" + std::to_string(DomainController::Rid("alice"));
    const std::string testers = domain + "-" + std::to_string(DomainController::Rid("Dravik Testers"));
    std::vector<std::string> messages;
    SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
        messages.push_back(Utf8(VUnicodeString(request.text.c_str())));
        return IDOK;
    });

    // The domain is where the picker starts. The panel's account is refused by the directory, so the picker asks
    // for an account of the domain: a wrong password is shown with its reason and asked again.
    {
        WindowsObjectPicker picker(nullptr, false);
        QStringList shown;
        AnswerCredentials("reader", "wrong", [&] {
            AnswerCredentials("reader", DomainController::kPassword,
                              [&] { AnswerAccountPicker("Dravik Testers", true, &shown); });
        });
        ASSERT_EQ(picker.Show(), WindowsObjectPicker::Chosen);
        EXPECT_EQ(ChosenSid(picker), testers);
        EXPECT_EQ(messages, std::vector<std::string> {Utf8(VReportMessageParams(ERROR_LOGON_FAILURE).GetText())});
        EXPECT_TRUE(shown.contains(QStringLiteral("DRAVIKTEST\\alice"))) << shown.join(u',').toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("DRAVIKTEST\\Domain Users")));
        // The built-in groups the controller holds are not the domain's accounts, nor is its own computer.
        EXPECT_FALSE(shown.contains(QStringLiteral("DRAVIKTEST\\Administrators")));
        EXPECT_FALSE(shown.contains(QStringLiteral("DRAVIKTEST\\DC1$")));
    }
    messages.clear();
    {
        WindowsObjectPicker users(nullptr, true);
        QStringList shown;
        AnswerCredentials("reader", DomainController::kPassword, [&] { AnswerAccountPicker("alice", true, &shown); });
        ASSERT_EQ(users.Show(), WindowsObjectPicker::Chosen);
        EXPECT_EQ(ChosenSid(users), alice);
        EXPECT_FALSE(shown.contains(QStringLiteral("DRAVIKTEST\\Domain Users")));
    }

    // Typed names, with the domain's list declined: each is looked up as the system names it. A name that
    // resolves to nothing is refused and the picker stays for another.
    const struct
    {
        std::vector<std::string> typed;
        std::string sid;
    } cases[] = {
        {{"DRAVIKTEST\\nobody-has-this-name", "DRAVIKTEST\\alice"}, alice},
        {{"DRAVIKTEST\\dravik testers"}, testers},
        {{"nobody-has-this-name"}, ""},
    };
    for (const auto& test : cases)
    {
        messages.clear();
        WindowsObjectPicker picker(nullptr, false);
        AnswerCredentials("", "", [&] { AnswerTypedNames(test.typed); });
        EXPECT_EQ(picker.Show(), test.sid.empty() ? WindowsObjectPicker::Cancelled : WindowsObjectPicker::Chosen);
        EXPECT_EQ(ChosenSid(picker), test.sid);
        std::vector<std::string> refused;
        for (const std::string& name : test.typed)
            if (name.find("nobody") != std::string::npos)
                refused.push_back("An object named \"" + name + "\" cannot be found. Check the name and try again.");
        EXPECT_EQ(messages, refused) << test.typed.front();
    }
    SetMessageBoxAnswerer(nullptr);
}

// The picker of the test below once the domain's controller is gone: why the domain cannot be listed is told, and
// the computer's accounts are still there to pick.
TEST(AccountPickerDomainPeer, DISABLED_TellsWhyTheDomainCannotBeListed)
{
    const char* root = std::getenv("DRAVIK_PEER_ROOT");
    ASSERT_NE(root, nullptr);
    setenv("DRAVIK_SYSTEM_ROOT", root, 1);
    TestApplication();
    std::vector<std::string> messages;
    SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
        messages.push_back(Utf8(VUnicodeString(request.text.c_str())));
        return IDOK;
    });
    WindowsObjectPicker picker(nullptr, false);
    WhenRunning([] {
        QWidget* window = QApplication::activeModalWidget();
        ASSERT_NE(window, nullptr);
        auto* list = window->findChild<QTreeWidget*>(QStringLiteral("accounts"));
        EXPECT_EQ(list->topLevelItemCount(), 0);
        window->findChild<QComboBox*>(QStringLiteral("locations"))->setCurrentIndex(0);
        const QList<QTreeWidgetItem*> everyone = list->findItems(QStringLiteral("Everyone"), Qt::MatchExactly);
        ASSERT_EQ(everyone.size(), 1);
        everyone.first()->setSelected(true);
        static_cast<QDialog*>(window)->accept();
    });
    ASSERT_EQ(picker.Show(), WindowsObjectPicker::Chosen);
    SetMessageBoxAnswerer(nullptr);
    EXPECT_EQ(ChosenSid(picker), "S-1-1-0");
    EXPECT_EQ(messages, std::vector<std::string> {"The accounts of DRAVIKTEST cannot be listed for the following "
                                                  "reason:\n\n" +
                                                  Utf8(VReportMessageParams(ERROR_NO_SUCH_DOMAIN).GetText())});
}

TEST(AccountPickerDomain, PicksAndTypesTheDomainsAccountsAndTellsWhyTheyCannotBeListed)
{
    if (!DomainController::Available())
        GTEST_SKIP() << "needs root and the domain controller's programs";
    std::string error;
    ASSERT_FALSE(DomainController::Provisioned(error).empty()) << error;
    ASSERT_TRUE(JoinTestDomain());
    DomainController dc1(std::filesystem::path(TestSystemRoot()) / "dc1", "dc1");
    ASSERT_TRUE(dc1.Start(error)) << error;
    std::vector<std::string> environment = DomainNameService(std::filesystem::path(TestSystemRoot()) / "nss");
    ASSERT_FALSE(environment.empty());
    environment.push_back("DRAVIK_PEER_ROOT=" + TestSystemRoot());
    std::vector<char*> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0)
            variables.push_back(*variable);
    for (std::string& variable : environment)
        variables.push_back(variable.data());
    variables.push_back(nullptr);
    // One test of this program in a child process that sees the domain's accounts; its wait status.
    auto peer = [&variables](const std::string& test) {
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=AccountPickerDomainPeer.DISABLED_" + test;
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
        pid_t child = 0;
        int status = -1;
        if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, variables.data()) == 0)
            waitpid(child, &status, 0);
        return status;
    };
    int status = peer("PicksAndTypesTheDomainsAccounts");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    dc1.Stop();
    status = peer("TellsWhyTheDomainCannotBeListed");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
