/*
 * Swaps a grey hint in and out of a line edit as the focus moves. InitialText must run before
 * Watch, since it sets m_shown, by which Watch paints the field; focus events then keep flag, text
 * and colour in step, and Name relies on the flag.
 */
#include "FilenamePlaceholder.h"

#include "Mfc/CWnd.h"
#include "Mfc/DialogTemplate.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPalette>

FilenamePlaceholder::FilenamePlaceholder(const WCHAR* hint) : m_hint(hint)
{
}

VUnicodeString FilenamePlaceholder::InitialText(const VUnicodeString& name)
{
    m_shown = name.IsEmpty();
    return m_shown ? m_hint : name;
}

void FilenamePlaceholder::Watch(CWnd* window, int id)
{
    m_edit = qobject_cast<QLineEdit*>(FindDlgItem(window->GetWidget(), id));
    if (m_edit == nullptr)
        return;
    m_edit->installEventFilter(this);
    Paint();
}

VUnicodeString FilenamePlaceholder::Name(const VUnicodeString& text) const
{
    return m_shown ? VUnicodeString() : text;
}

void FilenamePlaceholder::Paint()
{
    // Starting from the application's palette brings the normal text colour back once the hint
    // goes, with no need to remember it.
    QPalette palette = QApplication::palette(m_edit);
    if (m_shown)
        palette.setColor(QPalette::Text, QColor(128, 128, 128));
    m_edit->setPalette(palette);
}

bool FilenamePlaceholder::eventFilter(QObject* watched, QEvent* event)
{
    // An edit on its way out is a plain widget by then, and is left alone.
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit == nullptr || edit != m_edit)
        return QObject::eventFilter(watched, event);
    const QString hint = QString::fromUtf16(static_cast<const WCHAR*>(m_hint));
    if (event->type() == QEvent::FocusIn && edit->text() == hint)
    {
        edit->clear();
        m_shown = false;
        Paint();
    }
    else if (event->type() == QEvent::FocusOut && edit->text().isEmpty())
    {
        edit->setText(hint);
        m_shown = true;
        Paint();
    }
    // The event is passed on even when handled above, so the edit still does its own focus work.
    return QObject::eventFilter(watched, event);
}
