#include "ServerControlPanelApp.h"

#include "ControlPanelDialog.h"
#include "DravikPanelMessages.h"
#include "WindowHostnameResolver.h"

#include "Config/CorvaneConfig.h"
#include "Core/VPath.h"
#include "Core/VPolicyValues.h"
#include "Core/VRegistryStore.h"
#include "IO/CrashDump.h"
#include "IO/ProcessHooks.h"
#include "IO/ProductInfo.h"
#include "IO/VIpcLock.h"
#include "IO/VReportMessageParams.h"
#include "IO/VThreadPool.h"
#include "IO/WinsockStartup.h"
#include "Mfc/CWinApp.h"
#include "Mfc/MessageBox.h"
#include "Mfc/WindowRaise.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/VMessageBox.h"
#include "SSH2/RemoteRegistryStore.h"
#include "SSH2/WireClient.h"
#include "SSH2/WireCore.h"
#include "Server/ServiceFileSecurity.h"
#include "Server/ServiceNames.h"
#include "Win32/Registry.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace
{
// Every control panel of the machine takes this lock while it starts, so a second one finds the first's window.
constexpr const WCHAR* kSingleInstanceLockName = u"{8C4E2F1A-7D3B-4A96-B1E5-2F9C6D0A8E47}";
// A panel on another machine's configuration may be run by any account, which can make only a lock of its own.
constexpr const WCHAR* kRemoteSingleInstanceLockName = u"Local\\{8C4E2F1A-7D3B-4A96-B1E5-2F9C6D0A8E47}";
constexpr const WCHAR* kRemoteConfigurationRoot = u"HKLM\\Software\\Felmora\\Dravik";

PanelCommandLine g_options;
std::atomic<bool> g_dialogRunning {false};
std::unique_ptr<VProfileStoreFactory> g_storeFactory;
// Lookups are few and short: a second worker keeps one slow name server from holding up the next lookup.
constexpr DWORD kIoWorkers = 2;
VThreadPool* g_ioPool = nullptr;
std::once_flag g_ioPoolStarted;
VHostnameResolver* g_resolver = nullptr;

// The resolver of one run: made on the user-interface thread, which receives its answers; at the end of the run
// it goes, and the pool's workers stop.
class PanelIoServices
{
public:
    PanelIoServices() { g_resolver = new VHostnameResolver(GetPanelIoPool()); }
    ~PanelIoServices()
    {
        std::exchange(g_resolver, nullptr)->Release();
        GetPanelIoPool()->Stop(true);
    }
    PanelIoServices(const PanelIoServices&) = delete;
    PanelIoServices& operator=(const PanelIoServices&) = delete;
};

void Trace(const char* line)
{
    if (g_options.traceLevel >= 1)
        std::fprintf(stderr, "%s\n", line);
}

void ShowReport(VReportMessageParams& message)
{
    VMessageBox(&message, MB_OK);
}

// The outcome of the creation of the lock: false when this process must end.
bool FirstInstance(VIpcLock& lock)
{
    if (!lock.IsValid())
    {
        VReportMessageParams reason(lock.GetCreationError());
        VReportMessageParams failed(MSG_PANEL_MUTEX_FAILED);
        failed.AddString(reason.GetText());
        VMessageBox(&failed, MB_OK | MB_ICONERROR);
        return false;
    }
    // Another panel was started first: when its window has this product's caption it comes to the front.
    return !(lock.AlreadyExisted() && lock.AskToRaiseWindow(g_options.productName));
}

// Answers a later start's request while the main window is up: the window of that caption comes to the front.
bool RaiseWindowOfTitle(const std::u16string& title)
{
    return g_dialogRunning && title == std::u16string(static_cast<const WCHAR*>(g_options.productName)) &&
           RaiseTopLevelWindow(title);
}

// Whether the configuration's key can be written; when it cannot, the user is told that the account lacks the
// privileges.
bool ConfigurationIsWritable(VProfileKey& key)
{
    if (key.GetError()->GetMessageId() == 0 && key.IsWritable())
        return true;
    ShowMessageBox(nullptr, u"You have insufficient privileges to run this configuration utility", VGetAppName(),
                   MB_OK);
    return false;
}
} // namespace

CorvaneConfig* LoadPanelConfiguration(VProfileKey& key)
{
    // Leaving the panel with Cancel writes nothing, also on a configuration that did not exist yet.
    auto* config = new CorvaneConfig(&key, false, true);
    config->Commit();
    // Problems of the file show when the User Database page uses it.
    if (IUserDatabase* database = config->m_userDatabaseFile.GetUserDatabaseNoAddRef())
    {
        VReportMessageParams ignored;
        database->Read(ignored);
    }
    return config;
}

