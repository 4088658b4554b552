#pragma once
// One upload: the source is opened first, then the server is reached, its host key checked against skiff's
// known-hosts file, the user logged on and the file written over SFTP; the source is deleted (--move) only once
// the server has confirmed every byte and closed the file.

#include "SkiffOptions.h"

#include "Win32/Types.h"

#include <string>

namespace Skiff
{
// The known-hosts file: the service's (LocalSystem's) under the system root, <root>/skiff/known_hosts; any other
// account's in its application-data folder, <folder>/skiff/known_hosts. Empty when the account has no such folder.
std::string KnownHostsPath();

class Upload
{
public:
    explicit Upload(const Options& options) : m_options(options) {}
    ~Upload();
    // The exit code; every failure is told on standard error and in the log.
    ExitCode Run();

private:
    ExitCode Fail(ExitCode code, const std::string& text);
    void Log(const std::string& line, bool detail);
    bool OpenLog();
    bool CheckHostKey(const std::string& blobType, const std::uint8_t* blob, std::size_t length,
                      const std::string& fingerprint);

    const Options& m_options;
    HANDLE m_log = nullptr;
    std::string m_sourcePath;
    HANDLE m_source = nullptr;
};
}
