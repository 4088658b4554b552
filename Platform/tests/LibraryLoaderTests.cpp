#include "PeerProcess.h"
#include "TestSystemRoot.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

// Runs in a fresh process: what it loads stays loaded, and other tests load the same plug-in to see it go.
TEST(LibraryLoaderPeer, DISABLED_LoadsByPathAndFindsExportsUnderTheModuleHandle)
{
    const std::u16string path = Utf8ToUtf16(DRAVIK_MESSAGE_TEST_PLUGIN);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    // The handle is the one the rest of the layer knows the image by.
    EXPECT_EQ(module, GetModuleHandleW(u"MessageTestPlugin.dll"));
    WCHAR name[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module, name, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(name), path);

    auto own = reinterpret_cast<HMODULE (*)()>(GetProcAddress(module, "PluginOwnModule"));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own(), module);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    // Loading again gives the same module; freeing never unloads, so what was found stays callable.
    EXPECT_EQ(LoadLibraryW(path.c_str()), module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(own(), module);

    // The program's own exports are found through the null module.
    EXPECT_NE(GetProcAddress(nullptr, "main"), nullptr);
}

TEST(LibraryLoader, LoadsByPathAndFindsExportsUnderTheModuleHandle)
{
    EXPECT_EQ(WaitPeer(StartPeer("LibraryLoaderPeer.DISABLED_LoadsByPathAndFindsExportsUnderTheModuleHandle")), 0);
}

TEST(LibraryLoader, MissingAndMalformedLibrariesFail)
{
    const std::string text = TestSystemRoot() + "/notalibrary.dll";
    std::ofstream(text) << "plain text";
    struct Case
    {
        std::u16string path;
        DWORD error;
    };
    const Case cases[] = {
        {Utf8ToUtf16(TestSystemRoot() + "/missing.dll"), ERROR_MOD_NOT_FOUND},
        {u"secur32.dll", ERROR_MOD_NOT_FOUND},
        {Utf8ToUtf16(text), ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(LoadLibraryW(c.path.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.path);
    }
}

TEST(LibraryLoader, Kernel32IsTheLayersOwnTableOfFunctions)
{
    HMODULE kernel32 = LoadLibraryW(u"KERNEL32.DLL");
    ASSERT_NE(kernel32, nullptr);
    EXPECT_EQ(LoadLibraryW(u"kernel32"), kernel32);
    EXPECT_EQ(GetProcAddress(kernel32, "SetProcessPreferredUILanguages"),
              reinterpret_cast<FARPROC>(&SetProcessPreferredUILanguages));
    EXPECT_EQ(GetProcAddress(kernel32, "GetProcessPreferredUILanguages"),
              reinterpret_cast<FARPROC>(&GetProcessPreferredUILanguages));
    EXPECT_EQ(GetProcAddress(kernel32, "CreateFileW"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(kernel32));
}
