/*
 * Raises and activates the first visible top-level window whose title matches exactly, and reports
 * whether there was one. A call on the application's thread does this directly; other threads
 * queue it there and wait for the answer.
 */
#include "Mfc/WindowRaise.h"

#include <QApplication>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <future>
#include <memory>

namespace
{
constexpr auto kLongestWait = std::chrono::seconds(5);

bool RaiseOnThisThread(const QString& title)
{
    for (QWidget* window : QApplication::topLevelWidgets())
    {
        if (!window->isVisible() || window->windowTitle() != title)
            continue;
        if (window->isMinimized())
            window->showNormal();
        window->raise();
        window->activateWindow();
        return true;
    }
    return false;
}
}

bool RaiseTopLevelWindow(const std::u16string& title)
{
    const QString caption = QString::fromStdU16String(title);
    if (QThread::currentThread() == qApp->thread())
        return RaiseOnThisThread(caption);
    // Shared with the queued call, which may run after the caller has stopped waiting and left
    // this function.
    auto raised = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = raised->get_future();
    QMetaObject::invokeMethod(qApp, [raised, caption] { raised->set_value(RaiseOnThisThread(caption)); },
                              Qt::QueuedConnection);
    // False can also mean that the wait ran out; the queued call still raises the window later.
    return answer.wait_for(kLongestWait) == std::future_status::ready && answer.get();
}
