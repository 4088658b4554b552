// The service program: its entry, the command line with its five modes (run as a service, run under the console
// emulator, install, remove, print the versions), and the hooks through which the libraries reach the program's
// own objects.

#include "ServiceHost.h"

#include "Win32/Text.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::u16string> texts;
    std::vector<WCHAR*> words;
    texts.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        texts.push_back(Utf8ToUtf16(argv[i]));
    for (auto& text : texts)
        words.push_back(text.data());
    words.push_back(nullptr);
    return DravikMain(argc, words.data());
}
