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

#include <csignal>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace
{
// The error of a controller that cannot be reached or stops answering.
constexpr DWORD kServerUnavailable = 1722;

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

// Types each name into the picker and presses OK, then cancels unless the last one was taken. location: the index of
// the location to type in, -1 for the starting one (the domain).
void AnswerTypedNames(const std::vector<std::string>& names, int location = -1)
{
    WhenRunning([=] {
        QWidget* picker = QApplication::activeModalWidget();
        ASSERT_NE(picker, nullptr);
        ASSERT_EQ(picker->objectName(), QStringLiteral("accountPicker"));
        if (location >= 0)
            picker->findChild<QComboBox*>(QStringLiteral("locations"))->setCurrentIndex(location);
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

// The SIDs of the domain's accounts the tests pick.
struct DomainSids
{
    std::string alice;
    std::string carol;
    std::string testers;
};

DomainSids ReadDomainSids()
{
    std::string error;
    const std::string domain = DomainController::DomainSid(error);
    EXPECT_FALSE(domain.empty()) << error;
    auto of = [&domain](const char* account) { return domain + "-" + std::to_string(DomainController::Rid(account)); };
    return {of("alice"), of("carol"), of("Dravik Testers")};
}

// The texts of the message boxes shown, answered with OK, while the object lives.
class ShownMessages
{
public:
    ShownMessages()
    {
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            texts.push_back(Utf8(VUnicodeString(request.text.c_str())));
            return IDOK;
        });
    }
    ~ShownMessages() { SetMessageBoxAnswerer(nullptr); }

    std::vector<std::string> texts;
};

// The peers run in a process of their own, on the system root of the test that starts them.
void StartPeer()
{
    const char* root = std::getenv("DRAVIK_PEER_ROOT");
    ASSERT_NE(root, nullptr);
    setenv("DRAVIK_SYSTEM_ROOT", root, 1);
    TestApplication();
}

std::string CannotBeFound(const std::string& name)
{
    return "An object named \"" + name + "\" cannot be found. Check the name and try again.";
}

std::string CannotBeListed(DWORD error)
{
    return "The accounts of DRAVIKTEST cannot be listed for the following reason:\n\n" +
           Utf8(VReportMessageParams(error).GetText());
}
} // namespace

// The picker of the test below, in a process whose name service knows the domain's accounts (and an account of this
// computer named carol, as one of the domain's is).
TEST(AccountPickerDomainPeer, DISABLED_PicksAndTypesTheDomainsAccounts)
{
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    const DomainSids sids = ReadDomainSids();
    ShownMessages messages;

    // The domain is where the picker starts. The panel's account is refused by the directory, so the picker asks
    // for an account of the domain: a wrong password is shown with its reason and asked again. Every account is
    // listed, more than the controller gives one search.
    {
        WindowsObjectPicker picker(nullptr, false);
        QStringList shown;
        AnswerCredentials("reader", "wrong", [&] {
            AnswerCredentials("reader", DomainController::kPassword,
                              [&] { AnswerAccountPicker("Dravik Testers", true, &shown); });
        });
        ASSERT_EQ(picker.Show(), WindowsObjectPicker::Chosen);
        EXPECT_EQ(ChosenSid(picker), sids.testers);
        EXPECT_EQ(messages.texts, std::vector<std::string> {Utf8(VReportMessageParams(ERROR_LOGON_FAILURE).GetText())});
        EXPECT_TRUE(shown.contains(QStringLiteral("DRAVIKTEST\\alice"))) << shown.join(u',').toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("DRAVIKTEST\\Domain Users")));
        // The built-in groups the controller holds are not the domain's accounts, nor is its own computer.
        EXPECT_FALSE(shown.contains(QStringLiteral("DRAVIKTEST\\Administrators")));
        EXPECT_FALSE(shown.contains(QStringLiteral("DRAVIKTEST\\DC1$")));
        for (int i = 0; i < 1100; ++i)
            EXPECT_TRUE(shown.contains(QStringLiteral("DRAVIKTEST\\bulk%1").arg(i, 4, 10, QLatin1Char('0')))) << i;
        EXPECT_EQ(shown.filter(QStringLiteral("DRAVIKTEST\\bulk")).size(), 1100);
    }

    // The account given is kept for every later read of this run: it is not asked for again.
    messages.texts.clear();
    {
        WindowsObjectPicker users(nullptr, true);
        QStringList shown;
        AnswerAccountPicker("alice", true, &shown);
        ASSERT_EQ(users.Show(), WindowsObjectPicker::Chosen);
        EXPECT_EQ(ChosenSid(users), sids.alice);
        EXPECT_FALSE(shown.contains(QStringLiteral("DRAVIKTEST\\Domain Users")));
    }
    // Names typed over the domain's list, in any case: a bare name is the domain's account, not this computer's;
    // a well-known group is found by its bare name.
    const struct
    {
        const char* typed;
        std::string sid;
    } typed[] = {{"alice", sids.alice},
                 {"CAROL", sids.carol},
                 {"draviktest\\DRAVIK TESTERS", sids.testers},
                 {"Everyone", "S-1-1-0"}};
    for (const auto& test : typed)
    {
        WindowsObjectPicker picker(nullptr, false);
        AnswerTypedNames({test.typed});
        EXPECT_EQ(picker.Show(), WindowsObjectPicker::Chosen) << test.typed;
        EXPECT_EQ(ChosenSid(picker), test.sid) << test.typed;
    }
    EXPECT_EQ(messages.texts, std::vector<std::string> {});

    // The controller stops answering while the picker reads: why the domain cannot be listed is told, and names
    // of the domain typed are still found.
    const pid_t controller = static_cast<pid_t>(std::atoi(std::getenv("DRAVIK_PEER_CONTROLLER")));
    ASSERT_EQ(kill(-controller, SIGSTOP), 0);
    {
        WindowsObjectPicker picker(nullptr, false);
        AnswerTypedNames({"DRAVIKTEST\\Dravik Testers"});
        EXPECT_EQ(picker.Show(), WindowsObjectPicker::Chosen);
        EXPECT_EQ(ChosenSid(picker), sids.testers);
    }
    kill(-controller, SIGCONT);
    EXPECT_EQ(messages.texts, std::vector<std::string> {CannotBeListed(kServerUnavailable)});
}

