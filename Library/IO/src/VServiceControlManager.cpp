#include "IO/VServiceControlManager.h"

#include "ServiceControlMessages.h"
#include "IO/VEmulatorDestination.h"
#include "IO/VReportMessageParams.h"
#include "IO/VReportMessageRouter.h"
#include "IO/VService.h"

#include "Win32/Console.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Memory.h"
#include "Win32/Process.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <cstdlib>

namespace
{
constexpr int kErrorTopic = 0;
constexpr int kWarningTopic = 1;
constexpr int kInfoTopic = 2;
constexpr int kEmulatorTopic = 4;
constexpr DWORD kStartWaitMs = 5000;
constexpr DWORD kShutdownWaitMs = 20000;

const WCHAR* StateName(DWORD state)
{
    static const WCHAR* const names[] = {u"INVALID STATE",          u"SERVICE_STOPPED",       u"SERVICE_START_PENDING",
                                         u"SERVICE_STOP_PENDING",   u"SERVICE_RUNNING",       u"SERVICE_CONTINUE_PENDING",
                                         u"SERVICE_PAUSE_PENDING",  u"SERVICE_PAUSED"};
    return state < sizeof names / sizeof names[0] ? names[state] : names[0];
}

// The system's text for an error code, on one line.
VUnicodeString SystemText(DWORD error)
{
    VReportMessageParams text(error);
    return VUnicodeString(text.GetTextOneLine());
}

void RouteRefusal(DWORD error)
{
    VReportMessageParams message(error);
    RouteReportMessageCopy(kErrorTopic, &message);
}

DWORD RunServiceThread(LPVOID)
{
    VService::ServiceMain(0, nullptr);
    return 0;
}
}

// --- Common status ------------------------------------------------------------------------------------------------

VServiceControlManagerInterface::VServiceControlManagerInterface()
    : m_status {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 5000}
{
}

VServiceControlManagerInterface::~VServiceControlManagerInterface() = default;

void VServiceControlManagerInterface::ApplyState(DWORD state)
{
    switch (state)
    {
    case SERVICE_STOPPED:
    case SERVICE_RUNNING:
    case SERVICE_PAUSED:
        m_status.dwCheckPoint = 0;
        break;
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
    case SERVICE_CONTINUE_PENDING:
    case SERVICE_PAUSE_PENDING:
        ++m_status.dwCheckPoint;
        break;
    default:
        break;
    }
    m_status.dwCurrentState = state;
}

// --- The real service manager -------------------------------------------------------------------------------------

VServiceControlManager::VServiceControlManager(VService* service) : m_service(service), m_statusHandle(nullptr)
{
}

void VServiceControlManager::Run()
{
    VUnicodeString name(m_service->GetServiceName());
    const SERVICE_TABLE_ENTRYW table[] = {{const_cast<WCHAR*>(static_cast<const WCHAR*>(name)), &VService::ServiceMain},
                                          {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table))
        RouteMessageWithString(kErrorTopic, QMX_E_SCM_CONNECT, SystemText(GetLastError()));
}

void VServiceControlManager::Report(const WCHAR* operation)
{
    const VUnicodeString text = SystemText(GetLastError());
    RouteMessageWithStrings(kErrorTopic, QMX_E_SCM_OPERATION, operation, text);
}

void VServiceControlManager::RegisterHandler(LPHANDLER_FUNCTION handler)
{
    m_statusHandle = RegisterServiceCtrlHandlerW(m_service->GetServiceName(), handler);
    if (m_statusHandle == nullptr)
        Report(u"RegisterServiceControlHandler");
}

void VServiceControlManager::SetHint(DWORD milliseconds)
{
    m_status.dwWaitHint = milliseconds;
    if (!SetServiceStatus(m_statusHandle, &m_status))
        Report(u"SetHint");
}

void VServiceControlManager::SetState(DWORD state)
{
    ApplyState(state);
    if (!SetServiceStatus(m_statusHandle, &m_status))
        Report(u"SetState");
}

void VServiceControlManager::SetControlsAccepted(DWORD mask)
{
    m_status.dwControlsAccepted = mask;
    if (!SetServiceStatus(m_statusHandle, &m_status))
        Report(u"SetControlsAccepted");
}

