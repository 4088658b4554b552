#pragma once
// Shared by the GUI tests: the application object of the test process, and a way to act on a modal dialog from
// inside its own event loop.

#include "Mfc/CWinApp.h"
#include "Mfc/DialogTemplate.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <QWidget>

#include <atomic>
#include <functional>

// The steps WhenRunning scheduled, and those that ran. A step that never ran holds checks that were never made:
// the event loop it waited for (a modal dialog's) never ran.
struct ScheduledSteps
{
    std::atomic<int> scheduled {0};
    std::atomic<int> ran {0};
};

inline ScheduledSteps& TheScheduledSteps()
{
    static ScheduledSteps steps;
    return steps;
}

// Qt's application must end before the program's statics do (ended later, its platform may use what is already
// gone): a test environment ends it when the test run ends. Each GUI test runs in a process of its own, so the
// end of the run is the end of the test: a step that did not run by then fails it.
class TestApplicationEnd final : public ::testing::Environment
{
public:
    explicit TestApplicationEnd(CWinApp* application) : m_application(application) {}
    void TearDown() override
    {
        const ScheduledSteps& steps = TheScheduledSteps();
        EXPECT_EQ(steps.ran.load(), steps.scheduled.load())
            << "steps scheduled on the event loop did not run: the checks in them were never made";
        delete m_application;
    }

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

// Runs the step once the event loop that the caller is about to enter (a modal dialog's) is running. A step that
// stops on a failed assertion leaves its dialog open, and the dialog's loop would wait for a close that never comes:
// the step then ends every running event loop, so that the test fails at once rather than at the run's time limit.
inline void WhenRunning(std::function<void()> step)
{
    TestApplication();
    ++TheScheduledSteps().scheduled;
    QTimer::singleShot(0, [step = std::move(step)] {
        ++TheScheduledSteps().ran;
        step();
        if (::testing::Test::HasFatalFailure())
            QCoreApplication::exit(1);
    });
}

template <typename T>
T* Control(QWidget* window, int id)
{
    return qobject_cast<T*>(FindDlgItem(window, id));
}
