/*
 * Implements a pair of arrows that count the number in a line edit up and down. The text of the
 * edit is the only record of the position: Position parses it and Step writes it back, while the
 * widget itself holds just the range. Clicks on the arrows and the Up and Down keys of the edit,
 * caught by an event filter, both lead to Step. The control's methods reach the widget through
 * UpDownOf, and read zeros or do nothing if another kind of widget is attached.
 */
#include "Mfc/CSpinButtonCtrl.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace
{
class UpDownWidget : public QWidget
{
public:
    UpDownWidget(QWidget* parent, QLineEdit* buddy) : QWidget(parent), m_buddy(buddy)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        for (const int delta : {1, -1})
        {
            auto* arrow = new QToolButton(this);
            arrow->setArrowType(delta > 0 ? Qt::UpArrow : Qt::DownArrow);
            arrow->setAutoRepeat(true);
            // Clicking an arrow must not take the keyboard focus away from the edit.
            arrow->setFocusPolicy(Qt::NoFocus);
            arrow->setObjectName(delta > 0 ? QStringLiteral("up") : QStringLiteral("down"));
            layout->addWidget(arrow);
            QObject::connect(arrow, &QToolButton::clicked, this, [this, delta] { Step(delta); });
        }
        if (buddy != nullptr)
            buddy->installEventFilter(this);
    }

    // Text that is no int counts as m_lower. A typed number is returned as it stands, even outside
    // the range.
    int Position() const
    {
        bool number = false;
        const QLineEdit* buddy = Buddy();
        const int value = buddy != nullptr ? buddy->text().trimmed().toInt(&number) : 0;
        return number ? value : m_lower;
    }

    void Step(int delta)
    {
        QLineEdit* buddy = Buddy();
        if (buddy == nullptr || !buddy->isEnabled())
            return;
        // The sum is made in long long so that a step from the largest int cannot overflow before
        // it is clamped. With a range of 0 to 100, a typed 250 stepped down becomes 249 and then
        // 100.
        const long long next = static_cast<long long>(Position()) + delta;
        const QString text = QString::number(std::clamp<long long>(next, m_lower, m_upper));
        // At a limit the text stays the same, and no change is reported.
        if (text == buddy->text())
            return;
        buddy->setText(text);
        // The edit's window learns of the step as of a keystroke.
        emit buddy->textEdited(text);
    }

    int m_lower = 0;
    int m_upper = 100;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_buddy.data() && event->type() == QEvent::KeyPress)
        {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Up || key == Qt::Key_Down)
            {
                Step(key == Qt::Key_Up ? 1 : -1);
                return true;
            }
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    // Null once the edit is going: it is a plain widget by then.
    QLineEdit* Buddy() const { return qobject_cast<QLineEdit*>(m_buddy.data()); }

    QPointer<QWidget> m_buddy;
};

UpDownWidget* UpDownOf(const CWnd& control)
{
    return dynamic_cast<UpDownWidget*>(control.GetWidget());
}
}

QWidget* CSpinButtonCtrl::CreateSpinButton(QWidget* parent, QWidget* buddy)
{
    return new UpDownWidget(parent, qobject_cast<QLineEdit*>(buddy));
}

void CSpinButtonCtrl::SetRange32(int lower, int upper)
{
    if (UpDownWidget* widget = UpDownOf(*this))
    {
        // Limits given in reverse are swapped, because std::clamp needs the lower one first. The
        // text in the edit is not adjusted until the next step.
        widget->m_lower = std::min(lower, upper);
        widget->m_upper = std::max(lower, upper);
    }
}

void CSpinButtonCtrl::GetRange32(int& lower, int& upper) const
{
    const UpDownWidget* widget = UpDownOf(*this);
    lower = widget != nullptr ? widget->m_lower : 0;
    upper = widget != nullptr ? widget->m_upper : 0;
}

int CSpinButtonCtrl::GetPos32() const
{
    const UpDownWidget* widget = UpDownOf(*this);
    return widget != nullptr ? widget->Position() : 0;
}