DWORD VServiceControlManager::GetState()
{
    return m_status.dwCurrentState;
}

// --- The console emulator -----------------------------------------------------------------------------------------

VServiceControlManagerEmulator::VServiceControlManagerEmulator(VService* service)
    : m_service(service), m_serviceThread(INVALID_HANDLE_VALUE), m_handler(nullptr), m_exit(false)
{
}

VServiceControlManagerEmulator::~VServiceControlManagerEmulator()
{
    if (m_serviceThread != INVALID_HANDLE_VALUE)
        CloseHandle(m_serviceThread);
}

void VServiceControlManagerEmulator::RegisterHandler(LPHANDLER_FUNCTION handler)
{
    m_handler = handler;
}

void VServiceControlManagerEmulator::SetHint(DWORD milliseconds)
{
    m_status.dwWaitHint = milliseconds;
    VReportMessageParams message(QMX_I_EMULATOR_WAIT_HINT);
    message.AddFormatted(u"%1!d!", milliseconds);
    RouteReportMessageCopy(kEmulatorTopic, &message);
}

void VServiceControlManagerEmulator::SetState(DWORD state)
{
    ApplyState(state);
    if (state == SERVICE_STOPPED)
        m_handler = nullptr;
    if (state != SERVICE_START_PENDING)
    {
        std::lock_guard<std::mutex> lock(m_startLock);
        m_starting = false;
        m_startEnded.notify_all();
    }
    RouteMessageWithString(kEmulatorTopic, QMX_I_EMULATOR_STATUS, StateName(state));
}

void VServiceControlManagerEmulator::SetControlsAccepted(DWORD mask)
{
    m_status.dwControlsAccepted = mask;
}

DWORD VServiceControlManagerEmulator::GetState()
{
    return m_status.dwCurrentState;
}

void VServiceControlManagerEmulator::Run()
{
    VReportMessageRouter* router = GetReportMessageRouter();
    auto* console = router != nullptr ? dynamic_cast<VEmulatorDestination*>(router->GetDestination(0)) : nullptr;
    if (console == nullptr)
        return;
    // What the console is, known before its end: a terminal that has hung up no longer says that it is one. A
    // terminal or a pipe is fed by someone, and its end means they are gone; a file is read to its end; anything
    // else (the null device, a descriptor that cannot be read) has nothing to read from the start.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const DWORD kind = GetFileType(input);
    const bool fed = GetConsoleMode(input, &mode) || kind == FILE_TYPE_PIPE;
    WCHAR line[1024 + 1];
    while (!m_exit)
    {
        if ((!fed && kind != FILE_TYPE_DISK) || !console->ReadCommandLine(line))
        {
            const DWORD error = GetLastError();
            if (fed)
            {
                // Nobody is left to type "exit". A terminal's reads fail with an I/O error once it has hung up.
                ExitForGood([&] {
                    if (error == ERROR_HANDLE_EOF)
                    {
                        VReportMessageParams message(QMX_W_EMULATOR_CONSOLE_ENDED);
                        RouteReportMessageCopy(kWarningTopic, &message);
                    }
                    else if (kind == FILE_TYPE_CHAR)
                    {
                        VReportMessageParams message(QMX_W_EMULATOR_TERMINAL_HUNG_UP);
                        RouteReportMessageCopy(kWarningTopic, &message);
                    }
                    else
                        RouteMessageWithString(kWarningTopic, QMX_W_EMULATOR_CONSOLE_LOST, SystemText(error));
                });
                return;
            }
            // Nobody ever types here: the service runs until something else stops it.
            const bool running = m_serviceThread != INVALID_HANDLE_VALUE && m_status.dwCurrentState != SERVICE_STOPPED;
            VReportMessageParams message(running ? QMX_W_EMULATOR_NO_COMMANDS : QMX_W_EMULATOR_NO_COMMANDS_NO_SERVICE);
            RouteReportMessageCopy(kWarningTopic, &message);
            if (m_serviceThread != INVALID_HANDLE_VALUE)
                WaitForSingleObject(m_serviceThread, INFINITE);
            return;
        }
        Execute(line);
    }
}

