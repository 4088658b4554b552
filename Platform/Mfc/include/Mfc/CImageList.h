#pragma once
// An image list: equally sized pictures addressed by index, which list controls show beside their rows' texts. The
// pictures are Qt icons; the mask of a masked list is the icons' transparency.

#include "Win32/Types.h"

#include <QIcon>

#include <vector>

#define ILC_MASK 0x0001u
#define ILC_COLOR32 0x0020u

class CImageList
{
public:
    // The size of every image; the flags, initial size and growth only matter to a list that must preallocate.
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    // The index of the added image; -1 before Create.
    int Add(const QIcon& icon);
    int GetImageCount() const { return static_cast<int>(m_images.size()); }
    // A null icon for an index outside the list.
    QIcon GetIcon(int image) const;
    int GetImageWidth() const { return m_cx; }
    int GetImageHeight() const { return m_cy; }

private:
    int m_cx = 0;
    int m_cy = 0;
    std::vector<QIcon> m_images;
};
