/*
 * Cuts horizontal image strips into pieces of one size and hands them out by index as icons, with
 * a faded picture for the disabled state if m_bFadeInactive asks for it.
 */
#include "Mfc/CMFCToolBarImages.h"

#include <QPainter>

int CMFCToolBarImages::AddImage(const QPixmap& strip)
{
    if (strip.isNull() || m_size.width() <= 0)
        return -1;
    const int first = m_images.size();
    // A remainder narrower than one image is dropped: 50 pixels at width 16 give images at x 0, 16
    // and 32.
    for (int x = 0; x + m_size.width() <= strip.width(); x += m_size.width())
        m_images.push_back(strip.copy(x, 0, m_size.width(), m_size.height()));
    return m_images.size() > first ? first : -1;
}

QIcon CMFCToolBarImages::GetIcon(int index) const
{
    if (index < 0 || index >= m_images.size())
        return QIcon();
    const QPixmap& image = m_images.at(index);
    QIcon icon(image);
    if (m_bFadeInactive)
    {
        QPixmap faded(image.size());
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        painter.setOpacity(0.4);
        painter.drawPixmap(0, 0, image);
        // Painting must be finished before the icon takes over the pixmap.
        painter.end();
        icon.addPixmap(faded, QIcon::Disabled);
    }
    return icon;
}
