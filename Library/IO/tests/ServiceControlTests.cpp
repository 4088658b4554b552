#include "TestRouter.h"
#include "TestSystemRoot.h"

#include "IO/IReportMessageParams.h"
#include "IO/ServiceInstaller.h"
#include "IO/VEmulatorDestination.h"
#include "IO/VLogEvent.h"
#include "IO/VService.h"
#include "IO/VServiceControlManager.h"

#include "Win32/Errors.h"
#include "Win32/Service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Keeps the id and text of every message, for a test thread to wait on.
class WaitableRecorder : public VReportMessageDestination
{
public:
    WaitableRecorder() : VReportMessageDestination(u"recorder")
    {
        for (int topic : {0, 1, 2, 4})
            AddTopic(topic, u"t");
    }
    void ReportMessage(IReportMessageParams* message) override
    {
        if (!IsTopicEnabled(message->GetTopic()))
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        m_messages.emplace_back(message->GetMessageId(), std::u16string(message->GetText()));
        m_arrived.notify_all();
    }
    void LogEvent(ILogEvent*) override {}

    // How many messages with the id have come so far.
    int Count(DWORD id)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        int count = 0;
        for (const auto& message : m_messages)
            count += message.first == id ? 1 : 0;
        return count;
    }

    // Waits for a message with the id whose text holds the fragment, after those already waited for.
    bool WaitFor(DWORD id, const std::u16string& fragment = u"")
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_arrived.wait_for(lock, std::chrono::seconds(10), [&] {
            for (; m_seen < m_messages.size(); ++m_seen)
                if (m_messages[m_seen].first == id && m_messages[m_seen].second.find(fragment) != std::u16string::npos)
                {
                    ++m_seen;
                    return true;
                }
            return false;
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<std::pair<DWORD, std::u16string>> m_messages;
    size_t m_seen = 0;
};

class TestService : public VService
{
public:
    explicit TestService(DWORD accepted) : VService(u"DravikSSH2"), m_accepted(accepted) {}

    std::vector<DWORD> Controls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_controls;
    }

    // Waits until the service thread has taken this many controls.
    bool WaitForControls(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_controls.size() >= count; });
    }

    // The service thread holds on to this control until Release: later controls find it busy.
    void HoldOn(DWORD control) { m_holdOn = control; }
    // The start holds until Release.
    void HoldTheStart() { m_holdTheStart = true; }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

protected:
    bool Start() override
    {
        if (m_holdTheStart)
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_changed.wait(lock, [this] { return m_released; });
        }
        GetManager()->SetHint(3000);
        GetManager()->SetControlsAccepted(m_accepted);
        return true;
    }
    bool HandleControl(DWORD control) override
    {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_controls.push_back(control);
            m_changed.notify_all();
            if (control == m_holdOn)
                m_changed.wait(lock, [this] { return m_released; });
        }
        if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN)
            return false;
        GetManager()->SetState(SERVICE_STOP_PENDING);
        return true;
    }

private:
    const DWORD m_accepted;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<DWORD> m_controls;
    DWORD m_holdOn = 0;
    bool m_holdTheStart = false;
    bool m_released = false;
};

// Where the emulator's console input comes from.
enum class ConsoleInput
{
    // A pipe the test types into.
    Typed,
    // The null device, with the service started before the loop (as the program's start-at-once does).
    Nothing,
};

