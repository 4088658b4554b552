#pragma once
// The images of a toolbar's buttons: equal-sized images cut from strips, by index. With m_bFadeInactive the
// image of a disabled button is a faded copy rather than a grey one.

#include "Win32/Types.h"

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QVector>

class CMFCToolBarImages
{
public:
    CMFCToolBarImages() = default;
    virtual ~CMFCToolBarImages() = default;

    void SetImageSize(QSize size) { m_size = size; }
    QSize GetImageSize() const { return m_size; }
    // Cuts the strip into images of the image size, left to right; the index of the first, -1 for an empty strip.
    int AddImage(const QPixmap& strip);
    int GetCount() const { return m_images.size(); }
    // The button's icon with its disabled form; an empty icon for an index out of range.
    QIcon GetIcon(int index) const;

    BOOL m_bFadeInactive = FALSE;

private:
    QSize m_size {16, 15};
    QVector<QPixmap> m_images;
};
