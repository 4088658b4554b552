#pragma once
// The window framework's rectangle: left, top, right and bottom in pixels, right and bottom outside it.

#include "Win32/Types.h"

struct RECT
{
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

class CRect : public RECT
{
public:
    CRect() : RECT {0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT {l, t, r, b} {}
    CRect(const RECT& other) : RECT(other) {}

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    friend bool operator==(const CRect& a, const CRect& b)
    {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
};
