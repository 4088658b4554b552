#include "MonitorProgram.h"

#include "DravikMonitor.h"
#include "DravikMonitorMessages.h"
#include "WmiSessionQuery.h"

#include "Core/VPath.h"
#include "IO/CrashDump.h"
#include "IO/VIpcLock.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CWinApp.h"
#include "Mfc/MessageBox.h"
#include "Mfc/WindowRaise.h"
#include "PanelKit/VMessageBox.h"

#include <QApplication>

namespace
{
// Whether this start is the one to go on: false when another monitor runs and its window came to the front, or
// when the lock cannot be made (said in a message box).
bool FirstInstance(const VIpcLock& lock)
{
    if (!lock.IsValid())
    {
        VReportMessageParams failed(MSG_MONITOR_MUTEX_FAILED);
        failed.AddString(VReportMessageParams(lock.GetCreationError()).GetTextOneLine());
        VMessageBox(&failed, MB_OK | MB_ICONHAND);
        return false;
    }
    return !(lock.AlreadyExisted() && lock.AskToRaiseWindow(kMonitorName));
}
}

int RunDravikMonitor(int argc, WCHAR** argv)
{
    VReportMessageParams error;
    const HRESULT com = InitializeSessionCom(error);
    CWinApp application(kMonitorName);
    QApplication::setApplicationName(QString::fromUtf16(kMonitorName));
    if (FAILED(com))
    {
        VMessageBox(&error, MB_OK);
        return static_cast<int>(com);
    }

    VIpcLock lock(kMonitorLockName);
    lock.Lock();
    if (!FirstInstance(lock))
        return 0;
    // Later monitors ask this one to come to the front; they wait for the lock until it answers.
    const VRaiseWindowServer raiseServer(lock, RaiseTopLevelWindow);
    lock.Unlock();

    VReportMessageParams dumpResult;
    if (WriteCrashDumpFromArguments(argc, argv, VGetModuleDirectory(), dumpResult))
    {
        VMessageBox(&dumpResult, MB_OK);
        return static_cast<int>(dumpResult.GetMessageId());
    }
    InstallCrashDumpHandler(kMonitorName);

    IWbemServices* services = nullptr;
    const HRESULT connected = ConnectToSessionNamespace(&services, error);
    if (FAILED(connected))
    {
        VMessageBox(&error, MB_OK);
        return static_cast<int>(connected);
    }
    int exitCode = 0;
    {
        DravikMonitor window(services);
        window.show();
        exitCode = application.Run();
    }
    services->Release();
    return exitCode;
}
