// The panel on another machine's configuration: a real server with a system root of its own (machine B) serves
// its configuration to the panel of this process (machine A) over SSH; the panel shows B's settings, its OK saves
// into B's registry, B reloads, and a client of B meets the change, while A's own configuration stays as it was.

#include "CommonPage.h"
#include "ControlPanelDialog.h"
#include "PanelTestDialog.h"
#include "ServerControlPanelApp.h"

#include "DravikProcess.h"
#include "GuiTest.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"

#include "Config/CorvaneConfig.h"
#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CWinApp.h"
#include "Mfc/MessageBox.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// A value of this process's configuration "Server" (machine A).
DWORD LocalDword(const WCHAR* name)
{
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik");
    VProfileStore store(true, &factory);
    VProfileKey key(store.GetRootKey(), u"Server");
    DWORD value = 0xFFFFFFFF;
    key.GetDword(name, value);
    return value;
}

void SetLocalDword(const WCHAR* name, DWORD value)
{
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik");
    VProfileStore store(&factory);
    VProfileKey key(store.GetRootKey(), u"Server");
    ASSERT_TRUE(key.SetDword(name, value));
}

void SetLocalString(const WCHAR* keyPath, const WCHAR* name, const std::string& text)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string wide = QString::fromStdString(text).toStdU16String();
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                             static_cast<DWORD>((wide.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Starts machine B, whose configuration is a copy of this process's as it stands: the account is one of B's
// administrators (its group is B's administrators group) and logs on with the key made in the home's ".ssh", where
// a known_hosts knows B's host key.
void StartMachineB(DravikProcess& machineB, const TestAccount& administrator, const fs::path& home)
{
    const fs::path ssh = home / ".ssh";
    fs::create_directories(ssh);
    const std::string identity = (ssh / "id_ecdsa").string();
    std::string output;
    ASSERT_EQ(RunShell("ssh-keygen -q -t ecdsa -b 256 -N '' -f " + identity, output), 0) << output;
    const fs::path keys = fs::path(TestSystemRoot()) / "keys";
    fs::create_directories(keys / administrator.Name());
    fs::copy_file(identity + ".pub", keys / administrator.Name() / "id.pub");
    SetConfigString("Public Key Folder", (keys / "%USER%").string());
    SetLocalString(u"SYSTEM\\Dravik\\Accounts", u"Administrators Group", getgrgid(administrator.Gid())->gr_name);
    // B's administrator was told once not to be asked about listen addresses without certificates.
    SetLocalDword(u"FTPS Prompt For Certificate Path", 0);
    const fs::path rootB = fs::path(TestSystemRoot()) / "machine-b";
    fs::create_directories(rootB);
    fs::copy(fs::path(TestSystemRoot()) / "registry", rootB / "registry", fs::copy_options::recursive);
    machineB.Start({"DRAVIK_SYSTEM_ROOT=" + rootB.string()});
    ASSERT_TRUE(machineB.WaitForOutput("has started")) << machineB.Output();
    // The first start saves its new host key's settings and reloads once.
    ASSERT_TRUE(machineB.WaitForReloads(1)) << machineB.Output();
    ASSERT_EQ(RunShell("ssh-keyscan -p " + std::to_string(machineB.Port()) + " 127.0.0.1 2>/dev/null > " +
                           (ssh / "known_hosts").string(),
                       output),
              0);
}
}

TEST(RemoteConfigurationPanel, ThePanelEditsAnotherMachinesConfigurationAndLeavesItsOwnAlone)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount administrator;
    ASSERT_TRUE(administrator.Made());
    fs::permissions(TestSystemRoot(), fs::perms(0711));

    // B's bandwidth limit is B's own; A's configuration gets values of its own.
    DravikProcess machineB;
    SetLocalDword(u"Bandwidth Limit", 222);
    const fs::path client = fs::path(TestSystemRoot()) / "client";
    ASSERT_NO_FATAL_FAILURE(StartMachineB(machineB, administrator, client));
    SetLocalDword(u"Bandwidth Limit", 111);
    const std::string identity = (client / ".ssh" / "id_ecdsa").string();
    const std::string port = std::to_string(machineB.Port());
    std::string output;
    const std::string ssh = "ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                            "-o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR -i " +
                            identity + " -p " + port + " " + administrator.Name() + "@127.0.0.1 echo logged-on";
    ASSERT_EQ(RunShell(ssh + " < /dev/null 2>&1", output), 0) << output << machineB.Output();

    // The panel's account finds B's host key known and its key where OpenSSH's client finds it.
    setenv("HOME", client.c_str(), 1);
    PanelCommandLine options;
    options.remoteHost = QString::fromStdString(administrator.Name() + "@127.0.0.1:" + port).toStdU16String().c_str();
    VReportMessageParams error;
    ASSERT_TRUE(CreatePanelStoreFactory(options, error)) << QString::fromUtf16(error.GetText()).toStdString();

    std::vector<std::string> messages;
    SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
        messages.push_back(QString::fromStdU16String(request.text).toStdString());
        return IDOK;
    });
    QString shownLimit;
    WhenRunning([&] {
        auto* dialog = static_cast<ControlPanelDialog*>(AfxGetApp()->m_pMainWnd);
        QWidget* page = dialog->GetCurrentPage()->GetWidget();
        shownLimit = Control<QLineEdit>(page, IDC_BANDWIDTH_LIMIT)->text();
        // One connection per user: the panel's own is that one.
        QTest::mouseClick(Control<QCheckBox>(page, IDC_CONNECTION_LIMIT_CHECK), Qt::LeftButton, Qt::NoModifier,
                          QPoint(5, 5));
        QTest::mouseClick(Control<QPushButton>(dialog->GetWidget(), IDOK), Qt::LeftButton);
    });
    EditConfiguration(nullptr, u"Server");
    SetMessageBoxAnswerer(nullptr);
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(shownLimit, QStringLiteral("222"));

    // B saved it all at once, reloaded, and now refuses a second connection of the account.
    EXPECT_TRUE(machineB.WaitForOutput("Remote configuration saved by")) << machineB.Output();
    EXPECT_TRUE(machineB.WaitForReloads(2)) << machineB.Output();
    EXPECT_NE(RunShell(ssh + " < /dev/null 2>&1", output), 0) << output;
    EXPECT_EQ(output.find("logged-on"), std::string::npos) << output;
    ClosePanelStoreFactory();

    // A's own configuration is untouched.
    EXPECT_EQ(LocalDword(u"Bandwidth Limit"), 111u);
    EXPECT_EQ(LocalDword(u"Maximum Connections Per User"), 0xFFFFFFFFu);
    EXPECT_EQ(machineB.Exit(), 0);
}

