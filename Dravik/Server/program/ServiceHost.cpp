#include "ServiceHost.h"

#include "DravikPam.h"
#include "DravikServerWin32.h"
#include "LogTopics.h"
#include "PluginLoader.h"
#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/IServerWin32.h"
#include "Server/ServiceFileSecurity.h"
#include "Server/ServiceNames.h"

#include "Config/CorvaneConfig.h"
#include "Config/ServiceCommandLine.h"
#include "Core/VPath.h"
#include "Core/VProfileStore.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VRegistryStore.h"
#include "Core/VThread.h"
#include "IO/CrashDump.h"
#include "IO/ProcessHooks.h"
#include "IO/ProductInfo.h"
#include "IO/ServiceInstaller.h"
#include "IO/VCompletionPortSocket.h"
#include "IO/VConsoleDestination.h"
#include "IO/VEmulatorDestination.h"
#include "IO/VEventLogDestination.h"
#include "IO/VLogEvent.h"
#include "IO/VReportMessageRouter.h"
#include "IO/VServiceControlManager.h"
#include "IO/VW3CFileDestination.h"
#include "IO/WinsockStartup.h"
#include "SSH2/WireCore.h"
#include "Win32/File.h"
#include "Win32/Security.h"
#include "Win32/SystemInfo.h"
#include "Win32/Text.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <cstdlib>
#include <thread>

