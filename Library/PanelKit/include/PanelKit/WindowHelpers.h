#pragma once
// Rectangles kept as text in settings, and where windows stand on the screens: the screen of a window, screens
// left of or above the primary one, a saved window place that no screen shows any more, and menus by label.

#include "Core/VUnicodeString.h"
#include "Mfc/CRect.h"
#include "Mfc/CWnd.h"

class QMenu;

class VRect
{
public:
    VRect() = default;
    VRect(int left, int top, int right, int bottom) : m_left(left), m_top(top), m_right(right), m_bottom(bottom) {}
    VRect(const RECT& rect) : VRect(rect.left, rect.top, rect.right, rect.bottom) {}
    // The text of ToString; a text of fewer than four parts raises the array's range exception, and a part that
    // does not begin with a number gives 0.
    explicit VRect(const WCHAR* text);

    int Left() const { return m_left; }
    int Top() const { return m_top; }
    int Right() const { return m_right; }
    int Bottom() const { return m_bottom; }
    int Width() const { return m_right - m_left; }
    int Height() const { return m_bottom - m_top; }
    void SetLeft(int value) { m_left = value; }
    void SetTop(int value) { m_top = value; }
    void SetRight(int value) { m_right = value; }
    void SetBottom(int value) { m_bottom = value; }
    CRect ToCRect() const { return CRect(m_left, m_top, m_right, m_bottom); }
    // Swaps left and right, and top and bottom, where they are reversed.
    void NormalizeRect();
    // "bottom, right, top, left".
    VUnicodeString ToString() const;

private:
    int m_left = 0;
    int m_top = 0;
    int m_right = 0;
    int m_bottom = 0;
};

class VRectF
{
public:
    VRectF() = default;
    VRectF(double left, double top, double right, double bottom)
        : m_left(left), m_right(right), m_top(top), m_bottom(bottom)
    {
    }
    VRectF(const RECT& rect) : VRectF(rect.left, rect.top, rect.right, rect.bottom) {}

    double Left() const { return m_left; }
    double Top() const { return m_top; }
    double Right() const { return m_right; }
    double Bottom() const { return m_bottom; }
    double Width() const { return m_right - m_left; }
    double Height() const { return m_bottom - m_top; }
    void SetLeft(double value) { m_left = value; }
    void SetTop(double value) { m_top = value; }
    void SetRight(double value) { m_right = value; }
    void SetBottom(double value) { m_bottom = value; }
    void NormalizeRect();
    // Left and top truncated towards zero, right and bottom rounded up: the whole pixels it touches.
    CRect ToCRect() const;

private:
    double m_left = 0;
    double m_right = 0;
    double m_top = 0;
    double m_bottom = 0;
};

// The work area (without panels) or the whole area of the screen that shows most of the window; the primary
// screen when the window has none.
void GetMonitorRect(HWND window, CRect& rect, bool workArea);
// True when a screen lies left of or above the primary one.
bool NegativeCoordinatesAreValid();
// True when the rectangle lies on no screen's work area: a place saved on a screen that is gone.
bool WindowNeedsRepositioning(const VRectF& rect);

// The first sub-menu, depth first, whose item label (ampersands included) equals the label without regard to
// case; null when none does.
QMenu* FindMenu(QMenu* menu, const WCHAR* label);

bool VIsReadOnly(int code);
bool VIsReadOnlyOrTemplate(int code);
