/*
 * Ties CWnd objects to Qt widgets in both directions: the CWnd refers to its widget, and the
 * widget carries the address of the CWnd in a dynamic property. Attach sets both sides, and
 * FromWidget reads the property to get from a widget back to its object. GetParent, SetFocus and
 * the offering of key presses rely on that, so a widget without the property is unknown to them.
 * RouteCommands turns the signals of child controls into OnCommand calls.
 */
#include "Mfc/CWnd.h"

#include "KeyTranslation.h"
#include "Mfc/DialogTemplate.h"
#include "Mfc/WidgetText.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

namespace
{
const char* const kWindowObject = "dravikCWnd";
}

CWnd::~CWnd()
{
    // The property must not outlive the object it points to. If another CWnd has attached to the
    // widget since, the property is that one's and stays.
    if (m_widget && FromWidget(m_widget) == this)
        m_widget->setProperty(kWindowObject, QVariant());
}

CWnd* CWnd::FromWidget(const QWidget* widget)
{
    if (widget == nullptr)
        return nullptr;
    const QVariant value = widget->property(kWindowObject);
    return value.isValid() ? reinterpret_cast<CWnd*>(value.value<quintptr>()) : nullptr;
}

void CWnd::Attach(QWidget* widget)
{
    m_widget = widget;
    widget->setProperty(kWindowObject, QVariant::fromValue(reinterpret_cast<quintptr>(this)));
    // Comes last because overrides such as the one in CTreeCtrl already need the widget.
    OnAttached();
}

QWidget* CWnd::Detach()
{
    QWidget* widget = m_widget.data();
    if (widget != nullptr && FromWidget(widget) == this)
        widget->setProperty(kWindowObject, QVariant());
    m_widget = nullptr;
    return widget;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    QWidget* control = parent != nullptr && parent->GetWidget() != nullptr
                           ? FindDlgItem(parent->GetWidget(), static_cast<int>(id))
                           : nullptr;
    if (control == nullptr)
        return FALSE;
    Attach(control);
    return TRUE;
}

CWnd* CWnd::GetDlgItem(int id)
{
    QWidget* control = m_widget ? FindDlgItem(m_widget, id) : nullptr;
    if (control == nullptr)
        return nullptr;
    // An object attached to the control itself takes precedence over a wrapper made here.
    if (CWnd* own = FromWidget(control))
        return own;
    // Wrappers are owned by this window and kept by id, so repeated calls return the same pointer.
    // They set m_widget without calling Attach, which leaves the property of the control unset:
    // FromWidget does not find a wrapper.
    auto& item = m_items[id];
    if (!item)
        item = std::make_unique<CWnd>();
    // A template may be rebuilt (a dialog opened again): the wrapper follows the control of the id.
    if (item->GetWidget() != control)
        item->m_widget = control;
    return item.get();
}

CWnd* CWnd::GetParent() const
{
    // Parents without a CWnd, such as plain containers, are passed over.
    for (QWidget* parent = m_widget ? m_widget->parentWidget() : nullptr; parent != nullptr;
         parent = parent->parentWidget())
        if (CWnd* window = FromWidget(parent))
            return window;
    return nullptr;
}

int CWnd::GetDlgCtrlID() const
{
    return ::GetDlgCtrlID(m_widget.data());
}

void CWnd::SetWindowText(LPCWSTR text)
{
    if (m_widget)
        SetWidgetText(m_widget, CStringW(text));
}

CStringW CWnd::GetWindowText() const
{
    return GetWidgetText(m_widget.data());
}

BOOL CWnd::EnableWindow(BOOL enable)
{
    if (!m_widget)
        return FALSE;
    // The result is the state before the call: TRUE if the widget was disabled, which in Qt
    // includes being disabled through a parent.
    const bool wasDisabled = !m_widget->isEnabled();
    m_widget->setEnabled(enable != FALSE);
    return wasDisabled ? TRUE : FALSE;
}

BOOL CWnd::IsWindowEnabled() const
{
    return m_widget && m_widget->isEnabled() ? TRUE : FALSE;
}

BOOL CWnd::ShowWindow(int command)
{
    if (!m_widget)
        return FALSE;
    const bool wasVisible = m_widget->isVisible();
    m_widget->setVisible(command != SW_HIDE);
    return wasVisible ? TRUE : FALSE;
}

BOOL CWnd::IsWindowVisible() const
{
    return m_widget && m_widget->isVisible() ? TRUE : FALSE;
}

CWnd* CWnd::SetFocus()
{
    // Has to be looked up before the focus moves. It stays null if the focused widget has no CWnd
    // attached to it.
    CWnd* previous = nullptr;
    if (QWidget* focus = QApplication::focusWidget())
        previous = FromWidget(focus);
    if (m_widget)
        m_widget->setFocus(Qt::OtherFocusReason);
    return previous;
}

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type)
{
    return ShowMessageBox(m_widget.data(), text, caption != nullptr ? caption : u"Error", type);
}

BOOL CWnd::PreTranslateMessage(MSG*)
{
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM, LPARAM)
{
    return FALSE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM, LRESULT* result)
{
    if (result != nullptr)
        *result = 0;
    return FALSE;
}

// Connects the controls below window, at any depth, to OnCommand of this object. A second call for
// the same window would connect them again and send each command twice.
void CWnd::RouteCommands(QWidget* window)
{
    for (QObject* object : window->children())
    {
        auto* control = qobject_cast<QWidget*>(object);
        // Separate windows and marked child dialogs are skipped together with everything inside
        // them.
        if (control == nullptr || control->isWindow() || control->property("dravikChildDialog").toBool())
            continue;
        const int id = ::GetDlgCtrlID(control);
        const auto send = [this, id, control](UINT code) {
            // The id goes into the low word and the code into the high word: id 5 with EN_CHANGE,
            // 0x0300, gives 0x03000005.
            OnCommand(MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(control));
        };
        // A control without an id sends nothing itself, but its children are still visited below.
        if (id != 0)
        {
            // For a line edit only textEdited counts, so setText sends no command, whereas the
            // plain text edit and the combo box also report changes made by the program.
            if (auto* button = qobject_cast<QAbstractButton*>(control))
                QObject::connect(button, &QAbstractButton::clicked, button, [send] { send(BN_CLICKED); });
            else if (auto* edit = qobject_cast<QLineEdit*>(control))
                QObject::connect(edit, &QLineEdit::textEdited, edit, [send] { send(EN_CHANGE); });
            else if (auto* edit = qobject_cast<QPlainTextEdit*>(control))
                QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [send] { send(EN_CHANGE); });
            else if (auto* combo = qobject_cast<QComboBox*>(control))
                QObject::connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), combo,
                                 [send] { send(CBN_SELCHANGE); });
        }
        RouteCommands(control);
    }
}

SHORT GetKeyState(int virtualKey)
{
    const Qt::KeyboardModifiers modifiers = Mfc::ModifiersNow();
    bool down = false;
    if (virtualKey == VK_CONTROL)
        down = (modifiers & Qt::ControlModifier) != 0;
    else if (virtualKey == VK_SHIFT)
        down = (modifiers & Qt::ShiftModifier) != 0;
    // The high bit makes the SHORT negative, which is how callers test for a pressed key. Keys
    // other than control and shift read as up.
    return down ? static_cast<SHORT>(0x8000) : 0;
}
