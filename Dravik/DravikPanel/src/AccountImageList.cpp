/*
 * Draws three small account icons with QPainter and puts them into a new image list, whose order
 * must match the kinds that account entries use as indexes.
 */
#include "AccountImageList.h"

#include "Mfc/CImageList.h"

#include <QPainter>
#include <QPixmap>

namespace
{
constexpr int kSize = 16;

// A head and shoulders, 8 pixels wide, with its left edge at x.
void DrawFigure(QPainter& painter, int x, const QColor& colour)
{
    painter.setPen(colour.darker(160));
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(x + 1.5, 1.5, 5, 5));
    painter.drawRoundedRect(QRectF(x + 0.5, 7.5, 7, 7), 3, 3);
}

QIcon Picture(void (*draw)(QPainter&))
{
    QPixmap pixmap(kSize, kSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    // The painter has to let go of the pixmap before the icon is made from it.
    painter.end();
    return QIcon(pixmap);
}

const QColor kUserColour(70, 120, 200);

void DrawGroup(QPainter& painter)
{
    // The lighter figure is drawn first, so that the one in front overlaps it.
    DrawFigure(painter, 7, kUserColour.lighter(130));
    DrawFigure(painter, 1, kUserColour);
}

void DrawUser(QPainter& painter)
{
    DrawFigure(painter, 4, kUserColour);
}

void DrawDisabledUser(QPainter& painter)
{
    // The figure stands left of centre to leave the lower right corner to the red cross.
    DrawFigure(painter, 2, kUserColour);
    painter.setPen(QPen(QColor(210, 30, 30), 2.2));
    painter.drawLine(QPointF(9, 8), QPointF(15, 14));
    painter.drawLine(QPointF(15, 8), QPointF(9, 14));
}
} // namespace

CImageList* CreateAccountImageList()
{
    auto* images = new CImageList;
    images->Create(kSize, kSize, ILC_MASK | ILC_COLOR32, 2, 1);
    // The position of each Add is the icon's index, so a new icon belongs at the end.
    images->Add(Picture(DrawGroup));
    images->Add(Picture(DrawUser));
    images->Add(Picture(DrawDisabledUser));
    return images;
}
