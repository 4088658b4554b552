// The monitor against the real server: its rows follow OpenSSH and paramiko connections and their traffic, Ctrl+K
// answered Yes disconnects the selected clients (also when one of them ends while the question is open), and a
// second monitor program brings the first one forward.
#include "DravikMonitor.h"
#include "GuiTest.h"
#include "HostileControlPipe.h"
#include "MonitorProgram.h"
#include "UserActivityView.h"
#include "WaitUntil.h"
#include "WhoFixture.h"

#include "Mfc/MessageBox.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// Whether a counter column shows a speed above 0.
bool ShowsSpeed(const QTreeWidgetItem* row, int column)
{
    return row->text(column).contains(u'(') && !row->text(column).endsWith(QStringLiteral("(0 bytes/s)"));
}

class MonitorInterop : public ConnectionToolsInterop
{
protected:
    void SetUp() override
    {
        ConnectionToolsInterop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        TestApplication();
        AfxSetAppName(kMonitorName);
        VReportMessageParams error;
        ASSERT_EQ(InitializeSessionCom(error), S_OK);
        ASSERT_EQ(ConnectToSessionNamespace(&m_services, error), S_OK);
    }

    void TearDown() override
    {
        m_window.reset();
        if (m_services != nullptr)
            m_services->Release();
        SetMessageBoxAnswerer(nullptr);
        ConnectionToolsInterop::TearDown();
    }

    UserActivityView& OpenMonitor()
    {
        m_window = std::make_unique<DravikMonitor>(m_services);
        m_window->show();
        return *m_window->View();
    }

    // Runs the event loop (the view's own refresh timer among it) until the condition holds.
    static bool LoopUntil(const std::function<bool()>& condition, int milliseconds = 30000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QTest::qWait(50);
        }
        return true;
    }

    // The row of the test account's session, or null.
    QTreeWidgetItem* AccountRow(UserActivityView& view, int skip = 0) const
    {
        const QString suffix = QString::fromStdString("\\" + Account().Name());
        for (int i = 0; i < view.topLevelItemCount(); ++i)
            if (view.topLevelItem(i)->text(ColumnUserName).endsWith(suffix) && skip-- == 0)
                return view.topLevelItem(i);
        return nullptr;
    }

    // The test account's sessions as the server reports them now, without a turn of the event loop.
    size_t AccountSessions() const
    {
        WmiSessionQuery query(m_services);
        size_t count = 0;
        WmiSessionInfo session;
        const std::string suffix = "\\" + Account().Name();
        if (!query.Execute())
            return 0;
        while (query.Next(session))
        {
            const std::string user = Utf16ToUtf8(static_cast<const WCHAR*>(session.UserName));
            count += user.size() > suffix.size() && user.compare(user.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        return count;
    }

    // A row of the test account but another session whose received counter shows a speed above 0, or null.
    UserActivityItem* BusyRow(UserActivityView& view, LONG otherThan) const
    {
        for (int skip = 0; QTreeWidgetItem* row = AccountRow(view, skip); ++skip)
        {
            auto* session = static_cast<UserActivityItem*>(row);
            if (session->SessionNumber() != otherThan && ShowsSpeed(row, ColumnBytesReceived))
                return session;
        }
        return nullptr;
    }

    IWbemServices* m_services = nullptr;
    std::unique_ptr<DravikMonitor> m_window;
};

std::string Rows(const QTreeWidget& view)
{
    std::string rows;
    for (int i = 0; i < view.topLevelItemCount(); ++i)
        rows += view.topLevelItem(i)->text(0).toStdString() + " | " +
                view.topLevelItem(i)->text(ColumnBytesReceived).toStdString() + " | " +
                view.topLevelItem(i)->text(ColumnAverage).toStdString() + "\n";
    return rows;
}

std::string Text(const QTreeWidgetItem* row, int column)
{
    return row->text(column).toStdString();
}

}

