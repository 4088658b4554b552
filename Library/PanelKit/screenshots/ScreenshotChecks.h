#pragma once
// The checks a screenshot program makes of a dialog on a real X server: each visible control lies inside the
// window and overlaps none of its neighbours, each label's, button's and check box's text fits its control, no
// label shows a key's ampersand, and each list column is wide enough for its heading and its rows.

#include "Mfc/DialogTemplate.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include <string>

namespace ScreenshotChecks
{
inline std::string NameOf(QWidget* control)
{
    QString name = QString::fromUtf8(control->metaObject()->className()) + " " + QString::number(GetDlgCtrlID(control));
    if (auto* label = qobject_cast<QLabel*>(control))
        name += " \"" + label->text() + "\"";
    else if (auto* button = qobject_cast<QAbstractButton*>(control))
        name += " \"" + button->text() + "\"";
    return name.toStdString();
}

// The controls a dialog places itself; the parts inside Qt's own composite widgets are theirs to place.
inline bool IsPlacedControl(QWidget* control)
{
    return qobject_cast<QLabel*>(control) != nullptr || qobject_cast<QAbstractButton*>(control) != nullptr ||
           qobject_cast<QGroupBox*>(control) != nullptr ||
           (qobject_cast<QLineEdit*>(control) != nullptr && control->parentWidget() != nullptr &&
            qobject_cast<QAbstractSpinBox*>(control->parentWidget()) == nullptr &&
            qobject_cast<QComboBox*>(control->parentWidget()) == nullptr) ||
           qobject_cast<QComboBox*>(control) != nullptr ||
           (qobject_cast<QAbstractItemView*>(control) != nullptr && qobject_cast<QHeaderView*>(control) == nullptr);
}

inline QRect PlacedIn(QWidget* window, QWidget* control)
{
    return QRect(control->mapTo(window, QPoint(0, 0)), control->size());
}

// A column is cut when its heading or a row's text is wider than the column (the last column may run on).
inline std::string ColumnFaults(QTreeWidget* list)
{
    std::string faults;
    const int columns = list->columnCount();
    for (int column = 0; column + 1 < columns; ++column)
    {
        const int width = list->columnWidth(column);
        const QString heading = list->headerItem()->text(column);
        if (list->header()->fontMetrics().horizontalAdvance(heading) > width)
            faults += "heading cut: " + NameOf(list) + " \"" + heading.toStdString() + "\"\n";
        for (int row = 0; row < list->topLevelItemCount(); ++row)
        {
            const QString text = list->topLevelItem(row)->text(column);
            if (list->fontMetrics().horizontalAdvance(text) > width)
                faults += "column cut: " + NameOf(list) + " \"" + text.toStdString() + "\"\n";
        }
    }
    return faults;
}

// What is wrong with the window's controls, one line each.
inline std::string Faults(QWidget* window)
{
    std::string faults;
    const QRect bounds = window->rect();
    const QList<QWidget*> controls = window->findChildren<QWidget*>();
    for (QWidget* control : controls)
    {
        if (!control->isVisibleTo(window) || control->isWindow())
            continue;
        const std::string name = NameOf(control);
        const QRect placed = PlacedIn(window, control);
        if (!bounds.contains(placed))
            faults += "outside the window: " + name + "\n";
        if (IsPlacedControl(control))
            for (QWidget* other : controls)
                if (other != control && other->parentWidget() == control->parentWidget() &&
                    other->isVisibleTo(window) && IsPlacedControl(other) && control < other &&
                    PlacedIn(window, other).intersects(placed))
                    faults += "overlaps: " + name + " and " + NameOf(other) + "\n";
        if (auto* list = qobject_cast<QTreeWidget*>(control); list != nullptr && !list->isHeaderHidden())
            faults += ColumnFaults(list);
        QString text;
        int room = control->contentsRect().width();
        if (auto* label = qobject_cast<QLabel*>(control))
        {
            // An ampersand marks the key of a label with a buddy; without one it would show.
            if (label->buddy() == nullptr && label->text().contains(QLatin1Char('&')))
                faults += "ampersand shown: " + name + "\n";
            if (label->wordWrap())
            {
                if (label->heightForWidth(label->width()) > label->height())
                    faults += "text cut: " + name + "\n";
                continue;
            }
            text = label->text().remove(QLatin1Char('&'));
        }
        else if (auto* button = qobject_cast<QAbstractButton*>(control))
        {
            text = button->text().remove(QLatin1Char('&'));
            // A check box's text starts after its box.
            if (qobject_cast<QCheckBox*>(control) != nullptr)
                room -= 20;
        }
        if (!text.isEmpty() && control->fontMetrics().horizontalAdvance(text) > room)
            faults += "text cut: " + name + "\n";
    }
    return faults;
}
}
