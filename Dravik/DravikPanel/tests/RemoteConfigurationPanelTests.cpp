// The panel on another machine's configuration: a real server (machine B) serves its configuration to the panel of
// this process, or of an administrator's process without a system root (machine A), over SSH; the panel shows B's
// settings, its OK and Apply save into B's registry, B reloads, and a client of B meets the change, while A's own
// configuration stays as it was; a save that B refuses writes nothing and keeps the panel's edits for the next.

#include "CertificatePromptDialog.h"
#include "CommonPage.h"
#include "ControlPanelDialog.h"
#include "PanelTestDialog.h"
#include "ServerControlPanelApp.h"

#include "DravikProcess.h"
#include "GuiTest.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include "Config/CorvaneConfig.h"
#include "Core/VAcl.h"
#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CWinApp.h"
#include "Mfc/MessageBox.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Security.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Starts machine B: the account is one of B's administrators (its group is B's administrators group) and logs on
// with the key made in the home's ".ssh", where a known_hosts knows B's host key. B's configuration is a copy of
// this process's as it stands, in a system root of B's own; or, without one, this process's registry is B's, which
// the test then reads and changes as B's.
void StartMachineB(DravikProcess& machineB, const TestAccount& administrator, const fs::path& home,
                   bool rootOfItsOwn = true)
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
    if (rootOfItsOwn)
    {
        const fs::path rootB = fs::path(TestSystemRoot()) / "machine-b";
        fs::create_directories(rootB);
        fs::copy(fs::path(TestSystemRoot()) / "registry", rootB / "registry", fs::copy_options::recursive);
        machineB.Start({"DRAVIK_SYSTEM_ROOT=" + rootB.string()});
    }
    else
        machineB.Start();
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

    // B's bandwidth limit is B's own; A's configuration gets values of its own. B's administrator was told once not
    // to be asked about listen addresses without certificates.
    DravikProcess machineB;
    SetLocalDword(u"Bandwidth Limit", 222);
    SetLocalDword(u"FTPS Prompt For Certificate Path", 0);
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

namespace
{
// On the Common page: idle sessions are disconnected after that many minutes.
void SetIdleMinutes(QWidget* page, const char* minutes)
{
    auto* idle = Control<QCheckBox>(page, IDC_IDLE_TIMEOUT_CHECK);
    if (!idle->isChecked())
        QTest::mouseClick(idle, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    TypeInto(Control<QLineEdit>(page, IDC_IDLE_TIMEOUT), minutes);
}

// The test and the panel it runs in another process take turns: each says where it stands with a file of that name
// in a folder both may write, and waits for the other's.
class Turns
{
public:
    // The panel's side; the test's side also watches the panel's process, whose end ends every wait.
    explicit Turns(fs::path folder, pid_t peer = -1) : m_folder(std::move(folder)), m_peer(peer) {}
    ~Turns()
    {
        // A test that stopped half-way does not leave the panel waiting for it.
        if (m_peer > 0 && !m_ended)
        {
            kill(m_peer, SIGKILL);
            waitpid(m_peer, &m_status, 0);
        }
    }
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    void Say(const char* name) const { std::ofstream(m_folder / name).put('\n'); }
    bool Said(const char* name) const { return fs::exists(m_folder / name); }
    bool Await(const char* name)
    {
        return WaitUntil([&] { return Said(name) || PeerEnded(); }, 120000) && Said(name);
    }
    // The panel's wait status at its end.
    int Finish()
    {
        WaitUntil([&] { return PeerEnded(); }, 120000);
        return m_status;
    }

private:
    bool PeerEnded()
    {
        if (m_peer > 0 && !m_ended)
            m_ended = waitpid(m_peer, &m_status, WNOHANG) == m_peer;
        return m_ended;
    }

    fs::path m_folder;
    pid_t m_peer;
    bool m_ended = false;
    int m_status = -1;
};

// While it stands, the configuration key of this process's registry may only be read, by anyone, root too: a server
// on this registry refuses to open it for writing. Its own rights come back at the end.
class RefusedConfigurationWrites
{
public:
    RefusedConfigurationWrites()
    {
        const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ | WRITE_DAC, &m_key);
        EXPECT_EQ(opened, ERROR_SUCCESS);
        if (opened != ERROR_SUCCESS)
            return;
        DWORD length = 0;
        RegGetKeySecurity(m_key, DACL_SECURITY_INFORMATION, nullptr, &length);
        m_kept.resize(length);
        EXPECT_EQ(RegGetKeySecurity(m_key, DACL_SECURITY_INFORMATION, m_kept.data(), &length), ERROR_SUCCESS);
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        const VSid everyone(world, 1, SECURITY_WORLD_RID);
        VAcl acl;
        acl.GrantSid(everyone, KEY_READ, 0);
        VSecurityDescriptor readOnly;
        readOnly.SetDacl(acl.Get());
        EXPECT_EQ(RegSetKeySecurity(m_key, DACL_SECURITY_INFORMATION, readOnly.GetDescriptor()), ERROR_SUCCESS);
    }
    ~RefusedConfigurationWrites() { Lift(); }
    RefusedConfigurationWrites(const RefusedConfigurationWrites&) = delete;
    RefusedConfigurationWrites& operator=(const RefusedConfigurationWrites&) = delete;

    void Lift()
    {
        if (m_key == nullptr)
            return;
        EXPECT_EQ(RegSetKeySecurity(m_key, DACL_SECURITY_INFORMATION, m_kept.data()), ERROR_SUCCESS);
        RegCloseKey(m_key);
        m_key = nullptr;
    }

private:
    static constexpr const WCHAR* kServerKey = u"SOFTWARE\\Felmora\\Dravik\\Server";
    HKEY m_key = nullptr;
    std::vector<BYTE> m_kept;
};
}