TEST_F(MonitorInterop, RowsFollowTheConnectionsAndTheirTraffic)
{
    UserActivityView& view = OpenMonitor();
    // The window opens with every column in sight.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    EXPECT_LE(view.header()->length(), view.viewport()->width());
    const pid_t held = StartHeldSsh();
    // The row comes with the logon; its protocol with the session channel the client opens after it.
    ASSERT_TRUE(LoopUntil([&] {
        const QTreeWidgetItem* shown = AccountRow(view);
        return shown != nullptr && !shown->text(ColumnProtocol).isEmpty();
    })) << Rows(view);
    const QTreeWidgetItem* row = AccountRow(view);
    EXPECT_EQ(Text(row, ColumnAddress), "127.0.0.1");
    EXPECT_TRUE(row->text(ColumnLoginTime).contains(QRegularExpression(R"(^[A-Z][a-z]{2} \d\d \d\d:\d\d  $)")))
        << Text(row, ColumnLoginTime);
    EXPECT_TRUE(row->text(ColumnBytesSent).endsWith(QStringLiteral("/s)"))) << Text(row, ColumnBytesSent);
    // The held client may still exchange a few bytes: the busy row is told apart by its session.
    const LONG heldNumber = static_cast<const UserActivityItem*>(row)->SessionNumber();

    // A paramiko connection that sends for a few seconds: a second row whose received counter and speed move.
    CommandResult sent;
    std::thread sender([&] {
        sent = Paramiko("import time\n"
                 "channel = client.get_transport().open_session()\n"
                 "channel.exec_command('cat')\n"
                 "for _ in range(100):\n"
                 "    channel.sendall(b'x' * 65536)\n"
                 "    echoed = 0\n"
                 "    while echoed < 65536:\n"
                 "        echoed += len(channel.recv(65536))\n"
                 "    time.sleep(0.1)\n"
                 "channel.shutdown_write()\n"
                 "channel.recv_exit_status()\n");
    });
    // The sending connection's row: its received counter shows a speed, its average fills, and its counter moves.
    UserActivityItem* busy = nullptr;
    EXPECT_TRUE(LoopUntil([&] {
        busy = BusyRow(view, heldNumber);
        return busy != nullptr && !busy->text(ColumnAverage).isEmpty();
    })) << Rows(view);
    if (busy != nullptr)
    {
        const LONG number = busy->SessionNumber();
        const QString before = busy->text(ColumnBytesReceived);
        EXPECT_TRUE(LoopUntil([&] {
            busy = BusyRow(view, heldNumber);
            return busy != nullptr && busy->SessionNumber() == number && busy->text(ColumnBytesReceived) != before;
        })) << Rows(view);
    }
    sender.join();
    EXPECT_EQ(sent.status, 0) << sent.output;
    // The ended connection's row goes; the held one stays.
    EXPECT_TRUE(LoopUntil([&] { return AccountRow(view, 1) == nullptr; })) << Rows(view);
    EXPECT_NE(AccountRow(view), nullptr);
    EXPECT_FALSE(EndsWithin(held, 100));
}

