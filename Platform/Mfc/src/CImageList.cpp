/*
 * Keeps a numbered list of icons with one nominal size; a width of 0 marks a list that Create has
 * not set up, and Add and Remove then refuse.
 */
#include "Mfc/CImageList.h"

BOOL CImageList::Create(int cx, int cy, UINT flags, int initial, int grow)
{
    static_cast<void>(grow);
    if (cx <= 0 || cy <= 0)
        return FALSE;
    m_cx = cx;
    m_cy = cy;
    m_flags = flags;
    m_images.clear();
    m_images.reserve(static_cast<size_t>(initial > 0 ? initial : 0));
    return TRUE;
}

int CImageList::Add(const QIcon& icon)
{
    if (m_cx == 0)
        return -1;
    m_images.push_back(icon);
    return GetImageCount() - 1;
}

int CImageList::Replace(int image, const QIcon& icon)
{
    if (image < 0 || image >= GetImageCount())
        return -1;
    m_images[static_cast<size_t>(image)] = icon;
    return image;
}

BOOL CImageList::Remove(int image)
{
    if (m_cx == 0)
        return FALSE;
    if (image == -1)
    {
        m_images.clear();
        return TRUE;
    }
    if (image < 0 || image >= GetImageCount())
        return FALSE;
    // Later images move down by one: after removing 1 from three images, the old 2 is 1, so
    // indexes stored elsewhere must be adjusted.
    m_images.erase(m_images.begin() + image);
    return TRUE;
}

QIcon CImageList::GetIcon(int image) const
{
    return image >= 0 && image < GetImageCount() ? m_images[static_cast<size_t>(image)] : QIcon();
}
