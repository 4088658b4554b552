// wbemregister: registers a management provider library (its DllRegisterServer) and the namespace and classes of
// a definition file, or with -u removes them again (see Win32/Wbem.h for the file's form). Run by installation
// and by the tests, as root: the registrations live where only root writes and every account reads.

#include "WbemObjects.h"

#include "Win32/Errors.h"
#include "Win32/LibraryLoader.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Platform::ClassDefinition;
using Platform::PropertyDefinition;

// The content of one definition file. The classes keep the order of the file, and the last one is
// the class that the following lines add to.
struct Definition
{
    std::u16string name;
    std::vector<ClassDefinition> classes;
};

// Returns false every time, so that callers can report and fail in one statement.
bool Fail(const std::string& text)
{
    fprintf(stderr, "wbemregister: %s\n", text.c_str());
    return false;
}

// Reads one statement per line, split at white space; blank lines and lines starting with '#' are
// skipped. A class line opens a class, and the method, property and output lines after it belong
// to that class. The namespace line may stand anywhere, and a later one replaces an earlier one.
// The first line that is not understood ends the reading.
bool ReadDefinition(const char* file, Definition& definition)
{
    std::ifstream in(file);
    if (!in)
        return Fail(std::string("cannot read ") + file);
    std::string line;
    // The output list of the method named last in the current class, or null before the first one.
    std::vector<PropertyDefinition>* outputs = nullptr;
    for (int number = 1; std::getline(in, line); ++number)
    {
        std::istringstream words(line);
        std::vector<std::string> parts;
        for (std::string word; words >> word;)
            parts.push_back(word);
        if (parts.empty() || parts[0][0] == '#')
            continue;
        const std::string where = std::string(file) + ":" + std::to_string(number) + ": ";
        if (parts[0] == "namespace" && parts.size() == 2)
            definition.name = Utf8ToUtf16(parts[1]);
        else if (parts[0] == "class" && parts.size() == 3)
        {
            ClassDefinition added;
            added.name = Utf8ToUtf16(parts[1]);
            if (FAILED(CLSIDFromString(Utf8ToUtf16(parts[2]).c_str(), &added.provider)))
                return Fail(where + "not a class id: " + parts[2]);
            definition.classes.push_back(added);
            // Without this, an "out" line in the new class would still go to a method of the class
            // before it.
            outputs = nullptr;
        }
        else if (definition.classes.empty())
            return Fail(where + "a class must come first");
        else if (parts[0] == "method" && parts.size() == 2)
            outputs = &definition.classes.back().methods[Utf8ToUtf16(parts[1])];
        else
        {
            const bool out = parts[0] == "out";
            const bool key = parts[0] == "key";
            // The index of the type word: 1 after "out" or "key", otherwise 0. A plain property
            // therefore has two words and a marked one three.
            const size_t first = out || key ? 1 : 0;
            PropertyDefinition property {{}, 0, key};
            // The count is checked first, as the type word may not exist otherwise. A type of 0
            // means the word is unknown, and an output needs a method before it.
            if (parts.size() != first + 2 || (property.type = Platform::CimTypeOfWord(Utf8ToUtf16(parts[first]))) == 0 ||
                (out && outputs == nullptr))
                return Fail(where + "not understood: " + line);
            property.name = Utf8ToUtf16(parts[first + 1]);
            (out ? *outputs : definition.classes.back().properties).push_back(property);
        }
    }
    if (definition.name.empty())
        return Fail(std::string(file) + ": no namespace");
    return true;
}

// Puts the words in the order that ReadDefinition takes them: the optional key mark, the type,
// then the name.
std::u16string Line(const PropertyDefinition& property)
{
    return std::u16string(property.key ? u"key " : u"") + Platform::WordOfCimType(property.type) + u" " + property.name;
}

// A REG_MULTI_SZ value ends each string with a null and the list with one more. Lines of 5 and 7
// characters take 5+1+7+1+1 = 15 units, or 30 bytes. With no properties the data is a single null.
LSTATUS SetLines(HKEY key, LPCWSTR name, const std::vector<PropertyDefinition>& properties)
{
    std::u16string data;
    for (const PropertyDefinition& property : properties)
        data += Line(property) + u'\0';
    data += u'\0';
    return RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size() * sizeof(WCHAR)));
}

