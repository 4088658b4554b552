#pragma once
// skiff's options: from its own command line, or with --stdin from one line on standard input quoted as
// CommandLineToArgvW reads it (the way the transfer action writes them, so that no secret shows in the process
// list).

#include <cstdint>
#include <string>
#include <vector>

namespace Skiff
{
// The exit codes: each kind of failure has its own, so that a caller can tell them apart without the log.
enum ExitCode : int
{
    kSuccess = 0,
    kOptionError = 1,
    kHostError = 2,    // the host cannot be reached, or the connection failed before the user logged on
    kHostKeyError = 3, // the server's host key is unknown (without --accepthostkeys) or has changed
    kAuthenticationError = 4,
    kTransferError = 5, // the upload failed on the server's side or the connection broke during it
    kLocalFileError = 6, // the source, the key file or the log file could not be used
};

struct Options
{
    // skiff never asks: the option is taken as the transfer action always gives it.
    bool noPrompt = false;
    bool acceptHostKeys = false;
    bool verbose = false;
    std::string logFile;
    bool move = false;
    std::string password;
    std::string keyFile;
    std::string passphrase;
    std::vector<std::string> methods;
    std::string source;
    // From the destination "user@host#port[:path]".
    std::string user;
    std::string host;
    std::uint16_t port = 22;
    std::string remotePath;
};

// The words after the program's name; false with the reason in error.
bool ParseOptions(const std::vector<std::string>& words, Options& options, std::string& error);
// The words of one option line; its first word is the program's name, which is dropped.
std::vector<std::string> SplitOptionLine(const std::string& line);
// "user@host#port[:path]": the user is everything before the last '@' ahead of the port.
bool ParseDestination(const std::string& text, Options& options, std::string& error);
}
