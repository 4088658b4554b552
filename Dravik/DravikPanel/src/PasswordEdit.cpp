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
