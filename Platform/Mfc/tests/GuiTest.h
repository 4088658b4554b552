#pragma once
// Shared by the GUI tests: the application object of the test process, and a way to act on a modal dialog from
// inside its own event loop.

#include "Mfc/CWinApp.h"
#include "Mfc/DialogTemplate.h"

#include <QTimer>
#include <QWidget>

#include <functional>

inline CWinApp& TestApplication()
{
    static CWinApp application(u"Dravik Test");
    return application;
}

// Runs the step once the event loop that the caller is about to enter (a modal dialog's) is running.
inline void WhenRunning(std::function<void()> step)
{
    TestApplication();
    QTimer::singleShot(0, std::move(step));
}

template <typename T>
T* Control(QWidget* window, int id)
{
    return qobject_cast<T*>(FindDlgItem(window, id));
}
