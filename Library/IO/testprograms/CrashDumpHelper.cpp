// A program that crashes on purpose, with the crash-dump handler installed as a service program installs it:
// "segv" writes through a null pointer, "abort" aborts. Started as the dump writer of a crashed copy, it writes
// the dump and prints the outcome.

#include "IO/CrashDump.h"

#include "Win32/File.h"
#include "Win32/Text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Unmapped, though not null: the undefined-behaviour checker would end the program before the fault itself.
volatile int* volatile g_nowhere = reinterpret_cast<volatile int*>(0x10);
}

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
    if (argc > 1 && std::string(argv[1]) == "abort")
        std::abort();
    *g_nowhere = 1;
    return 0;
}
