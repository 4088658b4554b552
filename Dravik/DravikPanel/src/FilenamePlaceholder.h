#pragma once
// An optional file name field that, while empty and not being typed into, shows a hint in grey in place of a
// name ("Enter different filename"). The hint is text of the field, so the dialog's data exchange moves it like
// any name; the dialog stores the empty name while the hint shows.

#include "Core/VUnicodeString.h"

#include <QObject>
#include <QPointer>

class CWnd;
class QLineEdit;

class FilenamePlaceholder : public QObject
{
public:
    explicit FilenamePlaceholder(const WCHAR* hint);

    // The field's first text: the name, or the hint when there is no name.
    VUnicodeString InitialText(const VUnicodeString& name);
    // Follows the window's field from now on; it holds the initial text by then.
    void Watch(CWnd* window, int id);
    bool IsShown() const { return m_shown; }
    // The name the field's text stands for: empty while the hint shows.
    VUnicodeString Name(const VUnicodeString& text) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Paint();

    VUnicodeString m_hint;
    bool m_shown = false;
    QPointer<QLineEdit> m_edit;
};
