// Run-time loading of shared libraries on dlopen.

#include "Win32/LibraryLoader.h"

#include "Win32/Errors.h"
#include "Win32/Message.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"
#include "Win32/UiLanguage.h"

#include <algorithm>
#include <dlfcn.h>
#include <iterator>
#include <link.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

namespace
{
struct LayerExport
{
    const char* name;
    FARPROC function;
};

// What programs take from kernel32 by name: the functions newer than the oldest Windows they run on.
const LayerExport kKernel32Exports[] = {
    {"GetProcessPreferredUILanguages", reinterpret_cast<FARPROC>(&GetProcessPreferredUILanguages)},
    {"SetProcessPreferredUILanguages", reinterpret_cast<FARPROC>(&SetProcessPreferredUILanguages)},
};

// The kernel32 pseudo-module is the address of its export table: it is no image, so it never meets an image's
// base.
HMODULE Kernel32Module()
{
    return reinterpret_cast<HMODULE>(const_cast<LayerExport*>(kKernel32Exports));
}

bool IsKernel32(std::u16string_view name)
{
    return Utf16CompareNoCase(name, u"kernel32") == 0 || Utf16CompareNoCase(name, u"kernel32.dll") == 0;
}

// The dlopen handles of the libraries loaded here, by module handle. Entries are never removed: the libraries
// stay loaded.
struct LoadedLibraries
{
    std::mutex lock;
    std::map<HMODULE, void*> handles;
};

LoadedLibraries& Loaded()
{
    static auto* loaded = new LoadedLibraries;
    return *loaded;
}

// The dlopen handle behind a module handle; modules this file did not load (the program, libraries it links)
// are opened again by their file, without loading anything.
void* HandleOf(HMODULE module)
{
    if (module == nullptr)
        return dlopen(nullptr, RTLD_LAZY);
    {
        LoadedLibraries& loaded = Loaded();
        std::lock_guard<std::mutex> guard(loaded.lock);
        if (auto it = loaded.handles.find(module); it != loaded.handles.end())
            return it->second;
    }
    if (module == GetModuleHandleW(nullptr))
        return dlopen(nullptr, RTLD_LAZY);
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(module), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fbase != reinterpret_cast<void*>(module))
        return nullptr;
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}
}

HMODULE LoadLibraryW(LPCWSTR fileName)
{
    if (fileName == nullptr || *fileName == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (IsKernel32(fileName))
        return Kernel32Module();
    std::string path;
    if (const DWORD error = Platform::ToLinuxPath(fileName, path); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return nullptr;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        // A bare name is looked up by the system's rules, which only dlopen knows; a path must name a file.
        const bool exists = path.find('/') == std::string::npos ? false : access(path.c_str(), F_OK) == 0;
        SetLastError(exists ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The image's dynamic section lies inside it, so it finds the image's base, which is the module handle.
    link_map* map = nullptr;
    HMODULE module = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(map->l_ld), &module))
    {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    LoadedLibraries& loaded = Loaded();
    std::lock_guard<std::mutex> guard(loaded.lock);
    // A library loaded twice has one handle in dlopen's count; the first is kept, the second dropped again.
    if (!loaded.handles.emplace(module, handle).second)
        dlclose(handle);
    return module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    if (procName == nullptr || reinterpret_cast<ULONG_PTR>(procName) <= 0xFFFF)
    {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (module == Kernel32Module())
    {
        const auto found = std::find_if(std::begin(kKernel32Exports), std::end(kKernel32Exports),
                                        [&](const LayerExport& e) { return std::string_view(e.name) == procName; });
        if (found != std::end(kKernel32Exports))
            return found->function;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* handle = HandleOf(module);
    if (handle == nullptr)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(handle, procName);
    if (symbol == nullptr)
    {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module)
{
    if (module != Kernel32Module() && HandleOf(module) == nullptr)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