// Removes a key with everything below it, deepest first.
LSTATUS DeleteTree(HKEY parent, const std::u16string& name)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS)
        return status;
    // Asks for index 0 each time, because deleting a child moves the others up; a rising index
    // would skip some. The loop ends when the enumeration gives no further child.
    for (;;)
    {
        WCHAR child[256];
        // Set again on every pass, since the call replaces the buffer's size with the length of
        // the name.
        DWORD length = 256;
        if (RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // Giving up here is also what keeps the loop finite: a child that cannot be deleted would
        // be returned at index 0 again and again.
        if ((status = DeleteTree(key, std::u16string(child, length))) != ERROR_SUCCESS)
        {
            RegCloseKey(key);
            return status;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyW(parent, name.c_str());
}

// Carries on after a failed class or method, so one run reports as many problems as it can, and
// returns false if something failed. Classes in the namespace that the definition does not name
// are left alone.
bool WriteClasses(const Definition& definition)
{
    HKEY classes = nullptr;
    const std::u16string path = Platform::NamespaceKeyPath(definition.name) + u"\\Classes";
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &classes, nullptr) !=
        ERROR_SUCCESS)
        return Fail("cannot create the namespace " + Utf16ToUtf8(definition.name));
    bool ok = true;
    for (const ClassDefinition& added : definition.classes)
    {
        // Clears what an earlier registration left, so that dropped properties and methods do not
        // linger. The result is ignored because on a first registration there is nothing to
        // delete.
        DeleteTree(classes, added.name);
        HKEY key = nullptr;
        if (RegCreateKeyExW(classes, added.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
        {
            ok = Fail("cannot create the class " + Utf16ToUtf8(added.name));
            continue;
        }
        WCHAR provider[40];
        StringFromGUID2(added.provider, provider, 40);
        RegSetValueExW(key, u"Provider", 0, REG_SZ, reinterpret_cast<const BYTE*>(provider), sizeof provider);
        // The call stands before "&& ok" so that it runs even after an earlier failure.
        ok = SetLines(key, u"Properties", added.properties) == ERROR_SUCCESS && ok;
        for (const auto& [method, outputs] : added.methods)
        {
            HKEY methodKey = nullptr;
            // The path creates the "Methods" key along with the method's own, so a class without
            // methods has no such key.
            if (RegCreateKeyExW(key, (u"Methods\\" + method).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &methodKey,
                                nullptr) != ERROR_SUCCESS)
            {
                ok = Fail("cannot create the method " + Utf16ToUtf8(method));
                continue;
            }
            ok = SetLines(methodKey, u"Out", outputs) == ERROR_SUCCESS && ok;
            RegCloseKey(methodKey);
        }
        RegCloseKey(key);
    }
    RegCloseKey(classes);
    return ok;
}

// Deletes the classes the definition names and keeps going when one is absent. The namespace key
// and its "Classes" key stay, even when they end up empty.
bool RemoveClasses(const Definition& definition)
{
    HKEY classes = nullptr;
    const std::u16string path = Platform::NamespaceKeyPath(definition.name) + u"\\Classes";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &classes) != ERROR_SUCCESS)
        return Fail("the namespace " + Utf16ToUtf8(definition.name) + " is not registered");
    bool ok = true;
    for (const ClassDefinition& removed : definition.classes)
        if (DeleteTree(classes, removed.name) != ERROR_SUCCESS)
            ok = Fail("the class " + Utf16ToUtf8(removed.name) + " is not registered");
    RegCloseKey(classes);
    return ok;
}

// Calls the library's self-registration export by name.
bool CallLibrary(const char* file, const char* exportName)
{
    // realpath may write up to PATH_MAX bytes, which is 4096 on Linux. It also makes a relative
    // path absolute and lets a missing file be reported apart from one that fails to load.
    char full[4096];
    if (realpath(file, full) == nullptr)
        return Fail(std::string("cannot find ") + file);
    HMODULE module = LoadLibraryW(Utf8ToUtf16(full).c_str());
    if (module == nullptr)
        return Fail(std::string("cannot load ") + full + ": error " + std::to_string(GetLastError()));
    using Export = HRESULT (*)();
    auto call = reinterpret_cast<Export>(GetProcAddress(module, exportName));
    if (call == nullptr)
        return Fail(std::string(full) + " has no " + exportName);
    const HRESULT result = call();
    // Success codes other than S_OK, such as S_FALSE, pass this check.
    if (FAILED(result))
    {
        char text[16];
        snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
        return Fail(std::string(exportName) + " of " + full + " failed with " + text);
    }
    return true;
}
}

int main(int argc, char** argv)
{
    const bool remove = argc > 1 && std::strcmp(argv[1], "-u") == 0;
    // The index of the definition file. For "-u file library" argc is 4 and this is 2, which
    // leaves two arguments, so the library is argv[3].
    const int first = remove ? 2 : 1;
    if (argc - first < 1 || argc - first > 2)
    {
        fprintf(stderr, "Usage: wbemregister [-u] <definition file> [<provider library>]\n");
        return 2;
    }
    Definition definition;
    if (!ReadDefinition(argv[first], definition))
        return 1;
    const char* library = argc - first == 2 ? argv[first + 1] : nullptr;
    if (remove)
    {
        const bool removed = RemoveClasses(definition);
        // The classes are already gone at this point. The library is called even if removing them
        // failed, and the exit code is 0 only when both steps succeeded.
        return (library == nullptr || CallLibrary(library, "DllUnregisterServer")) && removed ? 0 : 1;
    }
    // The library registers first; if that fails, no class is written that would name its
    // provider.
    if (library != nullptr && !CallLibrary(library, "DllRegisterServer"))
        return 1;
    return WriteClasses(definition) ? 0 : 1;
}
