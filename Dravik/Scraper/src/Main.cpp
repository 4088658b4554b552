// The screen scraper's entry: a crashed copy's dump first, then the scraper with its arguments as UTF-16.

#include "Scraper.h"

#include "Core/VPath.h"
#include "IO/CrashDump.h"

#include "Win32/Text.h"

#include <string>

int main(int argc, char** argv)
{
    Utf16Arguments arguments(argc, argv);
    VReportMessageParams dumpResult;
    if (WriteCrashDumpFromArguments(argc, arguments.Get(), VGetModuleDirectory(), dumpResult))
    {
        const std::string text = Utf16ToUtf8(dumpResult.GetText());
        fwrite(text.data(), 1, text.size(), stdout);
        return static_cast<int>(dumpResult.GetMessageId());
    }
    InstallCrashDumpHandler();
    Scraper scraper;
    return static_cast<int>(scraper.Run(argc, arguments.Get()));
}
