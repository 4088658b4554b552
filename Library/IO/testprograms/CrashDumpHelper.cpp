// A program that crashes on purpose, with the crash-dump handler installed as a service program installs it:
// "segv" writes through a null pointer, "abort" aborts; with "-heapless" after either, any allocation after the
// fault ends the program with exit code 99 (not in sanitizer builds, whose allocator cannot be replaced). Started
// as the dump writer of a crashed copy, it writes the dump and prints the outcome.

#include "IO/CrashDump.h"

#include "Win32/File.h"
#include "Win32/Text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Unmapped, though not null: the undefined-behaviour checker would end the program before the fault itself.
volatile int* volatile g_nowhere = reinterpret_cast<volatile int*>(0x10);
// Set just before the fault: the heap of a crashed process may be broken, so the crash path must not use it.
volatile bool g_heapClosed = false;
}

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void __libc_free(void* block);

namespace
{
void RefuseAfterTheFault()
{
    if (!g_heapClosed)
        return;
    const char text[] = "allocation after the fault\n";
    write(2, text, sizeof text - 1);
    _exit(99);
}
}

extern "C" void* malloc(size_t size)
{
    RefuseAfterTheFault();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    RefuseAfterTheFault();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size)
{
    RefuseAfterTheFault();
    return __libc_realloc(block, size);
}

extern "C" void free(void* block)
{
    __libc_free(block);
}
#endif

int main(int argc, char** argv)
{
    std::vector<std::u16string> texts;
    std::vector<WCHAR*> words;
    for (int i = 0; i < argc; ++i)
        texts.push_back(Utf8ToUtf16(argv[i]));
    for (auto& text : texts)
        words.push_back(text.data());
    WCHAR self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::u16string folder(self, length);
    folder.resize(folder.find_last_of(u"\\/"));

    VReportMessageParams outcome;
    if (WriteCrashDumpFromArguments(argc, words.data(), folder.c_str(), outcome))
    {
        std::printf("%08x\n%s", static_cast<unsigned>(outcome.GetMessageId()), Utf16ToUtf8(outcome.GetText()).c_str());
        return 0;
    }
    InstallCrashDumpHandler();
    const bool abort = argc > 1 && std::string(argv[1]) == "abort";
    g_heapClosed = argc > 2 && std::string(argv[2]) == "-heapless";
    if (abort)
        std::abort();
    *g_nowhere = 1;
    return 0;
}