bool VServiceControlManagerEmulator::ExitForGood(const std::function<void()>& announceCause)
{
    if (!m_causeTold.exchange(true))
        announceCause();
    std::lock_guard<std::mutex> commands(m_commandLock);
    if (m_serviceThread != INVALID_HANDLE_VALUE)
    {
        WaitForTheStart();
        const DWORD state = m_status.dwCurrentState;
        const DWORD accepted = m_status.dwControlsAccepted;
        DWORD control = 0;
        if (m_handler != nullptr && state != SERVICE_STOPPED && state != SERVICE_STOP_PENDING)
            control = (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0 ? SERVICE_CONTROL_SHUTDOWN
                      : (accepted & SERVICE_ACCEPT_STOP) != 0   ? SERVICE_CONTROL_STOP
                                                                : 0;
        if (control != 0)
            SendControl(control);
        // A service that takes neither control cannot be stopped from here; any other ends its thread, given as
        // long as "exit" gives it.
        if ((control != 0 || state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING) &&
            WaitForSingleObject(m_serviceThread, kShutdownWaitMs) != WAIT_OBJECT_0)
        {
            VReportMessageParams message(QMX_E_EMULATOR_SERVICE_DID_NOT_STOP);
            message.AddFormatted(u"%1!u!", kShutdownWaitMs / 1000);
            RouteReportMessageCopy(kErrorTopic, &message);
        }
    }
    m_exit = true;
    return !ServiceThreadRuns();
}

bool VServiceControlManagerEmulator::ServiceThreadRuns()
{
    return m_serviceThread != INVALID_HANDLE_VALUE && WaitForSingleObject(m_serviceThread, 0) == WAIT_TIMEOUT;
}

void VServiceControlManagerEmulator::Execute(const WCHAR* line)
{
    if (line[0] == 0)
        return;
    std::lock_guard<std::mutex> running(m_commandLock);
    using Command = void (VServiceControlManagerEmulator::*)(int, WCHAR**);
    static const struct
    {
        const WCHAR* name;
        Command command;
    } commands[] = {
        {u"exit", &VServiceControlManagerEmulator::Exit},
        {u"start", &VServiceControlManagerEmulator::Start},
        {u"stop", &VServiceControlManagerEmulator::Stop},
        {u"pause", &VServiceControlManagerEmulator::Pause},
        {u"continue", &VServiceControlManagerEmulator::Continue},
        {u"interrogate", &VServiceControlManagerEmulator::Interrogate},
        {u"send", &VServiceControlManagerEmulator::Send},
    };
    int count = 0;
    WCHAR** words = CommandLineToArgvW(line, &count);
    if (words == nullptr)
        return;
    bool found = false;
    for (const auto& entry : commands)
        if (count > 0 && lstrcmpiW(words[0], entry.name) == 0)
        {
            (this->*entry.command)(count, words);
            found = true;
            break;
        }
    if (!found && count > 0)
        RouteMessageWithString(kErrorTopic, QMX_E_EMULATOR_UNKNOWN_COMMAND, words[0]);
    LocalFree(words);
}

void VServiceControlManagerEmulator::SendControl(DWORD control)
{
    if (m_handler != nullptr)
        m_handler(control);
}

void VServiceControlManagerEmulator::WaitForTheStart()
{
    std::unique_lock<std::mutex> lock(m_startLock);
    m_startEnded.wait(lock, [this] { return !m_starting; });
}

void VServiceControlManagerEmulator::Exit(int, WCHAR**)
{
    // A service still starting accepts no controls yet: it is shut down once started, not left running.
    WaitForTheStart();
    if (m_handler == nullptr || !(m_status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN))
    {
        m_exit = true;
        return;
    }
    // Told as a signal's or the console's end is, unless one of them came first.
    if (!m_causeTold.exchange(true))
    {
        VReportMessageParams message(QMX_I_EMULATOR_EXIT_TYPED);
        RouteReportMessageCopy(kInfoTopic, &message);
    }
    SendControl(SERVICE_CONTROL_SHUTDOWN);
    if (m_serviceThread == INVALID_HANDLE_VALUE || WaitForSingleObject(m_serviceThread, kShutdownWaitMs) == WAIT_OBJECT_0)
    {
        m_exit = true;
        return;
    }
    VReportMessageParams warning(QMX_W_EMULATOR_THREAD_DID_NOT_EXIT);
    RouteReportMessageCopy(kWarningTopic, &warning);
    m_handler = nullptr;
}

void VServiceControlManagerEmulator::Start(int, WCHAR**)
{
    if (m_serviceThread != INVALID_HANDLE_VALUE)
    {
        if (m_status.dwCurrentState != SERVICE_STOPPED)
        {
            RouteRefusal(ERROR_SERVICE_ALREADY_RUNNING);
            return;
        }
        if (WaitForSingleObject(m_serviceThread, kStartWaitMs) != WAIT_OBJECT_0)
        {
            VReportMessageParams message(QMX_E_EMULATOR_THREAD_STILL_RUNNING);
            RouteReportMessageCopy(kErrorTopic, &message);
            return;
        }
        CloseHandle(m_serviceThread);
        m_serviceThread = INVALID_HANDLE_VALUE;
    }
    {
        std::lock_guard<std::mutex> lock(m_startLock);
        m_starting = true;
    }
    HANDLE thread = CreateThread(nullptr, 0, &RunServiceThread, nullptr, 0, nullptr);
    if (thread != nullptr)
        m_serviceThread = thread;
    else
    {
        std::lock_guard<std::mutex> lock(m_startLock);
        m_starting = false;
    }
}

void VServiceControlManagerEmulator::Stop(int, WCHAR**)
{
    const DWORD state = m_status.dwCurrentState;
    if (state == SERVICE_STOPPED)
        RouteRefusal(ERROR_SERVICE_NOT_ACTIVE);
    else if (state == SERVICE_STOP_PENDING)
        RouteRefusal(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    else if (!(m_status.dwControlsAccepted & SERVICE_ACCEPT_STOP))
        RouteRefusal(ERROR_INVALID_SERVICE_CONTROL);
    else
        SendControl(SERVICE_CONTROL_STOP);
}

void VServiceControlManagerEmulator::PauseOrContinue(DWORD control)
{
    const DWORD state = m_status.dwCurrentState;
    if (state == SERVICE_STOPPED)
        RouteRefusal(ERROR_SERVICE_NOT_ACTIVE);
    else if (state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING)
        RouteRefusal(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    else if (!(m_status.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE))
        RouteRefusal(ERROR_INVALID_SERVICE_CONTROL);
    else
        SendControl(control);
}

void VServiceControlManagerEmulator::Pause(int, WCHAR**)
{
    PauseOrContinue(SERVICE_CONTROL_PAUSE);
}

void VServiceControlManagerEmulator::Continue(int, WCHAR**)
{
    PauseOrContinue(SERVICE_CONTROL_CONTINUE);
}

void VServiceControlManagerEmulator::Interrogate(int, WCHAR**)
{
    if (m_status.dwCurrentState == SERVICE_STOPPED)
        RouteRefusal(ERROR_SERVICE_NOT_ACTIVE);
    else
        SendControl(SERVICE_CONTROL_INTERROGATE);
}

void VServiceControlManagerEmulator::Send(int count, WCHAR** words)
{
    if (count < 2)
    {
        VReportMessageParams message(QMX_E_EMULATOR_INSUFFICIENT_ARGUMENTS);
        RouteReportMessageCopy(kErrorTopic, &message);
        return;
    }
    const long code = std::strtol(Utf16ToUtf8(words[1]).c_str(), nullptr, 10);
    if (code < 128 || code > 255)
    {
        VReportMessageParams message(QMX_E_EMULATOR_BAD_USER_CONTROL);
        message.AddFormatted(u"%1!d!", static_cast<DWORD>(code));
        RouteReportMessageCopy(kErrorTopic, &message);
        return;
    }
    if (m_handler != nullptr && m_status.dwCurrentState != SERVICE_STOPPED)
        m_handler(static_cast<DWORD>(code));
    else
        RouteRefusal(ERROR_SERVICE_NOT_ACTIVE);
}