// The picker of the test below when the domain's list is declined: each typed name is looked up as the system names
// it, without regard to case, a bare one in the domain's location as the domain's. A name that resolves to nothing
// is refused and the picker stays for another.
TEST(AccountPickerDomainPeer, DISABLED_TypesTheDomainsNamesWithoutItsList)
{
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    const DomainSids sids = ReadDomainSids();
    VSid localCarol = SidFromSelection({VUnicodeString(u"carol"), VUnicodeString()});
    ASSERT_FALSE(localCarol.IsNull());
    ASSERT_NE(Utf8(VSidToString(localCarol)), sids.carol);
    ShownMessages messages;
    const struct
    {
        std::vector<std::string> typed;
        int location;
        std::string sid;
    } cases[] = {
        {{"DRAVIKTEST\\nobody-has-this-name", "DRAVIKTEST\\alice"}, -1, sids.alice},
        {{"DRAVIKTEST\\Dravik Testers"}, -1, sids.testers},
        {{"draviktest\\ALICE"}, -1, sids.alice},
        {{"carol"}, -1, sids.carol},
        {{"Everyone"}, -1, "S-1-1-0"},
        {{"carol"}, 0, Utf8(VSidToString(localCarol))},
        {{"nobody-has-this-name"}, -1, ""},
    };
    for (const auto& test : cases)
    {
        messages.texts.clear();
        WindowsObjectPicker picker(nullptr, false);
        // Declined, the account is asked for again at the next read.
        AnswerCredentials("", "", [&] { AnswerTypedNames(test.typed, test.location); });
        EXPECT_EQ(picker.Show(), test.sid.empty() ? WindowsObjectPicker::Cancelled : WindowsObjectPicker::Chosen);
        EXPECT_EQ(ChosenSid(picker), test.sid);
        std::vector<std::string> refused;
        for (const std::string& name : test.typed)
            if (name.find("nobody") != std::string::npos)
                refused.push_back(CannotBeFound(name));
        EXPECT_EQ(messages.texts, refused) << test.typed.front();
    }
}

// The picker of the test below once the domain's controller is gone: why the domain cannot be listed is told, and
// the computer's accounts are still there to pick.
TEST(AccountPickerDomainPeer, DISABLED_TellsWhyTheDomainCannotBeListed)
{
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    ShownMessages messages;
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
    EXPECT_EQ(ChosenSid(picker), "S-1-1-0");
    EXPECT_EQ(messages.texts, std::vector<std::string> {CannotBeListed(ERROR_NO_SUCH_DOMAIN)});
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
    const std::filesystem::path nss = std::filesystem::path(TestSystemRoot()) / "nss";
    std::vector<std::string> environment = DomainNameService(nss);
    ASSERT_FALSE(environment.empty());
    // An account of this computer with the name of one of the domain's.
    std::ofstream(nss / "passwd", std::ios::app) << "carol:*:39999:39999:carol:/tmp:/bin/sh\n";
    environment.push_back("DRAVIK_PEER_ROOT=" + TestSystemRoot());
    environment.push_back("DRAVIK_PEER_CONTROLLER=" + std::to_string(dc1.Process()));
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
    for (const char* test : {"PicksAndTypesTheDomainsAccounts", "TypesTheDomainsNamesWithoutItsList"})
    {
        const int status = peer(test);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test << ": " << status;
        // The first peer stops the controller for a while; one that failed meanwhile may have left it stopped.
        kill(-dc1.Process(), SIGCONT);
    }
    dc1.Stop();
    const int status = peer("TellsWhyTheDomainCannotBeListed");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
