#pragma once
// Two image lists, 32 x 32 and 16 x 16 pixels, with the library's standard images and the icons of the file types
// a file-type manager knows, so that list and tree views can show a file's icon by index. A type's icon comes from
// its DefaultIcon: from an icon file the best entry the screen's colour depth allows, else what the desktop's
// shell makes of the file (ExtractIconExW: image files, icon-theme names, the shell's own icons). The library's own
// icons, resource ids 3001 to 3014 of its module, are the style's standard icons.

#include "Core/VArray.h"
#include "Mfc/CImageList.h"
#include "Mfc/Shell.h"

#include <map>
#include <memory>

class VFileTypeManager;

#define RT_GROUP_ICON (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(14)))

class VIconManager
{
public:
    enum IMAGEID
    {
        // Looked up as ImageClosedFolder.
        ImageFolderAlias = 7,
        ImageClosedFolder = 8,
        ImageOpenFolder = 9,
        // A file that no file-type definition describes.
        ImageUnknownFileType = 10,
        // The file-type manager's special type.
        ImageSpecialType = 11,
        ImageNone = 15,
    };
    static constexpr int kImageCount = 15;

    struct VICONSET
    {
        HICON large = nullptr;
        HICON small = nullptr;
    };

    // The manager keeps each type's image index in its definition; the types are the host's and outlive it.
    explicit VIconManager(VFileTypeManager* types);
    VIconManager(const VIconManager&) = delete;
    VIconManager& operator=(const VIconManager&) = delete;
    virtual ~VIconManager();

    // Makes both lists at the screen's colour depth with the standard images; false when a list cannot be made.
    bool PrepareImageLists();
    // Appends the image's icons to both lists; the index, -1 when the image has no icon.
    int AddSystemIcon(IMAGEID image);
    // The image's index in the lists, -1 when it has none.
    int GetImageIndex(IMAGEID image) const;
    // The index of the type registered under the key (its icon added now when it has none); the index of
    // ImageUnknownFileType for no such type or when its icon cannot be made.
    int GetImageIndex(const WCHAR* key);
    // The type's image index, its icon added now when it has none; -1 for a bad index or no icon.
    int GetImageIndexFromDefinitionIndex(int definition);
    // Reads the type's icon again into its slot (or appends it); the index, -1 (also the type's) on failure.
    int UpdateIcons(int definition);
    // Puts the type's icons at imageIndex in both lists, or appends them when it is negative, and gives the type
    // and imageIndex the index; false for a bad index or no icon.
    bool UpdateFileTypeIcon(int definition, int& imageIndex);
    // Empties both lists and reads every type's icon again.
    bool ReloadIcons();
    // Appends every type's icon to both lists, in order; a type without an icon gets -1.
    void LoadIcons();
    // The type's large icon for the caller to destroy.
    bool GetFileTypeIcon(int definition, HICON& icon);
    // The type's icon pair at the colour depth for the caller to destroy.
    bool GetFileTypeIcon(int definition, VICONSET& icons, int depth);
    // A copy of the large list's image for the caller to destroy; false for a negative index or no image.
    bool GetFileTypeIconFromImageIndex(int index, HICON& icon);
    bool GetStandardIcon(IMAGEID image, HICON& icon);
    // The large icon at the index of the file for the caller to destroy.
    bool ExtractDefaultIcon(const WCHAR* file, UINT index, HICON& icon);
    CImageList* GetSmallIconImageList() { return m_smallImages.get(); }
    CImageList* GetLargeIconImageList() { return m_largeImages.get(); }
    // Replaces the library resource id of an image; an image outside the table throws VArray's OutOfRange.
    void SetResourceNumber(IMAGEID image, UINT resourceId);

    // The position of the group icon with the id among the file's group icons; -1 when the file has none such.
    // The library's module file holds its own icons; an icon file's one group has no id.
    static int FindIndexOfResourceID(const WCHAR* file, UINT id);
    // The ids of the module's resources of the type: RT_GROUP_ICON of the library's module gives its icons.
    static void EnumerateIconResourceIDs(HINSTANCE module, LPCWSTR type, VArray<void*>& ids);
    static void ReleaseResourceIDs(VArray<void*>& ids);

    // The colour depth for extraction, with the image lists' colour flag: the user's "Shell Icon BPP" setting
    // when it is a number below 16, else the screen's bits per pixel.
    static int GetIconColorDepth(UINT& colorFlag);
    // The same rule for a given setting (null when missing) and screen (0 bits when there is none).
    static int IconColorDepthFor(const WCHAR* shellIconBpp, int screenBitsPerPixel, UINT& colorFlag);

private:
    void AddStandardImages();
    bool LoadSystemIcon(IMAGEID image, VICONSET& icons, int depth) const;
    bool LoadFileTypeIcons(int definition, VICONSET& icons, int depth) const;
    static bool ExtractDefaultIcon(const WCHAR* file, int index, VICONSET& icons, int depth);
    static bool ExtractSpecificIcon(const WCHAR* file, int index, HICON* large, HICON* small, int depth);

    VFileTypeManager* m_types;
    int m_colorDepth = -1;
    std::map<int, int> m_imageIndexes;
    std::unique_ptr<CImageList> m_largeImages;
    std::unique_ptr<CImageList> m_smallImages;
    VArray<UINT> m_resourceNumbers;
};
