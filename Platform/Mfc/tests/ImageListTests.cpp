/*
 * Checks how an image list numbers its icons as they are added, replaced and removed, and which
 * calls it refuses.
 */
#include "GuiTest.h"
#include "Mfc/CImageList.h"

#include <QPixmap>

#include <gtest/gtest.h>

namespace
{
QIcon Filled(Qt::GlobalColor colour)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// Images keep their indexes until one is replaced or removed; the ones after a removed image move up.
TEST(ImageList, ReplacedAndRemovedImagesKeepTheOthersInOrder)
{
    TestApplication();
    CImageList images;
    // Before Create the list takes no image, and even the remove-all index fails.
    EXPECT_EQ(images.Add(Filled(Qt::red)), -1);
    EXPECT_FALSE(images.Remove(-1));
    ASSERT_TRUE(images.Create(16, 16, ILC_MASK | ILC_COLOR4, 3, 1));
    EXPECT_EQ(images.GetFlags(), ILC_MASK | ILC_COLOR4);
    const QIcon red = Filled(Qt::red);
    const QIcon green = Filled(Qt::green);
    const QIcon blue = Filled(Qt::blue);
    const QIcon yellow = Filled(Qt::yellow);
    EXPECT_EQ(images.Add(red), 0);
    EXPECT_EQ(images.Add(green), 1);
    EXPECT_EQ(images.Add(blue), 2);

    EXPECT_EQ(images.Replace(1, yellow), 1);
    // Equal cache keys show that the list hands back the very icon it was given, not merely one
    // that looks alike.
    EXPECT_EQ(images.GetIcon(1).cacheKey(), yellow.cacheKey());
    EXPECT_EQ(images.Replace(3, green), -1);
    EXPECT_EQ(images.Replace(-1, green), -1);
    EXPECT_EQ(images.GetImageCount(), 3);

    EXPECT_TRUE(images.Remove(0));
    ASSERT_EQ(images.GetImageCount(), 2);
    EXPECT_EQ(images.GetIcon(0).cacheKey(), yellow.cacheKey());
    EXPECT_EQ(images.GetIcon(1).cacheKey(), blue.cacheKey());
    EXPECT_FALSE(images.Remove(2));
    EXPECT_FALSE(images.Remove(-2));
    // Index -1 empties the list, unlike -2, which is refused. The list stays usable without
    // another Create, and numbering starts again at 0.
    EXPECT_TRUE(images.Remove(-1));
    EXPECT_EQ(images.GetImageCount(), 0);
    EXPECT_EQ(images.Add(red), 0);
}
} // namespace
