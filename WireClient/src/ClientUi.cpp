/*
 * Keeps the host program's four callbacks and routes the dialogs' requests to them, falling back
 * to the tools' own behaviour where a callback is null. ClientUiInit replaces all four at once, so
 * a later call with nulls restores the defaults.
 */
#include "ClientUi.h"

#include "SSH2/WireClient.h"

#include "Core/VUnicodeString.h"
#include "Mfc/CWnd.h"
#include "Mfc/MessageBox.h"

#include <QApplication>
#include <QDir>

#include <atomic>

namespace SSH2
{
namespace
{
// Set once at the program's start, read by the tools on the window thread.
std::atomic<ClientMessageCallback> g_message {nullptr};
std::atomic<ClientOwnerCallback> g_owner {nullptr};
std::atomic<ClientIdentityFolderCallback> g_identityFolder {nullptr};
std::atomic<ClientKeyFileWrittenCallback> g_keyFileWritten {nullptr};
}

void ClientUiInit(ClientMessageCallback message, ClientOwnerCallback owner, ClientIdentityFolderCallback identityFolder,
                  ClientKeyFileWrittenCallback keyFileWritten)
{
    g_message = message;
    g_owner = owner;
    g_identityFolder = identityFolder;
    g_keyFileWritten = keyFileWritten;
}

namespace ClientUi
{
int ShowMessage(QWidget* parent, const std::u16string& text, const WCHAR* caption, UINT type)
{
    // The pointer is read once into a local, so the test and the call use the same value even if
    // ClientUiInit runs in between.
    if (const ClientMessageCallback message = g_message)
        return message(reinterpret_cast<HWND>(parent), text.c_str(), caption, type);
    return ShowMessageBox(parent, text.c_str(), caption, type);
}

QWidget* Owner(CWnd* parent)
{
    // A CWnd without a widget counts as no parent, and the host is asked next.
    if (parent != nullptr && parent->GetWidget() != nullptr)
        return parent->GetWidget();
    if (const ClientOwnerCallback owner = g_owner)
        if (HWND window = owner())
            return CWnd::WidgetOf(window);
    return QApplication::activeWindow();
}

QString IdentityFolder()
{
    if (const ClientIdentityFolderCallback identityFolder = g_identityFolder)
    {
        VUnicodeString folder;
        // An empty folder counts as no choice, even when the callback answers true.
        if (identityFolder(folder) && !folder.IsEmpty())
            return QString::fromUtf16(static_cast<const WCHAR*>(folder));
    }
    return QDir::homePath() + QStringLiteral("/.ssh");
}

void KeyFileWritten(const std::u16string& path)
{
    if (const ClientKeyFileWrittenCallback keyFileWritten = g_keyFileWritten)
        keyFileWritten(path.c_str());
}
}
}
