#include "IO/ProductInfo.h"

#include "ProductVersion.h"

namespace
{
enum class RegistryRoot
{
    LocalMachine,
    CurrentUser,
};

// Opens the key for reading (KEY_READ) and closes it again. The registry layer is not part of the platform yet,
// so every key answers "not found" for now.
bool ProductKeyOpens(RegistryRoot, const VUnicodeString&)
{
    return false;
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
        RegistryRoot root;
        const VUnicodeString& path;
    } attempts[] = {{RegistryRoot::LocalMachine, newPath},
                    {RegistryRoot::LocalMachine, oldPath},
                    {RegistryRoot::CurrentUser, newPath},
                    {RegistryRoot::CurrentUser, oldPath}};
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
