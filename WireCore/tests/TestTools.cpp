/*
 * Gives the tests a shell runner with a time limit, and builds on it to make ssh-keygen keys in a
 * scratch folder.
 */
#include "TestTools.h"

#include "TestSystemRoot.h"

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

CommandResult RunCommand(const std::string& command, int timeoutSeconds)
{
    CommandResult result;
    // The command is placed inside single quotes, so it must not contain one itself; MakeKey puts
    // the passphrase in double quotes for that reason.
    std::string line = "timeout -k 5 " + std::to_string(timeoutSeconds) + " sh -c '" + command + "' 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = pclose(pipe);
    // A shell ended by a signal gives -1, the same as a pipe that never opened.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string TestFolder()
{
    std::string folder = TestSystemRoot() + "/wire";
    std::filesystem::create_directories(folder);
    return folder;
}

std::string MakeKey(const std::string& name, const std::string& type, int bits, const std::string& format,
                    const std::string& passphrase)
{
    std::string path = TestFolder() + "/" + name;
    // Only the name is compared, so each combination of type, bits, format and passphrase needs
    // its own name.
    if (std::filesystem::exists(path))
        return path;
    std::string command = "ssh-keygen -q -t " + type + " -f " + path + " -N \"" + passphrase + "\" -C " + name;
    if (bits != 0)
        command += " -b " + std::to_string(bits);
    if (!format.empty())
        command += " -m " + format;
    RunCommand(command, 120);
    return path;
}
