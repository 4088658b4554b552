/*
 * Lets a second instance of a program bring a window of the running one to the front. The instance
 * that holds the lock listens on a local socket whose path is derived from the lock name. The
 * other connects to the same path and sends a window title as one UTF-8 line. It gets back "1" if
 * a visible top-level window with that title was raised, else "0".
 */
#include "Mfc/InstanceWindow.h"

#include "Mfc/CString.h"
#include "Win32/Paths.h"

#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

namespace
{
// A title longer than any window's: a request that never ends its line is dropped there.
constexpr qint64 kLongestRequest = 4096;
// Applies to each wait separately, so a whole request can take longer than this.
constexpr int kAnswerMilliseconds = 5000;

// Both sides must get the same path from the same lock name. Characters that do not suit a file
// name become underscores: Local\App-1 gives Local_App-1.window. The folder is created here
// because the server cannot listen in one that does not exist.
QString SocketPath(LPCWSTR lockName)
{
    QString file;
    for (const QChar c : CStringW(lockName).ToQString())
        file += c.isLetterOrNumber() || c == u'{' || c == u'}' || c == u'-' ? c : QChar(u'_');
    const QString folder = QString::fromStdString(Platform::SystemRoot()) + QStringLiteral("/mutex");
    QDir().mkpath(folder);
    return folder + u'/' + file + QStringLiteral(".window");
}

bool RaiseOwnWindow(const QString& title)
{
    for (QWidget* window : QApplication::topLevelWidgets())
    {
        // Qt counts a minimized window as visible, so it passes this test and is restored below
        // before being raised.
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

// Runs once on connection and again whenever data arrives. An incomplete line stays in the
// socket's buffer until a later call finds its end.
void Answer(QLocalSocket* peer)
{
    if (!peer->canReadLine())
    {
        if (peer->bytesAvailable() > kLongestRequest)
            peer->abort();
        return;
    }
    const QString title = QString::fromUtf8(peer->readLine(kLongestRequest)).chopped(1);
    peer->write(RaiseOwnWindow(title) ? "1\n" : "0\n");
    peer->disconnectFromServer();
}
}

bool ServeInstanceWindows(LPCWSTR lockName)
{
    // Owned by the application object, so QApplication must exist before this call and the server
    // lives as long as it does.
    auto* server = new QLocalServer(qApp);
    // Only the same user may connect. The option takes effect when listen creates the socket, so
    // it is set first.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = SocketPath(lockName);
    // The caller holds the lock, so a socket left at the path belongs to an instance that has ended.
    QLocalServer::removeServer(path);
    if (!server->listen(path))
    {
        delete server;
        return false;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* peer = server->nextPendingConnection())
        {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] { Answer(peer); });
            // The request may have arrived before readyRead was connected, in which case no signal
            // would announce it.
            Answer(peer);
        }
    });
    return true;
}

// Blocks the caller without running an event loop. Returns false if no instance listens, if a wait
// times out, or if no window has the title.
bool RaiseInstanceWindow(LPCWSTR lockName, LPCWSTR title)
{
    QLocalSocket socket;
    socket.connectToServer(SocketPath(lockName));
    if (!socket.waitForConnected(kAnswerMilliseconds))
        return false;
    socket.write(CStringW(title).ToQString().toUtf8() + '\n');
    if (!socket.waitForBytesWritten(kAnswerMilliseconds))
        return false;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(kAnswerMilliseconds))
            return false;
    return socket.readLine() == "1\n";
}