// The emulator on a thread of its own, reading the commands that the test types into standard input.
class EmulatorSession
{
public:
    explicit EmulatorSession(DWORD accepted, ConsoleInput from = ConsoleInput::Typed)
        : m_service(accepted), m_emulator(&m_service)
    {
        m_service.SetManager(&m_emulator);
        m_savedInput = dup(0);
        m_savedOutput = dup(1);
        if (from == ConsoleInput::Typed)
        {
            int input[2];
            EXPECT_EQ(pipe(input), 0);
            dup2(input[0], 0);
            close(input[0]);
            m_typing = input[1];
        }
        else
        {
            const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(nothing, 0);
            close(nothing);
        }
        // The emulator's console output is not part of what the test looks at.
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(quiet, 1);
        close(quiet);
        m_console = new VEmulatorDestination;
        m_console->AddTopic(0, u"err ");
        m_console->AddTopic(4, u"emul");
        m_router.AddDestination(m_console);
        m_router.AddDestination(&recorder);
        g_testRouter = &m_router;
        if (from == ConsoleInput::Nothing)
            m_emulator.Execute(u"start");
        m_loop = std::thread([this] {
            m_emulator.Run();
            std::lock_guard<std::mutex> lock(m_loopLock);
            m_loopEnded = true;
            m_loopEnd.notify_all();
        });
    }
    ~EmulatorSession()
    {
        if (m_typing >= 0)
            close(m_typing);
        m_loop.join();
        g_testRouter = nullptr;
        m_router.RemoveAllDestinations();
        delete m_console;
        dup2(m_savedInput, 0);
        dup2(m_savedOutput, 1);
        close(m_savedInput);
        close(m_savedOutput);
    }
    void Type(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(write(m_typing, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The console's input ends, as when the program that fed it has gone.
    void EndInput()
    {
        close(m_typing);
        m_typing = -1;
    }
    // Whether the loop has read all that was typed, within ten seconds.
    bool InputTaken()
    {
        for (int i = 0; i < 10000; ++i)
        {
            int waiting = 0;
            if (ioctl(m_typing, FIONREAD, &waiting) == 0 && waiting == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Whether the command loop ends within ten seconds.
    bool LoopEnds()
    {
        std::unique_lock<std::mutex> lock(m_loopLock);
        return m_loopEnd.wait_for(lock, std::chrono::seconds(10), [this] { return m_loopEnded; });
    }
    WaitableRecorder recorder;
    TestService m_service;
    VServiceControlManagerEmulator m_emulator;

private:
    VReportMessageSimpleRouter m_router;
    VEmulatorDestination* m_console = nullptr;
    int m_savedInput = -1;
    int m_savedOutput = -1;
    int m_typing = -1;
    std::mutex m_loopLock;
    std::condition_variable m_loopEnd;
    bool m_loopEnded = false;
    std::thread m_loop;
};

TEST(ServiceControlEmulator, CommandsFromStandardInputDriveTheService)
{
    EmulatorSession session(SERVICE_ACCEPT_STOP);
    WaitableRecorder& seen = session.recorder;

    session.Type("bogus command");
    EXPECT_TRUE(seen.WaitFor(0xE1200007, u"bogus is not a valid command"));
    session.Type("");
    session.Type("stop"); // not started: no stop accepted yet
    EXPECT_TRUE(seen.WaitFor(ERROR_INVALID_SERVICE_CONTROL));

    session.Type("start");
    EXPECT_TRUE(seen.WaitFor(0x61200006, u"SERVICE_START_PENDING"));
    EXPECT_TRUE(seen.WaitFor(0x61200005, u"Wait Hint: 3000"));
    EXPECT_TRUE(seen.WaitFor(0x61200006, u"SERVICE_RUNNING"));
    session.Type("start");
    EXPECT_TRUE(seen.WaitFor(ERROR_SERVICE_ALREADY_RUNNING));
    session.Type("pause");
    EXPECT_TRUE(seen.WaitFor(ERROR_INVALID_SERVICE_CONTROL));
    session.Type("interrogate");
    EXPECT_TRUE(seen.WaitFor(0x61200006, u"SERVICE_RUNNING"));

    session.Type("send 127");
    EXPECT_TRUE(seen.WaitFor(0xE120000B, u"The message code, 127 is not a valid user control message."));
    session.Type("send");
    EXPECT_TRUE(seen.WaitFor(0xE120000A));
    session.Type("Send 128");
    ASSERT_TRUE(session.m_service.WaitForControls(1));
    session.Type("STOP");
    EXPECT_TRUE(seen.WaitFor(0x61200006, u"SERVICE_STOP_PENDING"));
    EXPECT_TRUE(seen.WaitFor(0x61200006, u"SERVICE_STOPPED"));
    EXPECT_EQ(session.m_service.Controls(), (std::vector<DWORD> {128, SERVICE_CONTROL_STOP}));

    session.Type("stop");
    EXPECT_TRUE(seen.WaitFor(ERROR_SERVICE_NOT_ACTIVE));
    session.Type("send 200");
    EXPECT_TRUE(seen.WaitFor(ERROR_SERVICE_NOT_ACTIVE));

    // A stopped service starts again.
    session.Type("start");
    EXPECT_TRUE(seen.WaitFor(0x61200006, u"SERVICE_RUNNING"));
    session.Type("stop");
    EXPECT_TRUE(seen.WaitFor(0x61200006, u"SERVICE_STOPPED"));
    session.Type("exit");
}

TEST(ServiceControlEmulator, ExitShutsDownARunningServiceThatAcceptsIt)
{
    EmulatorSession session(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    session.Type("start");
    EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_RUNNING"));
    session.Type("exit");
    EXPECT_TRUE(session.recorder.WaitFor(0x61200012, u"\"exit\" was typed at the console: the service stops."));
    EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_STOPPED"));
    EXPECT_EQ(session.m_service.Controls(), (std::vector<DWORD> {SERVICE_CONTROL_SHUTDOWN}));
    EXPECT_TRUE(session.LoopEnds());
    // A signal that follows is not a second cause of the same stop.
    bool told = false;
    EXPECT_TRUE(session.m_emulator.ExitForGood([&] { told = true; }));
    EXPECT_FALSE(told);
    EXPECT_EQ(session.recorder.Count(0x61200012), 1);
}

TEST(ServiceControlEmulator, ALaterControlReplacesTheOneStillPending)
{
    EmulatorSession session(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    session.m_service.HoldOn(200);
    session.Type("start");
    EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_RUNNING"));
    // The service thread is busy with 200 while a stop and then a shutdown arrive: only the shutdown is carried out.
    session.Type("send 200");
    ASSERT_TRUE(session.m_service.WaitForControls(1));
    session.Type("stop");
    session.Type("exit");
    EXPECT_TRUE(session.recorder.WaitFor(0xA120000C, u"Service control 1 was replaced by control 5"));
    session.m_service.Release();
    EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_STOPPED"));
    EXPECT_EQ(session.m_service.Controls(), (std::vector<DWORD> {200, SERVICE_CONTROL_SHUTDOWN}));
}

// Nobody is left at the console: its input ends, or there never was any, and a signal calls ExitForGood. Each way
// the running service is shut down as "exit" does it, and the loop ends only once it has stopped.
TEST(ServiceControlEmulator, AConsoleThatEndsOrTakesNoCommandsStopsTheServiceAsExitDoes)
{
    {
        SCOPED_TRACE("the input ends");
        EmulatorSession session(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
        session.Type("start");
        EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_RUNNING"));
        session.EndInput();
        EXPECT_TRUE(session.recorder.WaitFor(0xA120000D, u"The console's input has ended"));
        EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_STOPPED"));
        EXPECT_TRUE(session.LoopEnds());
        EXPECT_EQ(session.m_service.Controls(), (std::vector<DWORD> {SERVICE_CONTROL_SHUTDOWN}));
    }
    {
        SCOPED_TRACE("no input, then a signal");
        EmulatorSession session(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, ConsoleInput::Nothing);
        EXPECT_TRUE(session.recorder.WaitFor(0xA120000F, u"The console takes no commands"));
        bool told = false;
        session.m_emulator.ExitForGood([&] { told = true; });
        EXPECT_TRUE(told);
        EXPECT_TRUE(session.LoopEnds());
        EXPECT_EQ(session.m_service.Controls(), (std::vector<DWORD> {SERVICE_CONTROL_SHUTDOWN}));
    }
    {
        // A signal while the service starts: it is shut down once started, not left running.
        SCOPED_TRACE("a signal during the start, then the input ends");
        EmulatorSession session(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
        session.m_service.HoldTheStart();
        session.Type("start");
        EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_START_PENDING"));
        std::mutex lock;
        std::condition_variable toldOnce;
        int told = 0;
        std::thread signalled([&] {
            session.m_emulator.ExitForGood([&] {
                std::lock_guard<std::mutex> hold(lock);
                ++told;
                toldOnce.notify_all();
            });
        });
        {
            std::unique_lock<std::mutex> hold(lock);
            EXPECT_TRUE(toldOnce.wait_for(hold, std::chrono::seconds(10), [&] { return told == 1; }));
        }
        // The second cause of the same stop is not told.
        session.EndInput();
        session.m_service.Release();
        signalled.join();
        EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_STOPPED"));
        EXPECT_TRUE(session.LoopEnds());
        EXPECT_EQ(session.m_service.Controls(), (std::vector<DWORD> {SERVICE_CONTROL_SHUTDOWN}));
        EXPECT_EQ(told, 1);
        EXPECT_EQ(session.recorder.Count(0xA120000D), 0);
    }
}

// A signalled stop of a service that does not stop gets as long as "exit" gives it, then ends with a message and
// says that the service's thread is left running.
TEST(ServiceControlEmulator, ExitForGoodGivesUpOnAServiceThatDoesNotStop)
{
    EmulatorSession session(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    session.m_service.HoldOn(SERVICE_CONTROL_SHUTDOWN);
    session.Type("start");
    EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_RUNNING"));
    std::promise<bool> stopped;
    std::future<bool> result = stopped.get_future();
    std::thread signalled([&] { stopped.set_value(session.m_emulator.ExitForGood([] {})); });
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting for the service";
    if (ended)
    {
        EXPECT_FALSE(result.get());
    }
    EXPECT_TRUE(session.recorder.WaitFor(0xE1200013, u"The service did not stop within 20 seconds"));
    EXPECT_TRUE(session.m_emulator.ServiceThreadRuns());
    session.m_service.Release();
    signalled.join();
    EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_STOPPED"));
}

// "exit" typed while the service starts shuts it down once it has started, rather than leaving it running while
// the program ends.
TEST(ServiceControlEmulator, ExitDuringTheStartShutsTheServiceDownOnceStarted)
{
    EmulatorSession session(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    session.m_service.HoldTheStart();
    session.Type("start");
    EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_START_PENDING"));
    session.Type("exit");
    // The loop has read the line, and runs the command, before the start ends.
    EXPECT_TRUE(session.InputTaken());
    session.m_service.Release();
    EXPECT_TRUE(session.recorder.WaitFor(0x61200006, u"SERVICE_STOPPED"));
    EXPECT_TRUE(session.LoopEnds());
    EXPECT_EQ(session.m_service.Controls(), (std::vector<DWORD> {SERVICE_CONTROL_SHUTDOWN}));
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ServiceInstaller, InstallsThisProgramWithItsArgumentsAndRemovesIt)
{
    const std::string unit = std::string(getenv("DRAVIK_SYSTEMD_UNIT_DIR")) + "/DravikSSH2.service";
    {
        ServiceInstaller installer;
        ASSERT_TRUE(installer.Install(u"DravikSSH2", u"Felmora Software Dravik SSH2/SFTP",
                                      u"-service DravikSSH2 -config \"Second Server\""));
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string text = ReadText(unit);
    EXPECT_NE(text.find("\nExecStart=\"" + std::string(self) +
                        "\" \"-service\" \"DravikSSH2\" \"-config\" \"Second Server\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nDescription=Felmora Software Dravik SSH2/SFTP\n"), std::string::npos);

    ServiceInstaller again;
    EXPECT_FALSE(again.Install(u"DravikSSH2", u"x", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    ServiceInstaller remover;
    EXPECT_TRUE(remover.Remove(u"DravikSSH2"));
    EXPECT_TRUE(ReadText(unit).empty());
    ServiceInstaller missing;
    EXPECT_FALSE(missing.Remove(u"DravikSSH2"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}
}
