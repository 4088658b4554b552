// The Common page's service row against the real server, run by a stand-in systemctl as its unit would run it.

#include "CommonPage.h"
#include "ControlPanelDialog.h"
#include "ServerControlPanelApp.h"

#include "ConfigTestStore.h"
#include "DravikProcess.h"
#include "GuiTest.h"

#include "Config/CorvaneConfig.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace
{
// Starts "Dravik -service DravikSSH2" under a supervisor of its own, stops it with SIGTERM, and shows its state:
// active while the supervisor lives (it holds a lock for as long as its server runs), deactivating once asked to
// stop, inactive after. Only the supervisor signals the server, its own child, through a descriptor of that
// process (never a number that may name another process by then); "stop" asks it over a socket.
constexpr const char* kSystemctl = R"PY(#!/usr/bin/python3
import fcntl, os, select, signal, socket, subprocess, sys

run = os.environ["DRAVIK_SYSTEM_ROOT"] + "/service"
os.makedirs(run, exist_ok=True)
with open(run + "/calls", "a") as calls:
    calls.write("".join(argument + "\n" for argument in sys.argv[1:]))

def alive():
    with open(run + "/lock", "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True

def supervise(ready):
    lock = open(run + "/lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    control = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(run + "/control"):
        os.unlink(run + "/control")
    control.bind(run + "/control")
    with open(run + "/log", "a") as log:
        server = subprocess.Popen([os.environ["DRAVIK_TEST_SERVER"], "-service", "DravikSSH2"],
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    process = os.pidfd_open(server.pid)
    os.write(ready, b"1")
    os.close(ready)
    while True:
        readable, _, _ = select.select([process, control], [], [])
        if process in readable:
            server.wait()
            return
        control.recv(16)
        signal.pidfd_send_signal(process, signal.SIGTERM)

command = sys.argv[1] if len(sys.argv) > 1 else ""
if command == "start":
    if os.path.exists(run + "/stopping"):
        os.unlink(run + "/stopping")
    ready, written = os.pipe()
    if os.fork() == 0:
        os.close(ready)
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for stream in (0, 1, 2):
            os.dup2(null, stream)
        supervise(written)
        os._exit(0)
    os.close(written)
    os.read(ready, 1)
elif command == "stop":
    open(run + "/stopping", "a").close()
    if alive():
        socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"stop", run + "/control")
elif command == "show":
    if alive() and os.path.exists(run + "/stopping"):
        print("ActiveState=deactivating")
    elif alive():
        print("ActiveState=active")
    else:
        print("ActiveState=inactive")
    print("TimeoutStartUSec=10s")
    print("TimeoutStopUSec=10s")
sys.exit(0)
)PY";

// The stand-in systemctl and a unit for the SSH2 service, in the test's system root.
struct TestServiceManager
{
    TestServiceManager()
    {
        const std::string root = TestSystemRoot();
        std::filesystem::create_directories(root + "/units");
        std::ofstream(root + "/units/DravikSSH2.service") << "[Service]\nExecStart=" << server.ProgramFolder()
                                                         << "/Dravik -service DravikSSH2\n";
        script = root + "/systemctl";
        std::ofstream(script) << kSystemctl;
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        setenv("DRAVIK_SYSTEMD_UNIT_DIR", (root + "/units").c_str(), 1);
        setenv("DRAVIK_SYSTEMCTL", script.c_str(), 1);
        setenv("DRAVIK_TEST_SERVER", (server.ProgramFolder() + "/Dravik").c_str(), 1);
    }
    ~TestServiceManager()
    {
        const std::string stop = "'" + script + "' stop";
        EXPECT_EQ(std::system(stop.c_str()), 0);
        unsetenv("DRAVIK_SYSTEMCTL");
        unsetenv("DRAVIK_SYSTEMD_UNIT_DIR");
    }

    // What the service wrote while the stand-in ran it.
    static std::string Log()
    {
        std::ifstream file(TestSystemRoot() + "/service/log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    DravikProcess server;
    std::string script;
};
} // namespace

TEST(CommonPage, TheServiceButtonStartsAndStopsTheServer)
{
    TestServiceManager services;
    TestConfigurationKey key;
    CorvaneConfigRef config(LoadPanelConfiguration(*key.Get()));
    ControlPanelDialog dialog(config.Get(), nullptr, u"Dravik", u"ServiceControl");
    const int port = services.server.Port();
    WhenRunning([&] {
        QWidget* page = dialog.GetCurrentPage()->GetWidget();
        auto* button = Control<QPushButton>(page, IDC_SERVICE_BUTTON_1);
        auto* state = Control<QLabel>(page, IDC_SERVICE_STATE_1);
        EXPECT_EQ(button->text(), QStringLiteral("Start SSH2 S&ervice"));
        EXPECT_EQ(state->text(), QStringLiteral("The Dravik SSH2 service is stopped."));
        // FTPS and HTTPS are not installed: their rows are hidden.
        EXPECT_TRUE(Control<QPushButton>(page, IDC_SERVICE_BUTTON_2)->isHidden());
        EXPECT_TRUE(Control<QPushButton>(page, IDC_SERVICE_BUTTON_3)->isHidden());

        button->click();
        EXPECT_EQ(state->text(), QStringLiteral("The Dravik SSH2 service is started."));
        EXPECT_EQ(button->text(), QStringLiteral("Stop SSH2 S&ervice"));
        // Its first start generates the host key, which takes long on a loaded machine.
        EXPECT_TRUE(WaitUntil([&] { return ReadAllFrom("127.0.0.1", port, 1).rfind("SSH-2.0-", 0) == 0; }, 90000))
            << services.Log();

        button->click();
        EXPECT_TRUE(WaitUntil([&] {
            dialog.GetCurrentPage()->OnSetActive();
            return state->text() == QStringLiteral("The Dravik SSH2 service is stopped.");
        }));
        EXPECT_LT(ConnectFrom("127.0.0.1", port), 0);
        dialog.EndDialog(IDCANCEL);
    });
    dialog.DoModal();
}
