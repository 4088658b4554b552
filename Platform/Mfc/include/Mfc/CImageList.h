#pragma once
// An image list: equally sized pictures addressed by index, which list controls show beside their rows' texts. The
// pictures are Qt icons; the mask of a masked list is the icons' transparency.

#include "Win32/Types.h"

#include <QIcon>

#include <vector>

#define ILC_MASK 0x0001u
#define ILC_COLOR 0x0000u
#define ILC_COLOR4 0x0004u
#define ILC_COLOR8 0x0008u
#define ILC_COLOR16 0x0010u
#define ILC_COLOR32 0x0020u

class CImageList
{
public:
    // The size of every image; the initial size and growth only matter to a list that must preallocate.
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    // The index of the added image; -1 before Create.
    int Add(const QIcon& icon);
    // Puts the icon in the image's place; -1 for an index outside the list.
    int Replace(int image, const QIcon& icon);
    // Removes the image, the ones after it moving up by one; -1 removes every image. FALSE for an index outside
    // the list or before Create.
    BOOL Remove(int image);
    int GetImageCount() const { return static_cast<int>(m_images.size()); }
    // A null icon for an index outside the list.
    QIcon GetIcon(int image) const;
    int GetImageWidth() const { return m_cx; }
    int GetImageHeight() const { return m_cy; }
    // The flags the list was created with: ILC_MASK and its colour depth.
    UINT GetFlags() const { return m_flags; }

private:
    int m_cx = 0;
    int m_cy = 0;
    UINT m_flags = 0;
    std::vector<QIcon> m_images;
};