// The panel of the test below, run as the account with no system root of its own: the folder it is given as one
// does not exist and cannot be made by the account. Started on B's configuration, it answers the certificate
// question "do not ask me again", applies one edit, applies another and presses OK while B refuses the save, and
// presses OK once B takes it again.
TEST(RemoteConfigurationPanelPeer, DISABLED_SavesEveryEditOnAnotherMachine)
{
    const char* root = std::getenv("DRAVIK_PEER_ROOT");
    const char* server = std::getenv("DRAVIK_PEER_SERVER");
    const char* folder = std::getenv("DRAVIK_PEER_TURNS");
    ASSERT_TRUE(root != nullptr && server != nullptr && folder != nullptr);
    setenv("DRAVIK_SYSTEM_ROOT", root, 1);
    Turns turns(folder);
    std::vector<std::string> messages;
    SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
        messages.push_back(QString::fromStdU16String(request.text).toStdString());
        return IDOK;
    });
    WhenRunning([&] {
        // The question comes once the window is up.
        WhenRunning([&] {
            QWidget* prompt = QApplication::activeModalWidget();
            ASSERT_NE(prompt, nullptr);
            QTest::mouseClick(Control<QCheckBox>(prompt, IDC_CERTIFICATE_PROMPT_DO_NOT_ASK), Qt::LeftButton,
                              Qt::NoModifier, QPoint(5, 5));
            QTest::mouseClick(Control<QPushButton>(prompt, IDNO), Qt::LeftButton);
            WhenRunning([&] {
                auto* dialog = static_cast<ControlPanelDialog*>(AfxGetApp()->m_pMainWnd);
                QWidget* window = dialog->GetWidget();
                QWidget* page = dialog->GetCurrentPage()->GetWidget();
                SetIdleMinutes(page, "17");
                QTest::mouseClick(Control<QPushButton>(window, IDC_PROPERTY_APPLY), Qt::LeftButton);
                turns.Say("applied");
                ASSERT_TRUE(turns.Await("refused"));
                SetIdleMinutes(page, "23");
                // Each refused save is shown and the window stays; the edit is still to be written.
                QTest::mouseClick(Control<QPushButton>(window, IDC_PROPERTY_APPLY), Qt::LeftButton);
                ASSERT_EQ(messages.size(), 1u) << (messages.empty() ? "" : messages.back());
                QTest::mouseClick(Control<QPushButton>(window, IDOK), Qt::LeftButton);
                ASSERT_EQ(messages.size(), 2u) << messages.back();
                ASSERT_TRUE(dialog->IsWindowVisible());
                turns.Say("failed");
                ASSERT_TRUE(turns.Await("lifted"));
                QTest::mouseClick(Control<QPushButton>(window, IDOK), Qt::LeftButton);
            });
        });
    });
    const std::u16string config = QString::fromUtf8(server).toStdU16String();
    const WCHAR* arguments[] = {u"DravikPanel", u"-config", config.c_str()};
    EXPECT_EQ(RunControlPanel(3, arguments), 0);
    SetMessageBoxAnswerer(nullptr);
    // Apply and OK name the same reason: the one B refused the save for.
    ASSERT_EQ(messages.size(), 2u) << (messages.empty() ? "" : messages.back());
    for (const std::string& message : messages)
    {
        EXPECT_NE(message.find("The configuration could not be saved completely"), std::string::npos) << message;
        EXPECT_NE(message.find("nothing was written: Access was denied."), std::string::npos) << message;
    }
}