// The panel of the test below, run as the account on the first process's system root: started on B's configuration
// as an administrator starts it, its window comes up without a message and is closed with Cancel.
TEST(RemoteConfigurationPanelPeer, DISABLED_StartedOnAnotherMachine)
{
    const char* root = std::getenv("DRAVIK_PEER_ROOT");
    const char* server = std::getenv("DRAVIK_PEER_SERVER");
    ASSERT_TRUE(root != nullptr && server != nullptr);
    setenv("DRAVIK_SYSTEM_ROOT", root, 1);
    std::vector<std::string> messages;
    SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
        messages.push_back(QString::fromStdU16String(request.text).toStdString());
        return IDOK;
    });
    bool shown = false;
    WhenRunning([&] {
        auto* dialog = static_cast<ControlPanelDialog*>(AfxGetApp()->m_pMainWnd);
        shown = dialog != nullptr;
        QTest::mouseClick(Control<QPushButton>(dialog->GetWidget(), IDCANCEL), Qt::LeftButton);
    });
    const std::u16string config = QString::fromUtf8(server).toStdU16String();
    const WCHAR* arguments[] = {u"DravikPanel", u"-config", config.c_str()};
    EXPECT_EQ(RunControlPanel(3, arguments), 0);
    SetMessageBoxAnswerer(nullptr);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(messages.empty()) << messages.front();
}

// Any account may edit another machine's configuration: the single-instance lock of such a panel is the account's
// own, not one in the system root, which only root may write.
TEST(RemoteConfigurationPanel, AnAccountThatIsNotRootEditsAnotherMachinesConfiguration)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount administrator;
    ASSERT_TRUE(administrator.Made());
    const std::string root = TestSystemRoot();
    fs::permissions(root, fs::perms(0755));
    // The machine's lock folder is root's, as an installation leaves it.
    fs::create_directories(fs::path(root) / "mutex");
    DravikProcess machineB;
    ASSERT_NO_FATAL_FAILURE(StartMachineB(machineB, administrator, administrator.Home()));
    std::string output;
    ASSERT_EQ(RunShell("chown -R " + administrator.Name() + " " + administrator.Home() + "/.ssh", output), 0) << output;

    const std::string server = "ssh2://" + administrator.Name() + "@127.0.0.1:" + std::to_string(machineB.Port());
    const int status = RunPeerTestAs(administrator.Uid(), administrator.Gid(), administrator.Home(),
                                     "RemoteConfigurationPanelPeer.DISABLED_StartedOnAnotherMachine",
                                     {{"DRAVIK_PEER_ROOT", root}, {"DRAVIK_PEER_SERVER", server}});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << machineB.Output();
    EXPECT_EQ(machineB.Exit(), 0);
}

TEST(RemoteConfigurationPanel, AServerThatDoesNotAnswerIsReportedWithItsReason)
{
    PanelCommandLine options;
    options.remoteHost = QString::fromStdString("127.0.0.1:" + std::to_string(FreePort())).toStdU16String().c_str();
    VReportMessageParams error;
    EXPECT_FALSE(CreatePanelStoreFactory(options, error));
    const std::string text = QString::fromUtf16(error.GetText()).toStdString();
    EXPECT_NE(text.find("The configuration of [127.0.0.1]:"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot be reached"), std::string::npos) << text;
    EXPECT_EQ(GetPanelStoreFactory(), nullptr);
}
