#pragma once
// Running the real configuration tool from a test: its arguments and standard input in, its standard output,
// standard error and exit code out.

#include <string>
#include <sys/types.h>
#include <vector>

struct Outcome
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A path in this test process's scratch folder.
std::string Scratch(const std::string& name);
// The program copied into a folder of this test process, where it keeps the files of its defaults beside itself.
std::string Program();

// A run of the tool: started with its standard input from a file, its output gathered into files.
struct ToolRun
{
    pid_t pid = -1;
    std::string base;
};

// "prefix" runs the tool through another program first (runuser); "systemRoot" gives it another system root.
ToolRun StartTool(const std::vector<std::string>& arguments, const std::string& input,
                  const std::vector<std::string>& prefix = {}, const std::string& systemRoot = "");
Outcome FinishTool(const ToolRun& run);
Outcome RunTool(const std::vector<std::string>& arguments, const std::string& input = "",
                const std::vector<std::string>& prefix = {});
Outcome RunToolIn(const std::string& systemRoot, const std::vector<std::string>& arguments,
                  const std::string& input = "");
// Runs a command file.
Outcome RunCommands(const std::string& commands);
// Turns the internal user database on with a local account for its users and saves, as the user and group commands
// need; true when that worked.
bool EnableUserDatabase(const std::string& systemRoot = "");
// Sets a text value below the product's registry key of this test process's system root.
void SetProductValue(const std::u16string& subkey, const std::u16string& name, const std::u16string& value);
// The message texts end their lines in CR LF; compared here with LF.
std::string Lines(std::string text);
