#include "ServerControlPanelApp.h"

#include "IO/IReportMessageParams.h"
#include "IO/ProcessHooks.h"
#include "IO/VCompletionPortSocket.h"
#include "IO/VLogEvent.h"
#include "IO/VReportMessageRouter.h"
#include "Mfc/MessageBox.h"
#include "PanelKit/VMessageBox.h"
#include "PanelKit/WindowThreadWork.h"

#include <QApplication>
#include <QThread>

#include <string>

namespace
{
// What the libraries report reaches the administrator as a message box, shown by the user-interface thread.
class PanelReportRouter : public VReportMessageRouter
{
public:
    void ReportMessage(IReportMessageParams* message) override { Show(message); }
    void LogEvent(ILogEvent* event) override { Show(event->GetMessage()); }

private:
    static void Show(IReportMessageParams* message)
    {
        if (message == nullptr)
            return;
        const std::u16string text = message->GetText();
        auto show = [&text] { ShowMessageBox(nullptr, text.c_str(), VGetAppName(), MB_OK); };
        if (QThread::currentThread() == qApp->thread())
            show();
        else
            QMetaObject::invokeMethod(qApp, show, Qt::BlockingQueuedConnection);
    }
};

PanelReportRouter g_router;
} // namespace

// The program's hooks for the libraries: reports reach the user as message boxes; sockets and lookups run on the
// panel's I/O pool, and the resolver's answers come back to the user-interface thread.
VReportMessageRouter* GetReportMessageRouter()
{
    return &g_router;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return GetPanelStoreFactory();
}

IThread* CreateThreadObject()
{
    return new VMfcThread;
}

ISocket* CreateCompletionPortSocket()
{
    return new VCompletionPortSocket(GetPanelIoPool()->GetCompletionPort());
}

IHostnameResolver* GetHostnameResolver()
{
    return GetPanelHostnameResolver();
}

ITimerQueue* GetProcessTimerQueue()
{
    return nullptr;
}
