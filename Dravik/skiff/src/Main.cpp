// skiff: uploads one file to an SFTP server.
//   skiff [--noprompt] [--accepthostkeys] [-v] [--log FILE] [--move] [--pw PASSWORD] [-i KEYFILE [-p PASSPHRASE]]
//         [--auth METHODS] SOURCE USER@HOST#PORT[:PATH]
//   skiff --stdin      the same options on one line of standard input, after a first word for the program
// It never asks anything: what it needs comes with its options, and an unknown host key is refused unless
// --accepthostkeys allows it to be recorded.

#include "SkiffOptions.h"
#include "SkiffUpload.h"

#include "SSH2/WireCore.h"

#include "Win32/File.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
// The caller writes the line in one piece and keeps standard input open until skiff has ended, without a line
// break: the line is what one read brings, or what comes up to a line break or the end of the input.
std::string ReadOptionLine()
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char buffer[64 * 1024];
    for (;;)
    {
        DWORD got = 0;
        if (!ReadFile(input, buffer, sizeof buffer, &got, nullptr) || got == 0)
            break;
        line.append(buffer, got);
        std::size_t newline = line.find('\n');
        if (newline != std::string::npos)
        {
            line.resize(newline);
            break;
        }
        if (got < sizeof buffer)
            break;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}
}

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() == 1 && words[0] == "--stdin")
        words = Skiff::SplitOptionLine(ReadOptionLine());
    Skiff::Options options;
    std::string error;
    if (!Skiff::ParseOptions(words, options, error))
    {
        std::fprintf(stderr, "skiff: %s\n", error.c_str());
        return Skiff::kOptionError;
    }
    if (!SSH2::Init(false, nullptr))
    {
        std::fprintf(stderr, "skiff: the SSH library cannot start\n");
        return Skiff::kHostError;
    }
    return Skiff::Upload(options).Run();
}