TEST_F(MonitorInterop, CtrlKAnsweredYesDisconnectsTheSelectedClient)
{
    UserActivityView& view = OpenMonitor();
    const pid_t client = StartHeldSsh();
    ASSERT_TRUE(LoopUntil([&] { return AccountRow(view) != nullptr; }));
    std::vector<MessageBoxRequest> asked;
    int answer = IDNO;
    SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
        asked.push_back(request);
        return answer;
    });
    m_window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));

    AccountRow(view)->setSelected(true);
    QTest::keyClick(&view, Qt::Key_K, Qt::ControlModifier);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(asked[0].text), "Do you really want to kill the selected session(s)?");
    EXPECT_EQ(asked[0].type, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(Utf16ToUtf8(asked[0].caption), "Dravik Monitor");
    EXPECT_NE(AccountRow(view), nullptr) << "No keeps the row";
    EXPECT_FALSE(EndsWithin(client, 1000));

    answer = IDYES;
    AccountRow(view)->setSelected(true);
    QTest::keyClick(&view, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(asked.size(), 2u) << "the disconnection succeeded without a further message";
    EXPECT_EQ(AccountRow(view), nullptr);
    EXPECT_TRUE(EndsWithin(client, 10000));
    QTest::qWait(2500);
    EXPECT_EQ(AccountRow(view), nullptr) << "the session does not come back";
}

TEST_F(MonitorInterop, ASecondMonitorBringsTheFirstForwardAndEnds)
{
    auto start = [] {
        const pid_t child = fork();
        if (child == 0)
        {
            execl(MONITOR_PROGRAM, MONITOR_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    };
    const pid_t first = start();
    // The first monitor is up once its lock exists; a second one then waits for its window.
    ASSERT_TRUE(WaitUntil([] {
        const HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, kMonitorLockName);
        if (lock == nullptr)
            return false;
        CloseHandle(lock);
        return true;
    }));
    const pid_t second = start();
    int status = -1;
    const bool ended = WaitUntil([&] { return waitpid(second, &status, WNOHANG) == second; }, 30000);
    if (!ended)
    {
        kill(second, SIGKILL);
        waitpid(second, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the second monitor opened a window of its own";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first monitor runs on";
    kill(first, SIGTERM);
    waitpid(first, nullptr, 0);
}

TEST_F(MonitorInterop, AKilledRowWhoseSessionEndedMeanwhileGoesWithoutAMessage)
{
    UserActivityView& view = OpenMonitor();
    const pid_t client = StartHeldSsh();
    ASSERT_TRUE(LoopUntil([&] { return AccountRow(view) != nullptr; }));
    // The client goes while the view is not refreshed: its row stays until the kill.
    kill(client, SIGKILL);
    ASSERT_TRUE(EndsWithin(client, 10000));
    ASSERT_TRUE(WaitUntil([&] { return AccountSessions() == 0; }));
    ASSERT_NE(AccountRow(view), nullptr);
    std::vector<MessageBoxRequest> asked;
    SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
        asked.push_back(request);
        return IDYES;
    });
    AccountRow(view)->setSelected(true);
    view.OnKill();
    EXPECT_EQ(asked.size(), 1u) << "only the question: the server's \"no such session\" is no failure";
    EXPECT_EQ(AccountRow(view), nullptr);
}

TEST_F(MonitorInterop, ASessionThatEndsWhileTheQuestionIsOpenIsSkippedAndTheOthersAreKilled)
{
    UserActivityView& view = OpenMonitor();
    const auto rowOf = [&](LONG number) -> QTreeWidgetItem* {
        for (int skip = 0; QTreeWidgetItem* row = AccountRow(view, skip); ++skip)
            if (static_cast<UserActivityItem*>(row)->SessionNumber() == number)
                return row;
        return nullptr;
    };
    const pid_t ending = StartHeldSsh();
    ASSERT_TRUE(LoopUntil([&] { return AccountRow(view) != nullptr; }));
    const LONG endingNumber = static_cast<UserActivityItem*>(AccountRow(view))->SessionNumber();
    const pid_t staying = StartHeldSsh();
    ASSERT_TRUE(LoopUntil([&] { return AccountRow(view, 1) != nullptr; })) << Rows(view);
    QTreeWidgetItem* other = AccountRow(view, 0);
    if (static_cast<UserActivityItem*>(other)->SessionNumber() == endingNumber)
        other = AccountRow(view, 1);
    const LONG stayingNumber = static_cast<UserActivityItem*>(other)->SessionNumber();
    rowOf(endingNumber)->setSelected(true);
    rowOf(stayingNumber)->setSelected(true);

    // The real question box, answered from inside its own event loop: one client goes while it is open, the view's
    // refresh takes that row away, and only then is Yes pressed.
    enum class Step { WaitingForTheQuestion, WaitingForTheRowToGo, Answered } step = Step::WaitingForTheQuestion;
    int questions = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        if (step == Step::WaitingForTheQuestion)
        {
            ++questions;
            EXPECT_EQ(box->text().toStdString(), "Do you really want to kill the selected session(s)?");
            kill(ending, SIGKILL);
            step = Step::WaitingForTheRowToGo;
        }
        else if (step == Step::WaitingForTheRowToGo &&
                 (rowOf(endingNumber) == nullptr || std::chrono::steady_clock::now() > deadline))
        {
            EXPECT_EQ(rowOf(endingNumber), nullptr) << "the refresh did not run while the question was open";
            for (QAbstractButton* button : box->buttons())
                if (box->buttonRole(button) == QMessageBox::YesRole)
                    button->click();
            step = Step::Answered;
        }
        else if (step == Step::Answered)
        {
            ADD_FAILURE() << "a further message: " << box->text().toStdString();
            box->close();
        }
    });
    driver.start(50);
    view.OnKill();
    driver.stop();
    EXPECT_EQ(step, Step::Answered) << "the question was never open";
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(rowOf(stayingNumber), nullptr);
    EXPECT_TRUE(EndsWithin(staying, 10000)) << "the session still selected was not disconnected";
    EXPECT_TRUE(EndsWithin(ending, 10000));
}

TEST_F(MonitorInterop, AServerThatNeverAnswersCostsEachPassItsTimeLimitAndTheWindowAnswersOnBetween)
{
    UserActivityView& view = OpenMonitor();
    StartHeldSsh();
    ASSERT_TRUE(LoopUntil([&] { return AccountRow(view) != nullptr; }));
    HostileServer silent(u"DravikSilent", HostileServer::Kind::Silent);
    ASSERT_TRUE(silent.Listening());
    // A server that never answers counts as not running once the time limit is over: the pass goes on to the
    // others, and the window handles its events again until the next pass.
    const auto started = std::chrono::steady_clock::now();
    view.Refresh();
    const auto pass = std::chrono::steady_clock::now() - started;
    EXPECT_GE(pass, std::chrono::seconds(4));
    EXPECT_LT(pass, std::chrono::seconds(12));
    EXPECT_NE(AccountRow(view), nullptr);
    int turns = 0;
    QTimer counter;
    QObject::connect(&counter, &QTimer::timeout, [&] { ++turns; });
    counter.start(100);
    EXPECT_TRUE(LoopUntil([&] { return turns >= 3; }, 20000));
    EXPECT_NE(AccountRow(view), nullptr);
}