// An administrator that is not root, on a machine without a system root (there is no machine configuration of its
// own, nor a folder for its locks), edits another machine's configuration: every save reaches that machine, under
// that machine's lock and rights; a save it refuses writes nothing there and is logged with the account and the
// reason, and the next OK writes what the panel shows.
TEST(RemoteConfigurationPanel, AnAccountThatIsNotRootEditsAnotherMachinesConfiguration)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount administrator;
    ASSERT_TRUE(administrator.Made());
    const std::string root = TestSystemRoot();
    fs::permissions(root, fs::perms(0755));
    DravikProcess machineB;
    ASSERT_NO_FATAL_FAILURE(StartMachineB(machineB, administrator, administrator.Home(), false));
    std::string output;
    ASSERT_EQ(RunShell("chown -R " + administrator.Name() + " " + administrator.Home() + "/.ssh", output), 0) << output;
    ASSERT_NE(LocalDword(u"FTPS Prompt For Certificate Path"), 0u);

    const std::string server = "ssh2://" + administrator.Name() + "@127.0.0.1:" + std::to_string(machineB.Port());
    const pid_t panel = StartPeerTestAs(administrator.Uid(), administrator.Gid(), administrator.Home(),
                                        "RemoteConfigurationPanelPeer.DISABLED_SavesEveryEditOnAnotherMachine",
                                        {{"DRAVIK_PEER_ROOT", root + "/absent"},
                                         {"DRAVIK_PEER_SERVER", server},
                                         {"DRAVIK_PEER_TURNS", administrator.Home()}});
    ASSERT_GT(panel, 0);
    Turns turns(administrator.Home(), panel);

    // The question's answer and Apply each wrote every setting.
    ASSERT_TRUE(turns.Await("applied")) << machineB.Output();
    EXPECT_EQ(machineB.CountInOutput("Remote configuration saved by"), 2) << machineB.Output();
    EXPECT_EQ(LocalDword(u"FTPS Prompt For Certificate Path"), 0u);
    EXPECT_EQ(LocalDword(u"Enable Idle Timeout"), 1u);
    EXPECT_EQ(LocalDword(u"Idle Timeout"), 17u * 60);

    RefusedConfigurationWrites refused;
    turns.Say("refused");
    ASSERT_TRUE(turns.Await("failed")) << machineB.Output();
    EXPECT_EQ(LocalDword(u"Idle Timeout"), 17u * 60);
    // B logged both refusals, Apply's and OK's, with the account and the reason.
    const std::string refusal = "\\" + administrator.Name() + " failed at change ";
    ASSERT_TRUE(machineB.WaitForOutput(refusal, 2)) << machineB.Output();
    EXPECT_EQ(CountOf(machineB.SettledOutput(), "nothing written: Access was denied."), 2) << machineB.Output();
    refused.Lift();
    turns.Say("lifted");

    const int status = turns.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << machineB.Output();
    EXPECT_TRUE(machineB.WaitForOutput("Remote configuration saved by", 3)) << machineB.Output();
    EXPECT_EQ(LocalDword(u"Idle Timeout"), 23u * 60);
    EXPECT_EQ(machineB.Exit(), 0);
}

