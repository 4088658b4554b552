/*
 * Tests the icon manager with icon files, a small icon theme and registry values that the tests
 * write themselves. The helpers build ICO and PNG data filled with one colour per image, so a
 * single pixel tells which image the manager picked. The fixture prepares the application, the
 * theme and mixed.ico before each test body. A test then adds types to a file type manager, hands
 * that to an icon manager and usually calls PrepareImageLists before it asks for indexes or
 * pictures. What the library draws itself is compared with the standard icons of the application's
 * style.
 */
#include "Core/VRegistryKey.h"
#include "GuiTest.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/VFileTypeManager.h"
#include "PanelKit/VIconManager.h"
#include "TestSystemRoot.h"
#include "Win32/File.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStyle>
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kGreen = 0xFF00FF00;
constexpr QRgb kBlue = 0xFF0000FF;
constexpr QRgb kYellow = 0xFFFFFF00;
constexpr QRgb kCyan = 0xFF00FFFF;
constexpr QRgb kMagenta = 0xFFFF00FF;
// The test icon theme's pictures.
constexpr QRgb kThemeFolder = 0xFF804000;
constexpr QRgb kThemeOpenFolder = 0xFF008040;
constexpr QRgb kThemeDocument = 0xFF404080;
constexpr QRgb kThemeScript = 0xFF808000;

// One image of an icon file: its size and colour depth, filled with one colour, as a bitmap or as PNG data.
struct Entry
{
    int size;
    // Must be 4, 8 or 32: Bitmap gives the entry's colour only for these, through the palette at 4
    // and 8 bits and directly at 32.
    int bits;
    QRgb colour;
    bool png = false;
};

