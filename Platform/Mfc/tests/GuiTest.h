#pragma once
// Shared by the GUI tests: the application object of the test process, and a way to act on a modal dialog from
// inside its own event loop.

#include "Mfc/CWinApp.h"
#include "Mfc/DialogTemplate.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <QWidget>

#include <functional>

// Qt's application must end before the program's statics do (ended later, its platform may use what is already
// gone): a test environment ends it when the test run ends.
class TestApplicationEnd final : public ::testing::Environment
{
public:
    explicit TestApplicationEnd(CWinApp* application) : m_application(application) {}
    void TearDown() override { delete m_application; }

private:
    CWinApp* m_application;
};

inline CWinApp& TestApplication()
{
    static CWinApp* application = [] {
        auto* made = new CWinApp(u"Dravik Test");
        ::testing::AddGlobalTestEnvironment(new TestApplicationEnd(made));
        return made;
    }();
    return *application;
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
