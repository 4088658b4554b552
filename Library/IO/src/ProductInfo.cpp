#include "IO/ProductInfo.h"

#include "ProductVersion.h"

#include "Win32/Registry.h"
#include "Win32/Win32.h"

namespace
{
// Opens the key for reading and closes it again.
bool ProductKeyOpens(HKEY root, const VUnicodeString& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}
}

VUnicodeString GetProductRegistryPath(const WCHAR* product)
{
    VUnicodeString newPath(u"SOFTWARE\\Felmora\\");
    newPath += product;
    VUnicodeString oldPath(u"SOFTWARE\\Felmora Technologies\\");
    oldPath += product;
    if (VUnicodeString(product).Find(u"LMK") >= 0)
        oldPath += u" 3.0";
    const struct
    {
        HKEY root;
        const VUnicodeString& path;
    } attempts[] = {{HKEY_LOCAL_MACHINE, newPath},
                    {HKEY_LOCAL_MACHINE, oldPath},
                    {HKEY_CURRENT_USER, newPath},
                    {HKEY_CURRENT_USER, oldPath}};
    for (const auto& attempt : attempts)
    {
        if (ProductKeyOpens(attempt.root, attempt.path))
            return attempt.path;
    }
    return newPath;
}

void FormatVersionText(VUnicodeString& text, WORD major, WORD minor, DWORD release, const WCHAR* tag, DWORD build)
{
    text.Format(u"%1!u!.%2!u!.%3!u! (%4!s!build %5!u!)", static_cast<unsigned>(major), static_cast<unsigned>(minor),
                static_cast<unsigned>(release), tag, static_cast<unsigned>(build));
}

void FormatProductVersion(VUnicodeString& text)
{
    // No build of this system carries a tag.
    FormatVersionText(text, DRAVIK_VERSION_MAJOR, DRAVIK_VERSION_MINOR, DRAVIK_VERSION_RELEASE, u"",
                      DRAVIK_VERSION_BUILD);
}
