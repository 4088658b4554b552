#pragma once
// What the tools' dialogs ask of the host program's callbacks (ClientUiInit), with the tools' own behaviour where
// the host gave none.

#include "Win32/Types.h"

#include <QString>

#include <string>

class CWnd;
class QWidget;

namespace SSH2::ClientUi
{
int ShowMessage(QWidget* parent, const std::u16string& text, const WCHAR* caption, UINT type);
// The window a dialog belongs to: the caller's, else the host's choice, else the application's active window.
QWidget* Owner(CWnd* parent);
QString IdentityFolder();
void KeyFileWritten(const std::u16string& path);
}
