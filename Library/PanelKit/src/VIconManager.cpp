/*
 * Collects icons for the standard images and the registered file types into a large and a small
 * image list, and hands out indexes or single icons from them. PrepareImageLists has to run first:
 * it fixes the colour depth and adds the standard images, and file type icons are added by
 * LoadIcons or on first request. A picture has the same index in both lists, so additions and
 * replacements are made in pairs. The index of a file type is kept in its definition in the
 * VFileTypeManager, with -1 for no image yet.
 */
#include "PanelKit/VIconManager.h"

#include "LeadingNumber.h"

#include "PanelKit/PanelKit.h"
#include "PanelKit/VFileTypeManager.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QStyle>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace
{
constexpr int kLargeSize = 32;
constexpr int kSmallSize = 16;

// The library's own icons: a resource id and the style's standard icon that stands for it.
struct LibraryIcon
{
    UINT id;
    QStyle::StandardPixmap standard;
};

// FindIndexOfResourceID returns positions in this table, so reordering it changes those results.
constexpr std::array<LibraryIcon, 14> kLibraryIcons {{
    {3001, QStyle::SP_ComputerIcon},
    {3002, QStyle::SP_DirClosedIcon},
    {3003, QStyle::SP_DirOpenIcon},
    {3004, QStyle::SP_DriveHDIcon},
    {3005, QStyle::SP_DriveNetIcon},
    {3006, QStyle::SP_DriveCDIcon},
    {3007, QStyle::SP_DriveFDIcon},
    {3008, QStyle::SP_TrashIcon},
    {3009, QStyle::SP_DirLinkIcon},
    {3010, QStyle::SP_DesktopIcon},
    {3011, QStyle::SP_FileIcon},
    {3012, QStyle::SP_FileLinkIcon},
    {3013, QStyle::SP_DirHomeIcon},
    {3014, QStyle::SP_DriveDVDIcon},
}};

// The resource id of each image; ImageFolderAlias has none.
constexpr std::array<UINT, VIconManager::kImageCount> kImageResources {3001, 3006, 3005, 3008, 3004, 3007, 3009, 0,
                                                                      3002, 3003, 3011, 3010, 3014, 3012, 3013};

// The order in which the standard images enter the lists; ImageFolderAlias and ImageSpecialType are not added.
constexpr std::array<int, 13> kStandardImageOrder {0, 1, 2, 4, 3, 5, 6, 9, 8, 10, 12, 13, 14};

// The result is exactly size by size, whatever the source's shape. It is allocated here and
// belongs to the caller, who releases it with DestroyIcon.
HICON FixedSizeIcon(const QImage& image, int size)
{
    return new QIcon(
        QPixmap::fromImage(image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

// The library icon with the id at the size; null for an id the library does not hold.
HICON LoadLibraryIcon(UINT id, int size)
{
    // A style may return a pixmap smaller than asked for, which FixedSizeIcon brings to the size.
    for (const LibraryIcon& icon : kLibraryIcons)
        if (icon.id == id)
            return FixedSizeIcon(QApplication::style()->standardIcon(icon.standard).pixmap(size, size).toImage(),
                                 size);
    return nullptr;
}

void DestroyIcons(VIconManager::VICONSET& icons)
{
    DestroyIcon(icons.large);
    DestroyIcon(icons.small);
    // Cleared so that the released handles cannot be used or released again.
    icons = {};
}

// Both sizes of the library icon with the id; false, with neither, when the library does not hold it.
bool LoadLibraryIcons(UINT id, VIconManager::VICONSET& icons)
{
    icons.small = LoadLibraryIcon(id, kSmallSize);
    icons.large = LoadLibraryIcon(id, kLargeSize);
    if (icons.small != nullptr && icons.large != nullptr)
        return true;
    // One size may have loaded; it is released so that a failure leaves nothing for the caller to
    // free.
    DestroyIcons(icons);
    return false;
}

// The file and index of the folder icon that HKEY_CLASSES_ROOT\Directory\DefaultIcon names: "file,index" or
// "\"file\",index", environment variables expanded. An empty file when the value is missing; nothing when the
// value cannot be read as such.
std::optional<std::pair<std::u16string, int>> DirectoryDefaultIcon()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Directory\\DefaultIcon", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::pair<std::u16string, int> {};
    WCHAR value[512] = {};
    DWORD type = 0;
    // One character is held back: at most 511 of the 512 can be filled, and the zeroed last one
    // terminates a value stored without its own null.
    DWORD length = sizeof(value) - sizeof(WCHAR);
    const LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &length);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::pair<std::u16string, int> {};
    std::u16string text(value);
    std::u16string file;
    size_t rest = 0;
    if (!text.empty() && text.front() == u'"')
    {
        // Commas inside the quotes belong to the file name: "\"C:\a,b.ico\",3" gives the file
        // C:\a,b.ico and index 3. An opening quote without a closing one makes the value
        // unreadable.
        const size_t closing = text.find(u'"', 1);
        if (closing == std::u16string::npos)
            return std::nullopt;
        file = text.substr(1, closing - 1);
        rest = closing + 1;
    }
    else
    {
        // The last comma splits an unquoted value, so "C:\x.dll,3" gives C:\x.dll and 3. Without a
        // comma the whole text is the file and the index stays 0.
        rest = text.rfind(u',');
        if (rest == std::u16string::npos)
            rest = text.size();
        file = text.substr(0, rest);
    }
    int index = 0;
    if (rest < text.size() && text[rest] == u',')
        index = LeadingNumber<int>(CStringW(text.substr(rest + 1).c_str()));
    WCHAR expanded[512] = {};
    const DWORD needed = ExpandEnvironmentStringsW(file.c_str(), expanded, 512);
    // The call returns the length it needs, the null included; more than 512 means the buffer does
    // not hold the full path.
    if (needed == 0 || needed > 512)
        return std::nullopt;
    return std::pair<std::u16string, int> {expanded, index};
}

// An icon file's directory, as a module's group icon is: type 1 for icons (2 for cursors), then one entry per
// image with its size, colour depth and where its bytes are.
struct IconEntry
{
    int width;
    int height;
    int bitCount;
    QByteArray data;
};

uint32_t ReadLittleEndian(const QByteArray& bytes, int at, int size)
{
    uint32_t value = 0;
    // Goes from the highest byte down: the bytes 20 01 become 0x01, then 0x0120. The cast to
    // uint8_t stops a byte above 0x7F from being sign-extended over the others.
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// The entries of the icon file; empty when it is no icon file.
std::vector<IconEntry> ReadIconDirectory(const WCHAR* file)
{
    QFile input(QString::fromUtf16(file));
    if (!input.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = input.readAll();
    constexpr int kHeader = 6;
    constexpr int kEntry = 16;
    // The length is tested first, since the two reads need the header's bytes to be there.
    if (bytes.size() < kHeader || ReadLittleEndian(bytes, 0, 2) != 0 || ReadLittleEndian(bytes, 2, 2) != 1)
        return {};
    const int count = static_cast<int>(ReadLittleEndian(bytes, 4, 2));
    // The whole directory must fit before an entry is read. The count has 16 bits, so the product
    // stays well within int.
    if (bytes.size() < kHeader + count * kEntry)
        return {};
    std::vector<IconEntry> entries;
    for (int i = 0; i < count; ++i)
    {
        const int at = kHeader + i * kEntry;
        // Both fields are unsigned 32-bit values; held in 64 bits, their sum cannot wrap round and
        // slip past the check below. One entry that reaches beyond the end rejects the whole file.
        const auto size = static_cast<qint64>(ReadLittleEndian(bytes, at + 8, 4));
        const auto offset = static_cast<qint64>(ReadLittleEndian(bytes, at + 12, 4));
        if (offset + size > bytes.size())
            return {};
        // The directory stores a side in one byte, so 256 is written as 0 and turned back below.
        const int width = static_cast<uint8_t>(bytes[at]);
        const int height = static_cast<uint8_t>(bytes[at + 1]);
        entries.push_back({width == 0 ? 256 : width, height == 0 ? 256 : height,
                           static_cast<int>(ReadLittleEndian(bytes, at + 6, 2)),
                           bytes.mid(static_cast<int>(offset), static_cast<int>(size))});
    }
    return entries;
}

// The entry's picture: PNG data as it is, bitmap data through a one-entry icon file made around it.
QImage DecodeEntry(const IconEntry& entry)
{
    if (entry.data.startsWith("\x89PNG"))
        return QImage::fromData(entry.data, "PNG");
    // A 6-byte header and one 16-byte entry, zeroed so that fields not written below stay 0.
    QByteArray file(6 + 16, '\0');
    const auto put = [&file](int at, uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            file[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(2, 1, 2);
    put(4, 1, 2);
    // The reverse of the reading in ReadIconDirectory: 256 % 256 is stored as 0.
    put(6, static_cast<uint32_t>(entry.width % 256), 1);
    put(7, static_cast<uint32_t>(entry.height % 256), 1);
    put(10, 1, 2);
    put(12, static_cast<uint32_t>(entry.bitCount), 2);
    put(14, static_cast<uint32_t>(entry.data.size()), 4);
    // The picture follows the directory directly, so its offset is the directory's size, 22.
    put(18, static_cast<uint32_t>(file.size()), 4);
    return QImage::fromData(file + entry.data, "ICO");
}

// Of the entries as wide as the size and at least as high whose colour depth the screen can show, the one with
// the most bits per pixel (the first on ties); null when there is none.
const IconEntry* BestEntry(const std::vector<IconEntry>& entries, int size, int depth)
{
    const IconEntry* best = nullptr;
    // For size 32 and depth 16, entries of 32 by 32 with 4, 8 and 32 bits give the 8-bit one: 32
    // exceeds the depth, and 8 beats 4. The strict comparison keeps the first on ties.
    for (const IconEntry& entry : entries)
        if (entry.width == size && entry.height >= size && entry.bitCount <= depth &&
            (best == nullptr || entry.bitCount > best->bitCount))
            best = &entry;
    return best;
}
} // namespace

VIconManager::VIconManager(VFileTypeManager* types) : m_types(types), m_resourceNumbers(kImageCount)
{
    // Gives each image a slot before PrepareImageLists fills in the ids. No library icon has the
    // id 0, so a load before then finds none.
    for (int i = 0; i < kImageCount; ++i)
        m_resourceNumbers.Add(0);
}

VIconManager::~VIconManager() = default;

// Chooses between 16 and 4 bits. On a 24-bit screen the setting "16" gives 16 and "8" gives 4; a
// missing or non-numeric setting counts as using all colours and gives 16. With such a setting, a
// screen below 4 bits still returns 4, but with the plain ILC_COLOR flag.
int VIconManager::IconColorDepthFor(const WCHAR* shellIconBpp, int screenBitsPerPixel, UINT& colorFlag)
{
    const std::u16string setting = shellIconBpp != nullptr ? shellIconBpp : u"";
    // Fewer than 10 digits keeps the number within int, so stoi cannot throw; a longer setting
    // counts as not numeric.
    const bool wholeNumber = !setting.empty() && setting.size() < 10 &&
                             setting.find_first_not_of(u"0123456789") == std::u16string::npos;
    const bool useAllPossibleColors = !wholeNumber || std::stoi(Utf16ToUtf8(setting)) >= 16;
    if (useAllPossibleColors && screenBitsPerPixel >= 16)
    {
        colorFlag = ILC_COLOR16;
        return 16;
    }
    colorFlag = !useAllPossibleColors || screenBitsPerPixel >= 4 ? ILC_COLOR4 : ILC_COLOR;
    return 4;
}

int VIconManager::GetIconColorDepth(UINT& colorFlag)
{
    std::optional<std::u16string> setting;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Desktop\\WindowMetrics", 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS)
    {
        WCHAR value[64] = {};
        DWORD type = 0;
        // Leaves room for a terminating null, as the value may be stored without one.
        DWORD length = sizeof(value) - sizeof(WCHAR);
        if (RegQueryValueExW(key, u"Shell Icon BPP", nullptr, &type, reinterpret_cast<BYTE*>(value), &length) ==
                ERROR_SUCCESS &&
            type == REG_SZ)
            setting = value;
        RegCloseKey(key);
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the depth is taken as 0, which leads to the 4-bit result.
    return IconColorDepthFor(setting ? setting->c_str() : nullptr, screen != nullptr ? screen->depth() : 0,
                             colorFlag);
}

bool VIconManager::PrepareImageLists()
{
    UINT colorFlag = 0;
    m_colorDepth = GetIconColorDepth(colorFlag);
    if (!m_largeImages)
        m_largeImages = std::make_unique<CImageList>();
    if (!m_smallImages)
        m_smallImages = std::make_unique<CImageList>();
    // Overwrites ids given to SetResourceNumber earlier, so set them after this call; ReloadIcons
    // then picks them up.
    for (int i = 0; i < kImageCount; ++i)
        m_resourceNumbers[i] = kImageResources[static_cast<size_t>(i)];
    // Initial room for the file types and the standard images; the lists can grow beyond it one
    // image at a time.
    const int initial = m_types->GetCount() + 14;
    if (!m_largeImages->Create(kLargeSize, kLargeSize, ILC_MASK | colorFlag, initial, 1) ||
        !m_smallImages->Create(kSmallSize, kSmallSize, ILC_MASK | colorFlag, initial, 1))
        return false;
    AddStandardImages();
    return true;
}

void VIconManager::AddStandardImages()
{
    // Old indexes are dropped first. An image that fails to load gets no entry, and the ones after
    // it move up by one.
    m_imageIndexes.clear();
    for (const int image : kStandardImageOrder)
        AddSystemIcon(static_cast<IMAGEID>(image));
}

int VIconManager::AddSystemIcon(IMAGEID image)
{
    VICONSET icons;
    if (!m_largeImages || !LoadSystemIcon(image, icons, m_colorDepth))
        return -1;
    // The large list's index is recorded for both lists, which holds because they are always
    // appended to together.
    const int index = m_largeImages->Add(*icons.large);
    m_smallImages->Add(*icons.small);
    DestroyIcons(icons);
    m_imageIndexes[image] = index;
    return index;
}

int VIconManager::GetImageIndex(IMAGEID image) const
{
    // The alias has no picture of its own and shows the closed folder.
    const auto found = m_imageIndexes.find(image == ImageFolderAlias ? ImageClosedFolder : image);
    return found == m_imageIndexes.end() ? -1 : found->second;
}

int VIconManager::GetImageIndex(const WCHAR* key)
{
    const int definition = m_types->FindIndexByKey(key);
    const int index = GetImageIndexFromDefinitionIndex(definition);
    // An unknown key gives index -1, which fails the definition lookup and ends at the unknown
    // file type's image. If that was not loaded either, the result is -1.
    return index >= 0 ? index : GetImageIndex(ImageUnknownFileType);
}

int VIconManager::GetImageIndexFromDefinitionIndex(int definition)
{
    const VFileTypeDefinition* type = m_types->GetAt(definition);
    if (type == nullptr)
        return -1;
    int index = type->imageIndex;
    // A cached index is returned at once; otherwise the icon is loaded now and its index stored in
    // the definition, so the next call finds it. A failed load is not remembered and is tried
    // again.
    return index >= 0 || UpdateFileTypeIcon(definition, index) ? index : -1;
}

// Reloads the icon even when an index is cached, reusing its slot so that the index stays the
// same. On failure the definition goes back to -1, and a later lookup tries afresh.
int VIconManager::UpdateIcons(int definition)
{
    const VFileTypeDefinition* type = m_types->GetAt(definition);
    int index = type != nullptr ? type->imageIndex : -1;
    if (UpdateFileTypeIcon(definition, index))
        return index;
    m_types->SetImageIndex(definition, -1);
    return -1;
}

// imageIndex is both input and output: the slot to overwrite, or negative for none, and then the
// slot used. On failure neither it nor the lists change.
bool VIconManager::UpdateFileTypeIcon(int definition, int& imageIndex)
{
    VICONSET icons;
    if (!m_largeImages || !LoadFileTypeIcons(definition, icons, m_colorDepth))
        return false;
    // A slot outside the lists cannot be replaced: the icons are appended instead.
    int index = imageIndex >= 0 ? m_largeImages->Replace(imageIndex, *icons.large) : -1;
    if (index >= 0)
        m_smallImages->Replace(index, *icons.small);
    else
    {
        index = m_largeImages->Add(*icons.large);
        m_smallImages->Add(*icons.small);
    }
    DestroyIcons(icons);
    imageIndex = index;
    m_types->SetImageIndex(definition, index);
    return true;
}

bool VIconManager::ReloadIcons()
{
    // Remove(-1) empties a list. Both must be emptied, or their indexes would no longer match.
    if (!m_largeImages || !m_largeImages->Remove(-1) || !m_smallImages->Remove(-1))
        return false;
    // The standard images come back first, so that the indexes handed out for them stay valid.
    AddStandardImages();
    // File types are appended anew and may get other indexes than before, so callers should ask
    // for them again.
    LoadIcons();
    return true;
}

void VIconManager::LoadIcons()
{
    for (int definition = 0; definition < m_types->GetCount(); ++definition)
    {
        VICONSET icons;
        int index = -1;
        if (m_largeImages && LoadFileTypeIcons(definition, icons, m_colorDepth))
        {
            index = m_largeImages->Add(*icons.large);
            m_smallImages->Add(*icons.small);
            DestroyIcons(icons);
        }
        // A type whose icon fails to load is set to -1, which clears an index left from before a
        // reload.
        m_types->SetImageIndex(definition, index);
    }
}

bool VIconManager::GetFileTypeIcon(int definition, HICON& icon)
{
    VICONSET icons;
    if (!LoadFileTypeIcons(definition, icons, m_colorDepth))
        return false;
    // The large icon passes to the caller; the small one has no taker and is released here.
    icon = icons.large;
    DestroyIcon(icons.small);
    return true;
}

// On success both icons belong to the caller. The depth is the caller's choice and not the one
// found for the lists.
bool VIconManager::GetFileTypeIcon(int definition, VICONSET& icons, int depth)
{
    return LoadFileTypeIcons(definition, icons, depth);
}

bool VIconManager::GetFileTypeIconFromImageIndex(int index, HICON& icon)
{
    if (index < 0 || !m_largeImages || index >= m_largeImages->GetImageCount())
        return false;
    // A new icon made from the list's picture, for the caller to release.
    icon = new QIcon(m_largeImages->GetIcon(index));
    return true;
}

bool VIconManager::GetStandardIcon(IMAGEID image, HICON& icon)
{
    // An image that was never loaded has index -1, which the callee turns into false.
    return GetFileTypeIconFromImageIndex(GetImageIndex(image), icon);
}

bool VIconManager::ExtractDefaultIcon(const WCHAR* file, UINT index, HICON& icon)
{
    VICONSET icons;
    if (!ExtractDefaultIcon(file, static_cast<int>(index), icons, m_colorDepth))
        return false;
    icon = icons.large;
    DestroyIcon(icons.small);
    return true;
}

void VIconManager::SetResourceNumber(IMAGEID image, UINT resourceId)
{
    m_resourceNumbers.GetAt(static_cast<size_t>(image)) = resourceId;
}

int VIconManager::FindIndexOfResourceID(const WCHAR* file, UINT id)
{
    WCHAR module[1024] = {};
    // The ids mean something for this library alone, so the file must match its full module path,
    // letter case included.
    if (file == nullptr || GetModuleFileNameW(GetPanelKitDll(), module, 1024) == 0 || lstrcmpW(file, module) != 0)
        return -1;
    for (size_t i = 0; i < kLibraryIcons.size(); ++i)
        if (kLibraryIcons[i].id == id)
            return static_cast<int>(i);
    return -1;
}

void VIconManager::EnumerateIconResourceIDs(HINSTANCE module, LPCWSTR type, VArray<void*>& ids)
{
    if (module != GetPanelKitDll() || type != RT_GROUP_ICON)
        return;
    // The numeric ids travel as pointer values, not as addresses, and must not be dereferenced.
    for (const LibraryIcon& icon : kLibraryIcons)
        ids.Add(reinterpret_cast<void*>(static_cast<uintptr_t>(icon.id)));
}

void VIconManager::ReleaseResourceIDs(VArray<void*>& ids)
{
    // The library's resources have numeric names only: nothing was copied.
    ids.RemoveAll();
}

bool VIconManager::LoadSystemIcon(IMAGEID image, VICONSET& icons, int depth) const
{
    icons = {};
    // The range check comes before the image is used as an index into m_resourceNumbers.
    if (static_cast<int>(image) < 0 || static_cast<int>(image) >= kImageCount)
        return false;
    if (image == ImageClosedFolder || image == ImageOpenFolder)
    {
        // The open folder is expected right after the closed one: a registry value ending in ",3"
        // gives 3 for closed and 4 for open. A missing or unreadable value leads to the shell
        // library with the same two indexes.
        const int open = image == ImageOpenFolder ? 1 : 0;
        const auto folder = DirectoryDefaultIcon();
        if (folder && !folder->first.empty()
                ? ExtractDefaultIcon(folder->first.c_str(), folder->second + open, icons, depth)
                : ExtractDefaultIcon(kShellIconLibrary, 3 + open, icons, depth))
            return true;
    }
    // Also the fallback for the folders when neither source above yields an icon.
    return LoadLibraryIcons(m_resourceNumbers.GetAt(static_cast<size_t>(image)), icons);
}

bool VIconManager::LoadFileTypeIcons(int definition, VICONSET& icons, int depth) const
{
    icons = {};
    const VFileTypeDefinition* type = m_types->GetAt(definition);
    if (type == nullptr)
        return false;
    // The special type takes its icon from the library; the file named in its definition is
    // ignored.
    if (definition == m_types->GetSpecialTypeIndex())
        return LoadLibraryIcons(m_resourceNumbers.GetAt(ImageSpecialType), icons);
    return ExtractDefaultIcon(type->iconFile, type->iconIndex, icons, depth);
}

bool VIconManager::ExtractDefaultIcon(const WCHAR* file, int index, VICONSET& icons, int depth)
{
    icons = {};
    if (file == nullptr)
        return false;
    // A DefaultIcon that names the document itself shows the shell's icon of a document.
    if (*file == 0 || lstrcmpW(file, u"%1") == 0)
    {
        file = kShellIconLibrary;
        index = 0;
    }
    // The icon file reader is tried first because it picks by size and colour depth. A depth of 0
    // or less skips it and leaves the choice to ExtractIconExW.
    if (depth > 0 && ExtractSpecificIcon(file, index, &icons.large, &icons.small, depth))
        return true;
    ExtractIconExW(file, index, &icons.large, &icons.small, 1);
    // One size is enough for success, so the other may be null.
    return icons.large != nullptr || icons.small != nullptr;
}

bool VIconManager::ExtractSpecificIcon(const WCHAR* file, int index, HICON* large, HICON* small, int depth)
{
    // An icon file holds one group icon, at index 0, and has no resource ids.
    if (index != 0)
        return false;
    // A program or library file does not begin with an icon header, so it gives no entries and the
    // caller falls back to ExtractIconExW.
    const std::vector<IconEntry> entries = ReadIconDirectory(file);
    const IconEntry* best32 = BestEntry(entries, kLargeSize, depth);
    const IconEntry* best16 = BestEntry(entries, kSmallSize, depth);
    if (best32 == nullptr && best16 == nullptr)
        return false;
    // A missing size is made from the other: with only a 16-pixel entry, the large icon is that
    // picture scaled up to 32.
    const QImage largeImage = DecodeEntry(best32 != nullptr ? *best32 : *best16);
    const QImage smallImage = DecodeEntry(best16 != nullptr ? *best16 : *best32);
    // Both pictures are checked before either output is written, so a failure leaves the caller's
    // handles as they were.
    if (largeImage.isNull() || smallImage.isNull())
        return false;
    if (large != nullptr)
        *large = FixedSizeIcon(largeImage, kLargeSize);
    if (small != nullptr)
        *small = FixedSizeIcon(smallImage, kSmallSize);
    return true;
}
