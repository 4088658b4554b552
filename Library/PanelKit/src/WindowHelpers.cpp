/*
 * Converts rectangles between text, integer, floating-point and Qt forms, and answers questions
 * about screens, menus and numeric codes. A rectangle's text runs bottom, right, top, left, both
 * when it is parsed and when it is written, so the two must change together. The screen functions
 * take and return rectangles in the CRect sense and turn to QRect to compare them with QScreen
 * geometry.
 */
#include "PanelKit/WindowHelpers.h"

#include "Core/VArray.h"
#include "PanelKit/PathHelpers.h"

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <utility>

namespace
{
// The base-10 signed 32-bit number a part begins with (blanks before it allowed), else 0.
int LeadingInt(const VUnicodeString& part)
{
    const WCHAR* c = part;
    while (*c == u' ' || *c == u'\t')
        ++c;
    const bool negative = *c == u'-';
    if (*c == u'-' || *c == u'+')
        ++c;
    long long value = 0;
    for (; *c >= u'0' && *c <= u'9'; ++c)
    {
        value = value * 10 + (*c - u'0');
        // Stopping here keeps the running value far from long long overflow, however many digits
        // follow. 2147483648 itself passes, since "-2147483648" is valid; the range check below
        // turns the positive one into 0.
        if (value > 0x80000000LL)
            return 0;
    }
    value = negative ? -value : value;
    return value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int>(value);
}

QRect ToQRect(const CRect& rect)
{
    // QRect's corner points are inclusive while CRect's right and bottom lie one past the end:
    // left 0, right 100 becomes 0 to 99, still 100 wide. FromQRect adds the 1 back.
    return QRect(QPoint(rect.left, rect.top), QPoint(rect.right - 1, rect.bottom - 1));
}

CRect FromQRect(const QRect& rect)
{
    return CRect(rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1);
}
}

VRect::VRect(const WCHAR* text)
{
    VArray<VUnicodeString> parts;
    SplitCommaList(text, parts);
    m_bottom = LeadingInt(parts[0]);
    m_right = LeadingInt(parts[1]);
    m_top = LeadingInt(parts[2]);
    m_left = LeadingInt(parts[3]);
}

void VRect::NormalizeRect()
{
    if (m_left > m_right)
        std::swap(m_left, m_right);
    if (m_top > m_bottom)
        std::swap(m_top, m_bottom);
}

VUnicodeString VRect::ToString() const
{
    VUnicodeString text;
    text.Format(u"%1!d!, %2!d!, %3!d!, %4!d!", m_bottom, m_right, m_top, m_left);
    return text;
}

void VRectF::NormalizeRect()
{
    if (m_left > m_right)
        std::swap(m_left, m_right);
    if (m_top > m_bottom)
        std::swap(m_top, m_bottom);
}

CRect VRectF::ToCRect() const
{
    // Rounding the far edges up keeps a partly covered pixel: 10.7 to 20.2 becomes 10 to 21.
    return CRect(static_cast<int>(std::trunc(m_left)), static_cast<int>(std::trunc(m_top)),
                 static_cast<int>(std::ceil(m_right)), static_cast<int>(std::ceil(m_bottom)));
}

void GetMonitorRect(HWND window, CRect& rect, bool workArea)
{
    QWidget* widget = CWnd::WidgetOf(window);
    QScreen* screen = nullptr;
    if (widget != nullptr)
    {
        // The window's place when it is not maximised: its restored frame.
        const QRect place = widget->isMaximized() ? widget->frameGeometry() : widget->normalGeometry();
        // Below zero, so that the first screen is taken even when the window overlaps none; on
        // equal areas the earlier screen stays.
        int best = -1;
        for (QScreen* candidate : QGuiApplication::screens())
        {
            const QRect common = candidate->geometry().intersected(place);
            const int area = common.isEmpty() ? 0 : common.width() * common.height();
            if (area > best)
            {
                best = area;
                screen = candidate;
            }
        }
    }
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
    {
        rect = CRect();
        return;
    }
    rect = FromQRect(workArea ? screen->availableGeometry() : screen->geometry());
}

bool NegativeCoordinatesAreValid()
{
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().left() < 0 || screen->geometry().top() < 0)
            return true;
    return false;
}

bool WindowNeedsRepositioning(const VRectF& rect)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return false;
    const QRect place = ToQRect(rect.ToCRect());
    // Sharing one pixel with a screen's available area is enough to leave the window where it is.
    for (QScreen* screen : screens)
        if (screen->availableGeometry().intersects(place))
            return false;
    return true;
}

QMenu* FindMenu(QMenu* menu, const WCHAR* label)
{
    if (menu == nullptr || label == nullptr)
        return nullptr;
    const QString wanted = CStringW(label).ToQString();
    for (QAction* item : menu->actions())
    {
        QMenu* sub = item->menu();
        if (sub == nullptr)
            continue;
        // A submenu's own title is tested before its contents, so an outer match wins over one
        // nested inside it. Plain items are skipped, even when their text matches.
        if (item->text().compare(wanted, Qt::CaseInsensitive) == 0)
            return sub;
        if (QMenu* found = FindMenu(sub, label))
            return found;
    }
    return nullptr;
}

bool VIsReadOnly(int code)
{
    return code == 1 || code == 2;
}

bool VIsReadOnlyOrTemplate(int code)
{
    return code >= 1 && code <= 4;
}
