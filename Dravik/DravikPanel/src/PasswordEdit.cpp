#include "PasswordEdit.h"

#include <QEvent>
#include <QLineEdit>
#include <QMouseEvent>

namespace
{
// Selects the whole text of an unchanged edit once a click in it is done, so the caret does not split it.
class SelectOnClick : public QObject
{
public:
    explicit SelectOnClick(PasswordEdit* owner) : QObject(owner->GetWidget()), m_owner(owner) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !m_owner->IsChanged())
        {
            auto* edit = static_cast<QLineEdit*>(watched);
            edit->event(event);
            edit->selectAll();
            return true;
        }
        return false;
    }

private:
    PasswordEdit* m_owner;
};
} // namespace

BOOL PasswordEdit::SubclassDlgItem(UINT id, CWnd* parent)
{
    if (!VPasswordEdit::SubclassDlgItem(id, parent))
        return FALSE;
    GetWidget()->installEventFilter(new SelectOnClick(this));
    return TRUE;
}

SecretPlaceholderPair::SecretPlaceholderPair(QLineEdit* secret, QLineEdit* confirmation, bool stored)
    : QObject(secret), m_secret(secret), m_confirmation(confirmation), m_kept(stored)
{
    for (QLineEdit* edit : {m_secret, m_confirmation})
    {
        edit->installEventFilter(this);
        connect(edit, &QLineEdit::textEdited, this, [this] { m_kept = false; });
    }
    Show(m_kept ? QString::fromStdU16String(kPlaceholder) : QString());
}

bool SecretPlaceholderPair::eventFilter(QObject*, QEvent* event)
{
    if (m_kept && event->type() == QEvent::FocusIn)
        Show(QString());
    else if (m_kept && event->type() == QEvent::FocusOut)
        Show(QString::fromStdU16String(kPlaceholder));
    return false;
}

void SecretPlaceholderPair::Show(const QString& text)
{
    m_secret->setText(text);
    m_confirmation->setText(text);
}
