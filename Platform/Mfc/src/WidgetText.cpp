/*
 * Reads and writes the text of a widget the way a Win32 window text works, whatever the widget's
 * class. Each function tries the known Qt classes in turn and falls back to the window title.
 * Multi-line editors use a bare newline inside Qt but a carriage return and newline towards
 * callers, so the two functions convert in opposite directions.
 */
#include "Mfc/WidgetText.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

CStringW GetWidgetText(const QWidget* widget)
{
    if (widget == nullptr)
        return {};
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget))
        return edit->text();
    // Text of "a", newline, "b" is three characters in the editor and four in the result, which
    // matters to callers that compare lengths or positions.
    if (const auto* edit = qobject_cast<const QPlainTextEdit*>(widget))
        return edit->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    if (const auto* edit = qobject_cast<const QTextEdit*>(widget))
        return edit->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (const auto* combo = qobject_cast<const QComboBox*>(widget))
        return combo->currentText();
    if (const auto* group = qobject_cast<const QGroupBox*>(widget))
        return group->title();
    return widget->windowTitle();
}

// A null widget fails each cast and the last test, so nothing happens.
void SetWidgetText(QWidget* widget, const CStringW& text)
{
    const QString qtext = text.ToQString();
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->setText(qtext);
    else if (auto* edit = qobject_cast<QPlainTextEdit*>(widget))
        edit->setPlainText(QString(qtext).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    else if (auto* edit = qobject_cast<QTextEdit*>(widget))
        edit->setPlainText(QString(qtext).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setText(qtext);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(qtext);
    else if (auto* combo = qobject_cast<QComboBox*>(widget))
        combo->setEditText(qtext);
    else if (auto* group = qobject_cast<QGroupBox*>(widget))
        group->setTitle(qtext);
    else if (widget != nullptr)
        widget->setWindowTitle(qtext);
}