// Appends the low size bytes of the value, lowest byte first: 40 in 4 bytes becomes 28 00 00 00 in
// hex.
void Put(QByteArray& bytes, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Builds the image as an icon file stores it: an information header, a palette for 4 and 8 bits,
// the pixel rows and the mask. A 16 x 16 image at 8 bits takes 40 + 1024 + 256 + 64 = 1384 bytes.
QByteArray Bitmap(const Entry& entry)
{
    QByteArray bytes;
    Put(bytes, 40, 4);
    Put(bytes, static_cast<uint32_t>(entry.size), 4);
    // The header's height counts the colour rows and the mask rows together, so it is twice the
    // height of the picture.
    Put(bytes, static_cast<uint32_t>(entry.size * 2), 4);
    Put(bytes, 1, 2);
    Put(bytes, static_cast<uint32_t>(entry.bits), 2);
    bytes.append(24, '\0');
    if (entry.bits <= 8)
    {
        // Palette entry 1 holds the colour; every pixel uses it.
        for (int i = 0; i < (1 << entry.bits); ++i)
            Put(bytes, i == 1 ? entry.colour & 0xFFFFFFu : 0, 4);
    }
    // Rows are padded to a multiple of 4 bytes: 16 pixels at 4 bits are 64 bits, and (64 + 31) /
    // 32 * 4 = 8 bytes. All rows are alike, so their bottom-up order does not matter.
    const int stride = (entry.size * entry.bits + 31) / 32 * 4;
    for (int row = 0; row < entry.size; ++row)
    {
        QByteArray line;
        // At 4 bits one byte holds two pixels, so 0x11 selects palette entry 1 for both; at 8 bits
        // 0x01 selects it for one.
        if (entry.bits == 32)
            for (int x = 0; x < entry.size; ++x)
                Put(line, entry.colour, 4);
        else
            for (int x = 0; x < entry.size * entry.bits / 8; ++x)
                line.append(static_cast<char>(entry.bits == 4 ? 0x11 : 0x01));
        line.append(stride - line.size(), '\0');
        bytes.append(line);
    }
    // The one-bit mask follows, with rows padded to 4 bytes too: 16 rows of 4 bytes for a 16 x 16
    // image. Zero bits keep the pixels opaque.
    bytes.append(entry.size * ((entry.size + 31) / 32 * 4), '\0');
    return bytes;
}

QByteArray Png(const Entry& entry)
{
    QImage image(entry.size, entry.size, QImage::Format_ARGB32);
    image.fill(entry.colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// An icon file (type 1) or cursor file (type 2) of the entries, in their order.
void WriteIconFile(const fs::path& path, const std::vector<Entry>& entries, int type = 1)
{
    QByteArray directory;
    QByteArray images;
    Put(directory, 0, 2);
    Put(directory, static_cast<uint32_t>(type), 2);
    Put(directory, static_cast<uint32_t>(entries.size()), 2);
    // The first image begins after the 6-byte header and 16 bytes per entry. With two entries that
    // is 38, and if the first image has 1384 bytes the second begins at 1422.
    const int start = 6 + 16 * static_cast<int>(entries.size());
    for (const Entry& entry : entries)
    {
        const QByteArray data = entry.png ? Png(entry) : Bitmap(entry);
        directory.append(static_cast<char>(entry.size));
        directory.append(static_cast<char>(entry.size));
        // The palette's number of colours, 16 at 4 bits. At 8 bits 256 does not fit the byte and
        // becomes 0, the same value as for 32 bits without a palette.
        directory.append(static_cast<char>(entry.bits <= 8 ? 1 << entry.bits : 0));
        directory.append('\0');
        Put(directory, 1, 2);
        Put(directory, static_cast<uint32_t>(entry.bits), 2);
        Put(directory, static_cast<uint32_t>(data.size()), 4);
        Put(directory, static_cast<uint32_t>(start + images.size()), 4);
        images.append(data);
    }
    // The file is closed by the destructor, so its data is written when the function returns. A
    // failed ASSERT_TRUE leaves only this function, not the test that called it.
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(directory + images);
}

QImage Solid(QRgb colour, int size = 32)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// An icon theme of one colour per icon, made the application's theme, so that the shell's icons come from it as
// they do on a desktop.
void UseTestTheme(const fs::path& root)
{
    const fs::path theme = root / "icontest";
    fs::create_directories(theme / "32x32" / "places");
    fs::create_directories(theme / "32x32" / "mimetypes");
    QFile index(QString::fromStdString((theme / "index.theme").string()));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=icontest\nDirectories=32x32/places,32x32/mimetypes\n\n"
                "[32x32/places]\nSize=32\nType=Fixed\n\n[32x32/mimetypes]\nSize=32\nType=Fixed\n");
    index.close();
    const std::pair<const char*, QRgb> icons[] = {{"places/folder", kThemeFolder},
                                                  {"places/folder-open", kThemeOpenFolder},
                                                  {"mimetypes/text-x-generic", kThemeDocument},
                                                  {"mimetypes/text-x-python", kThemeScript}};
    for (const auto& [name, colour] : icons)
        ASSERT_TRUE(Solid(colour).save(QString::fromStdString((theme / "32x32" / (std::string(name) + ".png")).string())));
    // Replaces the list of search paths, so that the theme is looked up in the test's own folder.
    QIcon::setThemeSearchPaths({QString::fromStdString(root.string())});
    QIcon::setThemeName(QStringLiteral("icontest"));
}

// The picture as the list or caller would show it at the size (a smaller picture drawn larger).
QImage Picture(const QIcon& icon, int size)
{
    // An icon with only smaller pictures gives a smaller pixmap, so scaling brings each result to
    // the asked size. The common format lets the images be compared as a whole with those from
    // Solid.
    return icon.pixmap(size, size)
        .toImage()
        .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}

QRgb Colour(const QIcon& icon, int size)
{
    return Picture(icon, size).pixel(size / 2, size / 2);
}

// Holds the two icons that GetFileTypeIcon hands over and destroys them at the end of the scope,
// also when an ASSERT ends the test early.
struct OwnedIcons
{
    ~OwnedIcons()
    {
        DestroyIcon(icons.large);
        DestroyIcon(icons.small);
    }
    VIconManager::VICONSET icons;
};

// Returns the path as UTF-16 text in a string of its own. A pointer from c_str() on the unnamed
// result lasts only to the end of the full expression, so paths used in later statements are kept
// in variables.
std::u16string Wide(const fs::path& path)
{
    return CStringW(QString::fromStdString(path.string())).Text();
}

class IconManager : public ::testing::Test
{
protected:
    // Runs anew for each test. The application must exist before pixmaps and the theme are made;
    // the files are written over those an earlier test left in the same folder.
    IconManager() : folder(fs::path(TestSystemRoot()) / "icons")
    {
        TestApplication();
        fs::create_directories(folder);
        UseTestTheme(folder / "themes");
        // The images of one file: of each size a 4-bit and an 8-bit image, two 8-bit 16 x 16 images (the first
        // wins the tie) and a 32-bit 32 x 32 image.
        WriteIconFile(folder / "mixed.ico", {{16, 4, kRed},
                                             {16, 8, kGreen},
                                             {16, 8, kBlue},
                                             {32, 4, kYellow},
                                             {32, 8, kCyan},
                                             {32, 32, kMagenta}});
    }

    fs::path folder;
};

TEST(IconColourDepth, FollowsTheUsersSettingElseTheScreen)
{
    struct Case
    {
        const WCHAR* setting;
        int screenBits;
        int depth;
        UINT flag;
    };
    // Without a setting, 16 bits or more give depth 16 and fewer give 4, where a screen below 4
    // bits also changes the flag to ILC_COLOR. A setting of 32 does not lift an 8-bit screen above
    // 4, while 8 holds a 32-bit screen down to 4. Text that is no plain number counts as no
    // setting: 4x at 32 bits gives 16, and -4 at 2 bits gives ILC_COLOR.
    const Case cases[] = {
        {nullptr, 32, 16, ILC_COLOR16}, {nullptr, 16, 16, ILC_COLOR16}, {nullptr, 15, 4, ILC_COLOR4},
        {nullptr, 8, 4, ILC_COLOR4},    {nullptr, 4, 4, ILC_COLOR4},    {nullptr, 3, 4, ILC_COLOR},
        {nullptr, 0, 4, ILC_COLOR},     {u"32", 8, 4, ILC_COLOR4},      {u"16", 32, 16, ILC_COLOR16},
        {u"8", 32, 4, ILC_COLOR4},      {u"0", 32, 4, ILC_COLOR4},      {u"15", 0, 4, ILC_COLOR4},
        {u"4x", 32, 16, ILC_COLOR16},   {u"", 32, 16, ILC_COLOR16},     {u"-4", 8, 4, ILC_COLOR4},
        {u"-4", 2, 4, ILC_COLOR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << (c.setting ? CStringW(c.setting).ToQString().toStdString() : "none")
                                          << " at " << c.screenBits << " bits");
        // Starts with a value that is none of the expected flags, so the check also shows that the
        // call sets it.
        UINT flag = 0xFFu;
        EXPECT_EQ(VIconManager::IconColorDepthFor(c.setting, c.screenBits, flag), c.depth);
        EXPECT_EQ(flag, c.flag);
    }
}

// Of an icon file's images each size takes the deepest the colour depth allows; with none allowed (or no depth)
// the shell reads the file and takes the first image of each size.
TEST_F(IconManager, AFileTypeTakesTheDeepestImageTheColourDepthAllows)
{
    WriteIconFile(folder / "large-only.ico", {{32, 8, kCyan}});
    WriteIconFile(folder / "small-only.ico", {{16, 4, kRed}});
    WriteIconFile(folder / "png.ico", {{16, 8, kGreen}, {32, 32, kBlue, true}});
    struct Case
    {
        const char* file;
        int depth;
        QRgb large;
        QRgb small;
    };
    // In mixed.ico depth 16 shuts out only the 32-bit image, which leaves cyan for 32 x 32 and the
    // first 8-bit image, green, for 16 x 16. Depth 1 allows none, so the first of each size
    // counts, yellow and red. In png.ico at 16 the large image is too deep, so the green small one
    // serves for both sizes.
    const Case cases[] = {
        {"mixed.ico", 16, kCyan, kGreen},      {"mixed.ico", 4, kYellow, kRed},
        {"mixed.ico", 32, kMagenta, kGreen},   {"mixed.ico", 1, kYellow, kRed},
        {"mixed.ico", 0, kYellow, kRed},       {"large-only.ico", 16, kCyan, kCyan},
        {"small-only.ico", 16, kRed, kRed},    {"png.ico", 32, kBlue, kGreen},
        {"png.ico", 16, kGreen, kGreen},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.file << " at depth " << c.depth);
        VFileTypeManager types;
        types.Add(u"type", VFileTypeDefinition {u"Type", Wide(folder / c.file).c_str()});
        VIconManager manager(&types);
        OwnedIcons made;
        ASSERT_TRUE(manager.GetFileTypeIcon(0, made.icons, c.depth));
        EXPECT_EQ(Colour(*made.icons.large, 32), c.large);
        EXPECT_EQ(Colour(*made.icons.small, 16), c.small);
        // The icons have their own sizes even when the image came from the other size. With no
        // size at all value(0) gives an invalid QSize, so the check fails without reading past the
        // list.
        EXPECT_EQ(made.icons.large->availableSizes().value(0), QSize(32, 32));
        EXPECT_EQ(made.icons.small->availableSizes().value(0), QSize(16, 16));
    }
}

// The lists take the colour depth of the user's setting or of the screen (32 bits on the offscreen platform), and
// a type's images in them are those of that depth.
TEST_F(IconManager, ListsAreMadeAtTheColourDepthTheirImagesHave)
{
    struct Case
    {
        const WCHAR* setting;
        UINT colourFlag;
        QRgb large;
        QRgb small;
    };
    // The lists go no higher than 16 bits: even with the setting 32 the magenta 32-bit image is
    // passed over and the 8-bit cyan one taken.
    const Case cases[] = {
        {nullptr, ILC_COLOR16, kCyan, kGreen},
        {u"32", ILC_COLOR16, kCyan, kGreen},
        {u"4", ILC_COLOR4, kYellow, kRed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << (c.setting ? CStringW(c.setting).ToQString().toStdString() : "none"));
        VRegistryKey metrics(HKEY_CURRENT_USER, u"Control Panel\\Desktop\\WindowMetrics", KEY_ALL_ACCESS, 0, nullptr,
                             true);
        // The value must be in place before the manager is made and prepares its lists. Without a
        // setting an old value has to go, so that the screen decides.
        if (c.setting != nullptr)
            ASSERT_TRUE(metrics.SetString(u"Shell Icon BPP", c.setting));
        else
            metrics.DeleteValue(u"Shell Icon BPP");
        VFileTypeManager types;
        types.Add(u"mixed", VFileTypeDefinition {u"Mixed", Wide(folder / "mixed.ico").c_str()});
        VIconManager manager(&types);
        ASSERT_TRUE(manager.PrepareImageLists());
        EXPECT_EQ(manager.GetLargeIconImageList()->GetFlags(), ILC_MASK | c.colourFlag);
        EXPECT_EQ(manager.GetSmallIconImageList()->GetFlags(), ILC_MASK | c.colourFlag);
        EXPECT_EQ(manager.GetLargeIconImageList()->GetImageWidth(), 32);
        EXPECT_EQ(manager.GetSmallIconImageList()->GetImageWidth(), 16);
        const int index = manager.GetImageIndex(u"mixed");
        ASSERT_GE(index, 0);
        EXPECT_EQ(Colour(manager.GetLargeIconImageList()->GetIcon(index), 32), c.large);
        EXPECT_EQ(Colour(manager.GetSmallIconImageList()->GetIcon(index), 16), c.small);
    }
}

// The standard images enter both lists in their fixed order; the folder alias shares the closed folder's image,
// the special type's image is not among them, the folders are the shell's and the rest the library's own.
TEST_F(IconManager, StandardImagesFillTheListsInTheirOrder)
{
    VFileTypeManager types;
    VIconManager manager(&types);
    EXPECT_EQ(manager.GetLargeIconImageList(), nullptr);
    EXPECT_EQ(manager.GetImageIndex(VIconManager::ImageClosedFolder), -1);
    ASSERT_TRUE(manager.PrepareImageLists());
    EXPECT_EQ(manager.GetLargeIconImageList()->GetImageCount(), 13);
    EXPECT_EQ(manager.GetSmallIconImageList()->GetImageCount(), 13);
    // Indexed by IMAGEID, so it needs an entry for each value from 0 to ImageNone. Values 7 and 8
    // share list index 8, and 11 and 15 have no image: 16 values less one shared and two without
    // an image make the 13 images.
    const int expected[] = {0, 1, 2, 4, 3, 5, 6, 8, 8, 7, 9, -1, 10, 11, 12, -1};
    for (int image = 0; image <= VIconManager::ImageNone; ++image)
        EXPECT_EQ(manager.GetImageIndex(static_cast<VIconManager::IMAGEID>(image)), expected[image])
            << "image " << image;

    CImageList& large = *manager.GetLargeIconImageList();
    CImageList& small = *manager.GetSmallIconImageList();
    EXPECT_EQ(Colour(large.GetIcon(8), 32), kThemeFolder);
    EXPECT_EQ(Colour(small.GetIcon(8), 16), kThemeFolder);
    EXPECT_EQ(Colour(large.GetIcon(7), 32), kThemeOpenFolder);
    // The library's own images are the style's, each a different picture.
    EXPECT_EQ(Picture(large.GetIcon(9), 32), Picture(QApplication::style()->standardIcon(QStyle::SP_FileIcon), 32));
    for (int i = 0; i < large.GetImageCount(); ++i)
        for (int j = i + 1; j < large.GetImageCount(); ++j)
            EXPECT_NE(Picture(large.GetIcon(i), 32), Picture(large.GetIcon(j), 32)) << i << " and " << j;

    // A standard image handed to the caller is a copy of its list image; a folder alias is the closed folder.
    HICON icon = nullptr;
    ASSERT_TRUE(manager.GetStandardIcon(VIconManager::ImageFolderAlias, icon));
    // The caller owns the icon. The pointer is kept here, so the variable can be passed again to
    // the calls below, which must fail.
    std::unique_ptr<QIcon> owned(icon);
    EXPECT_EQ(Colour(*icon, 32), kThemeFolder);
    EXPECT_FALSE(manager.GetStandardIcon(VIconManager::ImageSpecialType, icon));
    // The valid indexes are 0 to 12; these two lie just outside them.
    EXPECT_FALSE(manager.GetFileTypeIconFromImageIndex(-1, icon));
    EXPECT_FALSE(manager.GetFileTypeIconFromImageIndex(13, icon));
}

// The folder images come from the icon that HKEY_CLASSES_ROOT\Directory\DefaultIcon names, the open folder from
// the index after it; without a readable value from the shell, and what no file gives, from the library.
TEST_F(IconManager, FolderImagesComeFromTheDirectoryDefaultIcon)
{
    WriteIconFile(folder / "folder.ico", {{16, 8, kBlue}, {32, 8, kBlue}});
    // One case names its file through this variable, so it must be set before the lists are
    // prepared.
    setenv("ICON_TEST_FOLDER", folder.c_str(), 1);
    const QImage libraryClosed = Picture(QApplication::style()->standardIcon(QStyle::SP_DirClosedIcon), 32);
    const QImage libraryOpen = Picture(QApplication::style()->standardIcon(QStyle::SP_DirOpenIcon), 32);
    struct Case
    {
        std::u16string value;
        QImage closed;
        QImage open;
    };
    const std::u16string file = Wide(folder / "folder.ico");
    // The number after the comma is the closed folder's index, 0 when left out, and the open
    // folder takes the next one. folder.ico holds one icon in two sizes: with 0 the open folder
    // asks for index 1 and finds nothing, with -1 the closed folder finds nothing and the open one
    // gets index 0. A name that is no file, such as folder-open, is looked up in the theme.
    const Case cases[] = {
        {u"", Solid(kThemeFolder), Solid(kThemeOpenFolder)},
        {u"\"" + file + u"\",0", Solid(kBlue), libraryOpen},
        {u"%ICON_TEST_FOLDER%/folder.ico", Solid(kBlue), libraryOpen},
        {file + u",0", Solid(kBlue), libraryOpen},
        {file + u",-1", libraryClosed, Solid(kBlue)},
        // A quote that never closes is no icon at all: the shell's folders stand.
        {u"\"" + file + u",0", Solid(kThemeFolder), Solid(kThemeOpenFolder)},
        {u"folder-open,-1", libraryClosed, Solid(kThemeOpenFolder)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(QString::fromStdU16String(c.value).toStdString());
        VRegistryKey key(HKEY_CLASSES_ROOT, u"Directory\\DefaultIcon", KEY_ALL_ACCESS, 0, nullptr, true);
        if (c.value.empty())
            key.DeleteValue(u"");
        else
            ASSERT_TRUE(key.SetString(u"", c.value.c_str()));
        VFileTypeManager types;
        VIconManager manager(&types);
        ASSERT_TRUE(manager.PrepareImageLists());
        CImageList& large = *manager.GetLargeIconImageList();
        EXPECT_EQ(Picture(large.GetIcon(manager.GetImageIndex(VIconManager::ImageClosedFolder)), 32), c.closed);
        EXPECT_EQ(Picture(large.GetIcon(manager.GetImageIndex(VIconManager::ImageOpenFolder)), 32), c.open);
    }
}

void WritePng(const fs::path& path, QRgb colour)
{
    ASSERT_TRUE(Solid(colour).save(QString::fromStdString(path.string()), "PNG"));
}

QImage Standard(QStyle::StandardPixmap standard)
{
    return Picture(QApplication::style()->standardIcon(standard), 32);
}

// A type's image is made on the first request by its key (without regard to case) and kept; a type without a
// usable icon, or no type, shows the unknown file's image and adds nothing.
TEST_F(IconManager, TypesGetTheirImagesByKeyOnce)
{
    WriteIconFile(folder / "red.ico", {{16, 8, kRed}, {32, 8, kRed}});
    WritePng(folder / "green.png", kGreen);
    // Icon files whose directory promises more than the file holds: cut inside the directory, and after it.
    WriteIconFile(folder / "cut.ico", {{16, 8, kRed}, {32, 8, kRed}});
    // The first directory entry would end at 6 + 16 = 22 bytes, so 20 cut into it.
    fs::resize_file(folder / "cut.ico", 20);
    WriteIconFile(folder / "short.ico", {{16, 8, kRed}, {32, 8, kRed}});
    // Keeps the header and both directory entries, 38 bytes, but no image data.
    fs::resize_file(folder / "short.ico", 6 + 2 * 16);
    VFileTypeManager types;
    // A third value in a definition is the icon index; red.ico holds one icon, so index 1 finds
    // nothing. For an ordinary type the icon texts %1 and empty both give the shell's document
    // picture, and a name that is no file is looked up in the theme.
    const std::pair<const WCHAR*, VFileTypeDefinition> definitions[] = {
        {u"txt", {u"Text Document", Wide(folder / "red.ico").c_str()}},
        {u"log", {u"Text Document", Wide(folder / "green.png").c_str()}},
        {u"py", {u"Python Script", u"text-x-python"}},
        {u"doc", {u"Document", u"%1"}},
        {u"blank", {u"Blank", u""}},
        {u"gone", {u"Gone", Wide(folder / "missing.ico").c_str()}},
        {u"second", {u"Second Icon", Wide(folder / "red.ico").c_str(), 1}},
        {u"nothemed", {u"Not In The Theme", u"text-x-nothing"}},
        {u"cut", {u"Cut", Wide(folder / "cut.ico").c_str()}},
        {u"short", {u"Short", Wide(folder / "short.ico").c_str()}},
        {u"System", {u"System File", u""}},
    };
    for (const auto& [key, definition] : definitions)
        ASSERT_TRUE(types.Add(key, definition));
    // TXT is refused because txt is already there, and the refusal adds no definition: System, the
    // eleventh one added, is found at index 10 whatever the case of its key.
    EXPECT_FALSE(types.Add(u"TXT", {u"Again", u""}));
    EXPECT_EQ(types.GetSpecialTypeIndex(), 10);

    VIconManager manager(&types);
    ASSERT_TRUE(manager.PrepareImageLists());
    CImageList& large = *manager.GetLargeIconImageList();
    CImageList& small = *manager.GetSmallIconImageList();
    const int unknown = manager.GetImageIndex(VIconManager::ImageUnknownFileType);
    ASSERT_GE(unknown, 0);
    struct Case
    {
        const WCHAR* key;
        QIcon picture;
    };
    const auto solid = [](QRgb colour) { return QIcon(QPixmap::fromImage(Solid(colour))); };
    const QIcon unknownPicture = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    // Six types get slots of their own: txt, log, py, doc, blank and system. doc and blank look
    // alike but do not share a slot. The special type gets a library picture although its icon
    // text is empty.
    const Case cases[] = {
        {u"TXT", solid(kRed)},
        {u"log", solid(kGreen)},
        {u"Py", solid(kThemeScript)},
        {u"doc", solid(kThemeDocument)},
        {u"blank", solid(kThemeDocument)},
        {u"gone", unknownPicture},
        {u"second", unknownPicture},
        {u"nothemed", unknownPicture},
        {u"cut", unknownPicture},
        {u"short", unknownPicture},
        {u"system", QApplication::style()->standardIcon(QStyle::SP_DesktopIcon)},
        {u"nosuchtype", unknownPicture},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(CStringW(c.key).ToQString().toStdString());
        const int index = manager.GetImageIndex(c.key);
        ASSERT_GE(index, 0);
        EXPECT_EQ(Picture(large.GetIcon(index), 32), Picture(c.picture, 32));
        EXPECT_EQ(Picture(small.GetIcon(index), 16), Picture(c.picture, 16));
        const int count = large.GetImageCount();
        EXPECT_EQ(manager.GetImageIndex(c.key), index);
        EXPECT_EQ(large.GetImageCount(), count);
        EXPECT_EQ(small.GetImageCount(), count);
        // A type that falls back keeps -1 in its definition, and the look-up by definition index
        // passes that on, while the look-up by key gives the unknown file's index. The last key
        // has no definition to check.
        const int definition = types.FindIndexByKey(c.key);
        if (definition >= 0)
        {
            EXPECT_EQ(types.GetAt(definition)->imageIndex, index == unknown ? -1 : index);
            EXPECT_EQ(manager.GetImageIndexFromDefinitionIndex(definition), index == unknown ? -1 : index);
        }
    }
    // Six types have images of their own beside the thirteen standard images.
    EXPECT_EQ(large.GetImageCount(), 13 + 6);
    EXPECT_EQ(manager.GetImageIndexFromDefinitionIndex(-1), -1);
    EXPECT_EQ(manager.GetImageIndexFromDefinitionIndex(types.GetCount()), -1);
}

// An update reads a type's icon again into its own slot; a reload empties the lists and makes the standard images
// and then every type's image again, in order.
TEST_F(IconManager, UpdatesReplaceInPlaceAndAReloadRebuildsTheLists)
{
    WriteIconFile(folder / "a.ico", {{16, 8, kRed}, {32, 8, kRed}});
    WriteIconFile(folder / "b.ico", {{16, 8, kGreen}, {32, 8, kGreen}});
    VFileTypeManager types;
    types.Add(u"a", {u"A", Wide(folder / "a.ico").c_str()});
    types.Add(u"b", {u"B", Wide(folder / "b.ico").c_str()});
    types.Add(u"c", {u"C", Wide(folder / "b.ico").c_str()});
    types.Add(u"system", {u"System", u""});
    VIconManager manager(&types);
    EXPECT_FALSE(manager.ReloadIcons());
    ASSERT_TRUE(manager.PrepareImageLists());
    CImageList& large = *manager.GetLargeIconImageList();
    CImageList& small = *manager.GetSmallIconImageList();
    // Images are appended after the 13 standard ones in the order of the requests: a gets 13, b 14
    // and system 15. c is not asked for, so it has no image yet.
    const int a = manager.GetImageIndex(u"a");
    const int b = manager.GetImageIndex(u"b");
    const int special = manager.GetImageIndex(u"system");
    EXPECT_EQ(large.GetImageCount(), 16);

    WriteIconFile(folder / "a.ico", {{16, 8, kBlue}, {32, 8, kBlue}});
    EXPECT_EQ(manager.UpdateIcons(0), a);
    EXPECT_EQ(Colour(large.GetIcon(a), 32), kBlue);
    EXPECT_EQ(Colour(small.GetIcon(a), 16), kBlue);
    fs::remove(folder / "b.ico");
    // With its file gone the type loses its index, but the slot keeps the old green image, so the
    // other indexes do not move.
    EXPECT_EQ(manager.UpdateIcons(1), -1);
    EXPECT_EQ(types.GetAt(1)->imageIndex, -1);
    EXPECT_EQ(Colour(large.GetIcon(b), 32), kGreen);
    EXPECT_EQ(manager.UpdateIcons(4), -1);
    // Another library icon for the special type takes its slot; a type without an image yet is appended.
    manager.SetResourceNumber(VIconManager::ImageSpecialType, 3002);
    EXPECT_EQ(manager.UpdateIcons(3), special);
    EXPECT_EQ(Picture(large.GetIcon(special), 32), Standard(QStyle::SP_DirClosedIcon));
    WriteIconFile(folder / "b.ico", {{16, 8, kGreen}, {32, 8, kGreen}});
    // c had no slot to replace, so its image goes to the end, after indexes 0 to 15.
    EXPECT_EQ(manager.UpdateIcons(2), 16);
    EXPECT_EQ(large.GetImageCount(), 17);
    EXPECT_EQ(small.GetImageCount(), 17);
    EXPECT_THROW(manager.SetResourceNumber(VIconManager::ImageNone, 3001), VArray<UINT>::OutOfRange);

    fs::remove(folder / "b.ico");
    // b and c share the removed file, so only a and system get images after the 13 standard ones.
    // The special type moves from 15 to 14: indexes taken before a reload no longer hold. The list
    // objects stay the same, so the references from above show the new contents.
    ASSERT_TRUE(manager.ReloadIcons());
    EXPECT_EQ(large.GetImageCount(), 13 + 2);
    EXPECT_EQ(small.GetImageCount(), 13 + 2);
    EXPECT_EQ(types.GetAt(0)->imageIndex, 13);
    EXPECT_EQ(types.GetAt(1)->imageIndex, -1);
    EXPECT_EQ(types.GetAt(2)->imageIndex, -1);
    EXPECT_EQ(types.GetAt(3)->imageIndex, 14);
    EXPECT_EQ(Colour(large.GetIcon(13), 32), kBlue);
    // The library icon set for the special type is kept through the reload.
    EXPECT_EQ(Picture(large.GetIcon(14), 32), Standard(QStyle::SP_DirClosedIcon));
    EXPECT_EQ(Colour(large.GetIcon(manager.GetImageIndex(VIconManager::ImageClosedFolder)), 32), kThemeFolder);
    EXPECT_EQ(Picture(large.GetIcon(manager.GetImageIndex(u"b")), 32), Standard(QStyle::SP_FileIcon));
}

// Icons handed to the caller: a type's, a list image's and a file's at an index.
TEST_F(IconManager, IconsForTheCallerComeFromTypesListsAndFiles)
{
    WritePng(folder / "green.png", kGreen);
    VFileTypeManager types;
    types.Add(u"mixed", {u"Mixed", Wide(folder / "mixed.ico").c_str()});
    VIconManager manager(&types);
    ASSERT_TRUE(manager.PrepareImageLists());
    const std::u16string png = Wide(folder / "green.png");
    const std::u16string missing = Wide(folder / "missing.png");
    struct Case
    {
        std::function<bool(HICON&)> make;
        // 0 means that the call must fail; it cannot be mistaken for a colour, since each has an
        // alpha of 0xFF.
        QRgb colour;
    };
    // There is one type, so definition index 1 fails, and a PNG file holds one icon, so index 1
    // fails there too. For %1 the index 7 does no harm. The lambdas refer to the manager and both
    // paths, which must outlive the cases.
    const Case cases[] = {
        {[&](HICON& icon) { return manager.GetFileTypeIcon(0, icon); }, kCyan},
        {[&](HICON& icon) { return manager.GetFileTypeIcon(1, icon); }, 0},
        {[&](HICON& icon) { return manager.GetFileTypeIconFromImageIndex(manager.GetImageIndex(u"mixed"), icon); },
         kCyan},
        {[&](HICON& icon) { return manager.ExtractDefaultIcon(u"%1", 7, icon); }, kThemeDocument},
        {[&](HICON& icon) { return manager.ExtractDefaultIcon(png.c_str(), 0, icon); }, kGreen},
        {[&](HICON& icon) { return manager.ExtractDefaultIcon(png.c_str(), 1, icon); }, 0},
        {[&](HICON& icon) { return manager.ExtractDefaultIcon(missing.c_str(), 0, icon); }, 0},
        {[&](HICON& icon) { return manager.ExtractDefaultIcon(kShellIconLibrary, 4, icon); }, kThemeOpenFolder},
        {[&](HICON& icon) { return manager.ExtractDefaultIcon(kShellIconLibrary, 2, icon); }, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        HICON icon = nullptr;
        const bool made = cases[i].make(icon);
        std::unique_ptr<QIcon> owned(icon);
        EXPECT_EQ(made, cases[i].colour != 0);
        if (made && icon != nullptr)
        {
            EXPECT_EQ(Colour(*icon, 32), cases[i].colour);
        }
        EXPECT_EQ(made, icon != nullptr);
    }
}

// The library's module holds its icons under their resource ids, in order; nothing else does.
TEST(IconResources, TheLibrarysModuleHoldsItsIconsInOrder)
{
    WCHAR module[1024] = {};
    ASSERT_GT(GetModuleFileNameW(GetPanelKitDll(), module, 1024), 0u);
    // The 14 ids run from 3001 to 3014 without a gap, so 3014 is at index 13 and 3015 gives -1, as
    // does a module without such icons.
    EXPECT_EQ(VIconManager::FindIndexOfResourceID(module, 3001), 0);
    EXPECT_EQ(VIconManager::FindIndexOfResourceID(module, 3014), 13);
    EXPECT_EQ(VIconManager::FindIndexOfResourceID(module, 3015), -1);
    EXPECT_EQ(VIconManager::FindIndexOfResourceID(u"/usr/bin/true", 3001), -1);

    VArray<void*> ids;
    VIconManager::EnumerateIconResourceIDs(GetPanelKitDll(), RT_GROUP_ICON, ids);
    ASSERT_EQ(ids.GetCount(), 14u);
    // An entry is the numeric id itself stored in a pointer, not the address of a name.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ids[0]), 3001u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ids[13]), 3014u);
    VIconManager::ReleaseResourceIDs(ids);
    EXPECT_EQ(ids.GetCount(), 0u);
    // Another resource type and a null module both add nothing, so one count after the two calls
    // covers both.
    VIconManager::EnumerateIconResourceIDs(GetPanelKitDll(), reinterpret_cast<LPCWSTR>(3), ids);
    VIconManager::EnumerateIconResourceIDs(nullptr, RT_GROUP_ICON, ids);
    EXPECT_EQ(ids.GetCount(), 0u);
}
} // namespace
