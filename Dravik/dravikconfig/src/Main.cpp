// The configuration tool's entry: the arguments as UTF-16 for the tool's own entry.

#include "ConfigTool.h"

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
    return ConfigToolMain(argc, words.data());
}
