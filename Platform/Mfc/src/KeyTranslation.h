#pragma once
// Key presses on their way through the windows' PreTranslateMessage (installed by CWinApp).

#include <Qt>

class QKeyEvent;
class QObject;

namespace Mfc
{
// The modifiers of the key press being translated, else those of the keyboard now.
Qt::KeyboardModifiers ModifiersNow();
// Offers the key press to PreTranslateMessage of the receiver's windows, innermost first; true when one took it.
bool TranslateKeyPress(QObject* receiver, const QKeyEvent& event);
}
