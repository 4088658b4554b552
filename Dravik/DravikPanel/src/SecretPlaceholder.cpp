#include "SecretPlaceholder.h"

#include "Mfc/DialogTemplate.h"
#include "PanelKit/VPropertyTreePage.h"

#include <QEvent>
#include <QLineEdit>

namespace
{
constexpr WCHAR kPlaceholder[] = u"********";
}

SecretPlaceholder::SecretPlaceholder(bool stored) : m_unchanged(stored)
{
}

void SecretPlaceholder::Watch(CWnd* window, std::initializer_list<int> ids)
{
    m_page = dynamic_cast<VPropertyTreePage*>(window);
    for (int id : ids)
        if (auto* edit = qobject_cast<QLineEdit*>(FindDlgItem(window->GetWidget(), id)))
        {
            edit->installEventFilter(this);
            // Only the user's typing: the placeholder's own showing and emptying leave the stored secret in force.
            connect(edit, &QLineEdit::textEdited, this, [this] { m_unchanged = false; });
            m_edits.emplace_back(edit);
        }
    if (m_unchanged)
        ShowInEdits(QString::fromUtf16(kPlaceholder));
}

void SecretPlaceholder::SetStored(bool stored)
{
    m_unchanged = stored;
    ShowInEdits(stored ? QString::fromUtf16(kPlaceholder) : QString());
}

VUnicodeString SecretPlaceholder::InitialText() const
{
    return VUnicodeString(m_unchanged ? kPlaceholder : u"", Str::Sensitive);
}

void SecretPlaceholder::ShowInEdits(const QString& text)
{
    // An edit on its way out is a plain widget by then, and is left alone.
    for (const QPointer<QWidget>& widget : m_edits)
        if (auto* edit = qobject_cast<QLineEdit*>(widget.data()))
            edit->setText(text);
}

bool SecretPlaceholder::eventFilter(QObject* watched, QEvent* event)
{
    if (qobject_cast<QLineEdit*>(watched) == nullptr)
        return QObject::eventFilter(watched, event);
    if (m_unchanged && event->type() == QEvent::FocusIn)
    {
        ShowInEdits(QString());
        // Emptied by the page, not by the user: the stored secret stays, but the page counts it as a change.
        if (m_page != nullptr)
            m_page->OnChange();
    }
    else if (m_unchanged && event->type() == QEvent::FocusOut)
        ShowInEdits(QString::fromUtf16(kPlaceholder));
    return QObject::eventFilter(watched, event);
}
