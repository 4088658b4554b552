#include "ConfigToolRun.h"
#include "TestSystemRoot.h"

#include "IO/ProductInfo.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Scratch(const std::string& name)
{
    const std::string folder = TestSystemRoot() + "/scratch";
    std::filesystem::create_directories(folder);
    return folder + "/" + name;
}

std::string Program()
{
    const std::string folder = TestSystemRoot() + "/program";
    const std::string program = folder + "/dravikconfig";
    if (!std::filesystem::exists(program))
    {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(DRAVIKCONFIG_PROGRAM, program);
        chmod(folder.c_str(), 0755);
    }
    return program;
}

ToolRun StartTool(const std::vector<std::string>& arguments, const std::string& input,
                  const std::vector<std::string>& prefix, const std::string& systemRoot)
{
    static int runs = 0;
    ToolRun run;
    run.base = Scratch("run" + std::to_string(++runs));
    WriteFile(run.base + ".in", input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (run.base + ".in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (run.base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (run.base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = prefix;
    words.push_back(Program());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (systemRoot.empty() || std::string(*variable).rfind("DRAVIK_SYSTEM_ROOT=", 0) != 0)
            environment.emplace_back(*variable);
    if (!systemRoot.empty())
        environment.push_back("DRAVIK_SYSTEM_ROOT=" + systemRoot);
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&run.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

Outcome FinishTool(const ToolRun& run)
{
    Outcome outcome;
    int status = 0;
    if (run.pid > 0 && waitpid(run.pid, &status, 0) == run.pid)
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    outcome.out = ReadFile(run.base + ".out");
    outcome.err = ReadFile(run.base + ".err");
    return outcome;
}

Outcome RunTool(const std::vector<std::string>& arguments, const std::string& input,
                const std::vector<std::string>& prefix)
{
    return FinishTool(StartTool(arguments, input, prefix));
}

Outcome RunToolIn(const std::string& systemRoot, const std::vector<std::string>& arguments, const std::string& input)
{
    return FinishTool(StartTool(arguments, input, {}, systemRoot));
}

Outcome RunCommands(const std::string& commands)
{
    static int files = 0;
    const std::string path = Scratch("commands" + std::to_string(++files) + ".txt");
    WriteFile(path, commands);
    return RunTool({"exec", path});
}

bool EnableUserDatabase(const std::string& systemRoot)
{
    // The database's users run as root here; the password, read as the next line, is never used to log on.
    const std::string commands = "database enable\ndatabase account root\nNot-Used-1\nsave\n";
    return (systemRoot.empty() ? RunTool({}, commands) : RunToolIn(systemRoot, {}, commands)).exitCode == 0;
}

std::string Lines(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}


void SetProductValue(const std::u16string& subkey, const std::u16string& name, const std::u16string& value)
{
    const VUnicodeString path = GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\") + VUnicodeString(subkey.c_str());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}
