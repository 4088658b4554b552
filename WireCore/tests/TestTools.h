#pragma once
// Helpers for the tests: running a program with a time limit, and keys made by ssh-keygen in the test's folder.

#include <string>

struct CommandResult
{
    int status = -1;
    std::string output;
};

// Runs a shell command line (stdout and stderr together), killed after timeoutSeconds.
CommandResult RunCommand(const std::string& command, int timeoutSeconds = 30);

// A folder of this test process for keys and scratch files.
std::string TestFolder();

// Makes (once per process) a key with ssh-keygen: type "ed25519", "ecdsa", "rsa", "dsa"; bits 0 = default.
// format "" = OpenSSH, "PEM" = PEM. Answers the private key's path.
std::string MakeKey(const std::string& name, const std::string& type, int bits = 0, const std::string& format = "",
                    const std::string& passphrase = "");