namespace
{
VReportMessageSimpleRouter g_router;
VRegistryStoreFactory* g_storeFactory = nullptr;
DravikServerWin32* g_server = nullptr;

constexpr DWORD kErrorTopic = 0;
constexpr DWORD kWarningTopic = 1;


VUnicodeString FormatUsageText(const WCHAR* programPath)
{
    VUnicodeString version;
    FormatProductVersion(version);
    VReportMessageParams usage(MSG_SERVER_USAGE);
    usage.AddString(version);
    usage.AddString(SSH2::GetVersion());
    usage.AddString(programPath);
    usage.AddString(GetServiceName());
    usage.AddString(GetProductName());
    return VUnicodeString(usage.FormatText(0));
}

bool IsSwitch(const WCHAR* argument, const WCHAR* name)
{
    return lstrcmpiW(argument, name) == 0;
}

bool ParseServiceCommandLine(ServiceCommandLine& record, int argc, WCHAR** argv)
{
    bool modeSet = false;
    const WCHAR* bad = nullptr;
    for (int i = 1; i < argc && bad == nullptr; ++i)
    {
        const WCHAR* argument = argv[i];
        const struct
        {
            const WCHAR* name;
            DWORD mode;
        } modes[] = {{u"-emulate", ServiceMode::Emulate},
                     {u"-install", ServiceMode::Install},
                     {u"-remove", ServiceMode::Remove},
                     {u"-version", ServiceMode::Version}};
        bool handled = false;
        for (const auto& mode : modes)
            if (IsSwitch(argument, mode.name))
            {
                handled = true;
                if (modeSet)
                    bad = argument;
                record.mode = mode.mode;
                modeSet = true;
            }
        if (handled)
            continue;
        if (IsSwitch(argument, u"-help") || IsSwitch(argument, u"-?"))
        {
            record.error.Reset(MSG_SERVER_USAGE);
            VUnicodeString version;
            FormatProductVersion(version);
            record.error.AddString(version);
            record.error.AddString(SSH2::GetVersion());
            record.error.AddString(record.programName);
            record.error.AddString(GetServiceName());
            record.error.AddString(GetProductName());
            return false;
        }
        const bool takesValue = IsSwitch(argument, u"-service") || IsSwitch(argument, u"--product") ||
                                IsSwitch(argument, u"-display") || IsSwitch(argument, u"-config") ||
                                IsSwitch(argument, u"-f");
        if (!takesValue)
        {
            bad = argument;
            break;
        }
        if (i + 1 >= argc)
        {
            bad = argument;
            break;
        }
        const WCHAR* value = argv[++i];
        if (IsSwitch(argument, u"-service"))
        {
            SetServiceName(value);
            record.serviceName = VUnicodeString(value);
        }
        else if (IsSwitch(argument, u"--product"))
        {
            SetProductName(value);
            SetServiceName(value);
            SetEventSourceName(value);
            record.serviceName = VUnicodeString(value);
        }
        else if (IsSwitch(argument, u"-display"))
            SetServiceDisplayName(value);
        else
            record.configurationName = VUnicodeString(value);
    }
    if (bad == nullptr)
        return true;
    record.error.Reset(MSG_SERVER_BAD_COMMAND_LINE);
    record.error.AddString(bad);
    record.error.AddString(FormatUsageText(record.programName));
    return false;
}

void LogTopic(int topic, DWORD id, const WCHAR* first = nullptr, const WCHAR* second = nullptr)
{
    VReportMessageParams message(id);
    if (first != nullptr)
        message.AddString(first);
    if (second != nullptr)
        message.AddString(second);
    LogServerMessage(topic, message);
}

// Password logons go through the "dravik" PAM service; a machine without its file gets the standard one.
void WritePamServiceFile()
{
    const WCHAR* path = u"/etc/pam.d/dravik";
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    const DWORD length = static_cast<DWORD>(sizeof kDravikPamText - 1);
    if (!WriteFile(file, kDravikPamText, length, &written, nullptr) || written != length)
        LogTopic(kErrorTopic, MSG_SERVER_OPERATION_FAILED, path, SystemErrorText(GetLastError()));
    CloseHandle(file);
}

// Settings that name the server's own files default to paths in its folder; the configuration tool and an
// import on another machine find that folder here.
void RecordInstallFolder()
{
    VProfileStore store(false);
    VProfileKey install(store.GetRootKey(), u"Install");
    if (!install.SetString(u"Main Directory", VGetModuleDirectory()))
        LogTopic(kErrorTopic, MSG_SERVER_OPERATION_FAILED, u"Install", SystemErrorText(GetLastError()));
}

void InstallService(const WCHAR* serviceName, const WCHAR* displayName, const VUnicodeString& configurationName)
{
    VUnicodeString arguments;
    arguments.Format(u"-service \"%1\" -display \"%2\"", serviceName, displayName);
    if (!configurationName.IsEmpty())
        arguments += VUnicodeString(u" -config \"") + configurationName + VUnicodeString(u"\"");
    if (lstrcmpiW(GetProductName(), u"Dravik") != 0)
        arguments += VUnicodeString(u" --product \"") + VUnicodeString(GetProductName()) + VUnicodeString(u"\"");
    ServiceInstaller installer;
    if (installer.Install(serviceName, displayName, arguments))
    {
        LogTopic(2, MSG_SERVER_SERVICE_INSTALLED, displayName);
        RecordInstallFolder();
        WritePamServiceFile();
    }
    else
        LogTopic(kErrorTopic, MSG_SERVER_OPERATION_FAILED, u"Install", SystemErrorText(GetLastError()));
}

void RemoveService(const WCHAR* serviceName, const WCHAR* displayName)
{
    ServiceInstaller installer;
    if (installer.Remove(serviceName))
        LogTopic(2, MSG_SERVER_SERVICE_REMOVED, displayName);
    else
        LogTopic(kErrorTopic, MSG_SERVER_OPERATION_FAILED, u"Remove", SystemErrorText(GetLastError()));
}

// Raised to the hard limit when the program starts: every connection holds a descriptor.
unsigned long g_openFileLimit = 0;

VUnicodeString OpenFileLimitText()
{
    VUnicodeString text;
    text.Format(u"%1!lu!", g_openFileLimit);
    return text;
}

DWORD PrintVersion()
{
    VUnicodeString version;
    FormatProductVersion(version);
    LogTopic(2, MSG_SERVER_VERSION, u"Dravik", version);
    // WireCore is linked into the program itself, so its module's file name would name the program.
    LogTopic(2, MSG_SERVER_COMPONENT_VERSION, u"WireCore", SSH2::GetVersion());
    LogTopic(2, MSG_SERVER_OPEN_FILE_LIMIT, OpenFileLimitText());
    LoadPlugins(PluginMode::Version);
    return 0;
}

int g_signalPipe[2] = {-1, -1};

// What the handler hands to the thread: the signal and the process that sent it (0 for the kernel or a terminal).
struct ConsoleSignal
{
    int number;
    pid_t sender;
};

void OnConsoleSignal(int number, siginfo_t* info, void*)
{
    const ConsoleSignal signalled {number, info != nullptr ? info->si_pid : 0};
    if (write(g_signalPipe[1], &signalled, sizeof signalled) < 0)
    {
        // Nothing more can be done in a signal handler; one signal already waiting is enough.
    }
}

// Which of two ends the program: the signal thread, which stops the service and ends the process with quick_exit
// while it holds the lock, or the main thread once the console loop has returned, which then takes the program
// apart. The one that comes second does nothing: the service has stopped by then.
std::mutex g_endLock;
bool g_consoleLoopEnded = false;

// Ctrl+C, SIGTERM (to the process or its whole group) or SIGHUP (a terminal hang-up among them) at the console
// emulator does what "exit" does: the service stops cleanly first, and the log says which signal came from which
// process. SIGTERM always stops it. The handler only wakes a thread of its own, whichever thread the signal
// interrupted. A console whose reader has gone (a pipe) fails the write instead of ending the process.
void HandleConsoleSignals(VServiceControlManagerEmulator* emulator)
{
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(g_signalPipe, O_CLOEXEC) != 0)
        return;
    struct sigaction action {};
    action.sa_sigaction = OnConsoleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
    {
        // What the starter chose to ignore stays ignored: SIGHUP under nohup, SIGINT for a script's job in the
        // background.
        struct sigaction was {};
        if (number != SIGTERM && sigaction(number, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
    std::thread([emulator] {
        ConsoleSignal signalled {};
        ssize_t got;
        while ((got = read(g_signalPipe[0], &signalled, sizeof signalled)) < 0 && errno == EINTR)
        {
        }
        std::unique_lock<std::mutex> ending(g_endLock);
        if (g_consoleLoopEnded)
            return;
        const bool stopped = emulator->ExitForGood([&] {
            if (got == static_cast<ssize_t>(sizeof signalled))
            {
                VReportMessageParams message(MSG_SERVER_STOP_SIGNALLED);
                const char* name = sigabbrev_np(signalled.number);
                message.AddString(Utf8ToUtf16(std::string("SIG") + (name != nullptr ? name : "?")).c_str());
                message.AddFormatted(u"%1!d!", static_cast<int>(signalled.sender));
                LogServerMessage(kWarningTopic, message);
            }
            else
            {
                // Only a descriptor closed by mistake ends the pipe: stopping is what is left to do.
                VReportMessageParams message(MSG_SERVER_SIGNAL_PIPE_LOST);
                LogServerMessage(kErrorTopic, message);
            }
        });
        std::quick_exit(stopped ? 0 : EXIT_FAILURE);
    }).detach();
}

// From now on a signal leaves the program to the main thread, which takes it apart.
void EndConsoleSignals()
{
    std::lock_guard<std::mutex> ending(g_endLock);
    g_consoleLoopEnded = true;
}

DWORD RunService(bool emulate, ServiceCommandLine& record)
{
    VReportMessageParams winsockError;
    if (!StartWinsock(winsockError))
    {
        VReportMessageParams message(MSG_SERVER_WINSOCK_FAILED);
        message.AddString(winsockError.GetTextOneLine());
        LogServerMessage(kErrorTopic, message);
        return MSG_SERVER_WINSOCK_FAILED;
    }
    g_server = new DravikServerWin32(GetServiceName(), GetServiceDisplayName());
    CorvaneConfigRef config(g_server->GetConfiguration());

    auto* fallback = new VEventLogDestination(GetEventSourceName());
    VW3CFileDestination* logFile =
        config->m_useW3cLogging.GetValue()
            ? new VW3CFileDestination(fallback, GetServiceName(), g_server)
            : static_cast<VW3CFileDestination*>(new VFileDestination(fallback, g_server));
    g_server->SetLogFileDestination(logFile);
    const VUnicodeString& folder = config->m_logFolder.GetValue();
    DWORD warning = 0;
    DWORD failure = 0;
    VSecurityDescriptor logSecurity;
    BuildOwnerOnlyFileSecurity(logSecurity);
    if (!VCreateDirectoryTree(folder, &logSecurity))
    {
        failure = GetLastError();
        warning = MSG_SERVER_LOG_FOLDER_FAILED;
    }
    else if (!logFile->SetLogFolder(folder) || !logFile->OpenCurrentFile())
    {
        failure = GetLastError();
        warning = MSG_SERVER_LOG_FILE_FAILED;
    }
    // The server's threads log as they serve; the file is written behind them.
    logFile->StartWriteBehind();
    g_router.AddDestination(logFile);
    ApplyServerLogTopics();
    LogTopic(2, MSG_SERVER_OPEN_FILE_LIMIT, OpenFileLimitText());
    if (warning != 0)
    {
        VReportMessageParams message(warning);
        message.AddString(folder);
        message.AddString(SystemErrorText(failure));
        message.AddString(GetServiceName());
        LogServerMessage(1, message);
    }

    VServiceControlManagerInterface* binding = nullptr;
    if (emulate)
    {
        auto* emulator = new VServiceControlManagerEmulator(g_server);
        binding = emulator;
        g_server->SetManager(binding);
        HandleConsoleSignals(emulator);
        if (record.startAtOnce)
            emulator->Execute(u"start");
    }
    else
    {
        binding = new VServiceControlManager(g_server);
        g_server->SetManager(binding);
    }
    binding->Run();
    if (emulate)
    {
        EndConsoleSignals();
        // A service whose thread did not end in time (the emulator has said so) still uses what the rest takes
        // apart: the program ends as it is, its log written.
        if (static_cast<VServiceControlManagerEmulator*>(binding)->ServiceThreadRuns())
            std::quick_exit(EXIT_FAILURE);
    }
    // A program whose service could not start (and did not start again) ends as having failed.
    const DWORD result = g_server->LastStartFailed() ? static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR) : 0;
    delete binding;
    g_router.RemoveAllDestinations();
    delete logFile;
    delete fallback;
    config.Reset();
    g_server->Release();
    g_server = nullptr;
    return result;
}

DWORD RunServiceHost(int argc, WCHAR** argv)
{
    ServiceCommandLine record(argv[0], GetServiceName());
    if (!ParseServiceCommandLine(record, argc, argv))
    {
        VConsoleDestination console;
        console.AddTopic(0, u"err ");
        g_router.AddDestination(&console);
        LogServerMessage(kErrorTopic, record.error);
        g_router.RemoveAllDestinations();
        return MSG_SERVER_BAD_COMMAND_LINE;
    }
    if (!record.configurationName.IsEmpty())
        SetConfigurationKeyPath(record.configurationName);
    // The console emulator can be told to start the service before its first prompt (the run command does).
    const char* startAtOnce = std::getenv("DRAVIK_START_AT_ONCE");
    record.startAtOnce = startAtOnce != nullptr && startAtOnce[0] == '1';
    g_storeFactory = new VRegistryStoreFactory(HKEY_LOCAL_MACHINE, GetProductRegistryPath(GetProductName()));
    g_storeFactory->SetSecurityAttributes(GetConfigurationKeySecurityAttributes());

    DWORD result = 0;
    if (record.mode == ServiceMode::Service)
    {
        VEventLogDestination eventLog(GetEventSourceName());
        eventLog.AddTopic(0, u"err ");
        g_router.AddDestination(&eventLog);
        result = RunService(false, record);
        g_router.RemoveAllDestinations();
    }
    else if (record.mode == ServiceMode::Emulate)
    {
        VEmulatorDestination emulator;
        emulator.AddTopic(0, u"err ");
        // The server's threads log as they serve; the console is written behind them.
        emulator.StartWriteBehind();
        g_router.AddDestination(&emulator);
        result = RunService(true, record);
        g_router.RemoveAllDestinations();
    }
    else
    {
        VConsoleDestination console;
        console.AddTopic(0, u"err ");
        console.AddTopic(1, u"warn");
        console.AddTopic(2, u"info");
        g_router.AddDestination(&console);
        if (record.mode == ServiceMode::Install)
            InstallService(GetServiceName(), GetServiceDisplayName(), record.configurationName);
        else if (record.mode == ServiceMode::Remove)
            RemoveService(GetServiceName(), GetServiceDisplayName());
        else
            PrintVersion();
        g_router.RemoveAllDestinations();
    }
    delete g_storeFactory;
    g_storeFactory = nullptr;
    return result;
}

bool CrashDumpChildCheck(int argc, WCHAR** argv)
{
    const VUnicodeString folder = VGetModuleDirectory();
    VReportMessageParams report;
    if (!WriteCrashDumpFromArguments(argc, argv, folder, report))
    {
        InstallCrashDumpHandler();
        return false;
    }
    VEventLogDestination eventLog(GetEventSourceName());
    eventLog.AddTopic(0, u"err ");
    if (report.GetMessageId() == 0x61040071)
        report.SetMessageId(MSG_SERVER_CRASHED);
    VLogEvent event;
    event.SetTopic(0);
    event.SetMessage(report);
    eventLog.LogEvent(&event);
    return true;
}
}

int DravikMain(int argc, WCHAR** argv)
{
    Platform::ShareOneHeapArena();
    if (CrashDumpChildCheck(argc, argv))
        return 0;
    g_openFileLimit = Platform::RaiseOpenHandleLimit();
    SetServiceName(u"DravikSSH2");
    SetServiceDisplayName(u"Felmora Software Dravik SSH2/SFTP");
    SetEventSourceName(u"DravikSSH2");
    return RunServiceHost(argc, argv) == 0 ? 0 : 255;
}

// The program's hooks for the libraries.
VReportMessageRouter* GetReportMessageRouter()
{
    return &g_router;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return g_storeFactory;
}

IHostnameResolver* GetHostnameResolver()
{
    IDravik* server = GetDravik();
    return server != nullptr ? server->GetHostnameResolver() : nullptr;
}

ITimerQueue* GetProcessTimerQueue()
{
    IDravik* server = GetDravik();
    return server != nullptr ? server->GetTimerQueue() : nullptr;
}

ISocket* CreateCompletionPortSocket()
{
    IServerWin32* server = GetServerWin32();
    return server != nullptr ? new VCompletionPortSocket(server->GetIoCompletionPort()) : nullptr;
}

IThread* CreateThreadObject()
{
    return new VThread;
}