// B goes away while the panel is open: OK says that B cannot be reached, writes nothing and leaves the window with
// its edits. B comes back on the same port with the same host key: the next OK connects again and writes them.
TEST(RemoteConfigurationPanel, AnOkAfterALostConnectionConnectsAgainAndWritesTheKeptEdits)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount administrator;
    ASSERT_TRUE(administrator.Made());
    fs::permissions(TestSystemRoot(), fs::perms(0711));
    SetLocalDword(u"FTPS Prompt For Certificate Path", 0);
    DravikProcess machineB;
    const fs::path client = fs::path(TestSystemRoot()) / "client";
    ASSERT_NO_FATAL_FAILURE(StartMachineB(machineB, administrator, client, false));
    const DWORD idleBefore = LocalDword(u"Idle Timeout");
    setenv("HOME", client.c_str(), 1);
    PanelCommandLine options;
    options.remoteHost = QString::fromStdString(administrator.Name() + "@127.0.0.1:" + std::to_string(machineB.Port()))
                             .toStdU16String()
                             .c_str();
    VReportMessageParams error;
    ASSERT_TRUE(CreatePanelStoreFactory(options, error)) << QString::fromUtf16(error.GetText()).toStdString();

    std::vector<std::string> messages;
    SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
        messages.push_back(QString::fromStdU16String(request.text).toStdString());
        return IDOK;
    });
    bool stayed = false;
    DWORD idleWhileAway = 0;
    WhenRunning([&] {
        auto* dialog = static_cast<ControlPanelDialog*>(AfxGetApp()->m_pMainWnd);
        QWidget* page = dialog->GetCurrentPage()->GetWidget();
        SetIdleMinutes(page, "29");
        EXPECT_EQ(machineB.Exit(), 0);
        QTest::mouseClick(Control<QPushButton>(dialog->GetWidget(), IDOK), Qt::LeftButton);
        stayed = dialog->IsWindowVisible() && Control<QLineEdit>(page, IDC_IDLE_TIMEOUT)->text() == "29";
        idleWhileAway = LocalDword(u"Idle Timeout");
        machineB.Start();
        ASSERT_TRUE(machineB.WaitForOutput("has started")) << machineB.Output();
        QTest::mouseClick(Control<QPushButton>(dialog->GetWidget(), IDOK), Qt::LeftButton);
        // A save that did not go through is told and leaves the window up: it is closed here, so that the test
        // ends with its failure.
        if (messages.size() > 1)
            QTest::mouseClick(Control<QPushButton>(dialog->GetWidget(), IDCANCEL), Qt::LeftButton);
    });
    EditConfiguration(nullptr, u"Server");
    SetMessageBoxAnswerer(nullptr);
    ClosePanelStoreFactory();
    EXPECT_TRUE(stayed);
    EXPECT_EQ(idleWhileAway, idleBefore);
    ASSERT_GE(messages.size(), 1u);
    EXPECT_NE(messages[0].find("The configuration could not be saved completely"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("cannot be reached"), std::string::npos) << messages[0];
    EXPECT_EQ(messages.size(), 1u) << messages.back();
    EXPECT_TRUE(machineB.WaitForOutput("Remote configuration saved by")) << machineB.Output();
    EXPECT_EQ(LocalDword(u"Idle Timeout"), 29u * 60);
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