bool CreatePanelStoreFactory(const PanelCommandLine& options, VReportMessageParams& error)
{
    if (options.remoteHost.GetLength() == 0)
    {
        auto local = std::make_unique<VRegistryStoreFactory>(HKEY_LOCAL_MACHINE,
                                                             GetProductRegistryPath(options.productName));
        // A configuration the panel makes is protected as the server protects its own.
        local->SetSecurityAttributes(GetConfigurationKeySecurityAttributes());
        g_storeFactory = std::move(local);
        return true;
    }
    // Another machine's configuration lies under the product's own root there, whatever this panel is called.
    auto remote = std::make_unique<SSH2::RemoteRegistryStoreFactory>(kRemoteConfigurationRoot);
    remote->SetServer(options.remoteHost);
    if (!remote->Start(&error))
        return false;
    g_storeFactory = std::move(remote);
    return true;
}

void ClosePanelStoreFactory()
{
    g_storeFactory.reset();
}

void EditConfiguration(VIpcLock* lock, const WCHAR* configurationName)
{
    VProfileStore store(GetPanelStoreFactory());
    VProfileKey key(store.GetRootKey(), configurationName);
    if (!ConfigurationIsWritable(key))
        return;
    Trace("Loading config information...");
    CorvaneConfigRef config(LoadPanelConfiguration(key));
    Trace("Launching dialog...");
    ControlPanelDialog dialog(config.Get(), lock, g_options.productName, configurationName);
    dialog.EnableCertificatePrompt();
    // The dialog is the program's main window while it runs, for whatever asks the thread for it.
    CWinApp* application = AfxGetApp();
    if (application != nullptr)
        application->m_pMainWnd = &dialog;
    g_dialogRunning = true;
    dialog.DoModal();
    g_dialogRunning = false;
    if (application != nullptr)
        application->m_pMainWnd = nullptr;
}

const PanelCommandLine& GetPanelOptions()
{
    return g_options;
}

VProfileStoreFactory* GetPanelStoreFactory()
{
    return g_storeFactory.get();
}

VThreadPool* GetPanelIoPool()
{
    std::call_once(g_ioPoolStarted, [] {
        g_ioPool = new VThreadPool(kIoWorkers);
        g_ioPool->Start();
    });
    return g_ioPool;
}

IHostnameResolver* GetPanelHostnameResolver()
{
    return g_resolver;
}

const WCHAR* GetProductServiceName()
{
    return GetServiceName();
}

int RunControlPanel(int argc, const WCHAR* const* argv)
{
    ParseCommandLine(argc, argv, g_options);
    // The server's own names serve the panel's checks of the service and its files.
    SetProductName(g_options.productName);
    SetServiceName(g_options.productServiceName);
    // The server's folder, which the default paths name, is read from the edited configuration's install values.
    SetConfigurationKeyPath(g_options.configurationName);
    CWinApp application(g_options.productName);
    VReportMessageParams dumpResult;
    if (WriteCrashDumpFromArguments(argc, const_cast<WCHAR**>(argv), VGetModuleDirectory(), dumpResult))
    {
        VMessageBox(&dumpResult, MB_OK);
        return static_cast<int>(dumpResult.GetMessageId());
    }
    InstallCrashDumpHandler(u"DravikPanel");
    const PanelIoServices ioServices;
    PanelKitInit(GetHostnameResolver, GetProfileStoreFactory);
    if (g_options.remoteHost.GetLength() == 0)
    {
        // An account that may not write the configuration is told so before the single-instance lock, which only
        // an administrator can make, would fail with a message that hides the reason.
        VReportMessageParams unused;
        CreatePanelStoreFactory(g_options, unused);
        VProfileStore store;
        if (!ConfigurationIsWritable(store.GetRootKey()))
            return 0;
    }
    VIpcLock lock(g_options.remoteHost.GetLength() == 0 ? kSingleInstanceLockName : kRemoteSingleInstanceLockName);
    lock.Lock();
    if (!FirstInstance(lock))
    {
        Trace("FirstInstance() return false; exiting.");
        return 0;
    }
    const VRaiseWindowServer raiseServer(lock, RaiseWindowOfTitle);
    Trace("Initializing winsock...");
    VReportMessageParams error;
    if (!StartWinsock(error))
    {
        ShowReport(error);
        return 0;
    }
    if (!SSH2::Init(IsFipsModeEnabled(), &error))
    {
        ShowReport(error);
        return 0;
    }
    // The key tools keep their own dialogs and messages.
    SSH2::ClientUiInit(nullptr, nullptr, nullptr, nullptr);
    // The local store was made before the lock; another machine's is reached only now that sockets and the SSH
    // library are up.
    if (g_storeFactory != nullptr || CreatePanelStoreFactory(g_options, error))
        EditConfiguration(&lock, g_options.configurationName);
    else
        ShowReport(error);
    Trace("Tear down config...");
    ClosePanelStoreFactory();
    SSH2::CleanupForUnload();
    return 0;
}
