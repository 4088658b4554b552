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
// Starts "Dravik -service DravikSSH2" in the background, stops it with SIGTERM, and shows its state from its
// process: active while it lives, deactivating once asked to stop, inactive after.
constexpr const char* kSystemctl = R"SH(#!/bin/sh
run="$DRAVIK_SYSTEM_ROOT/service"
mkdir -p "$run"
alive() { [ -f "$run/pid" ] && kill -0 "$(cat "$run/pid")" 2>/dev/null; }
for argument in "$@"; do echo "$argument" >>"$run/calls"; done
case "$1" in
start)
    rm -f "$run/stopping"
    "$DRAVIK_TEST_SERVER" -service DravikSSH2 </dev/null >>"$run/log" 2>&1 &
    echo $! >"$run/pid" ;;
stop)
    touch "$run/stopping"
    alive && kill -TERM "$(cat "$run/pid")" ;;
show)
    if alive && [ -f "$run/stopping" ]; then echo ActiveState=deactivating
    elif alive; then echo ActiveState=active
    else echo ActiveState=inactive; fi
    echo TimeoutStartUSec=10s
    echo TimeoutStopUSec=10s ;;
esac
exit 0
)SH";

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
